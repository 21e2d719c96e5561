// Class objects from descriptions: heap types made with PyType_FromSpec,
// base `object`, never subclassable, without instance dictionary or weak
// references, with `__repr__` as their only special method (so str() gives
// the same text) and no constructor.
#pragma once

#include <span>

#include "binding/method.h"
#include "binding/python.h"

namespace kest::python {

struct Attribute {
  const char* name;
  ::getter get;
  const char* doc = nullptr;  // most attributes carry none
};

struct ClassDecl {
  const char* qualified_name;  // "kest.Decision": __module__ "kest", __qualname__ "Decision"
  const char* doc;
  int basic_size;
  std::span<const MethodRow> methods;
  std::span<const Attribute> attributes;
  reprfunc repr;
  destructor dealloc;
  newfunc refuse_new;  // the no-constructor rule; see refuse_construction
};

// Makes the class object, a new reference. On failure returns NULL with
// RuntimeError "An error occurred while initializing class <name>" set,
// the underlying exception as its __cause__. The method and attribute
// tables are copied into storage that lives as long as the process, since
// the class keeps pointers into them.
PyTypeObject* create_class(const ClassDecl& decl, const char* name);

// tp_new of every class: TypeError "No constructor defined for <Name>".
// Defining it (instead of leaving none) also makes object.__new__ refuse
// the class, so no instance can exist without its C++ value.
template <const char* Name>
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", Name);
  return nullptr;
}

// The instance allocator and deallocator of a class, read from its slots.
allocfunc alloc_slot(PyTypeObject* type);
freefunc free_slot(PyTypeObject* type);

}  // namespace kest::python
