#include "binding/ownership.h"

#include <atomic>
#include <string>

#include "binding/errors.h"

namespace kest::python {
namespace {

std::atomic<std::uint64_t> next_serial{1};

// Constant-initialised, so reading it needs no guard; 0 means "not drawn yet".
thread_local std::uint64_t this_thread_serial = 0;

std::string describe(const ThreadTag& tag) {
  return "ThreadId(" + std::to_string(tag.serial) + ", ident=" + std::to_string(tag.ident) + ")";
}

}  // namespace

std::uint64_t current_thread_serial() noexcept {
  std::uint64_t serial = this_thread_serial;
  if (serial == 0) {
    serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    this_thread_serial = serial;
  }
  return serial;
}

ThreadTag current_thread_tag() noexcept {
  return ThreadTag{current_thread_serial(), PyThread_get_thread_ident()};
}

bool report_foreign_thread(const ThreadTag& owner, const char* what) {
  // Shaped like a failed equality assertion: the condition, the fixed text,
  // then both sides.
  std::string message = "assertion failed: calling thread == owner thread: ";
  message += what;
  message += SENT_TO_ANOTHER_THREAD;
  message += "\n";
  message += "  calling thread: " + describe(current_thread_tag()) + "\n";
  message += "    owner thread: " + describe(owner);
  raise_internal_fault(message);
  return false;
}

}  // namespace kest::python
