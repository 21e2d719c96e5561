// Unsendable<C>: a class whose instances own one mutable C++ value, are
// bound to the thread that made them and carry an access state (shared or
// exclusive, binding/ownership.h).
//
// Released on its owner thread, an instance destroys its value. Released on
// any other thread, the release is a mistake worth telling the application
// about, so a RuntimeError is reported through the unraisable-exception hook
// (nothing is raised); the value is destroyed all the same. It holds nothing
// bound to a thread, and keeping it would leak it for the rest of the
// process, which a reference cycle collected on a worker thread does without
// any mistake by the application.
//
// C describes the class:
//   using Value = ...;
//   static constexpr char name[] = "Regulator";            class name
//   static constexpr char owner_name[] = "pkg::Type";       name in thread messages
//   static ClassBody body();                               what the class writes for itself
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "binding/errors.h"
#include "binding/ownership.h"
#include "binding/ref.h"
#include "binding/type_builder.h"

namespace kest::python {

template <class C>
class Unsendable {
 public:
  using Value = typename C::Value;

  struct Object {
    PyObject_HEAD Value* value;  // owned
    ThreadTag owner;
    AccessState access;
  };

  // The class object, made on first use and kept for the process;
  // borrowed. NULL with an exception set if it cannot be made.
  static PyTypeObject* type() { return class_.get(basic_size, dealloc); }

  // As Frozen::release_type.
  static void release_type(bool drop_reference) noexcept { class_.release(drop_reference); }

  // A new instance owning `value`, bound to the calling thread; NULL with
  // an exception set (the value is then destroyed here).
  static PyObject* wrap(std::unique_ptr<Value> value) {
    if (type() == nullptr) return nullptr;
    PyObject* self = class_.allocate();
    if (self == nullptr) return nullptr;
    Object* obj = reinterpret_cast<Object*>(self);
    obj->value = value.release();
    obj->owner = current_thread_tag();
    new (&obj->access) AccessState();
    return self;
  }

  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    Object* obj = reinterpret_cast<Object*>(self);
    if (current_thread_serial() != obj->owner.serial) report_foreign_release(t);
    delete obj->value;
    class_.free_of(t)(self);
    Py_DECREF(t);
  }

  // Receiver policy (binding/method.h): checks the type, then the thread,
  // then takes the access, which it holds until the call ends.
  template <Access A>
  class Receiver {
   public:
    static constexpr const char* class_name = C::name;
    static constexpr bool has_self = true;
    bool enter(PyObject* self) {
      if (self == nullptr || !class_.is(Py_TYPE(self))) {
        raise_cannot_convert(self, C::name);
        return false;
      }
      Object* obj = reinterpret_cast<Object*>(self);
      if (!check_owner_thread(obj->owner, C::owner_name)) return false;
      if (!guard_.acquire(obj->access, A)) return false;
      obj_ = obj;
      return true;
    }
    Object& target() const { return *obj_; }

   private:
    Object* obj_ = nullptr;
    AccessGuard guard_;
  };
  using Shared = Receiver<Access::shared>;
  using Exclusive = Receiver<Access::exclusive>;

  static constexpr int basic_size = static_cast<int>(sizeof(Object));

 private:
  static void report_foreign_release(PyTypeObject* t) noexcept {
    SavedError saved;  // a deallocator may run while an exception is pending
    std::string message;
    try {
      message = std::string(C::owner_name) + DROPPED_ON_ANOTHER_THREAD;
    } catch (...) {
      return;
    }
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    // The class stands in for the instance, which is being freed and must
    // not be handed to the hook.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(t));
  }

  static inline LazyClass<C> class_;
};

}  // namespace kest::python
