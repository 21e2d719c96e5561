// Ring<T, N>: a fixed-capacity queue that drops its oldest element when full.
// Storage is inline, so pushing never allocates (the token path relies on it).
#pragma once

#include <array>
#include <cstddef>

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
      head_ = (head_ + 1) % N;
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
  std::array<T, N> buf_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kest::base
