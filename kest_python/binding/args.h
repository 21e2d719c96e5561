// The one argument binder every method shares.
//
// Binding fails with the TypeError texts CPython uses for Python functions,
// prefixed by the method's full name ("LLMEvent.cost() missing 1 required
// positional argument: 'wallclock_ms'").
#pragma once

#include "binding/declaration.h"
#include "binding/python.h"

namespace kest::python {

// Binds a vectorcall-style argument list (METH_FASTCALL | METH_KEYWORDS:
// `nargs` positional values, then one value per name in `kwnames`) to the
// parameters. out[i] receives a borrowed reference, or NULL for an omitted
// optional parameter. Returns false with TypeError set on failure.
bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out);

}  // namespace kest::python
