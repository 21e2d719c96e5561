// PackedWords: a short list of words in one string, each preceded by its
// length. The regulator and the session keep their keyword lists this way:
// ten keywords as strings take ten string objects of 32 bytes (and a heap
// block each beyond 15 bytes); packed they take one string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kest::cognition {

class PackedWords {
 public:
  PackedWords() = default;
  // The words of `words`, in order.
  explicit PackedWords(const std::vector<std::string>& words);

  // Appends a word.
  void push_back(std::string_view word);
  // Room for `bytes` bytes of words (and their lengths) without growing.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  // Appends a word with its ASCII capitals lowered (the keyword extraction
  // lowercases ASCII as it packs).
  void push_back_ascii_lowered(std::string_view word);
  void clear() noexcept { bytes_.clear(); }
  // Counts the words (a list holds at most a few).
  std::size_t size() const noexcept;
  bool empty() const noexcept { return bytes_.empty(); }

  // Forward iteration over the words as views into the packed string.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return current_; }
    const_iterator& operator++() {
      read(next_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class PackedWords;
    const_iterator(std::string_view bytes, std::size_t at) : bytes_(bytes) { read(at); }
    void read(std::size_t at);

    std::string_view bytes_;
    std::size_t at_ = 0;    // where the current word's length begins
    std::size_t next_ = 0;  // where the next one's begins
    std::string_view current_;
  };
  const_iterator begin() const { return const_iterator(bytes_, 0); }
  const_iterator end() const { return const_iterator(bytes_, bytes_.size()); }

  std::vector<std::string> to_vector() const;

  friend bool operator==(const PackedWords&, const PackedWords&) = default;
  friend bool operator==(const PackedWords& a, const std::vector<std::string>& b);

 private:
  std::string bytes_;  // per word: its length (LEB128), then its bytes
};

}  // namespace kest::cognition
