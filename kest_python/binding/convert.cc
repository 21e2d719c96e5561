/*
 * Carries values across the Python boundary in both directions. The convert_* functions check the
 * argument's type, write `out` and return true, or leave a Python exception set and return false;
 * the span list is built on convert_u64, and both integer converters share as_index. The new_*
 * builders make the results, with lists and dicts assembled from the scalar builders. Temporary
 * references are held in Ref, so an early return releases them.
 */
#include "binding/convert.h"

#include "base/saturating.h"
#include "binding/errors.h"
#include "binding/runtime.h"

namespace kest::python {
namespace {

constexpr const char* STR_EXPECTED = "str";
constexpr const char* BOOL_EXPECTED = "bool";
constexpr const char* TUPLE_EXPECTED = "tuple";
constexpr const char* SEQUENCE_EXPECTED = "Sequence";

// An int for the unsigned conversions: exact ints as they are, anything
// else through __index__ (so a float is refused on every version, where the
// C-long conversion of 3.9 would still fall back to __int__).
bool as_index(PyObject* obj, Ref& holder, PyObject*& out) {
  // `out` is borrowed, either from `obj` or from `holder`, so the caller must keep `holder` alive
  // while it uses the number. A bool is not an exact int and takes the __index__ path, so True
  // converts to 1.
  if (PyLong_CheckExact(obj)) {
    out = obj;
    return true;
  }
  holder = Ref::steal(PyNumber_Index(obj));
  if (!holder) return false;
  out = holder.get();
  return true;
}

// numpy's boolean scalar, recognised by name so that numpy is not needed:
// `numpy.bool_` in numpy 1, `numpy.bool` in numpy 2.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  // A failed lookup only means "not numpy's boolean", so the error is cleared and the caller can
  // raise its own TypeError.
  if (!module || !PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool convert_text(PyObject* obj, Utf8& out) {
  if (!PyUnicode_Check(obj)) {
    raise_cannot_convert(obj, STR_EXPECTED);
    return false;
  }
  // On this path the bytes are lent by `obj`, so the view is valid only while `obj` lives and
  // `storage` stays empty.
  if (runtime().as_utf8_and_size != nullptr) {
    Py_ssize_t size = 0;
    const char* data = runtime().as_utf8_and_size(obj, &size);
    if (data == nullptr) return false;  // UnicodeEncodeError (lone surrogate)
    out.view = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(obj));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.view = std::string_view(data, static_cast<std::size_t>(size));
  // Moving the Ref hands over ownership without moving the bytes object, so the view taken above
  // stays valid.
  out.storage = std::move(bytes);
  return true;
}

bool convert_double(PyObject* obj, double& out) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate value; only a pending exception makes it a failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_u32(PyObject* obj, std::uint32_t& out) {
  Ref holder;
  PyObject* number = nullptr;
  if (!as_index(obj, holder, number)) return false;
  long v = PyLong_AsLong(number);
  if (v == -1 && PyErr_Occurred()) return false;
  // A genuine -1 passes the error check above and is refused here. The sign is tested first
  // because the cast would turn a negative value into a large positive one.
  if (v < 0 || static_cast<unsigned long>(v) > base::U32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool convert_u64(PyObject* obj, std::uint64_t& out) {
  Ref holder;
  PyObject* number = nullptr;
  if (!as_index(obj, holder, number)) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(number);
  // The error marker equals the largest 64-bit value, so 18446744073709551615 is accepted when no
  // exception is pending. Negative numbers already fail inside the call above.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool convert_bool(PyObject* obj, bool& out) {
  // True and False are single objects, so identity is enough. Truthiness is not consulted: 1 or a
  // non-empty list ends in the TypeError below.
  if (obj == Py_True) {
    out = true;
    return true;
  }
  if (obj == Py_False) {
    out = false;
    return true;
  }
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_cannot_convert(obj, BOOL_EXPECTED);
  return false;
}

bool convert_span_list(PyObject* obj, std::vector<U64Pair>& out) {
  // A str is itself a sequence, so it has to be refused before the next check; an empty one would
  // otherwise pass as an empty list of spans.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be converted to a list of spans");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_cannot_convert(obj, SEQUENCE_EXPECTED);
    return false;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) break;
    if (!PyTuple_Check(item.get())) {
      raise_cannot_convert(item.get(), TUPLE_EXPECTED);
      return false;
    }
    Py_ssize_t length = PyTuple_Size(item.get());
    if (length != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                   length);
      return false;
    }
    U64Pair span;
    // Both elements are borrowed from the tuple, which `item` keeps alive for this round. Pairs
    // appended before a failure remain in `out`, so its content counts only when the result is
    // true.
    if (!convert_u64(PyTuple_GetItem(item.get(), 0), span.first)) return false;
    if (!convert_u64(PyTuple_GetItem(item.get(), 1), span.second)) return false;
    out.push_back(span);
  }
  return !PyErr_Occurred();  // PyIter_Next returns NULL at the end and on errors
}

// The explicit length keeps embedded NUL characters. Text that is not valid UTF-8 gives null with
// a UnicodeDecodeError.
PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// An absent value becomes None, while a present but empty string becomes ''.
PyObject* new_optional_str(const std::optional<std::string>& text) {
  if (!text) return new_none();
  return new_str(*text);
}

PyObject* new_float(double v) { return PyFloat_FromDouble(v); }

PyObject* new_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* new_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

PyObject* new_none() {
  // The caller will release what it receives, as with the other builders, so None needs a
  // reference of its own.
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* new_str_list(const std::vector<std::string>& items) {
  return new_list(items, [](const std::string& item) { return new_str(item); });
}

namespace {

template <class Map, class Build>
PyObject* dict_from(const Map& map, Build build) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k = Ref::steal(new_str(key));
    if (!k) return nullptr;
    Ref v = Ref::steal(build(value));
    if (!v) return nullptr;
    // Unlike PyList_SetItem, this call takes its own references, so `k` and `v` still release
    // theirs at the end of each round. On failure the partly filled dict is freed with `dict`.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* new_dict(const base::StringMap<std::uint64_t>& map) {
  return dict_from(map, new_u64);
}

PyObject* new_dict(const std::unordered_map<std::string, double>& map) {
  return dict_from(map, new_float);
}

}  // namespace kest::python
