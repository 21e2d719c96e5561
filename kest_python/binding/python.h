// The one place the binding layer includes Python.h: always under the
// limited API of CPython 3.9, so the module is a single abi3 file.
#pragma once

#ifndef Py_LIMITED_API
#error "kest_python must be built against the limited API (Py_LIMITED_API=0x03090000)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
