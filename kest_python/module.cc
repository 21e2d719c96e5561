// The module `kest`: made once per interpreter, refused in any other one
// while an interpreter holds it,
// exporting its five classes and `__version__`, each also listed in
// `__all__` in the order it is added.

#include <cstdint>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/runtime.h"
#include "binding/type_builder.h"
#include "event_type.h"
#include "regulator_type.h"
#include "result_types.h"

namespace kest::python {
namespace {

// pyproject.toml's version, handed over by CMakeLists.txt.
#ifndef KEST_VERSION
#error "KEST_VERSION must be defined (CMakeLists.txt reads it from pyproject.toml)"
#endif
constexpr const char* VERSION = KEST_VERSION;

void free_module(void* module);

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    "",  // __doc__ is the empty string
    // Not -1: CPython would then hand a second interpreter a copy of this
    // module's dictionary without calling PyInit_kest, and the refusal
    // below could not happen.
    0,
    nullptr, nullptr, nullptr, nullptr, free_module,
};

// The interpreter that owns the module, and its module object (borrowed:
// the interpreter's own table of single-phase modules keeps it alive until
// that interpreter is finalised). The class objects, and the objects they
// make, belong to that interpreter, so no other one may use the module
// while it is owned. Ownership ends when the owner frees its module.
constexpr std::int64_t NO_INTERPRETER = -1;
std::int64_t owner_interpreter = NO_INTERPRETER;
PyObject* the_module = nullptr;

// Lets go of the class objects and the internal-fault class. With
// `drop_references` false they are only forgotten: left over from an
// interpreter that is gone, they may not be touched.
void release_classes(bool drop_references) noexcept {
  PyEvent::release_type(drop_references);
  PyDecision::release_type(drop_references);
  PyCircuitBreakReason::release_type(drop_references);
  PyCorrectionPattern::release_type(drop_references);
  PyRegulator::release_type(drop_references);
  release_internal_fault_type(drop_references);
}

// The owner's module is being freed (its interpreter is finalised), or a
// module whose initialisation failed: either way nothing holds the classes
// any more, and the next interpreter to import the module may own it.
void free_module(void* module) {
  if (module != the_module && the_module != nullptr) return;
  the_module = nullptr;
  owner_interpreter = NO_INTERPRETER;
  release_classes(true);
}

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
  // Classes made after the previous owner freed its module (by code that
  // ran during that interpreter's finalisation) are not this interpreter's.
  release_classes(false);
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

  the_module = m;
  return module.release();
}

}  // namespace
}  // namespace kest::python

PyMODINIT_FUNC PyInit_kest() {
  return kest::python::boundary([] { return kest::python::init_module(); });
}
