// Stable sorts of row indices by 64-bit keys on several threads, for the
// methods after a fit (curves, concordance). Free of R. A stable sort has one
// result, so the order does not depend on the number of threads.
#ifndef MIRROWFEN_PARALLEL_SORT_H
#define MIRROWFEN_PARALLEL_SORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

#include "efron_parts.h"

namespace mirrowfen {

// Fresh large buffers are faulted in page by page as they are first written,
// which on virtual machines costs more than the sorts that fill them: the
// whole 2 MB pages inside [data, data + bytes) ask for huge pages, a fault
// each. Advice only; the memory stays the allocator's.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  if (bytes < 2 * huge) return;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// An uninitialised array of n values, on huge pages when it is large.
template <class T>
inline std::unique_ptr<T[]> large_array(std::size_t n) {
  std::unique_ptr<T[]> out(new T[n]);
  advise_huge_pages(out.get(), n * sizeof(T));
  return out;
}

// Memory for large scratch arrays, aligned to 16 bytes at least; on Linux
// from 2 MB on, aligned to and rounded up to whole huge pages and advised
// onto them, since a fresh small page can cost more to touch first than the
// work done in it (as on some virtual machines, where it costs several times
// writing the page).
inline void* aligned_block(std::size_t& size, std::size_t align) {
  void* p = nullptr;
#if defined(_WIN32)
  p = _aligned_malloc(size, align);
#else
  std::size_t alignment = align;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t huge = std::size_t(2) << 20;
  const bool on_huge = size >= huge;
  if (on_huge) {
    alignment = huge;
    size = (size + huge - 1) / huge * huge;
  }
#endif
  if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr && on_huge) madvise(p, size, MADV_HUGEPAGE);
#endif
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void free_block(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// Large scratch blocks kept between calls: even on huge pages, faulting in
// the tens of megabytes a call at a million rows uses, afresh each call, cost
// about as much as the sweep itself. At most kKeptBytes stay held after a
// call (what a call on about 1.3e6 rows uses); larger or further blocks go back to the
// system. A block is handed out whole, to one owner at a time.
class block_pool {
 public:
  static constexpr std::size_t kPooledBytes = std::size_t(1) << 20;
  static constexpr std::size_t kKeptBytes = std::size_t(64) << 20;

  static block_pool& shared() {
    // Never destroyed: blocks may be given back during exit.
    static block_pool* pool = new block_pool();
    return *pool;
  }

  // A block of at least `size` bytes (updated to its size).
  void* take(std::size_t& size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t best = kept_.size();
      for (std::size_t k = 0; k < kept_.size(); ++k) {
        if (kept_[k].size >= size && (best == kept_.size() || kept_[k].size < kept_[best].size))
          best = k;
      }
      if (best < kept_.size()) {
        const held h = kept_[best];
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
        kept_bytes_ -= h.size;
        size = h.size;
        return h.data;
      }
    }
    return aligned_block(size, 64);
  }

  void give(void* data, std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_bytes_ + size <= kKeptBytes) {
        kept_.push_back(held{data, size});
        kept_bytes_ += size;
        return;
      }
    }
    free_block(data);
  }

 private:
  struct held {
    void* data;
    std::size_t size;
  };
  std::mutex mutex_;
  std::vector<held> kept_;
  std::size_t kept_bytes_ = 0;
};

// Frees a scratch array, or gives its block back to the pool.
struct scratch_deleter {
  std::size_t pooled = 0;  // the block's size when it came from the pool
  void operator()(void* p) const {
    if (pooled) {
      block_pool::shared().give(p, pooled);
    } else {
      free_block(p);
    }
  }
};
template <class T>
using huge_ptr = std::unique_ptr<T[], scratch_deleter>;

// An uninitialised array of n values of a trivial type, aligned for it;
// large ones from the pool.
template <class T>
huge_ptr<T> huge_array(std::size_t n) {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value && alignof(T) <= 64,
                "huge_array() takes trivial types");
  std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
  if (bytes >= block_pool::kPooledBytes) {
    void* p = block_pool::shared().take(bytes);
    return huge_ptr<T>(static_cast<T*>(p), scratch_deleter{bytes});
  }
  constexpr std::size_t align = alignof(T) > 16 ? alignof(T) : 16;
  return huge_ptr<T>(static_cast<T*>(aligned_block(bytes, align)), scratch_deleter{});
}

// Unsigned key whose order is the order of the doubles (no NaN); -0 and 0
// get the same key, as they compare equal.
inline std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (UINT64_C(1) << 63));
}

// Buffers left uninitialised: they are written in full by the threads that
// use them, which also spreads the first touch of their pages.
using index_buffer = std::unique_ptr<int[]>;
using key_buffer = std::unique_ptr<std::uint64_t[]>;

// Rows per thread below which a sort stays on the calling thread.
constexpr std::size_t kSortRowsPerThread = 262144;

inline int sort_threads(std::size_t n, int threads,
                        std::size_t rows_per_thread = kSortRowsPerThread) {
  const std::size_t most = std::max<std::size_t>(1, n / std::max<std::size_t>(rows_per_thread, 1));
  return static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), most)));
}

// Blocks of rows for `t` threads: a few per thread, so that a thread the
// machine holds back leaves its later blocks to the others.
inline int sort_blocks(std::size_t n, int t, std::size_t rows_per_thread = kSortRowsPerThread) {
  if (t <= 1) return 1;
  const std::size_t most = std::max<std::size_t>(1, n / std::max<std::size_t>(rows_per_thread / 4, 1));
  return static_cast<int>(std::min<std::size_t>(4 * static_cast<std::size_t>(t), most));
}

