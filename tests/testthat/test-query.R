cox_query_fit <- function(source, case, ...) {
  cox_fit_stream(source, time = "follow up", status = "status",
                 covariates = case$covariates, strata = case$strata,
                 progress = FALSE, ...)
}

# The in-memory fit of the rows a case's query keeps, with plain names.
query_reference <- function(case) {
  rows <- query_rows()
  rows <- rows[case$keep(rows) %in% TRUE, , drop = FALSE]
  data <- data.frame(time = rows[["follow up"]], status = rows$status)
  terms <- paste0("x", seq_along(case$covariates))
  for (j in seq_along(terms)) data[[terms[j]]] <- rows[[case$covariates[j]]]
  if (!is.null(case$strata)) {
    data[[case$strata]] <- rows[[case$strata]]
    terms <- c(terms, sprintf("strata(%s)", case$strata))
  }
  cox_fit(stats::reformulate(terms, quote(survival::Surv(time, status))), data)
}

every_row <- function(rows) rep(TRUE, nrow(rows))
filtered <- function(rows) !is.na(rows$wt.loss) & rows$ph.ecog < 3
filter_sql <- "SELECT * FROM lung WHERE \"wt.loss\" IS NOT NULL AND \"ph.ecog\" < ?;"
quoted <- "age\", \"sex"

query_cases <- list(
  list(kind = "adbc", sql = "SELECT * FROM lung", keep = every_row,
       covariates = c(quoted, "sex")),
  list(kind = "dbi", sql = "SELECT * FROM lung", keep = every_row,
       covariates = c(quoted, "sex")),
  list(kind = "adbc", sql = filter_sql, params = list(3), keep = filtered,
       covariates = c(quoted, "ph.ecog", "wt.loss")),
  list(kind = "dbi", sql = filter_sql, params = list(3), keep = filtered,
       covariates = c(quoted, "ph.ecog", "wt.loss")),
  list(kind = "adbc", sql = "SELECT * FROM lung WHERE \"ph.ecog\" IS NOT NULL AND \"wt.loss\" < $1",
       params = 20, keep = function(rows) !is.na(rows$ph.ecog) & rows$wt.loss < 20,
       covariates = c(quoted, "ph.ecog"), strata = "sex"),
  list(kind = "dbi", sql = "SELECT * FROM lung WHERE site IS NOT NULL AND \"ph.ecog\" < ?",
       params = 2, keep = function(rows) !is.na(rows$site) & rows$ph.ecog < 2,
       covariates = c(quoted, "sex"), strata = "site")
)

test_that("query sources fit, evaluate and give curves as the same rows in memory", {
  skip_without_query_drivers()
  for (case in query_cases) {
    con <- local_sqlite(case$kind)
    source <- cox_query(con, case$sql, case$params)
    fit <- cox_query_fit(source, case, batch_rows = 17)
    ref <- query_reference(case)
    info <- paste(case$kind, case$sql, case$strata)
    expect_equal(names(coef(fit)), case$covariates, info = info)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = info)
    expect_equal(fit$var, ref$var, tolerance = 1e-9, ignore_attr = TRUE, info = info)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = info)
    expect_equal(c(fit$n, fit$nevent), c(ref$n, ref$nevent), info = info)
    if (!is.null(case$strata)) {
      expect_equal(unname(fit$strata), as.vector(ref$strata), info = info)
      expect_equal(names(fit$strata), names(ref$strata), info = info)
    }
    evaluated <- cox_eval_stream(source, coef(ref), time = "follow up", status = "status",
                                 covariates = case$covariates, strata = case$strata)
    expect_equal(evaluated$loglik, ref$loglik[2], tolerance = 1e-9, info = info)
    # The methods after the fit run the query again.
    curves <- survival::survfit(fit)
    expect_equal(curves$surv, survival::survfit(ref)$surv, tolerance = 1e-9, info = info)
    expect_equal(survival::concordance(fit)$concordance,
                 survival::concordance(ref)$concordance, tolerance = 1e-9, info = info)
  }
})

