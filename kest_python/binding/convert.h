// Conversions between Python objects and the C++ values the module's
// functions take and return.
//
// Arguments: `Arg<T>` converts one bound argument into a C++ `T`; the
// parameter's C++ type selects the rule:
//   std::string_view                  text (str or a subclass, as UTF-8)
//   std::optional<std::string_view>   optional text (None or omitted: absent)
//   double                            float (CPython's C double conversion)
//   std::uint32_t, std::uint64_t      unsigned integers (int or __index__)
//   bool                              True/False, or numpy's boolean scalar
//   std::optional<std::vector<U64Pair>>  optional list of (u64, u64) pairs
// A failed conversion returns false with the exception set; the caller
// applies the "argument '<name>': " rule. Conversions never call into
// Python except through the argument's own hooks (__index__, __float__,
// __iter__), which is how re-entrant calls can arise.
//
// Results: the new_* builders return a new reference, or NULL with an
// exception set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/seeded_hash.h"
#include "binding/ref.h"

namespace kest::python {

// ---------------------------------------------------------------------------
// Argument converters.

using U64Pair = std::pair<std::uint64_t, std::uint64_t>;

template <class T>
struct Arg;

// UTF-8 view of a str argument; `storage` keeps the bytes alive when the
// interpreter cannot lend its own copy.
struct Utf8 {
  std::string_view view;
  Ref storage;
};

bool convert_text(PyObject* obj, Utf8& out);
bool convert_double(PyObject* obj, double& out);
bool convert_u32(PyObject* obj, std::uint32_t& out);
bool convert_u64(PyObject* obj, std::uint64_t& out);
bool convert_bool(PyObject* obj, bool& out);
bool convert_span_list(PyObject* obj, std::vector<U64Pair>& out);

// `obj` is NULL only for an omitted optional parameter.
template <>
struct Arg<std::string_view> {
  using Holder = Utf8;
  static bool convert(PyObject* obj, Holder& h) { return convert_text(obj, h); }
  static std::string_view get(Holder& h) { return h.view; }
};

template <>
struct Arg<std::optional<std::string_view>> {
  using Holder = std::optional<Utf8>;
  static bool convert(PyObject* obj, Holder& h) {
    if (obj == nullptr || obj == Py_None) return true;
    return convert_text(obj, h.emplace());
  }
  static std::optional<std::string_view> get(Holder& h) {
    if (!h) return std::nullopt;
    return h->view;
  }
};

template <class T>
struct ScalarArg {
  using Holder = T;
  static T get(Holder& h) { return h; }
};

template <>
struct Arg<double> : ScalarArg<double> {
  static bool convert(PyObject* obj, Holder& h) { return convert_double(obj, h); }
};
template <>
struct Arg<std::uint32_t> : ScalarArg<std::uint32_t> {
  static bool convert(PyObject* obj, Holder& h) { return convert_u32(obj, h); }
};
template <>
struct Arg<std::uint64_t> : ScalarArg<std::uint64_t> {
  static bool convert(PyObject* obj, Holder& h) { return convert_u64(obj, h); }
};
template <>
struct Arg<bool> : ScalarArg<bool> {
  static bool convert(PyObject* obj, Holder& h) { return convert_bool(obj, h); }
};

template <>
struct Arg<std::optional<std::vector<U64Pair>>> {
  using Holder = std::optional<std::vector<U64Pair>>;
  static bool convert(PyObject* obj, Holder& h) {
    if (obj == nullptr || obj == Py_None) return true;
    return convert_span_list(obj, h.emplace());
  }
  static Holder get(Holder& h) { return std::move(h); }
};

// ---------------------------------------------------------------------------
// Result builders.

PyObject* new_str(std::string_view text);
PyObject* new_optional_str(const std::optional<std::string>& text);
PyObject* new_float(double v);
PyObject* new_u64(std::uint64_t v);
PyObject* new_bool(bool v);
PyObject* new_none();
PyObject* new_str_list(const std::vector<std::string>& items);

// A new list of build(item) for each item, in order; `build` returns a new
// reference or NULL with an exception set, which stops the building.
template <class Items, class Build>
PyObject* new_list(Items&& items, Build build) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    PyObject* built = build(item);
    if (built == nullptr) return nullptr;
    PyList_SetItem(list.get(), i++, built);  // steals
  }
  return list.release();
}

// A dict in the map's iteration order (unspecified for a hash map).
PyObject* new_dict(const base::StringMap<std::uint64_t>& map);
PyObject* new_dict(const std::unordered_map<std::string, double>& map);

}  // namespace kest::python
