// The module `kest`: made once per interpreter, refused in a second one,
// exporting its five classes and `__version__`, each also listed in
// `__all__` in the order it is added.

#include <cstdint>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/type_builder.h"
#include "event_type.h"
#include "regulator_type.h"
#include "result_types.h"

namespace kest::python {
namespace {

constexpr const char* VERSION = "0.1.0";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    "",  // __doc__ is the empty string
    // Not -1: CPython would then hand a second interpreter a copy of this
    // module's dictionary without calling PyInit_kest, and the refusal
    // below could not happen.
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first made the module, and that module. The class
// objects (and the objects they make) are per process, so no other
// interpreter may use them.
constexpr std::int64_t NO_INTERPRETER = -1;
std::int64_t owner_interpreter = NO_INTERPRETER;
PyObject* the_module = nullptr;

// Appends `name` to __all__ (creating it on the first addition), then sets
// the attribute. `value` is borrowed.
bool add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  return type != nullptr && add(module, name, reinterpret_cast<PyObject*>(type));
}

PyObject* init_module() {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (owner_interpreter != NO_INTERPRETER) {
    if (owner_interpreter != interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "kest does not support sub-interpreters: it is already initialised in "
                      "another interpreter of this process");
      return nullptr;
    }
    if (the_module != nullptr) {
      Py_INCREF(the_module);
      return the_module;
    }
  }
  owner_interpreter = interpreter;
  init_runtime();

  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  PyObject* m = module.get();
  if (!add_class(m, "LLMEvent", PyEvent::type()) ||
      !add_class(m, "Decision", PyDecision::type()) ||
      !add_class(m, "CircuitBreakReason", PyCircuitBreakReason::type()) ||
      !add_class(m, "CorrectionPattern", PyCorrectionPattern::type()) ||
      !add_class(m, "Regulator", PyRegulator::type())) {
    return nullptr;
  }
  Ref version = Ref::steal(PyUnicode_FromString(VERSION));
  if (!version || !add(m, "__version__", version.get())) return nullptr;

  Py_INCREF(m);
  the_module = m;  // kept for the life of the process
  return module.release();
}

}  // namespace
}  // namespace kest::python

PyMODINIT_FUNC PyInit_kest() {
  return kest::python::boundary([] { return kest::python::init_module(); });
}
