library(survival)

# Formulas whose covariates are all plain numeric columns: their matrix is
# bound from the data directly, which must give what model.matrix() gives.
plain_cases <- list(
  no_strata = list(formula = Surv(time, status) ~ age + karno + diagtime,
                   data = survival::veteran),
  strata_between = list(
    formula = Surv(time, status) ~ age + strata(sex) + wt.loss + log(ph.karno),
    data = survival::lung, subset = quote(inst > 3)),
  integer_column = list(
    formula = Surv(time, status) ~ meal.cal + age_years + strata(ph.ecog),
    data = transform(survival::lung, age_years = as.integer(age),
                     time = ceiling(time / 30) * 30))
)

plain_pair <- function(case) {
  data <- case$data
  formula <- case$formula
  environment(formula) <- environment()
  fit <- eval(bquote(cox_fit(formula, data = data, subset = .(case$subset),
                             na.action = na.exclude)))
  ref <- eval(bquote(coxph(formula, data = data, subset = .(case$subset),
                           na.action = na.exclude, ties = "efron",
                           control = coxph.control(timefix = FALSE))))
  list(fit = fit, ref = ref)
}

test_that("plain numeric covariates give coxph's model matrix, curves and expected counts", {
  for (name in names(plain_cases)) {
    pair <- plain_pair(plain_cases[[name]])
    ours <- model.matrix(pair$fit)
    theirs <- model.matrix(pair$ref)
    expect_identical(dimnames(ours), dimnames(theirs), info = name)
    expect_identical(storage.mode(ours), "double", info = name)
    expect_equal(ours, theirs, tolerance = 0, info = name)
    curves <- survfit(pair$fit)
    reference <- survfit(pair$ref)
    curves$call <- reference$call <- NULL
    expect_equal(unclass(curves), unclass(reference), tolerance = 1e-9, info = name)
    expect_equal(predict(pair$fit, type = "expected", se.fit = TRUE),
                 predict(pair$ref, type = "expected", se.fit = TRUE),
                 tolerance = 1e-9, info = name)
    expect_equal(residuals(pair$fit, "score"), residuals(pair$ref, "score"),
                 tolerance = 1e-9, info = name)
  }
})

test_that("the hazard table takes the covariates as a matrix or as its columns", {
  data <- survival::lung[!is.na(survival::lung$ph.karno), ]
  x <- cbind(age = data$age, karno = data$ph.karno)
  eta <- drop(scale(x, scale = FALSE) %*% c(0.01, -0.02))
  center <- colMeans(x)
  by_matrix <- cox_hazard_table(data$time, data$status - 1, eta, x, data$sex,
                                center = center)
  by_columns <- cox_hazard_table(data$time, data$status - 1, eta,
                                 list(age = data$age, karno = data$ph.karno),
                                 data$sex, center = center)
  expect_identical(by_columns, by_matrix)
  # Centring as the table is built is centring the matrix first.
  expect_equal(cox_hazard_table(data$time, data$status - 1, eta,
                                x - rep(center, each = nrow(x)), data$sex),
               by_matrix, tolerance = 1e-13)
  expect_error(hazard_table_cpp(data$time, data$status - 1L, eta,
                                list(age = data$age[-1]), 0, integer(0),
                                seq_along(eta), double(0), double(0), integer(0), FALSE),
               "`x` must hold double columns with one element per row", fixed = TRUE)
})
