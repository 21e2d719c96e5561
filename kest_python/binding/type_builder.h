// Class objects from descriptions: heap types made with PyType_FromSpec,
// base `object`, never subclassable, without instance dictionary or weak
// references, with `__repr__` as their only special method (so str() gives
// the same text) and no constructor.
#pragma once

#include <span>
#include <utility>

#include "binding/method.h"
#include "binding/python.h"

namespace kest::python {

struct Attribute {
  const char* name;
  ::getter get;
  const char* doc = nullptr;  // most attributes carry none
};

// The module the classes belong to: their __module__, and the prefix of
// their qualified names.
inline constexpr char MODULE_NAME[] = "kest";

// What each class writes for itself.
struct ClassBody {
  const char* doc;
  std::span<const MethodRow> methods;
  std::span<const Attribute> attributes;
  reprfunc repr;
};

// The whole description: the body and what the instance wrapper (Frozen or
// Unsendable) adds.
struct ClassDecl {
  const char* name;            // "Decision", for the initialisation error
  const char* qualified_name;  // "kest.Decision": __module__ "kest", __qualname__ "Decision"
  int basic_size;
  destructor dealloc;
  newfunc refuse_new;  // the no-constructor rule; see refuse_construction
  ClassBody body;
};

// Makes the class object, a new reference. On failure returns NULL with
// RuntimeError "An error occurred while initializing class <name>" set,
// the underlying exception as its __cause__. The method and attribute
// tables are copied into storage that lives as long as the process, since
// the class keeps pointers into them.
PyTypeObject* create_class(const ClassDecl& decl);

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

// "kest.<Name>", built at compile time.
template <const char* Name>
struct QualifiedName {
  static constexpr auto write = [](TextSink& t) {
    t.add(MODULE_NAME);
    t.add(".");
    t.add(Name);
  };
  static constexpr auto text = render_text<text_size(write)>(write);
};

// The class object of description C (`name`, and `body()` with what the
// class writes for itself), made on first use with the instance size and
// deallocator of its wrapper and kept until release, with the allocator of
// its instances.
template <class C>
class LazyClass {
 public:
  // Borrowed; NULL with an exception set if the class cannot be made.
  PyTypeObject* get(int basic_size, destructor dealloc) {
    if (type_ == nullptr) {
      PyTypeObject* made =
          create_class(ClassDecl{C::name, QualifiedName<C::name>::text.data(), basic_size, dealloc,
                                 refuse_construction<C::name>, C::body()});
      if (made == nullptr) return nullptr;
      alloc_ = alloc_slot(made);
      free_ = free_slot(made);
      type_ = made;
    }
    return type_;
  }
  // Whether `type` is this class (false before the class exists).
  bool is(PyTypeObject* type) const { return type_ != nullptr && type == type_; }
  // A new, uninitialised instance of the made class; NULL with an exception set.
  PyObject* allocate() const { return alloc_(type_, 0); }
  // The deallocator of an instance of `type`: this class's, read once, or
  // that of a class released earlier, whose instances may still be alive.
  freefunc free_of(PyTypeObject* type) const { return type == type_ ? free_ : free_slot(type); }
  // Lets go of the class object, so that the next get() makes a new one.
  // With `drop_reference` the reference is dropped; without, the class (left
  // over from an interpreter that is gone) is only forgotten.
  void release(bool drop_reference) noexcept {
    PyTypeObject* t = std::exchange(type_, nullptr);
    alloc_ = nullptr;
    free_ = nullptr;
    if (drop_reference) Py_XDECREF(reinterpret_cast<PyObject*>(t));
  }

 private:
  PyTypeObject* type_ = nullptr;
  allocfunc alloc_ = nullptr;
  freefunc free_ = nullptr;
};

}  // namespace kest::python
