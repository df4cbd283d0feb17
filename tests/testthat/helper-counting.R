# Counting-process data: survival's heart and cgd, with whole-number and
# fractional case weights and an offset column.
counting_heart <- function() {
  heart <- survival::heart
  set.seed(31)
  heart$w_int <- sample(1:3, nrow(heart), replace = TRUE)
  heart$w_frac <- round(stats::runif(nrow(heart), 0.2, 2.5), 3)
  heart$off <- stats::rnorm(nrow(heart), sd = 0.3)
  heart
}

counting_cgd <- function() {
  cgd <- survival::cgd
  cgd$w_int <- as.double(cgd$enum)
  cgd$day <- ceiling(cgd$tstop / 30)
  cgd$day_start <- floor(cgd$tstart / 30)
  cgd <- cgd[cgd$day_start < cgd$day, ]
  cgd
}
