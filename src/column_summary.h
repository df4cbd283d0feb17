// cox_eval()'s checks of its inputs (column_summary.cpp), for the entry that
// evaluates right after them.
#ifndef MIRROWFEN_COLUMN_SUMMARY_H
#define MIRROWFEN_COLUMN_SUMMARY_H

#include <Rcpp.h>

#include <vector>

namespace mirrowfen {

// `problem` names the first input that fails (0 none; 1 time missing, 2 time
// infinite, 3 status missing, 4 status not 0 or 1 (`value` holds it), 5 x
// missing, 6 x infinite); `sorted` tells whether the times do not increase;
// `mean` holds the columns' means, the same bits for any number of threads.
struct EvalChecked {
  int problem = 0;
  double value = 0.0;
  bool sorted = true;
  std::vector<double> mean;
};

// The checks on up to `threads` threads; stops on inputs of the wrong type
// or size (cox_eval() refuses those first).
EvalChecked check_eval_columns(SEXP time, SEXP status, SEXP x, int threads);

}  // namespace mirrowfen

#endif
