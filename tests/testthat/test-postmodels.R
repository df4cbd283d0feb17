# The methods after the fit on weighted, offset, Breslow, robust and
# counting-process fits, with survival's methods on the same coxph() fits as
# the oracle (post_model_cases() in helper-postmodels.R).

test_that("survfit() and cox_basehaz() equal survival's for every model kind", {
  parts <- c("n", "time", "n.risk", "n.event", "n.censor", "surv", "cumhaz",
             "std.err", "lower", "upper", "strata")
  for (name in names(post_model_cases())) {
    case <- post_model_cases()[[name]]
    pair <- post_model_pair(case)
    new_rows <- case$data[c(3, 10, 20), ]
    for (newdata in list(NULL, new_rows)) {
      ours <- if (is.null(newdata)) survfit(pair$ours) else survfit(pair$ours, newdata = newdata)
      theirs <- if (is.null(newdata)) survfit(pair$theirs) else
        survfit(pair$theirs, newdata = newdata)
      expect_equal(unclass(ours)[parts], unclass(theirs)[parts], tolerance = 1e-7,
                   info = paste(name, if (!is.null(newdata)) "newdata"))
    }
    # The other cumulative hazard than the fit's ties.
    other <- if (identical(case$ties, "breslow")) 2 else 1
    expect_equal(unclass(survfit(pair$ours, ctype = other))[parts],
                 unclass(survfit(pair$theirs, ctype = other))[parts],
                 tolerance = 1e-7, info = paste(name, "ctype", other))
    for (centered in c(TRUE, FALSE)) {
      expect_equal(cox_basehaz(pair$ours, centered = centered),
                   survival::basehaz(pair$theirs, centered = centered),
                   tolerance = 1e-7, info = paste(name, centered))
    }
  }
})

test_that("predict() equals survival's for every model kind, or refuses where coxph's is wrong", {
  for (name in names(post_model_cases())) {
    case <- post_model_cases()[[name]]
    pair <- post_model_pair(case)
    counting <- identical(attr(pair$ours$y, "type"), "counting")
    new_rows <- case$data[c(3, 10, 20, 40), ]
    settings <- expand.grid(type = c("lp", "risk", "expected", "survival"),
                            reference = c("strata", "sample", "zero"),
                            se.fit = c(FALSE, TRUE), new = c(FALSE, TRUE),
                            stringsAsFactors = FALSE)
    settings <- settings[settings$reference == "strata" |
                           settings$type %in% c("lp", "risk"), ]
    for (i in seq_len(nrow(settings))) {
      s <- settings[i, ]
      args <- list(type = s$type, se.fit = s$se.fit, reference = s$reference)
      if (s$new) args$newdata <- new_rows
      info <- paste(name, paste(unlist(s), collapse = " "))
      ours <- function() do.call(predict, c(list(pair$ours), args))
      expected <- s$type %in% c("expected", "survival")
      if (s$new && expected && !is.null(pair$ours$offset)) {
        expect_error(ours(), "not available for fits with offsets", info = info)
      } else if (s$new && expected && counting && s$se.fit) {
        expect_error(ours(), "not available for predict() of type", fixed = TRUE,
                     info = info)
      } else {
        expect_equal(ours(), do.call(predict, c(list(pair$theirs), args)),
                     tolerance = 1e-7, info = info)
      }
    }
  }
})

test_that("residuals() equal survival's for every model kind", {
  types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
             "dfbetas", "scaledsch")
  for (name in names(post_model_cases())) {
    pair <- post_model_pair(post_model_cases()[[name]])
    group <- seq_len(NROW(residuals(pair$theirs))) %/% 4
    for (type in types) {
      info <- paste(name, type)
      expect_equal(residuals(pair$ours, type = type),
                   residuals(pair$theirs, type = type), tolerance = 1e-7, info = info)
      if (type %in% c("martingale", "score", "dfbeta", "dfbetas")) {
        expect_equal(residuals(pair$ours, type = type, collapse = group),
                     residuals(pair$theirs, type = type, collapse = group),
                     tolerance = 1e-7, info = paste(info, "collapse"))
      }
    }
  }
})

test_that("concordance() and summary()'s concordance equal survival's for every model kind", {
  parts <- c("concordance", "count", "n", "var", "cvar")
  for (name in names(post_model_cases())) {
    pair <- post_model_pair(post_model_cases()[[name]])
    expect_equal(unclass(concordance(pair$ours))[parts],
                 unclass(concordance(pair$theirs))[parts], tolerance = 1e-7, info = name)
    expect_equal(summary(pair$ours)$concordance, summary(pair$theirs)$concordance,
                 tolerance = 1e-7, info = name)
  }
})

