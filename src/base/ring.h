// Ring<T, N>: a fixed-capacity queue that drops its oldest element when full.
// Storage is inline, so pushing never allocates (the token path relies on it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace kest::base {

template <class T, std::size_t N>
class Ring {
  static_assert(N > 0);

 public:
  // Appends `v`; when full, the oldest element is dropped first.
  void push(const T& v) {
    buf_[(head_ + size_) % N] = v;
    if (size_ < N) {
      ++size_;
    } else {
      head_ = static_cast<std::uint32_t>((head_ + 1) % N);
    }
  }
  void clear() { head_ = size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  static constexpr std::size_t capacity() { return N; }
  // i = 0 is the oldest element; requires i < size().
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) % N]; }
  // i = 0 is the newest element; requires i < size().
  const T& from_newest(std::size_t i) const { return (*this)[size_ - 1 - i]; }

 private:
  static_assert(N <= UINT32_MAX);
  std::array<T, N> buf_{};
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
};

// SpillRing<T, N, INLINE>: the same queue, with room for INLINE elements
// inline and the full N on the heap only once more arrive. A regulator
// keeps its turn's logprobs in one: most live regulators sit between turns
// or in short ones, and a 128-slot inline ring made up more than half of
// each. The heap part is allocated at most once until clear() frees it (at
// every turn_start), so pushing is constant work. If that one allocation
// fails, the inline part goes on as a ring of INLINE elements: a shorter
// window, never a failure.
template <class T, std::size_t N, std::size_t INLINE>
class SpillRing {
  static_assert(INLINE > 0 && INLINE < N && N <= UINT32_MAX);

 public:
  SpillRing() = default;
  SpillRing(const SpillRing& other) { *this = other; }
  SpillRing& operator=(const SpillRing& other) {
    if (this == &other) return *this;
    clear();
    for (std::size_t i = 0; i < other.size(); ++i) push(other[i]);
    return *this;
  }
  SpillRing(SpillRing&&) noexcept = default;
  SpillRing& operator=(SpillRing&&) noexcept = default;

  void push(const T& v) {
    if (!heap_) {
      if (size_ < INLINE) {
        inline_[(head_ + size_++) % INLINE] = v;
        return;
      }
      if (!spill()) {  // no heap: a ring of INLINE
        inline_[head_] = v;
        head_ = static_cast<std::uint32_t>((head_ + 1) % INLINE);
        return;
      }
    }
    heap_[(head_ + size_) % N] = v;
    if (size_ < N) {
      ++size_;
    } else {
      head_ = static_cast<std::uint32_t>((head_ + 1) % N);
    }
  }
  // Empties the queue and frees the heap part.
  void clear() {
    heap_.reset();
    head_ = size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  static constexpr std::size_t capacity() { return N; }
  // i = 0 is the oldest element; requires i < size().
  const T& operator[](std::size_t i) const {
    return heap_ ? heap_[(head_ + i) % N] : inline_[(head_ + i) % INLINE];
  }
  // i = 0 is the newest element; requires i < size().
  const T& from_newest(std::size_t i) const { return (*this)[size_ - 1 - i]; }

 private:
  bool spill() {
    heap_.reset(new (std::nothrow) T[N]);
    if (!heap_) return false;
    for (std::size_t i = 0; i < size_; ++i) heap_[i] = inline_[(head_ + i) % INLINE];
    head_ = 0;
    return true;
  }

  std::unique_ptr<T[]> heap_;
  std::array<T, INLINE> inline_{};
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace kest::base
