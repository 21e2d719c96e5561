#include "cognition/pattern.h"

#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "cognition/pattern_syntax.h"

namespace kest::cognition {
namespace {

constexpr std::uint32_t COMPILE_OPTIONS =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

// Only the whole-match offsets are read; eight pairs cover every capture
// group of the fixed patterns, and more groups would still report them.
constexpr std::uint32_t OVECTOR_PAIRS = 8;

// The fixed patterns need little JIT stack whatever the text length: run on
// megabytes of adversarial text they never outgrew PCRE2's default 32 KiB.
// The maximum is headroom, reserved address space until used; past it the
// interpreter takes over (see find).
constexpr PCRE2_SIZE JIT_STACK_START = 32 * 1024;
constexpr PCRE2_SIZE JIT_STACK_MAX = 1024 * 1024;

// The interpreter, used only after a JIT resource failure, keeps its
// backtracking frames on the heap; this bounds that memory (in KiB).
constexpr std::uint32_t INTERPRETER_HEAP_LIMIT_KIB = 64 * 1024;

// Match data, match context and JIT stack of one thread, created on the
// thread's first search and reused by every later one, so a search never
// allocates. PCRE2 10.41+ also keeps the interpreter's heap frames in the
// match data between calls.
class ThreadScratch {
 public:
  ThreadScratch() noexcept
      : data_(pcre2_match_data_create(OVECTOR_PAIRS, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr)) {
    if (context_ != nullptr) {
      // Without its own stack the JIT falls back to 32 KiB of machine stack.
      if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
      pcre2_set_heap_limit(context_, INTERPRETER_HEAP_LIMIT_KIB);
    }
  }
  ~ThreadScratch() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  bool ok() const { return data_ != nullptr && context_ != nullptr; }
  pcre2_match_data* data() const { return data_; }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

ThreadScratch& thread_scratch() noexcept {
  thread_local ThreadScratch scratch;
  return scratch;
}

struct CompileContextFree {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

}  // namespace

Pattern::Pattern(std::string_view source, PatternOptions options)
    : match_limit_(options.match_limit) {
  const std::string translated =
      translate_pattern(source, TranslateOptions{options.simplify_boundaries});
  std::unique_ptr<pcre2_compile_context, CompileContextFree> context(
      pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                        COMPILE_OPTIONS, &error, &offset, context.get());
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern does not compile: " + std::string(source) + ": " +
                           reinterpret_cast<const char*>(message) + " at offset " +
                           std::to_string(offset) + " of the translated pattern");
  }
  // Without JIT support (or executable memory) the interpreter serves.
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::~Pattern() { pcre2_code_free(code_); }

SearchResult Pattern::find(std::string_view text, std::size_t start) const noexcept {
  if (start > text.size()) return {};
  ThreadScratch& scratch = thread_scratch();
  if (!scratch.ok()) return {SearchStatus::Error, {}};
  pcre2_set_match_limit(scratch.context(), match_limit_);

  // A default string_view has no data pointer; PCRE2 wants one.
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
  int rc = PCRE2_ERROR_NOMATCH;
  if (jit_) {
    rc = pcre2_jit_match(code_, subject, text.size(), start, 0, scratch.data(), scratch.context());
    // A JIT stack or limit failure says nothing about the text: the
    // interpreter, with heap frames, gets a second chance.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
      rc = pcre2_match(code_, subject, text.size(), start, PCRE2_NO_JIT, scratch.data(),
                       scratch.context());
    }
  } else {
    rc = pcre2_match(code_, subject, text.size(), start, 0, scratch.data(), scratch.context());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return {};
  if (rc < 0) return {SearchStatus::Error, {}};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data());
  return {SearchStatus::Match, MatchSpan{ovector[0], ovector[1]}};
}

bool Pattern::matches(std::string_view text) const noexcept {
  return find(text).status == SearchStatus::Match;
}

std::size_t Pattern::count(std::string_view text, std::size_t limit) const noexcept {
  std::size_t n = 0;
  std::size_t start = 0;
  while (n < limit && start <= text.size()) {
    const SearchResult r = find(text, start);
    if (r.status != SearchStatus::Match) break;
    ++n;
    start = next_start(text, r.span);
  }
  return n;
}

std::size_t Pattern::next_start(std::string_view text, MatchSpan span) noexcept {
  if (span.end > span.begin) return span.end;
  // After an empty match, skip one character (continuation bytes included).
  std::size_t next = span.end + 1;
  while (next < text.size() && base::is_continuation_byte(static_cast<unsigned char>(text[next]))) {
    ++next;
  }
  return next;
}

}  // namespace kest::cognition
