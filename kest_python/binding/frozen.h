// Frozen<C>: a class whose instances each hold one immutable C++ value,
// fixed when the instance is made. No owner thread, no access state: any
// thread may read or release an instance (always under the interpreter
// lock).
//
// C describes the class:
//   using Value = ...;                          the held C++ type
//   static constexpr char name[] = "Decision";  class name
//   static ClassBody body();                    what the class writes for itself
#pragma once

#include <new>
#include <utility>

#include "binding/errors.h"
#include "binding/type_builder.h"

namespace kest::python {

template <class C>
class Frozen {
 public:
  using Value = typename C::Value;

  struct Object {
    PyObject_HEAD Value value;
  };

  // The class object, made on first use and kept until release_type;
  // borrowed. NULL with an exception set if it cannot be made.
  static PyTypeObject* type() { return class_.get(basic_size, dealloc); }

  // Lets go of the class object, so that the next type() makes a new one:
  // when the interpreter that owns it frees the module, the reference is
  // dropped; a class left over from an interpreter that is gone is only
  // forgotten, as nothing of that interpreter may be touched any more.
  // Instances still alive keep their own reference and free through it.
  static void release_type(bool drop_reference) noexcept { class_.release(drop_reference); }

  // A new instance holding `value`; NULL with an exception set.
  static PyObject* wrap(Value value) {
    if (type() == nullptr) return nullptr;
    PyObject* self = class_.allocate();
    if (self == nullptr) return nullptr;
    // The value is moved in, so construction cannot throw.
    new (&reinterpret_cast<Object*>(self)->value) Value(std::move(value));
    return self;
  }

  static bool is_instance(PyObject* obj) { return obj != nullptr && class_.is(Py_TYPE(obj)); }
  static const Value& value_of(PyObject* obj) { return reinterpret_cast<Object*>(obj)->value; }

  // Frees through the type and drops the reference each instance holds on
  // its heap type.
  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    reinterpret_cast<Object*>(self)->value.~Value();
    class_.free_of(t)(self);
    Py_DECREF(t);
  }

  // Receiver policy (binding/method.h): the instance's value.
  class Receiver {
   public:
    static constexpr const char* class_name = C::name;
    static constexpr bool has_self = true;
    bool enter(PyObject* self) {
      if (!is_instance(self)) {
        raise_cannot_convert(self, C::name);
        return false;
      }
      value_ = &value_of(self);
      return true;
    }
    const Value& target() const { return *value_; }

   private:
    const Value* value_ = nullptr;
  };

  static constexpr int basic_size = static_cast<int>(sizeof(Object));

 private:
  static inline LazyClass<C> class_;
};

// A parameter that takes an instance of the frozen class C (the TypeError
// names the class: "'str' object cannot be converted to 'LLMEvent'").
template <class C>
struct Instance {
  const typename C::Value& value;
};

template <class C>
struct Arg<Instance<C>> {
  using Holder = const typename C::Value*;
  static bool convert(PyObject* obj, Holder& h) {
    if (!Frozen<C>::is_instance(obj)) {
      raise_cannot_convert(obj, C::name);
      return false;
    }
    h = &Frozen<C>::value_of(obj);
    return true;
  }
  static Instance<C> get(Holder& h) { return Instance<C>{*h}; }
};

}  // namespace kest::python
