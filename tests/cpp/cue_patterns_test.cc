// The cue patterns: each shape written out around its word lists, and the
// compiled groups that the analyses search when the scanner defers to them.
#include "cognition/cue_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace kest::cognition {
namespace {

using word_lists::Cue;
using word_lists::CueGroup;
using word_lists::CueShape;

TEST(CuePatterns, EachShapeAroundItsWords) {
  struct Case {
    Cue cue;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {{CueGroup::Concern, CueShape::Stem, "ab|c'?d"}, R"((?i)\b(ab|c'?d)\w*\b)", ""},
      {{CueGroup::Concern, CueShape::Word, "ab|c d"}, R"((?i)\b(ab|c d)\b)", ""},
      {{CueGroup::Concern, CueShape::SameLinePair, "ab|cd", "ef"},
       R"((?i)\b(ab|cd)\b)",
       R"(\b(ef)\w*\b)"},
      {{CueGroup::NegationGuard, CueShape::NegationChain, "ab", "cd|ef"},
       R"((?i)\b(ab)\s+(?:\w+\s+){0,2}(cd|ef)\w*)",
       ""},
  };
  for (const Case& c : cases) {
    const CueText text = cue_text(c.cue);
    EXPECT_EQ(text.first, c.first);
    EXPECT_EQ(text.second, c.second);
  }
}

TEST(CuePatterns, AGroupMatchesWhereAnyOfItsCuesDoes) {
  struct Case {
    CueGroup group;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {CueGroup::Concern, "so confusing", true},           // a stem
      {CueGroup::Concern, "hours of it, nothing", true},   // a pair on one line
      {CueGroup::Concern, "hours of it\nnothing", false},  // not across a line break
      {CueGroup::Concern, "the deadline", true},           // the group's last cue
      {CueGroup::Concern, "all fine", false},
      {CueGroup::MildPositive, "thank you", true},
      {CueGroup::MildPositive, "thankyou", false},  // a whole word
      {CueGroup::NegationGuard, "not very much angry", true},
      {CueGroup::NegationGuard, "not a b c angry", false},  // at most two words between
      {CueGroup::Urgency, "help!now", true},                // a word character after the "!"
      {CueGroup::Urgency, "help!", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CuePatterns(c.group).matches(c.text), c.matches) << c.text;
  }
}

}  // namespace
}  // namespace kest::cognition
