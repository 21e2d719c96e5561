// How failures leave the module: the internal-fault exception, the
// boundary that turns every escaping C++ exception into a Python one, and
// the message builders shared by the converters.
//
// Every function here that reports failure leaves a Python exception set.
#pragma once

#include <string_view>

#include "binding/python.h"
#include "binding/ref.h"

namespace kest::python {

// The internal-fault exception class (a direct subclass of BaseException,
// so `except Exception` does not swallow it). Created on first use and
// kept until release_internal_fault_type; NULL with an exception set if
// that creation fails.
PyObject* internal_fault_type();

// Lets go of the class as the class objects' release_type does.
void release_internal_fault_type(bool drop_reference) noexcept;

// Raises the internal-fault exception with `message`, or with a fixed
// generic text when `message` is empty.
void raise_internal_fault(std::string_view message);

// To be called inside a `catch (...)` block: sets the Python exception for
// the C++ exception being handled (std::bad_alloc becomes MemoryError,
// anything else the internal-fault exception with its what() text).
void set_error_from_current_exception() noexcept;

// Runs `body` (returning a new reference or NULL with an exception set) and
// stops every C++ exception at this frame. The single entry shape of every
// function CPython calls into.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The argument rule: a pending exception of exactly TypeError becomes
// TypeError "argument '<param>': <message>" with the original as its
// __cause__. Any other pending exception is left as it is.
void prefix_argument_error(const char* param);

// Chaining one exception onto another takes two steps, these.
//
// Takes the pending exception out of the error indicator as one normalised
// instance with its traceback attached; nothing is left pending. Requires a
// pending exception (if normalising it fails, the exception of that failure
// comes back in its place).
Ref take_exception();
// Raises a new `type(message)` (message a str) with `cause`, when not null,
// as its __cause__.
void raise_caused_by(PyObject* type, PyObject* message, Ref cause);

// TypeError "'<type>' object cannot be converted to '<expected>'", where
// <type> is the __qualname__ of the object's type.
void raise_cannot_convert(PyObject* obj, const char* expected);

// Sets `type` with a message built from UTF-8 pieces.
void raise_text(PyObject* type, std::string_view message);

}  // namespace kest::python