test_that("cox_zph() equals cox.zph() for every model kind", {
  parts <- c("table", "x", "time", "y", "var", "strata", "transform")
  for (name in names(post_model_cases())) {
    pair <- post_model_pair(post_model_cases()[[name]])
    for (transform in c("km", "rank")) {
      for (terms in c(TRUE, FALSE)) {
        expect_equal(unclass(cox_zph(pair$ours, transform = transform, terms = terms))[parts],
                     unclass(survival::cox.zph(pair$theirs, transform = transform,
                                               terms = terms))[parts],
                     tolerance = 1e-7, info = paste(name, transform, terms))
      }
    }
  }
})

test_that("anova() equals survival's where it gives a table, and refuses where it refuses", {
  for (name in names(post_model_cases())) {
    pair <- post_model_pair(post_model_cases()[[name]])
    theirs <- tryCatch(anova(pair$theirs), error = function(e) conditionMessage(e))
    if (identical(theirs, "Can't do anova tables with robust variances")) {
      expect_error(anova(pair$ours), "not available for fits with a robust variance",
                   info = name)
      expect_error(anova(pair$ours, pair$ours), "not available for fits with a robust variance",
                   info = name)
    } else if (!is.null(pair$ours$weights)) {
      expect_error(anova(pair$ours), "anova() of a single fit with case weights is not available",
                   fixed = TRUE, info = name)
    } else {
      expect_equal(anova(pair$ours), theirs, tolerance = 1e-7, info = name)
    }
  }
  # Nested weighted and counting-process fits compared with each other.
  cases <- post_model_cases()
  for (name in c("breslow_weights", "heart")) {
    big <- cases[[name]]
    small <- big
    small$formula <- stats::update(big$formula, . ~ . - age)
    pairs <- list(post_model_pair(small), post_model_pair(big))
    expect_equal(anova(pairs[[1]]$ours, pairs[[2]]$ours),
                 anova(pairs[[1]]$theirs, pairs[[2]]$theirs),
                 tolerance = 1e-7, ignore_attr = "heading", info = name)
  }
  efron <- post_model_pair(within(cases$breslow, ties <- "efron"))
  expect_error(anova(efron$ours, post_model_pair(cases$breslow)$ours),
               "must have the same ties", info = "ties")
})

test_that("tidy() and glance() show the columns broom shows, robust ones included", {
  for (name in names(post_model_cases())) {
    pair <- post_model_pair(post_model_cases()[[name]])
    s <- summary(pair$theirs)
    table <- s$coefficients
    robust <- !is.null(pair$theirs$naive.var)
    columns <- if (robust) c("coef", "se(coef)", "robust se", "z", "Pr(>|z|)") else
      c("coef", "se(coef)", "z", "Pr(>|z|)")
    tidied <- tidy(pair$ours, conf.int = TRUE)
    expect_named(tidied, c("term", "estimate", "std.error", if (robust) "robust.se",
                           "statistic", "p.value", "conf.low", "conf.high"))
    expect_equal(as.matrix(tidied[2:(length(columns) + 1L)]), table[, columns],
                 tolerance = 1e-7, ignore_attr = TRUE, info = name)
    expect_equal(cbind(tidied$conf.low, tidied$conf.high), confint(pair$theirs),
                 tolerance = 1e-7, ignore_attr = TRUE, info = name)
    glanced <- glance(pair$ours)
    expected <- list(n = s$n, nevent = s$nevent,
                     statistic.log = s$logtest[[1L]], p.value.log = s$logtest[[3L]],
                     statistic.sc = s$sctest[[1L]], p.value.sc = s$sctest[[3L]],
                     statistic.wald = s$waldtest[[1L]], p.value.wald = s$waldtest[[3L]],
                     statistic.robust = if (robust) s$robscore[[1L]] else NA_real_,
                     p.value.robust = if (robust) s$robscore[[3L]] else NA_real_,
                     r.squared = s$rsq[[1L]], r.squared.max = s$rsq[[2L]],
                     concordance = s$concordance[[1L]],
                     std.error.concordance = s$concordance[[2L]],
                     logLik = as.numeric(logLik(pair$theirs)), AIC = AIC(pair$theirs),
                     BIC = BIC(pair$theirs), nobs = nobs(pair$theirs))
    expect_equal(as.list(glanced[names(expected)]), expected, tolerance = 1e-7,
                 info = name)
  }
})
