# cox_fit() and coxph() on the same formula, data and arguments; `weights` is
# a column name or NULL. The formula finds `data` here again when methods
# rebuild the rows, in both packages.
robust_pair <- function(formula, data, weights = NULL, ...) {
  w <- if (is.null(weights)) NULL else as.name(weights)
  environment(formula) <- list2env(
    list(Surv = survival::Surv, strata = survival::strata,
         cluster = survival::cluster),
    parent = environment())
  ours <- eval(bquote(cox_fit(formula, data = data, weights = .(w), ...)))
  theirs <- eval(bquote(survival::coxph(
    formula, data = data, weights = .(w), ...,
    control = survival::coxph.control(timefix = FALSE))))
  list(ours = ours, theirs = theirs)
}

# Weights of the events in survival's order of the Schoenfeld residuals (by
# stratum, then time, events first).
event_weights <- function(fit) {
  y <- fit$y
  stratum <- if (is.null(fit$stratum_codes)) integer(nrow(y)) else fit$stratum_codes
  ord <- order(stratum, y[, "time"], -y[, "status"])
  fit$weights[ord][y[ord, "status"] == 1]
}
