/*
 * Places the values of one call into an array with a slot per parameter, or sets a TypeError and
 * returns false. Positional values go in first, then each keyword is matched by name, then
 * required slots still empty are reported. A null slot means "not bound yet" in all three steps,
 * so `out` must have room for every parameter and be null throughout on entry. After a failure
 * some slots may already be filled.
 */
#include "binding/args.h"

#include <string>

#include "binding/ref.h"

namespace kest::python {
namespace {

std::size_t count_required(const Signature& sig) {
  std::size_t n = 0;
  for (const Param& p : sig.params) n += p.optional ? 0 : 1;
  return n;
}

// Always returns false, so the caller can report and fail in one statement. With three parameters,
// one of them optional, four values read "takes from 2 to 3 positional arguments but 4 were
// given".
bool raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::size_t total = sig.params.size();
  std::size_t required = count_required(sig);
  const char* verb = given == 1 ? "was" : "were";
  if (required == total) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 sig.full_name, total, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 sig.full_name, required, total, given, verb);
  }
  return false;
}

// Puts one keyword argument in its parameter's place.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.full_name);
    return false;
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) != 0) continue;
    // The slot was filled by a positional value or an earlier keyword: for one parameter `a`, the
    // call f(1, a=2) finds out[0] set and fails here.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                   sig.params[i].name);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name, key);
  return false;
}

// Required parameters left unbound, named in declaration order:
// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
bool check_missing(const Signature& sig, PyObject* const* out) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (out[i] == nullptr && !sig.params[i].optional) ++missing;
  }
  if (missing == 0) return true;
  std::string names;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (out[i] != nullptr || sig.params[i].optional) continue;
    if (listed > 0) {
      if (missing > 2) names += ",";
      // `listed` counts the names already written, so this test picks out the last one; with two
      // missing, only " and " separates them.
      names += listed + 1 == missing ? " and " : " ";
    }
    names += "'";
    names += sig.params[i].name;
    names += "'";
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name, missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

}  // namespace

bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
  // Must come before the copy below, which would otherwise write past the last slot.
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) {
    return raise_too_many_positional(sig, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(sig, out);
}

}  // namespace kest::python
