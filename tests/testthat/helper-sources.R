# The lung rows used by the source tests: complete, with a clinic column for
# strata, shuffled so that every source must be sorted or fit as given.
source_rows <- function() {
  lung <- survival::lung
  rows <- data.frame(time = lung$time, status = as.integer(lung$status == 2),
                     age = lung$age, sex = lung$sex, ph.ecog = lung$ph.ecog,
                     inst = lung$inst)
  rows <- stats::na.omit(rows)
  set.seed(15)
  rows <- rows[sample(nrow(rows)), ]
  rownames(rows) <- NULL
  rows
}

# The same columns under other names and in another order, as files often
# hold them.
renamed_rows <- function(rows) {
  data.frame(clinic = rows$inst, ecog = rows$ph.ecog, female = rows$sex - 1,
             died = rows$status, years = rows$age, days = rows$time)
}

write_parquet_parts <- function(rows, dir, parts) {
  pieces <- split(rows, ceiling(seq_len(nrow(rows)) * parts / nrow(rows)))
  paths <- file.path(dir, sprintf("part-%d.parquet", seq_along(pieces)))
  for (k in seq_along(pieces)) nanoparquet::write_parquet(pieces[[k]], paths[k])
  paths
}
