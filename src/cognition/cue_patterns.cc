/*
 * Turns word-list cues into regular expressions and searches a text with those of one group. The
 * constructor filters the cue list by group and compiles what cue_text writes for each cue;
 * matching then tries them in list order.
 */
#include "cognition/cue_patterns.h"

#include "cognition/pattern_syntax.h"

namespace kest::cognition {

using word_lists::Cue;
using word_lists::CueShape;

CueText cue_text(const Cue& cue) {
  const std::string words(cue.words);
  const std::string second(cue.second);
  switch (cue.shape) {
    case CueShape::Stem: return {R"((?i)\b()" + words + R"()\w*\b)", {}};
    case CueShape::Word: return {R"((?i)\b()" + words + R"()\b)", {}};
    case CueShape::SameLinePair:
      return {R"((?i)\b()" + words + R"()\b)", R"(\b()" + second + R"()\w*\b)"};
    // At most two words may stand between: with "not" and "bad", "not all that bad" matches, but
    // three words between do not.
    case CueShape::NegationChain:
      return {R"((?i)\b()" + words + R"()\s+(?:\w+\s+){0,2}()" + second + R"()\w*)", {}};
  }
  return {};
}

CuePatterns::CuePatterns(word_lists::CueGroup group) {
  for (const Cue& cue : word_lists::CUES) {
    if (cue.group != group) continue;
    const CueText text = cue_text(cue);
    patterns_.push_back(std::make_unique<const Pattern>(
        cue.shape == CueShape::SameLinePair ? same_line_sequence(text.first, text.second)
                                            : text.first));
  }
}

bool CuePatterns::matches(std::string_view text) const noexcept {
  for (const auto& p : patterns_) {
    if (p->matches(text)) return true;
  }
  return false;
}

}  // namespace kest::cognition
