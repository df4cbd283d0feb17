// The external merge sort of rows by stratum and decreasing time, free of R.
// Rows are appended column by column into a run held in memory; a full run is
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

// Run files are the sort's own: blocks of an int64 row count then, column by
// column, that many doubles. Nothing but this sort reads them.
class run_file_writer {
 public:
  run_file_writer(std::string path, int ncol, int64_t block_rows)
      : path_(std::move(path)), ncol_(ncol), block_rows_(block_rows) {
    out_.file = std::fopen(path_.c_str(), "wb");
    if (out_.file == nullptr)
      throw stream_error("cannot open " + path_ + " for writing: " + std::strerror(errno));
    block_.resize(static_cast<size_t>(ncol_) * static_cast<size_t>(block_rows_));
  }
  // Appends one row of values, column c at values[c][at].
  void add(const double* const* values, int64_t at) {
    for (int c = 0; c < ncol_; ++c) block_[static_cast<size_t>(c) * block_rows_ + fill_] = values[c][at];
    if (++fill_ == block_rows_) flush();
  }
  // Appends the rows `rows[0..n)` of the columns.
  void add_rows(const double* const* columns, const int* rows, int64_t n) {
    int64_t done = 0;
    while (done < n) {
      const int64_t take = std::min(n - done, block_rows_ - fill_);
      for (int c = 0; c < ncol_; ++c) {
        double* to = block_.data() + static_cast<size_t>(c) * block_rows_ + fill_;
        const double* from = columns[c];
        for (int64_t i = 0; i < take; ++i) to[i] = from[rows[done + i]];
      }
      fill_ += take;
      done += take;
      if (fill_ == block_rows_) flush();
    }
  }
  void finish() {
    flush();
    if (!out_.close()) throw stream_error("cannot finish writing " + path_);
  }
  int64_t rows() const { return rows_; }

 private:
  void flush() {
    if (fill_ == 0) return;
    bool ok = std::fwrite(&fill_, sizeof fill_, 1, out_.file) == 1;
    for (int c = 0; ok && c < ncol_; ++c)
      ok = std::fwrite(block_.data() + static_cast<size_t>(c) * block_rows_, sizeof(double),
                       static_cast<size_t>(fill_), out_.file) == static_cast<size_t>(fill_);
    if (!ok) throw stream_error("cannot write " + path_ + ": " + std::strerror(errno));
    rows_ += fill_;
    fill_ = 0;
  }
  std::string path_;
  int ncol_;
  int64_t block_rows_;
  int64_t fill_ = 0;
  int64_t rows_ = 0;
  std::vector<double> block_;
  file_handle out_;
};

// One input of a merge: its rows come a block at a time into `block`, column
// by column (`stride` apart).
class merge_input {
 public:
  virtual ~merge_input() = default;
  // Loads the next block; false at the end.
  virtual bool load() = 0;
  double time() const { return block[static_cast<size_t>(at)]; }
  std::vector<double> block;
  int64_t stride = 0;
  int64_t rows = 0;
  int64_t at = 0;
};

class run_file_input : public merge_input {
 public:
  run_file_input(std::string path, int ncol) : path_(std::move(path)), ncol_(ncol) {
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
    if (static_cast<size_t>(n) * ncol_ > block.size()) block.resize(static_cast<size_t>(n) * ncol_);
    stride = n;
    for (int c = 0; c < ncol_; ++c) {
      if (std::fread(block.data() + static_cast<size_t>(c) * n, sizeof(double),
                     static_cast<size_t>(n), in_.file) != static_cast<size_t>(n))
        throw stream_error(path_ + " ends inside a block");
    }
    rows = n;
    at = 0;
    return true;
  }

 private:
  std::string path_;
  int ncol_;
  file_handle in_;
};

// Rows of the run still in memory, in the order `rows[0..n)`.
class memory_input : public merge_input {
 public:
  memory_input(std::vector<const double*> columns, const int* rows, int64_t n, int64_t block_rows)
      : columns_(std::move(columns)), rows_(rows), n_(n), block_rows_(block_rows) {}
  bool load() override {
    if (done_ >= n_) return false;
    const int64_t take = std::min(block_rows_, n_ - done_);
    const size_t ncol = columns_.size();
    if (block.size() < ncol * static_cast<size_t>(take)) block.resize(ncol * static_cast<size_t>(take));
    stride = take;
    for (size_t c = 0; c < ncol; ++c) {
      double* to = block.data() + c * take;
      for (int64_t i = 0; i < take; ++i) to[i] = columns_[c][rows_[done_ + i]];
    }
    done_ += take;
    rows = take;
    at = 0;
    return true;
  }

