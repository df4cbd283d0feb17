// The external merge sort of rows by stratum and decreasing time, free of R.
// Rows are appended into a run held in memory, each row's values side by side
// (moving a row then touches a cache line or two, not one line per column),
// and a full run is
// sorted (stably: rows of equal time keep the order they came in) and written,
// stratum by stratum, to run files of fixed-size blocks. At the end each
// stratum's runs, and what is left in memory, are merged at once over a heap
// of the runs' heads: rows of equal time come out in the order of their runs,
// which is the order they were read in, so the merge is stable too. Memory
// holds one run while reading and one block per run while merging, whatever
// the number of rows. Failures throw stream_error naming the file.
#ifndef MIRROWFEN_EXTERNAL_SORT_H
#define MIRROWFEN_EXTERNAL_SORT_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrow_reader.h"
#include "parallel_sort.h"

namespace mirrowfen {

// A FILE* closed once, whatever happens.
struct file_handle {
  std::FILE* file = nullptr;
  file_handle() = default;
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;
  ~file_handle() {
    if (file != nullptr) std::fclose(file);
  }
  bool close() {
    const bool ok = std::fclose(file) == 0;
    file = nullptr;
    return ok;
  }
};

// Run files are the sort's own: blocks of an int64 row count then that many
// rows of `ncol` doubles. Nothing but this sort reads them.
class run_file_writer {
 public:
  run_file_writer(std::string path, int ncol, int64_t block_rows)
      : path_(std::move(path)), ncol_(ncol), block_rows_(block_rows) {
    out_.file = std::fopen(path_.c_str(), "wb");
    if (out_.file == nullptr)
      throw stream_error("cannot open " + path_ + " for writing: " + std::strerror(errno));
    block_.resize(static_cast<size_t>(ncol_) * static_cast<size_t>(block_rows_));
  }
  void add(const double* row) {
    std::memcpy(block_.data() + static_cast<size_t>(fill_) * ncol_, row, sizeof(double) * ncol_);
    if (++fill_ == block_rows_) flush();
  }
  // Appends the rows `rows[0..n)` of the row-major `values`.
  void add_rows(const double* values, const int* rows, int64_t n) {
    for (int64_t i = 0; i < n; ++i) add(values + static_cast<size_t>(rows[i]) * ncol_);
  }
  void finish() {
    flush();
    if (!out_.close()) throw stream_error("cannot finish writing " + path_);
  }

 private:
  void flush() {
    if (fill_ == 0) return;
    const size_t count = static_cast<size_t>(fill_) * ncol_;
    const bool ok = std::fwrite(&fill_, sizeof fill_, 1, out_.file) == 1 &&
                    std::fwrite(block_.data(), sizeof(double), count, out_.file) == count;
    if (!ok) throw stream_error("cannot write " + path_ + ": " + std::strerror(errno));
    fill_ = 0;
  }
  std::string path_;
  int ncol_;
  int64_t block_rows_;
  int64_t fill_ = 0;
  std::vector<double> block_;
  file_handle out_;
};

// One input of a merge: its rows come a block at a time into `block`, row
// after row, `ncol` values each.
class merge_input {
 public:
  explicit merge_input(int ncol) : ncol(ncol) {}
  virtual ~merge_input() = default;
  // Loads the next block; false at the end.
  virtual bool load() = 0;
  const double* row() const { return block.data() + static_cast<size_t>(at) * ncol; }
  double time() const { return *row(); }
  std::vector<double> block;
  int ncol;
  int64_t rows = 0;
  int64_t at = 0;
};

class run_file_input : public merge_input {
 public:
  run_file_input(std::string path, int ncol) : merge_input(ncol), path_(std::move(path)) {
    in_.file = std::fopen(path_.c_str(), "rb");
    if (in_.file == nullptr)
      throw stream_error("cannot open " + path_ + ": " + std::strerror(errno));
  }
  bool load() override {
    int64_t n = 0;
    if (std::fread(&n, sizeof n, 1, in_.file) != 1) {
      if (std::feof(in_.file)) return false;
      throw stream_error("cannot read " + path_);
    }
    if (n <= 0 || n > (int64_t(1) << 40)) throw stream_error(path_ + " is not a run of this sort");
    const size_t count = static_cast<size_t>(n) * ncol;
    if (count > block.size()) block.resize(count);
    if (std::fread(block.data(), sizeof(double), count, in_.file) != count)
      throw stream_error(path_ + " ends inside a block");
    rows = n;
    at = 0;
    return true;
  }

