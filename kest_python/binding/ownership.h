// Thread affinity and the shared/exclusive access state of mutable objects.
//
// An object bound to its owner thread records which thread created it;
// every call compares the calling thread with it before anything else.
// Its access state lets any number of readers or one writer hold it, so a
// re-entrant call made during one of its own calls (from an argument's
// `__index__`, say) is refused instead of observing a half-done change.
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>

#include "binding/python.h"

namespace kest::python {

// Fixed texts. Callers' tests match these messages verbatim, so they are
// part of the module's interface, like the exception types: reword none of
// them. The object name in the two thread messages is the class's
// `owner_name` ("kest_python::PyRegulator").
inline constexpr const char* ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";
inline constexpr const char* ALREADY_BORROWED = "Already borrowed";
inline constexpr const char* SENT_TO_ANOTHER_THREAD = " is unsendable, but sent to another thread";
inline constexpr const char* DROPPED_ON_ANOTHER_THREAD =
    " is unsendable, but is being dropped on another thread";

// A thread as the binding layer knows it: a serial number that no other
// thread of the process ever gets (thread identifiers of the system and of
// `threading` are reused once a thread ends), and the `threading.get_ident()`
// value for messages.
struct ThreadTag {
  std::uint64_t serial = 0;
  unsigned long ident = 0;
};

// The calling thread's serial number; constant work after a thread's first
// call.
std::uint64_t current_thread_serial() noexcept;
ThreadTag current_thread_tag() noexcept;

// Checks that the calling thread is `owner`. On a mismatch raises the
// internal-fault exception, whose message is the failed equality of the two
// threads, and returns false. `what` names the object in the message
// ("<what> is unsendable, but sent to another thread").
bool report_foreign_thread(const ThreadTag& owner, const char* what);  // always false

inline bool check_owner_thread(const ThreadTag& owner, const char* what) {
  if (current_thread_serial() == owner.serial) return true;
  return report_foreign_thread(owner, what);
}

enum class Access { shared, exclusive };

// 0: free; n > 0: held shared n times; -1: held exclusively.
class AccessState {
 public:
  // Takes the access or raises RuntimeError ("Already mutably borrowed" when
  // a writer holds it and a reader asks, "Already borrowed" when anyone
  // holds it and a writer asks) and returns false.
  bool acquire(Access access) {
    if (access == Access::shared) {
      if (holders_ >= 0) {
        ++holders_;
        return true;
      }
      PyErr_SetString(PyExc_RuntimeError, ALREADY_MUTABLY_BORROWED);
      return false;
    }
    if (holders_ == 0) {
      holders_ = -1;
      return true;
    }
    PyErr_SetString(PyExc_RuntimeError, ALREADY_BORROWED);
    return false;
  }
  void release(Access access) {
    if (access == Access::shared) {
      --holders_;
    } else {
      holders_ = 0;
    }
  }

 private:
  std::int64_t holders_ = 0;
};

// Holds an access for the rest of a scope; released on every exit,
// C++ exceptions included.
class AccessGuard {
 public:
  AccessGuard() = default;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard() {
    if (state_ != nullptr) state_->release(access_);
  }
  bool acquire(AccessState& state, Access access) {
    if (!state.acquire(access)) return false;
    state_ = &state;
    access_ = access;
    return true;
  }

 private:
  AccessState* state_ = nullptr;
  Access access_ = Access::shared;
};

}  // namespace kest::python
