// The patterns of the appraisal's and the gate's cues, built from their word
// lists (word_lists.h): each shape of pattern written out once, and the
// compiled patterns of one cue group. The analyses search their groups with
// these when the lexicon scanner leaves a text to the patterns; the tests'
// reference searches the same texts as written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cognition/pattern.h"
#include "cognition/word_lists.h"

namespace kest::cognition {

// The text of a cue's pattern, as word_lists.h shows its shape. A same-line
// pair comes as its two halves, split at the ".*" that joins them as
// written, "(?i)\b(words)\b" and "\b(second)\w*\b"; every other shape as
// one text in `first`, with `second` empty.
struct CueText {
  std::string first;
  std::string second;
};
CueText cue_text(const word_lists::Cue& cue);

// The cues of one group, in the order of word_lists::CUES, compiled once
// each; a same-line pair in the linear-time form of same_line_sequence
// (pattern_syntax.h), which matches exactly where "first.*second" does.
// Throws std::logic_error only for a broken build (see Pattern). Immutable
// and thread-safe once built.
class CuePatterns {
 public:
  explicit CuePatterns(word_lists::CueGroup group);

  // Whether any of the group's patterns matches `text`; stops at the first
  // that does.
  bool matches(std::string_view text) const noexcept;

 private:
  std::vector<std::unique_ptr<const Pattern>> patterns_;
};

}  // namespace kest::cognition
