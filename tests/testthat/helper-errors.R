# Rcpp converts a routine's arguments while C++ evaluates the call's
# arguments, in an order the language leaves to the compiler (g++ and clang++
# differ). With several bad arguments, any one of their errors may come first.
expect_error_among <- function(object, messages) {
  err <- tryCatch({
    object
    NULL
  }, error = identity)
  got <- if (is.null(err)) "no error" else sprintf("error \"%s\"", conditionMessage(err))
  expect(!is.null(err) && conditionMessage(err) %in% messages,
         sprintf("Expected an error among:\n%s\nGot %s.",
                 paste0("  \"", messages, "\"", collapse = "\n"), got))
  invisible(err)
}
