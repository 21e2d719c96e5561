// The declarative description of a method (name, parameters, signature
// header and prose) and the one argument binder every method shares.
//
// Every parameter is positional-or-keyword; an optional one defaults to
// None and only trailing parameters are optional. Binding fails with the
// TypeError texts CPython uses for Python functions, prefixed by the
// method's full name ("LLMEvent.cost() missing 1 required positional
// argument: 'wallclock_ms'").
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "binding/python.h"

namespace kest::python {

struct Param {
  const char* name;
  bool optional = false;  // defaults to None
};

inline constexpr bool OPTIONAL = true;

struct MethodDecl {
  const char* name;       // "cost"
  const char* full_name;  // "LLMEvent.cost()", the prefix of binding errors
  std::span<const Param> params;
  // "cost(tokens_in, tokens_out, wallclock_ms, provider=None)\n--\n\n" and
  // the prose: CPython reads the header as __text_signature__.
  const char* doc;
};

// True when `decl.doc` opens with the header its parameters imply:
// "<name>(" ["$self" [", "]] params joined by ", " (optional ones with
// "=None") ")\n--\n\n". Checked at compile time for every method.
consteval bool header_matches(const MethodDecl& decl, bool with_self) {
  std::string_view doc = decl.doc;
  auto eat = [&doc](std::string_view piece) {
    if (doc.substr(0, piece.size()) != piece) return false;
    doc.remove_prefix(piece.size());
    return true;
  };
  if (!eat(decl.name) || !eat("(")) return false;
  bool first = true;
  if (with_self) {
    if (!eat("$self")) return false;
    first = false;
  }
  for (const Param& p : decl.params) {
    if (!first && !eat(", ")) return false;
    first = false;
    if (!eat(p.name)) return false;
    if (p.optional && !eat("=None")) return false;
  }
  return eat(")\n--\n\n");
}

// Binds a vectorcall-style argument list (METH_FASTCALL | METH_KEYWORDS:
// `nargs` positional values, then one value per name in `kwnames`) to the
// parameters. out[i] receives a borrowed reference, or NULL for an omitted
// optional parameter. Returns false with TypeError set on failure.
bool bind_vector(const MethodDecl& decl, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out);

// The same for the METH_VARARGS | METH_KEYWORDS form (a tuple and an
// optional dict).
bool bind_tuple(const MethodDecl& decl, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace kest::python