// Stable LSD radix sort of `idx` by `key` (both permuted), 11 bits at a time
// (six passes at most); digits where all keys agree (the low bits of small
// integers as doubles, say) cost no pass. Each thread counts and then moves a block of the rows;
// the blocks' counts are laid out in block order, which keeps it stable.
inline void radix_sort(key_buffer& key, index_buffer& idx, std::size_t n, int threads,
                       std::size_t rows_per_thread = kSortRowsPerThread) {
  if (n < 2) return;
  const int t = sort_threads(n, threads, rows_per_thread);
  const int blocks = sort_blocks(n, t, rows_per_thread);
  const std::size_t block = (n + blocks - 1) / blocks;
  // Which bytes vary: a byte where every key agrees with the first one's
  // needs no pass.
  std::vector<std::uint64_t> differs(static_cast<std::size_t>(blocks), 0);
  run_indexed(blocks, t, [&](int b, int) {
    const std::size_t lo = b * block, hi = std::min(n, lo + block);
    std::uint64_t bits = 0;
    for (std::size_t i = lo; i < hi; ++i) bits |= key[i] ^ key[0];
    differs[static_cast<std::size_t>(b)] = bits;
  });
  std::uint64_t varying = 0;
  for (std::uint64_t bits : differs) varying |= bits;
  key_buffer key_out;
  index_buffer idx_out;
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  constexpr std::uint64_t kMask = kBuckets - 1;
  std::vector<std::size_t> counts(static_cast<std::size_t>(blocks) * kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & kMask) == 0) continue;
    if (!key_out) {
      key_out = large_array<std::uint64_t>(n);
      idx_out = large_array<int>(n);
    }
    run_indexed(blocks, t, [&](int b, int) {
      std::size_t* c = counts.data() + static_cast<std::size_t>(b) * kBuckets;
      std::fill(c, c + kBuckets, 0);
      const std::size_t lo = b * block, hi = std::min(n, lo + block);
      for (std::size_t i = lo; i < hi; ++i) ++c[(key[i] >> shift) & kMask];
    });
    std::size_t at = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      for (int b = 0; b < blocks; ++b) {
        std::size_t& c = counts[static_cast<std::size_t>(b) * kBuckets + d];
        const std::size_t size = c;
        c = at;
        at += size;
      }
    }
    run_indexed(blocks, t, [&](int b, int) {
      std::size_t* c = counts.data() + static_cast<std::size_t>(b) * kBuckets;
      const std::size_t lo = b * block, hi = std::min(n, lo + block);
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t to = c[(key[i] >> shift) & kMask]++;
        key_out[to] = key[i];
        idx_out[to] = idx[i];
      }
    });
    key.swap(key_out);
    idx.swap(idx_out);
  }
}

// Stable counting sort of `idx` by the small integer code[idx] - low in
// 0..n_codes-1, on one thread (a single pass over the rows).
inline void counting_sort(index_buffer& idx, std::size_t n, const int* code, int n_codes,
                          int low = 0) {
  std::vector<std::size_t> start(static_cast<std::size_t>(n_codes) + 1, 0);
  for (std::size_t k = 0; k < n; ++k) ++start[code[idx[k]] - low + 1];
  for (int k = 0; k < n_codes; ++k) start[k + 1] += start[k];
  index_buffer out = large_array<int>(n);
  for (std::size_t k = 0; k < n; ++k) out[start[code[idx[k]] - low]++] = idx[k];
  idx.swap(out);
}

// Calls f(lo, hi) over consecutive ranges covering [0, n), on up to
// `threads` threads; for work whose result does not depend on the cut.
template <class F>
inline void parallel_ranges(std::size_t n, int threads, const F& f) {
  const int t = sort_threads(n, threads);
  const int blocks = sort_blocks(n, t);
  const std::size_t block = (n + blocks - 1) / blocks;
  run_indexed(blocks, t, [&](int b, int) {
    const std::size_t lo = static_cast<std::size_t>(b) * block;
    if (lo < n) f(lo, std::min(n, lo + block));
  });
}

// Strata codes spanning at most this many values are sorted by counting.
constexpr std::int64_t kCountedCodes = 65536;

// The rows stratum by stratum (increasing codes; none when `stratum` is
// null), each by decreasing time, rows of equal time in their given order:
// R's order(stratum, time, decreasing = c(FALSE, TRUE), method = "radix").
// Rows already in that order (a common case: data written sorted) cost one
// sweep.
inline index_buffer sorted_rows(const double* time, const int* stratum, std::size_t n,
                                int threads, std::size_t rows_per_thread = kSortRowsPerThread) {
  index_buffer row = large_array<int>(n);
  bool in_order = true;
  for (std::size_t i = 1; in_order && i < n; ++i)
    in_order = stratum == nullptr || stratum[i] == stratum[i - 1]
                   ? !(time[i] > time[i - 1])
                   : stratum[i] > stratum[i - 1];
  if (in_order) {
    parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) row[i] = static_cast<int>(i);
    });
    return row;
  }
  key_buffer key = large_array<std::uint64_t>(n);
  parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      row[i] = static_cast<int>(i);
      key[i] = ~order_key(time[i]);
    }
  });
  radix_sort(key, row, n, threads, rows_per_thread);
  if (stratum == nullptr) return row;
  int low = stratum[0], high = stratum[0];
  for (std::size_t i = 1; i < n; ++i) {
    low = std::min(low, stratum[i]);
    high = std::max(high, stratum[i]);
  }
  const std::int64_t span = static_cast<std::int64_t>(high) - low + 1;
  if (span <= kCountedCodes) {
    key.reset();
    counting_sort(row, n, stratum, static_cast<int>(span), low);
    return row;
  }
  parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      key[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(stratum[row[i]]) - low);
  });
  radix_sort(key, row, n, threads, rows_per_thread);
  return row;
}

}  // namespace mirrowfen

#endif
