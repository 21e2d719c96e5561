// Turns a MethodDecl and a typed implementation function into the C entry
// points CPython calls: bind, resolve the receiver, convert each argument in
// declaration order, call, and stop every C++ exception at the boundary. The
// method's full name and signature header come from the declaration and the
// receiver's class (binding/declaration.h).
//
// An implementation receives typed C++ values and returns a new reference
// (or NULL with an exception set):
//   static method:    PyObject* impl(A... args)
//   instance method:  PyObject* impl(Receiver::Target self, A... args)
// The parameter types A select the converters (binding/convert.h).
//
// A Receiver is a small policy that checks `self` and holds what the call
// needs while it runs (the access of a thread-bound object, for instance):
//   static constexpr const char* class_name  "Regulator", for the full name
//   static constexpr bool has_self           false for a static method
//   bool enter(PyObject* self)               false with an exception set
//   Target target()                          instance methods only
// It is constructed on entry and destroyed on every exit.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/errors.h"

namespace kest::python {

// The calling-convention flags by value: the 3.9 limited-API headers do not
// define METH_FASTCALL, which the interpreter accepts from 3.7 on and the
// stable ABI covers from 3.10. Every method with parameters uses it, 3.9
// included (see init_runtime in binding/runtime.cc).
inline constexpr int FLAG_KEYWORDS = 0x0002;
inline constexpr int FLAG_NOARGS = 0x0004;
inline constexpr int FLAG_STATIC = 0x0020;
inline constexpr int FLAG_FASTCALL = 0x0080;
static_assert(FLAG_KEYWORDS == METH_KEYWORDS && FLAG_NOARGS == METH_NOARGS &&
              FLAG_STATIC == METH_STATIC);
#ifdef METH_FASTCALL
static_assert(FLAG_FASTCALL == METH_FASTCALL);
#endif

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoargsFunction = PyObject* (*)(PyObject*, PyObject*);

// One method of a class table.
struct MethodRow {
  const char* name;
  const char* doc;  // signature header and prose
  bool is_static = false;
  NoargsFunction noargs = nullptr;  // set for methods without parameters
  FastFunction fast = nullptr;      // set for the others
};

// The receiver of a static method of class C: nothing to check.
template <class C>
struct StaticReceiver {
  static constexpr const char* class_name = C::name;
  static constexpr bool has_self = false;
  bool enter(PyObject*) { return true; }
};

namespace detail {

template <class F>
struct Impl;
template <class... A>
struct Impl<PyObject* (*)(A...)> {
  using Args = std::tuple<A...>;
};

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using type = std::tuple<Rest...>;
};

template <class T>
using Holder = typename Arg<std::remove_cvref_t<T>>::Holder;

template <class T>
bool convert_one(PyObject* obj, Holder<T>& holder, const char* name) {
  if (Arg<std::remove_cvref_t<T>>::convert(obj, holder)) return true;
  prefix_argument_error(name);
  return false;
}

// Converts bound[I] with the converter of A_I, stopping at the first
// failure, then calls `call` with the converted values.
template <class... A, std::size_t... I, class Call>
PyObject* convert_and_call(const Signature& sig, PyObject* const* bound, std::tuple<A...>*,
                           std::index_sequence<I...>, Call&& call) {
  std::tuple<Holder<A>...> holders;
  bool ok = (convert_one<A>(bound[I], std::get<I>(holders), sig.params[I].name) && ...);
  if (!ok) return nullptr;
  return call(Arg<std::remove_cvref_t<A>>::get(std::get<I>(holders))...);
}

}  // namespace detail

template <const MethodDecl& Decl, class Receiver, auto Fn>
struct Entry {
  static constexpr bool has_self = Receiver::has_self;
  using AllArgs = typename detail::Impl<decltype(Fn)>::Args;
  using Args = std::conditional_t<has_self, typename detail::DropFirst<AllArgs>::type, AllArgs>;
  static constexpr std::size_t N = std::tuple_size_v<Args>;
  static_assert(N == Decl.params.size(), "parameter table and implementation disagree");
  using Texts = MethodTexts<Receiver::class_name, Decl, has_self>;

  static PyObject* run(PyObject* self, PyObject* const* bound) {
    Receiver receiver;
    if (!receiver.enter(self)) return nullptr;
    return detail::convert_and_call(
        Texts::signature, bound, static_cast<Args*>(nullptr), std::make_index_sequence<N>(),
        [&](auto&&... args) -> PyObject* {
          if constexpr (has_self) {
            return Fn(receiver.target(), std::forward<decltype(args)>(args)...);
          } else {
            return Fn(std::forward<decltype(args)>(args)...);
          }
        });
  }

  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return boundary([&]() -> PyObject* {
      // Every parameter given by position, no keywords: the binder would
      // only copy the pointers, so the caller's vector serves as it is.
      if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) return run(self, args);
      std::array<PyObject*, N> bound{};
      if (!bind_vector(Texts::signature, args, nargs, kwnames, bound.data())) return nullptr;
      return run(self, bound.data());
    });
  }

  static PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return boundary([&]() -> PyObject* { return run(self, nullptr); });
  }

  static constexpr MethodRow row() {
    MethodRow r{Decl.name, Texts::doc.data(), !has_self};
    if constexpr (N == 0) {
      r.noargs = &noargs;
    } else {
      r.fast = &fast;
    }
    return r;
  }
};

// A row of class C's method table: a static method, or an instance method
// whose receiver policy (which names the class) is given.
template <class C, const MethodDecl& Decl, auto Fn>
constexpr MethodRow static_method() {
  return Entry<Decl, StaticReceiver<C>, Fn>::row();
}
template <class Receiver, const MethodDecl& Decl, auto Fn>
constexpr MethodRow method() {
  return Entry<Decl, Receiver, Fn>::row();
}

// __repr__ (and so str()): PyObject* impl(Receiver::Target self).
template <class Receiver, auto Fn>
PyObject* repr_slot(PyObject* self) noexcept {
  return boundary([&]() -> PyObject* {
    Receiver receiver;
    if (!receiver.enter(self)) return nullptr;
    return Fn(receiver.target());
  });
}

// Read-only attribute, the same shape as the repr.
template <class Receiver, auto Fn>
PyObject* attribute_getter(PyObject* self, void*) noexcept {
  return repr_slot<Receiver, Fn>(self);
}

}  // namespace kest::python
