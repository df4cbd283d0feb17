#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace {

// Weights held per rank of the risk score, with prefix sums in O(log n): how
// much weight lies below, at and above a given rank.
class rank_tree {
 public:
  explicit rank_tree(std::size_t size) : node_(size, 0.0), prefix_(size + 1, 0.0) {}

  void add(std::size_t rank, double weight) {
    node_[rank] += weight;
    total_ += weight;
    for (std::size_t i = rank + 1; i < prefix_.size(); i += i & (~i + 1)) {
      prefix_[i] += weight;
    }
  }

  // below, above and tied with `rank`.
  void split(std::size_t rank, double& below, double& above, double& tied) const {
    below = 0.0;
    for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) below += prefix_[i];
    tied = node_[rank];
    above = total_ - below - tied;
  }

  double total() const { return total_; }

 private:
  std::vector<double> node_;
  std::vector<double> prefix_;
  double total_ = 0.0;
};

// One stratum, rows in `order` sorted by decreasing time, censored before
// events at equal times, then by increasing score rank: the pair counts of
// survival's concordance (a pair is concordant when the row that dies first
// has the larger score), the Cox variance term, and per row the pair counts
// that make up its influence (concordant minus discordant, and all
// comparable pairs).
void concordance_stratum(const double* time, const int* status, const int* rank,
                         const std::vector<int>& order, std::size_t first,
                         std::size_t last, rank_tree& all, rank_tree& deaths,
                         double* count, double& cox_var,
                         std::vector<double>& conc, std::vector<double>& disc,
                         std::vector<double>& tied_x) {
  double z2 = 0.0;
  double above, below, tied;
  // Sum over the rows in `all` of the squared (above - below) of a row, kept
  // up to date as rows enter the risk set.
  auto add_z2 = [&](int row) {
    all.split(rank[row], below, above, tied);
    z2 += above * (1.0 + 2.0 * (below + tied)) + below * (1.0 + 2.0 * (above + tied)) +
          (above - below) * (above - below);
    all.add(rank[row], 1.0);
  };
  for (std::size_t i = first; i < last;) {
    int row = order[i];
    if (status[row] == 0) {
      deaths.split(rank[row], below, above, tied);
      conc[row] -= above;
      disc[row] -= below;
      tied_x[row] -= tied;
      add_z2(row);
      ++i;
      continue;
    }
    std::size_t j = i;
    double n_dead = 0.0, n_tied_xy = 0.0;
    int x_save = rank[row];
    for (; j < last && time[order[j]] == time[row]; ++j) {
      int dead = order[j];
      count[3] += n_dead;
      n_dead += 1.0;
      if (rank[dead] != x_save) {
        n_tied_xy = 0.0;
        x_save = rank[dead];
      }
      count[4] += n_tied_xy;
      n_tied_xy += 1.0;
      all.split(rank[dead], below, above, tied);
      count[0] += below;
      count[1] += above;
      count[2] += tied;
      conc[dead] += below;
      disc[dead] += above;
      tied_x[dead] += tied;
      deaths.add(rank[dead], 1.0);
    }
    for (std::size_t k = i; k < j; ++k) {
      int dead = order[k];
      deaths.split(rank[dead], below, above, tied);
      conc[dead] -= above;
      disc[dead] -= below;
      tied_x[dead] -= tied;
      add_z2(dead);
    }
    cox_var += n_dead * z2 / all.total();
    i = j;
  }
  // Deaths that entered after a row did were those it was at risk for.
  for (std::size_t k = first; k < last; ++k) {
    int row = order[k];
    deaths.split(rank[row], below, above, tied);
    conc[row] += above;
    disc[row] += below;
    tied_x[row] += tied;
  }
  // The trees start empty for the next stratum; clearing them row by row
  // keeps many small strata linear in the rows.
  for (std::size_t k = first; k < last; ++k) {
    int row = order[k];
    all.add(rank[row], -1.0);
    if (status[row] != 0) deaths.add(rank[row], -1.0);
  }
  count[3] -= count[4];
}

}  // namespace

