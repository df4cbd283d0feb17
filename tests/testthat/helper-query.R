# Database fixtures for query sources: the lung rows in SQLite, reached
# through ADBC and through DBI. Column names with spaces, dots and quotes make
# every query go through the connection's identifier quoting.

query_rows <- function() {
  lung <- survival::lung
  data.frame(`follow up` = lung$time, status = as.integer(lung$status == 2),
             `age", "sex` = lung$age, sex = lung$sex, ph.ecog = lung$ph.ecog,
             wt.loss = lung$wt.loss, site = as.character(lung$inst),
             check.names = FALSE)
}

skip_without_query_drivers <- function() {
  for (package in c("DBI", "RSQLite", "adbcdrivermanager", "adbcsqlite")) {
    skip_if_not_installed(package)
  }
}

# A fresh in-memory SQLite database holding `rows` as table "lung", through
# `kind` ("adbc" or "dbi"); closed when the calling test ends.
local_sqlite <- function(kind, rows = query_rows(), env = parent.frame()) {
  if (kind == "adbc") {
    db <- adbcdrivermanager::adbc_database_init(adbcsqlite::adbcsqlite(), uri = ":memory:")
    con <- adbcdrivermanager::adbc_connection_init(db)
    adbcdrivermanager::write_adbc(rows, con, "lung")
    withr_defer(function() {
      if (adbcdrivermanager::adbc_xptr_is_valid(con)) {
        adbcdrivermanager::adbc_connection_release(con)
      }
      adbcdrivermanager::adbc_database_release(db)
    }, env)
  } else {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    DBI::dbWriteTable(con, "lung", rows)
    withr_defer(function() if (DBI::dbIsValid(con)) DBI::dbDisconnect(con), env)
  }
  con
}

withr_defer <- function(fun, env) {
  do.call(on.exit, list(substitute(fun(), list(fun = fun)), add = TRUE), envir = env)
}
