#include "binding/runtime.h"

#include <dlfcn.h>

namespace kest::python {

Runtime internal::the_runtime;

void init_runtime() {
  Runtime rt;
  // METH_FASTCALL | METH_KEYWORDS and PyUnicode_AsUTF8AndSize joined the
  // stable ABI in 3.10, but both exist with the same signature and meaning
  // in every CPython from 3.7 on. The only interpreter below 3.10 this file
  // loads into is 3.9, a closed series whose ABI no longer changes, so it
  // gets the fast forms too: without them every call builds an argument
  // tuple and every text argument a bytes copy. So every method with
  // parameters is METH_FASTCALL (binding/method.h). The function is looked
  // up rather than linked, so the file imports nothing outside the 3.9
  // stable ABI, and an interpreter that does not export it gets the bytes
  // path.
  void* symbol = dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize");
  rt.as_utf8_and_size = reinterpret_cast<const char* (*)(PyObject*, Py_ssize_t*)>(symbol);
  internal::the_runtime = rt;
}

}  // namespace kest::python
