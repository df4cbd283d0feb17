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

# A throwaway PostgreSQL server from Debian's packages: a fresh data folder
# and a unix socket in a temporary folder, no TCP port; run as `nobody` when
# the tests run as root, since the server refuses root. Skips, saying why,
# when the server or a driver is not there. Returns an ADBC connection to it,
# released (and the server stopped) when the calling test ends.
local_postgres <- function(env = parent.frame()) {
  skip_if_not_installed("adbcdrivermanager")
  skip_if_not_installed("adbcpostgresql")
  bins <- sort(Sys.glob("/usr/lib/postgresql/*/bin"), decreasing = TRUE)
  bins <- bins[file.exists(file.path(bins, "initdb")) & file.exists(file.path(bins, "pg_ctl"))]
  if (!length(bins)) skip("no PostgreSQL server here (Debian's postgresql package)")
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  runuser <- Sys.which("runuser")
  if (root && !nzchar(runuser)) skip("running as root without runuser to start PostgreSQL as another user")
  # The session's temporary folder is private to its user; the server's user
  # needs one it can enter.
  dir <- tempfile("mirrowfen-pg-", tmpdir = dirname(tempdir()))
  dir.create(dir)
  Sys.chmod(dir, "0777", use_umask = FALSE)
  # The server's programs run without the session's preloaded libraries (a
  # sanitizer runtime under tools/sanitize.sh), which they would not survive.
  run <- function(program, args) {
    command <- file.path(bins[1L], program)
    if (root) command <- c(runuser, "-u", "nobody", "--", command)
    system2("env", c("-u", "LD_PRELOAD", command, args), stdout = TRUE, stderr = TRUE)
  }
  data <- file.path(dir, "data")
  out <- suppressWarnings(run("initdb", c("-D", data, "-A", "trust", "-U", "postgres",
                                          "--no-locale", "-E", "UTF8")))
  if (!is.null(attr(out, "status"))) {
    unlink(dir, recursive = TRUE)
    skip(paste("initdb failed:", paste(tail(out, 3), collapse = " ")))
  }
  options <- shQuote(sprintf("-k %s -c listen_addresses='' -p 5432", dir))
  out <- suppressWarnings(run("pg_ctl", c("-D", data, "-o", options, "-w", "-t", "60",
                                          "-l", file.path(dir, "log"), "start")))
  if (!is.null(attr(out, "status"))) {
    unlink(dir, recursive = TRUE)
    skip(paste("the PostgreSQL server did not start:", paste(tail(out, 3), collapse = " ")))
  }
  db <- adbcdrivermanager::adbc_database_init(
    adbcpostgresql::adbcpostgresql(),
    uri = sprintf("postgresql:///postgres?host=%s&port=5432&user=postgres", dir))
  con <- adbcdrivermanager::adbc_connection_init(db)
  withr_defer(function() {
    if (adbcdrivermanager::adbc_xptr_is_valid(con)) {
      adbcdrivermanager::adbc_connection_release(con)
    }
    adbcdrivermanager::adbc_database_release(db)
    suppressWarnings(run("pg_ctl", c("-D", data, "-m", "immediate", "-w", "stop")))
    unlink(dir, recursive = TRUE)
  }, env)
  con
}