 private:
  std::string path_;
  file_handle in_;
};

// Rows of the run still in memory (row-major `values`), in the order
// `rows[0..n)`.
class memory_input : public merge_input {
 public:
  memory_input(int ncol, const double* values, const int* rows, int64_t n, int64_t block_rows)
      : merge_input(ncol), values_(values), rows_(rows), n_(n), block_rows_(block_rows) {}
  bool load() override {
    if (done_ >= n_) return false;
    const int64_t take = std::min(block_rows_, n_ - done_);
    if (block.size() < static_cast<size_t>(take) * ncol) block.resize(static_cast<size_t>(take) * ncol);
    for (int64_t i = 0; i < take; ++i)
      std::memcpy(block.data() + static_cast<size_t>(i) * ncol,
                  values_ + static_cast<size_t>(rows_[done_ + i]) * ncol, sizeof(double) * ncol);
    done_ += take;
    rows = take;
    at = 0;
    return true;
  }

 private:
  const double* values_;
  const int* rows_;
  int64_t n_;
  int64_t block_rows_;
  int64_t done_ = 0;
};

// Merges `inputs` (in their order: ties go to the earlier input) by
// decreasing time, handing each row to `emit(row)`.
template <class Emit>
inline void merge_inputs(std::vector<std::unique_ptr<merge_input>>& inputs, const Emit& emit) {
  std::vector<int> heap;
  heap.reserve(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k)
    if (inputs[k]->load()) heap.push_back(static_cast<int>(k));
  // std heaps put the greatest first: "greater" is the later row.
  auto later = [&](int a, int b) {
    const double ta = inputs[static_cast<size_t>(a)]->time();
    const double tb = inputs[static_cast<size_t>(b)]->time();
    return ta < tb || (ta == tb && a > b);
  };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const int k = heap.back();
    merge_input& in = *inputs[static_cast<size_t>(k)];
    // Rows of this input that come before every other head go out together.
    const bool alone = heap.size() == 1;
    const int next = alone ? -1 : heap.front();
    for (;;) {
      emit(in.row());
      if (++in.at == in.rows && !in.load()) {
        heap.pop_back();
        break;
      }
      if (!alone && later(k, next)) {
        std::push_heap(heap.begin(), heap.end(), later);
        break;
      }
    }
  }
}

// The rows of every stratum: a run in memory and, per stratum (a code from
// 1), the run files written so far.
class external_sort {
 public:
  external_sort(int ncol, int64_t run_rows, int64_t block_rows, std::string dir, int threads)
      : ncol_(ncol), run_rows_(run_rows), block_rows_(block_rows), dir_(std::move(dir)),
        threads_(threads) {}
  external_sort(const external_sort&) = delete;
  external_sort& operator=(const external_sort&) = delete;
  ~external_sort() { remove_runs(); }

  int ncol() const { return ncol_; }
  int64_t rows_read() const { return rows_read_; }
  int64_t pending() const { return static_cast<int64_t>(time_.size()); }

  // Room for `n` more rows, whose values (row-major, from appended_rows())
  // and stratum codes (from appended_codes(), when `coded`) the caller fills
  // in before calling end_rows().
  void begin_rows(int64_t n, bool coded) {
    if (coded != coded_ && rows_read_ > 0)
      throw stream_error("internal error: stratum codes given for some rows only");
    coded_ = coded;
    start_ = pending();
    const size_t total = static_cast<size_t>(start_ + n);
    // Room for a whole run and a batch more at once: growing by doubling
    // could take twice the run's memory.
    const size_t room = static_cast<size_t>(std::max(start_ + n, run_rows_ + n));
    if (values_.capacity() < total * ncol_) values_.reserve(room * ncol_);
    values_.resize(total * ncol_);
    if (time_.capacity() < total) time_.reserve(room);
    time_.resize(total);
    if (coded) {
      if (codes_.capacity() < total) codes_.reserve(room);
      codes_.resize(total);
    }
    rows_read_ += n;
  }
  double* appended_rows() { return values_.data() + static_cast<size_t>(start_) * ncol_; }
  int* appended_codes() { return codes_.data() + start_; }
  // After the values are in: a full run goes to files.
  void end_rows() {
    const int64_t n = pending();
    for (int64_t i = start_; i < n; ++i) time_[static_cast<size_t>(i)] = values_[static_cast<size_t>(i) * ncol_];
    if (n >= run_rows_) spill();
  }

