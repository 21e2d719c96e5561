#include "binding/errors.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "binding/ref.h"

namespace kest::python {
namespace {

constexpr const char* INTERNAL_FAULT_NAME = "kest.InternalFault";
constexpr const char* INTERNAL_FAULT_DOC =
    "A fault inside the kest extension that the current call cannot recover from:\n"
    "a broken internal invariant, or a `Regulator` used from a thread other than\n"
    "the one that created it.\n"
    "\n"
    "Derives from `BaseException`, not `Exception`, so that a plain\n"
    "`except Exception` does not swallow it. The object the call was made on\n"
    "stays usable.";
constexpr std::string_view GENERIC_FAULT_TEXT =
    "internal fault in the kest extension (no further detail available)";

// Builds a str from UTF-8 that may be malformed (what() texts are not
// guaranteed to be UTF-8): invalid bytes are replaced, never an error.
Ref text_object(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "replace"));
}

// Made in the interpreter that owns the module; the module refuses every
// other one while it is owned, so the class never crosses interpreters.
PyObject* internal_fault = nullptr;

}  // namespace

PyObject* internal_fault_type() {
  if (internal_fault == nullptr) {
    internal_fault = PyErr_NewExceptionWithDoc(INTERNAL_FAULT_NAME, INTERNAL_FAULT_DOC,
                                               PyExc_BaseException, nullptr);
  }
  return internal_fault;
}

void release_internal_fault_type(bool drop_reference) noexcept {
  PyObject* type = std::exchange(internal_fault, nullptr);
  if (drop_reference) Py_XDECREF(type);
}

void raise_text(PyObject* type, std::string_view message) {
  Ref text = text_object(message);
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;
  raise_text(type, message.empty() ? GENERIC_FAULT_TEXT : message);
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault({});
  }
}

Ref take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref exception = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  if (exception && owned_traceback) {
    PyException_SetTraceback(exception.get(), owned_traceback.get());
  }
  return exception;
}

void raise_caused_by(PyObject* type, PyObject* message, Ref cause) {
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(type, message, nullptr));
  if (!error) return;
  if (cause) PyException_SetCause(error.get(), cause.release());  // steals the reference
  PyErr_SetObject(type, error.get());
}

void prefix_argument_error(const char* param) {
  // Exactly TypeError, not a subclass: the type as raised, before any
  // normalisation.
  if (PyErr_Occurred() != PyExc_TypeError) return;
  Ref cause = take_exception();
  if (!cause) return;
  Ref original = Ref::steal(PyObject_Str(cause.get()));
  if (!original) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, original.get()));
  if (!message) return;
  raise_caused_by(PyExc_TypeError, message.get(), std::move(cause));
}

namespace {

// The qualified name of `type` as `type.__dict__['__qualname__'].__get__(type)`
// reads it. Asking the type itself would go through its metaclass, whose
// __getattribute__ may answer with any object at all; type's own getter
// always gives the name the class was made with, a str. The tp_name slot,
// which needs no call, is not reachable under the 3.9 limited API.
Ref qualified_name(PyTypeObject* type) {
  Ref slots = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type),
                                                "__dict__"));
  if (!slots) return Ref();
  Ref getter = Ref::steal(PyMapping_GetItemString(slots.get(), "__qualname__"));
  if (!getter) return Ref();
  return Ref::steal(PyObject_CallMethod(getter.get(), "__get__", "O", type));
}

}  // namespace

void raise_cannot_convert(PyObject* obj, const char* expected) {
  Ref qualname = qualified_name(Py_TYPE(obj));
  if (!qualname) return;
  // %U takes nothing but a str; anything else is undefined behaviour in
  // PyUnicode_FromFormat, so the check stays even though the getter above
  // cannot give anything else.
  if (!PyUnicode_Check(qualname.get())) {
    PyErr_Format(PyExc_TypeError, "object cannot be converted to '%s'", expected);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), expected);
}

}  // namespace kest::python
