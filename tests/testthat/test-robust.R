# coxph() is the oracle: residuals of fits with case weights, offsets and
# Breslow's ties, and the robust variance built from them.

weighted_residual_cases <- function() {
  lung <- weighted_lung()
  ties <- weighted_ties()
  list(
    list(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex), lung, "w_frac",
         ties = "efron", na.action = na.exclude),
    list(Surv(month, status) ~ age + sex + offset(karno_offset), lung, "w_int",
         ties = "breslow", na.action = na.omit),
    list(Surv(time, status) ~ x1 + x2 + offset(off) + strata(group), ties, "w",
         ties = "efron", na.action = na.omit),
    list(Surv(time, status) ~ x1 + factor(group), ties, NULL,
         ties = "breslow", na.action = na.omit),
    list(Surv(time, status) ~ x1 + x2 + offset(off), ties, NULL,
         ties = "efron", na.action = na.omit)
  )
}

test_that("residuals of weighted, offset and Breslow fits equal coxph's", {
  types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
             "dfbetas", "scaledsch")
  for (case in weighted_residual_cases()) {
    pair <- robust_pair(case[[1]], case[[2]], case[[3]], ties = case$ties,
                        na.action = case$na.action)
    fit <- pair$ours
    ref <- pair$theirs
    info <- paste(deparse(case[[1]]), case[[3]], case$ties)
    for (type in types) {
      for (weighted in c(FALSE, TRUE)) {
        ours <- suppressWarnings(residuals(fit, type, weighted = weighted))
        if (weighted && type %in% c("schoenfeld", "scaledsch") && !is.null(ref$weights)) {
          # survival before 3.6 took these weights in data order rather than
          # in the order of the events.
          theirs <- residuals(ref, type, weighted = FALSE)
          if (type == "schoenfeld") {
            theirs <- theirs * event_weights(fit)
          } else {
            beta <- coef(ref)
            theirs <- (theirs - rep(beta, each = nrow(theirs))) * event_weights(fit) +
              rep(beta, each = nrow(theirs))
          }
        } else {
          theirs <- suppressWarnings(residuals(ref, type, weighted = weighted))
        }
        expect_equal(ours, theirs, tolerance = 1e-8,
                     info = paste(info, type, weighted))
      }
    }
    subject <- rep(seq_len(30), length.out = NROW(residuals(ref)))
    for (type in c("martingale", "score", "dfbeta")) {
      expect_equal(residuals(fit, type, collapse = subject),
                   residuals(ref, type, collapse = subject),
                   tolerance = 1e-8, info = paste(info, type, "collapse"))
    }
  }
})