  // Merges the stratum `code`'s rows into files written by `sink`.
  template <class Sink>
  void merge_stratum(int code, Sink& sink, int64_t fan_in) {
    sort_pending();
    std::vector<std::string>& files = runs_[code];
    // Too many runs for one merge are merged in levels into longer runs,
    // consecutive ones together, so that ties keep their order.
    while (static_cast<int64_t>(files.size()) + 1 > fan_in) {
      std::vector<std::string> merged;
      for (size_t from = 0; from < files.size(); from += static_cast<size_t>(fan_in)) {
        const size_t to = std::min(files.size(), from + static_cast<size_t>(fan_in));
        std::vector<std::unique_ptr<merge_input>> inputs;
        for (size_t k = from; k < to; ++k) inputs.emplace_back(new run_file_input(files[k], ncol_));
        const std::string path = run_path(code);
        run_file_writer out(path, ncol_, block_rows_);
        merge_inputs(inputs, [&](const double* row) { out.add(row); });
        out.finish();
        inputs.clear();
        for (size_t k = from; k < to; ++k) std::remove(files[k].c_str());
        merged.push_back(path);
      }
      files.swap(merged);
    }
    std::vector<std::unique_ptr<merge_input>> inputs;
    for (const std::string& path : files) inputs.emplace_back(new run_file_input(path, ncol_));
    const std::pair<int64_t, int64_t> segment = pending_segment(code);
    if (segment.second > segment.first) {
      inputs.emplace_back(new memory_input(ncol_, values_.data(), order_.get() + segment.first,
                                           segment.second - segment.first, block_rows_));
    }
    merge_inputs(inputs, [&](const double* row) { sink.add(row); });
    sink.finish();
    inputs.clear();
    for (const std::string& path : files) std::remove(path.c_str());
    files.clear();
  }

  // Removes every run file left (after a failure).
  void remove_runs() {
    for (auto& stratum : runs_)
      for (const std::string& path : stratum.second) std::remove(path.c_str());
    runs_.clear();
  }

 private:
  std::string run_path(int code) {
    char name[64];
    std::snprintf(name, sizeof name, "/run-%06d-%06d.run", code, ++run_count_);
    return dir_ + name;
  }

  void sort_pending() {
    if (sorted_) return;
    order_ = sorted_rows(time_.data(), coded_ ? codes_.data() : nullptr,
                         static_cast<size_t>(pending()), threads_);
    sorted_ = true;
  }

  // The positions in order_ of the stratum's rows.
  std::pair<int64_t, int64_t> pending_segment(int code) {
    const int64_t n = pending();
    if (!coded_) return {0, n};
    const int* rows = order_.get();
    const int* first = std::partition_point(
        rows, rows + n, [&](int r) { return codes_[static_cast<size_t>(r)] < code; });
    const int* last = std::partition_point(
        first, rows + n, [&](int r) { return codes_[static_cast<size_t>(r)] <= code; });
    return {first - rows, last - rows};
  }

  void spill() {
    sort_pending();
    const int64_t n = pending();
    int64_t from = 0;
    while (from < n) {
      const int code = coded_ ? codes_[static_cast<size_t>(order_[from])] : 1;
      int64_t to = from + 1;
      if (coded_) {
        while (to < n && codes_[static_cast<size_t>(order_[to])] == code) ++to;
      } else {
        to = n;
      }
      const std::string path = run_path(code);
      runs_[code].push_back(path);
      run_file_writer out(path, ncol_, block_rows_);
      out.add_rows(values_.data(), order_.get() + from, to - from);
      out.finish();
      from = to;
    }
    values_.clear();
    time_.clear();
    codes_.clear();
    order_.reset();
    sorted_ = false;
  }

  int ncol_;
  int64_t run_rows_;
  int64_t block_rows_;
  std::string dir_;
  int threads_;
  std::vector<double> values_;
  std::vector<double> time_;
  std::vector<int> codes_;
  bool coded_ = false;
  int64_t start_ = 0;
  int64_t rows_read_ = 0;
  index_buffer order_;
  bool sorted_ = false;
  int run_count_ = 0;
  std::map<int, std::vector<std::string>> runs_;
};

}  // namespace mirrowfen

#endif
