// One declaration per method: its name, its parameters and the prose of its
// documentation. Everything else CPython sees is derived from it at compile
// time, with the name of the class:
//   the full name         "LLMEvent.cost()", the prefix of binding errors
//   the signature header  "cost(tokens_in, tokens_out, wallclock_ms, provider=None)\n--\n\n",
//                         which CPython reads as __text_signature__, and
//                         "decide($self)\n--\n\n" for an instance method.
// The name and each parameter are thus written once.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kest::python {

// Every parameter is positional-or-keyword; an optional one defaults to
// None, and only trailing parameters are optional.
struct Param {
  const char* name;
  bool optional = false;
};

inline constexpr bool OPTIONAL = true;

struct MethodDecl {
  const char* name;               // "cost"
  std::span<const Param> params;  // in declaration order
  const char* prose = "";         // the documentation after the header
};

// What the argument binder needs at run time.
struct Signature {
  const char* full_name;
  std::span<const Param> params;
};

// ---------------------------------------------------------------------------
// Compile-time text: a writer runs twice, once to count and once to fill an
// array of exactly that size, so each text is one constant in the binary.

class TextSink {
 public:
  constexpr TextSink() = default;
  constexpr explicit TextSink(char* out) : out_(out) {}
  constexpr void add(std::string_view piece) {
    for (char c : piece) {
      if (out_ != nullptr) out_[size_] = c;
      ++size_;
    }
  }
  constexpr std::size_t size() const { return size_; }

 private:
  char* out_ = nullptr;  // nothing: count only
  std::size_t size_ = 0;
};

template <class Write>
consteval std::size_t text_size(Write write) {
  TextSink sink;
  write(sink);
  return sink.size();
}

// The NUL-terminated text that `write` produces; N is text_size(write).
template <std::size_t N, class Write>
consteval std::array<char, N + 1> render_text(Write write) {
  std::array<char, N + 1> text{};
  TextSink sink(text.data());
  write(sink);
  return text;
}

// The derived texts of method `Decl` of class `Class`; `WithSelf` for an
// instance method.
template <const char* Class, const MethodDecl& Decl, bool WithSelf>
struct MethodTexts {
  static constexpr auto write_full_name = [](TextSink& t) {
    t.add(Class);
    t.add(".");
    t.add(Decl.name);
    t.add("()");
  };
  static constexpr auto write_doc = [](TextSink& t) {
    t.add(Decl.name);
    t.add("(");
    bool first = true;
    if (WithSelf) {
      t.add("$self");
      first = false;
    }
    for (const Param& p : Decl.params) {
      if (!first) t.add(", ");
      first = false;
      t.add(p.name);
      if (p.optional) t.add("=None");
    }
    t.add(")\n--\n\n");
    t.add(Decl.prose);
  };

  static constexpr auto full_name = render_text<text_size(write_full_name)>(write_full_name);
  static constexpr auto doc = render_text<text_size(write_doc)>(write_doc);
  static constexpr Signature signature{full_name.data(), Decl.params};
};

}  // namespace kest::python