// Harrell's concordance of a Cox risk score with right-censored times, as
// survival's concordance() computes it for coxph fits (unit weights, one time
// weight per event): counts per stratum, the infinitesimal-jackknife variance
// and the variance under the Cox model.
// [[Rcpp::export]]
Rcpp::List concordance_pass(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                            Rcpp::NumericVector score, Rcpp::IntegerVector stratum,
                            int n_strata) {
  const std::size_t n = time.size();
  if (static_cast<std::size_t>(status.size()) != n ||
      static_cast<std::size_t>(score.size()) != n ||
      static_cast<std::size_t>(stratum.size()) != n) {
    Rcpp::stop("`time`, `status`, `score` and `stratum` must have the same length");
  }
  const double* t = time.begin();
  const int* s = status.begin();
  const double* x = score.begin();
  const int* g = stratum.begin();
  for (std::size_t i = 0; i < n; ++i) {
    if (g[i] < 1 || g[i] > n_strata) Rcpp::stop("`stratum` codes must lie in 1..n_strata");
  }

  // Dense ranks of the scores from one sort of (score, row) pairs, and the
  // visiting order from one sort of packed keys: both sorts read contiguous
  // records rather than chasing row numbers.
  std::vector<std::pair<double, int>> by_score(n);
  for (std::size_t i = 0; i < n; ++i) by_score[i] = {x[i], static_cast<int>(i)};
  std::sort(by_score.begin(), by_score.end());
  std::vector<int> rank(n);
  std::size_t n_levels = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && by_score[i].first != by_score[i - 1].first) ++n_levels;
    rank[by_score[i].second] = static_cast<int>(n_levels);
  }
  if (n > 0) ++n_levels;
  std::vector<std::pair<double, int>>().swap(by_score);

  struct visit_key {
    int stratum;
    double time;
    int dead;
    int rank;
    int row;
  };
  std::vector<visit_key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = {g[i], t[i], s[i] != 0, rank[i], static_cast<int>(i)};
  }
  std::sort(keys.begin(), keys.end(), [](const visit_key& a, const visit_key& b) {
    if (a.stratum != b.stratum) return a.stratum < b.stratum;
    if (a.time != b.time) return a.time > b.time;
    if (a.dead != b.dead) return a.dead < b.dead;
    return a.rank < b.rank;
  });
  std::vector<int> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].row;
  std::vector<visit_key>().swap(keys);

  rank_tree all(n_levels), deaths(n_levels);
  std::vector<double> conc(n, 0.0), disc(n, 0.0), tied_x(n, 0.0);
  Rcpp::NumericMatrix count(n_strata, 5);
  double cox_var = 0.0;
  std::vector<double> stratum_count(5);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last < n && g[order[last]] == g[order[first]]) ++last;
    std::fill(stratum_count.begin(), stratum_count.end(), 0.0);
    concordance_stratum(t, s, rank.data(), order, first, last, all, deaths,
                        stratum_count.data(), cox_var, conc, disc, tied_x);
    for (int k = 0; k < 5; ++k) count(g[order[first]] - 1, k) = stratum_count[k];
    first = last;
  }

  double concordant = 0.0, discordant = 0.0, tied = 0.0;
  for (int k = 0; k < n_strata; ++k) {
    concordant += count(k, 0);
    discordant += count(k, 1);
    tied += count(k, 2);
  }
  const double n_pair = concordant + discordant + tied;
  const double somers_d = (concordant - discordant) / n_pair;
  double var_d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double dfbeta = (conc[i] - disc[i]) / n_pair -
                    somers_d / n_pair * (conc[i] + disc[i] + tied_x[i]);
    var_d += dfbeta * dfbeta;
  }
  return Rcpp::List::create(
      Rcpp::Named("count") = count,
      Rcpp::Named("concordance") = (somers_d + 1.0) / 2.0,
      Rcpp::Named("var") = var_d / 4.0,
      Rcpp::Named("cvar") = cox_var / (4.0 * n_pair * n_pair));
}
