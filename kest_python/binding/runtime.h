// What the running interpreter offers beyond the 3.9 stable ABI, chosen once
// at module initialisation (before any class object is made) and read by the
// converters.
#pragma once

#include "binding/python.h"

namespace kest::python {

struct Runtime {
  // PyUnicode_AsUTF8AndSize (stable ABI from 3.10): the str's cached UTF-8,
  // no copy. Where it cannot be found a bytes object is made instead.
  const char* (*as_utf8_and_size)(PyObject*, Py_ssize_t*) = nullptr;
};

// Looks the functions up in the running interpreter. Never fails: what is
// missing stays absent.
void init_runtime();

namespace internal {
extern Runtime the_runtime;
}  // namespace internal

// The choices made by the last init_runtime; all absent before it. Inline:
// every text argument reads it.
inline const Runtime& runtime() { return internal::the_runtime; }

}  // namespace kest::python