 private:
  std::vector<const double*> columns_;
  const int* rows_;
  int64_t n_;
  int64_t block_rows_;
  int64_t done_ = 0;
};

// Merges `inputs` (in their order: ties go to the earlier input) by
// decreasing time, handing each row to `emit(input)` (the row at input.at).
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
      emit(in);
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
        threads_(threads), columns_(static_cast<size_t>(ncol)) {}
  external_sort(const external_sort&) = delete;
  external_sort& operator=(const external_sort&) = delete;
  ~external_sort() { remove_runs(); }

  int ncol() const { return ncol_; }
  int64_t rows_read() const { return rows_read_; }
  int64_t pending() const { return static_cast<int64_t>(columns_[0].size()); }

  // Column c's values for the rows being appended; call begin_rows() first.
  double* append_column(int c) { return columns_[static_cast<size_t>(c)].data() + start_; }
  int* append_codes() { return codes_.data() + start_; }
  void begin_rows(int64_t n, bool coded) {
    if (coded != coded_ && rows_read_ > 0)
      throw stream_error("internal error: stratum codes given for some rows only");
    coded_ = coded;
    start_ = pending();
    // Room for a whole run and a batch more at once: growing by doubling
    // could take twice the run's memory.
    const size_t room = static_cast<size_t>(std::max(start_ + n, run_rows_ + n));
    for (auto& column : columns_) {
      if (column.capacity() < static_cast<size_t>(start_ + n)) column.reserve(room);
      column.resize(static_cast<size_t>(start_ + n));
    }
    if (coded) {
      if (codes_.capacity() < static_cast<size_t>(start_ + n)) codes_.reserve(room);
      codes_.resize(static_cast<size_t>(start_ + n));
    }
    rows_read_ += n;
  }
  // After the values are in: a full run goes to files.
  void end_rows() {
    if (pending() >= run_rows_) spill();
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
        merge_inputs(inputs, [&](const merge_input& in) {
          row_pointers(in);
          out.add(pointers_.data(), in.at);
        });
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
      std::vector<const double*> columns;
      for (auto& column : columns_) columns.push_back(column.data());
      inputs.emplace_back(new memory_input(columns, order_.get() + segment.first,
                                           segment.second - segment.first, block_rows_));
    }
    merge_inputs(inputs, [&](const merge_input& in) {
      row_pointers(in);
      sink.add(pointers_.data(), in.at);
    });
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
  void row_pointers(const merge_input& in) {
    pointers_.resize(static_cast<size_t>(ncol_));
    for (int c = 0; c < ncol_; ++c)
      pointers_[static_cast<size_t>(c)] = in.block.data() + static_cast<size_t>(c) * in.stride;
  }

  std::string run_path(int code) {
    char name[64];
    std::snprintf(name, sizeof name, "/run-%06d-%06d.run", code, ++run_count_);
    return dir_ + name;
  }

  void sort_pending() {
    if (sorted_) return;
    const int64_t n = pending();
    order_ = sorted_rows(columns_[0].data(), coded_ ? codes_.data() : nullptr,
                         static_cast<size_t>(n), threads_);
    sorted_ = true;
  }

  // The positions in order_ of the stratum's rows.
  std::pair<int64_t, int64_t> pending_segment(int code) {
    const int64_t n = pending();
    if (!coded_) return {0, n};
    const int* rows = order_.get();
    const int* first = std::partition_point(rows, rows + n, [&](int r) { return codes_[static_cast<size_t>(r)] < code; });
    const int* last = std::partition_point(first, rows + n, [&](int r) { return codes_[static_cast<size_t>(r)] <= code; });
    return {first - rows, last - rows};
  }

  void spill() {
    sort_pending();
    const int64_t n = pending();
    std::vector<const double*> columns;
    for (auto& column : columns_) columns.push_back(column.data());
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
      out.add_rows(columns.data(), order_.get() + from, to - from);
      out.finish();
      from = to;
    }
    for (auto& column : columns_) column.clear();
    codes_.clear();
    order_.reset();
    sorted_ = false;
  }

  int ncol_;
  int64_t run_rows_;
  int64_t block_rows_;
  std::string dir_;
  int threads_;
  std::vector<std::vector<double>> columns_;
  std::vector<int> codes_;
  bool coded_ = false;
  int64_t start_ = 0;
  int64_t rows_read_ = 0;
  index_buffer order_;
  bool sorted_ = false;
  int run_count_ = 0;
  std::map<int, std::vector<std::string>> runs_;
  std::vector<const double*> pointers_;
};

}  // namespace mirrowfen

#endif
