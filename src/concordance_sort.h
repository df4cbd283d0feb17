// The stable sort by a 64-bit key that the concordance ranks scores with,
// shared with the reading that sorts a fit's scores as it reads them. Free
// of R.
#ifndef MIRROWFEN_CONCORDANCE_SORT_H
#define MIRROWFEN_CONCORDANCE_SORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mirrowfen {

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using huge_ptr = std::unique_ptr<T[], free_deleter>;

// An uninitialised array of n values of a trivial type: from 2 MB on,
// aligned to and rounded up to whole huge pages, and advised onto them,
// since a fresh small page can cost more to touch first than the work done
// in it (as on some virtual machines); else as large_array() would give.
template <class T>
inline huge_ptr<T> huge_array(std::size_t n) {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "huge_array() takes trivial types");
  constexpr std::size_t huge = std::size_t(2) << 20;
  const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
  void* p = nullptr;
  if (bytes >= huge) {
    const std::size_t rounded = (bytes + huge - 1) / huge * huge;
    p = std::aligned_alloc(huge, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return huge_ptr<T>(static_cast<T*>(p));
}

inline int bit_width(std::uint64_t v) {
  int w = 0;
  while (v) {
    ++w;
    v >>= 1;
  }
  return w;
}

// Rows at most that a sort takes by insertion.
constexpr std::size_t kInsertionRows = 24;

// Stable sort of a[0, m) by key(a[i]) on the calling thread, `tmp` of the
// same size for the moves (none needed for kInsertionRows rows or fewer): a
// most-significant-digit radix sort over the range of the keys present,
// each bucket sorted again over its own range, small ones by insertion.
// Keys all equal cost one look.
template <class R, class Key>
inline void msd_sort(R* a, R* tmp, std::size_t m, const Key& key) {
  if (m < 2) return;
  if (m <= kInsertionRows) {
    for (std::size_t i = 1; i < m; ++i) {
      const R v = a[i];
      const std::uint64_t k = key(v);
      std::size_t j = i;
      for (; j > 0 && key(a[j - 1]) > k; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  std::uint64_t lo = key(a[0]), hi = lo;
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint64_t k = key(a[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  if (lo == hi) return;
  const int width = bit_width(hi - lo);
  const int bits = std::min(width, m < 4096 ? 8 : 12);
  const int shift = width - bits;
  std::vector<std::size_t> start((std::size_t(1) << bits) + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++start[((key(a[i]) - lo) >> shift) + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < m; ++i) tmp[at[(key(a[i]) - lo) >> shift]++] = a[i];
  std::memcpy(static_cast<void*>(a), tmp, m * sizeof(R));
  if (shift == 0) return;
  for (std::size_t d = 0; d + 1 < start.size(); ++d) {
    const std::size_t size = start[d + 1] - start[d];
    if (size > 1) msd_sort(a + start[d], tmp + start[d], size, key);
  }
}

}  // namespace mirrowfen

#endif