test_that("broken queries and columns are refused naming the query source", {
  skip_without_query_drivers()
  injected <- "age\"; DROP TABLE lung; --"
  broken <- list(
    list(sql = "SELEC * FROM lung", message = "the query failed: .*syntax error"),
    list(sql = "SELECT * FROM nowhere", message = "the query failed: .*no such table"),
    list(covariates = "nowhere", message = "no such column|has no column `nowhere`"),
    list(strata = "nowhere", message = "no such column|has no column `nowhere`"),
    list(covariates = injected, message = "no such column|has no column `age\"; DROP"),
    list(covariates = "site", message = "column `site`.* has type"),
    list(covariates = "wt.loss", message = "`wt.loss` holds null values"),
    list(strata = "wt.loss", message = "the strata column `wt.loss` holds NULL values"),
    list(covariates = NULL, message = "a query source takes its columns by name"),
    list(closed = TRUE, message = "the query failed")
  )
  for (kind in c("adbc", "dbi")) {
    con <- local_sqlite(kind)
    for (case in broken) {
      sql <- if (is.null(case$sql)) "SELECT * FROM lung" else case$sql
      source <- cox_query(con, sql)
      covariates <- if ("covariates" %in% names(case)) case$covariates else "sex"
      fit_it <- function() {
        if (is.null(covariates)) return(cox_fit_stream(source, progress = FALSE))
        cox_fit_stream(source, time = "follow up", status = "status",
                       covariates = covariates, strata = case$strata, progress = FALSE)
      }
      if (isTRUE(case$closed)) {
        if (kind == "adbc") adbcdrivermanager::adbc_connection_release(con) else DBI::dbDisconnect(con)
      }
      label <- sprintf("^`source` \\(query \"%s\"\\)", gsub("([*(])", "\\\\\\1", sql))
      expect_error(fit_it(), paste0(label, ".*", case$message), info = paste(kind, case$message))
    }
  }
  # A column name cannot end the statement and start another.
  con <- local_sqlite("dbi")
  expect_error(cox_fit_stream(cox_query(con, "SELECT * FROM lung"), time = "follow up",
                              status = "status", covariates = injected, progress = FALSE),
               "no such column")
  expect_true(DBI::dbExistsTable(con, "lung"))
})

test_that("cox_query() checks its arguments", {
  skip_without_query_drivers()
  con <- local_sqlite("dbi")
  expect_output(print(cox_query(con, "SELECT * FROM lung WHERE sex = ?;", 1)),
                "<cox_query on a DBI connection>\nSELECT \\* FROM lung WHERE sex = \\?\nwith 1 parameter")
  expect_error(cox_query(list(), "SELECT 1"), "`con` must be an ADBC connection")
  expect_error(cox_query(con, c("SELECT 1", "SELECT 2")), "`sql` must be a single")
  expect_error(cox_query(con, "SELECT ?", params = list(a = 1)), "`params` must be an unnamed list")
  expect_error(cox_query(con, "SELECT ?", params = list(1:2)), "`params` must be an unnamed list")
  expect_error(cox_fit_stream(cox_query(con, "SELECT * FROM lung"), time = "follow up",
                              status = "status", covariates = "sex", strata = "sex"),
               "column \"sex\" is given more than one role among `time`, `status`, `covariates`, `weights`, `offset` and `strata`",
               fixed = TRUE)
  expect_error(cox_fit_stream(cox_query(con, "SELECT * FROM lung"), time = "follow up",
                              status = "status", covariates = "sex", cluster = list()),
               "a query source is read on this machine: leave out `cluster`")
  DBI::dbDisconnect(con)
  expect_error(cox_query(con, "SELECT 1"), "`con` is a DBI connection that is closed")
})

test_that("a PostgreSQL query source fits as the same rows in memory", {
  con <- local_postgres()
  adbcdrivermanager::write_adbc(query_rows(), con, "lung")
  cases <- list(
    list(sql = "SELECT * FROM lung", keep = every_row, covariates = c(quoted, "sex")),
    list(sql = "SELECT * FROM lung WHERE site IS NOT NULL AND \"ph.ecog\" < $1", params = 2,
         keep = function(rows) !is.na(rows$site) & rows$ph.ecog < 2,
         covariates = c(quoted, "sex"), strata = "site")
  )
  for (case in cases) {
    fit <- cox_query_fit(cox_query(con, case$sql, case$params), case, batch_rows = 17)
    ref <- query_reference(case)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = case$sql)
    expect_equal(fit$var, ref$var, tolerance = 1e-9, ignore_attr = TRUE, info = case$sql)
    expect_equal(unname(fit$strata), if (length(ref$strata)) as.vector(ref$strata),
                 info = case$sql)
  }
  expect_error(cox_query_fit(cox_query(con, "SELECT * FROM nowhere"), cases[[1L]]),
               "^`source` \\(query \"SELECT \\* FROM nowhere\"\\): the query failed: .*nowhere")
})
