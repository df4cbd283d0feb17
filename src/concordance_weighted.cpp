// Weighted concordance counts and their influence, for fits with case
// weights or counting-process rows, as survival's concordance3/concordance4
// define them (time weights all 1): rows are visited by decreasing stop time,
// censored rows first at a tied time, then by score; each death is compared
// with the weights of the rows at risk whose scores are greater, smaller or
// equal. Two Fenwick trees over the score ranks hold the weights of the rows
// at risk and of the deaths seen, so the cost is n log n. Rows of one
// stratum only.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

namespace {

// Weights by score rank (1-based), with the sums of weights above, below and
// at a rank.
class rank_tree {
 public:
  explicit rank_tree(std::size_t ranks) : tree_(ranks + 1, 0.0), at_(ranks + 1, 0.0) {}

  void add(std::size_t rank, double weight) {
    at_[rank] += weight;
    total_ += weight;
    for (std::size_t i = rank; i < tree_.size(); i += i & (~i + 1)) tree_[i] += weight;
  }

  // {greater, smaller, equal}
  void sums(std::size_t rank, double out[3]) const {
    double below = 0.0;
    for (std::size_t i = rank - 1; i > 0; i -= i & (~i + 1)) below += tree_[i];
    out[2] = at_[rank];
    out[1] = below;
    out[0] = total_ - below - at_[rank];
  }

  double total() const { return total_; }

 private:
  std::vector<double> tree_, at_;
  double total_ = 0.0;
};

double cox_variance_term(double w, const double s[3]) {
  return w * (s[0] * (w + 2 * (s[1] + s[2])) + s[1] * (w + 2 * (s[0] + s[2])) +
              (s[0] - s[1]) * (s[0] - s[1]));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List concordance_weighted_cpp(Rcpp::NumericVector start, Rcpp::NumericVector stop,
                                    Rcpp::IntegerVector status, Rcpp::IntegerVector rank,
                                    Rcpp::NumericVector weight, Rcpp::IntegerVector by_stop,
                                    Rcpp::IntegerVector by_start, int n_ranks) {
  const R_xlen_t n = stop.size();
  const bool counting = start.size() > 0;
  if (status.size() != n || rank.size() != n || weight.size() != n || by_stop.size() != n ||
      (counting && (start.size() != n || by_start.size() != n))) {
    Rcpp::stop("`start`, `status`, `rank`, `weight`, `by_stop` and `by_start` must have one element per row");
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (rank[i] < 1 || rank[i] > n_ranks) Rcpp::stop("`rank` must lie in 1, ..., `n_ranks`");
    if (by_stop[i] < 0 || by_stop[i] >= n || (counting && (by_start[i] < 0 || by_start[i] >= n))) {
      Rcpp::stop("`by_stop` and `by_start` must be 0-based permutations of the rows");
    }
  }
  Rcpp::NumericVector count(6);
  Rcpp::NumericMatrix influence(n, 5);
  const double* wt = weight.begin();
  const int* x = rank.begin();
  const int* order = by_stop.begin();
  double* imat[5];
  for (int k = 0; k < 5; ++k) imat[k] = &influence(0, k);
  rank_tree all(n_ranks), deaths(n_ranks);
  double s[3];
  double z2 = 0.0;
  R_xlen_t gone = 0;
  for (R_xlen_t i = 0; i < n;) {
    const int ii = order[i];
    if (status[ii] == 0) {
      deaths.sums(x[ii], s);
      imat[0][ii] -= s[1];
      imat[1][ii] -= s[0];
      imat[2][ii] -= s[2];
      all.sums(x[ii], s);
      z2 += cox_variance_term(wt[ii], s);
      all.add(x[ii], wt[ii]);
      ++i;
      continue;
    }
    if (counting) {
      // Rows whose start is not before this death leave the risk set.
      for (; gone < n && start[by_start[gone]] >= stop[ii]; ++gone) {
        const int jj = by_start[gone];
        deaths.sums(x[jj], s);
        imat[0][jj] += s[1];
        imat[1][jj] += s[0];
        imat[2][jj] += s[2];
        all.add(x[jj], -wt[jj]);
        all.sums(x[jj], s);
        z2 -= cox_variance_term(wt[jj], s);
      }
    }
    R_xlen_t ndeath = 0, j2 = i, j = i;
    double dwt = 0.0, dwt2 = 0.0;
    int xsave = x[ii];
    for (; j < n && status[order[j]] != 0 && stop[order[j]] == stop[ii]; ++j) {
      const int jj = order[j];
      ++ndeath;
      count[3] += wt[jj] * dwt;
      dwt += wt[jj];
      if (x[jj] != xsave) {
        if (wt[order[j2]] < dwt2) {
          for (; j2 < j; ++j2) {
            const int kk = order[j2];
            imat[4][kk] += dwt2 - wt[kk];
            imat[3][kk] -= dwt2 - wt[kk];
          }
        } else {
          j2 = j;
        }
        dwt2 = 0.0;
        xsave = x[jj];
      }
      count[4] += wt[jj] * dwt2;
      dwt2 += wt[jj];
      all.sums(x[jj], s);
      for (int k = 0; k < 3; ++k) {
        count[k] += wt[jj] * s[k];
        imat[k][jj] += s[k];
      }
      deaths.add(x[jj], wt[jj]);
    }
    if (wt[order[j2]] < dwt2) {
      for (; j2 < j; ++j2) {
        const int kk = order[j2];
        imat[4][kk] += dwt2 - wt[kk];
        imat[3][kk] -= dwt2 - wt[kk];
      }
    }
    for (j = i; j < i + ndeath; ++j) {
      const int jj = order[j];
      deaths.sums(x[jj], s);
      imat[0][jj] -= s[1];
      imat[1][jj] -= s[0];
      imat[2][jj] -= s[2];
      imat[3][jj] += dwt - wt[jj];
      all.sums(x[jj], s);
      z2 += cox_variance_term(wt[jj], s);
      all.add(x[jj], wt[jj]);
    }
    count[5] += dwt * z2 / all.total();
    i += ndeath;
  }
  // The rows still at risk at the earliest time: their influence is
  // finished here (looking back in time, greater and smaller swap).
  if (counting) {
    for (; gone < n; ++gone) {
      const int ii = by_start[gone];
      deaths.sums(x[ii], s);
      imat[0][ii] += s[1];
      imat[1][ii] += s[0];
      imat[2][ii] += s[2];
    }
  } else {
    for (R_xlen_t i = 0; i < n; ++i) {
      const int ii = order[i];
      deaths.sums(x[ii], s);
      imat[0][ii] += s[1];
      imat[1][ii] += s[0];
      imat[2][ii] += s[2];
    }
  }
  count[3] -= count[4];
  return Rcpp::List::create(Rcpp::Named("count") = count,
                            Rcpp::Named("influence") = influence);
}
