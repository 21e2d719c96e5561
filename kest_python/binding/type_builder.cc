#include "binding/type_builder.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kest::python {
namespace {

template <class To, class From>
To function_cast(From f) {
  // CPython stores every method as PyCFunction and tells the real signature
  // by its flags; the detour through void(*)() says the cast is deliberate.
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef method_def(const MethodRow& row) {
  PyMethodDef def{};
  def.ml_name = row.name;
  def.ml_doc = row.doc;
  int flags = row.is_static ? FLAG_STATIC : 0;
  if (row.noargs != nullptr) {
    def.ml_meth = function_cast<PyCFunction>(row.noargs);
    flags |= FLAG_NOARGS;
  } else {
    def.ml_meth = function_cast<PyCFunction>(row.fast);
    flags |= FLAG_FASTCALL | FLAG_KEYWORDS;
  }
  def.ml_flags = flags;
  return def;
}

// The pending exception becomes the cause of the RuntimeError that names
// the class.
void raise_class_error(const char* name) {
  Ref cause = take_exception();
  const std::string text = "An error occurred while initializing class " + std::string(name);
  Ref message = Ref::steal(PyUnicode_FromString(text.c_str()));
  if (!message) return;
  raise_caused_by(PyExc_RuntimeError, message.get(), std::move(cause));
}

}  // namespace

PyTypeObject* create_class(const ClassDecl& decl) {
  // Kept for the life of the process once the class exists: it points into
  // both tables.
  auto methods = std::make_unique<std::vector<PyMethodDef>>();
  for (const MethodRow& row : decl.body.methods) methods->push_back(method_def(row));
  methods->push_back(PyMethodDef{});
  auto attributes = std::make_unique<std::vector<PyGetSetDef>>();
  for (const Attribute& a : decl.body.attributes) {
    attributes->push_back(PyGetSetDef{a.name, a.get, nullptr, a.doc, nullptr});
  }
  attributes->push_back(PyGetSetDef{});

  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(decl.body.doc)},
      {Py_tp_repr, reinterpret_cast<void*>(decl.body.repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(decl.dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(decl.refuse_new)},
      {Py_tp_methods, methods->data()},
      {Py_tp_getset, attributes->data()},
      {0, nullptr},
  };
  // No Py_TPFLAGS_BASETYPE (not subclassable), no dict or weaklist offset,
  // no GC (instances hold no Python references).
  PyType_Spec shape{decl.qualified_name, decl.basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&shape);
  if (type == nullptr) {
    raise_class_error(decl.name);
    return nullptr;
  }
  methods.release();
  attributes.release();
  return reinterpret_cast<PyTypeObject*>(type);
}

allocfunc alloc_slot(PyTypeObject* type) {
  return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
}

freefunc free_slot(PyTypeObject* type) {
  return reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
}

}  // namespace kest::python
