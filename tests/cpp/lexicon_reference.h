// The reference the lexicon scanner is held to: the appraisal's and the
// gate's cue patterns as written, built from the same word lists as the
// scanner's trie (word_lists.h) and searched pass by pass with PCRE2, and
// the counts taken the straightforward way. The two engines share the words
// and nothing else. Shared by the differential test and the scanner's fuzz
// target; never used by the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "cognition/cue_patterns.h"
#include "cognition/lexicon.h"
#include "cognition/pattern.h"
#include "cognition/unicode.h"
#include "cognition/word_lists.h"
#include "text_reference.h"

namespace kest::cognition::reference {

// Every cue of word_lists.h as its pattern is written (a same-line pair as
// "first.*second", not in the linear form the analyses search), compiled
// with every `\b` kept as it is, and searched one pattern at a time.
class ReferencePatterns {
 public:
  ReferencePatterns() {
    for (const word_lists::Cue& cue : word_lists::CUES) {
      const CueText text = cue_text(cue);
      const std::string as_written = cue.shape == word_lists::CueShape::SameLinePair
                                         ? text.first + ".*" + text.second
                                         : text.first;
      patterns_.push_back({cue.group, std::make_unique<const Pattern>(
                                          as_written, PatternOptions{UINT32_MAX, false})});
    }
  }

  // Whether any cue of `group` matches `text`.
  bool matches(word_lists::CueGroup group, std::string_view text) const {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const auto& p) { return p.first == group && p.second->matches(text); });
  }

 private:
  std::vector<std::pair<word_lists::CueGroup, std::unique_ptr<const Pattern>>> patterns_;
};

inline const ReferencePatterns& reference_patterns() {
  static const ReferencePatterns p;
  return p;
}

// What scan_lexicon must answer for `text`, computed pass by pass. The
// urgency patterns are searched in the trimmed text, as the gate does.
inline LexiconScan reference_scan(std::string_view text) {
  const ReferencePatterns& p = reference_patterns();
  LexiconScan r;
  using word_lists::CueGroup;
  r.negation_guard = p.matches(CueGroup::NegationGuard, text);
  r.strong_negative = p.matches(CueGroup::StrongNegative, text);
  r.concern = p.matches(CueGroup::Concern, text);
  r.strong_positive = p.matches(CueGroup::StrongPositive, text);
  r.mild_positive = p.matches(CueGroup::MildPositive, text);
  const std::string_view t = trim_white_space(text);
  r.urgency = p.matches(CueGroup::Urgency, t);
  r.exclamations = static_cast<std::size_t>(std::count(text.begin(), text.end(), '!'));
  r.questions = static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
  r.ellipsis = text.find("...") != std::string_view::npos;
  r.triple_exclamation = text.find("!!!") != std::string_view::npos;
  r.code_points = base::count_code_points(text);
  r.uppercase = count_uppercase(text);
  r.trimmed_begin = t.empty() ? 0 : static_cast<std::size_t>(t.data() - text.data());
  r.trimmed_end = r.trimmed_begin + t.size();
  r.trimmed_code_points = base::count_code_points(t);
  const std::string lowered = to_lower(text);
  r.recalls = lowered.find("before") != std::string::npos ||
              lowered.find("earlier") != std::string::npos ||
              lowered.find("previous") != std::string::npos;
  r.ascii = std::all_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return r;
}

// The differences between the scanner's answer and the reference's, one per
// line, or the empty string. The lexicon answers and the recall test are
// compared only when the scanner does not defer to the patterns.
inline std::string scan_differences(std::string_view text) {
  const LexiconScan s = scan_lexicon(text);
  const LexiconScan r = reference_scan(text);
  std::ostringstream out;
  auto check = [&](const char* name, auto scanned, auto expected) {
    if (scanned != expected) out << name << ": scanner " << scanned << ", reference " << expected << "\n";
  };
  if (!s.needs_patterns) {
    check("negation_guard", s.negation_guard, r.negation_guard);
    check("strong_negative", s.strong_negative, r.strong_negative);
    check("concern", s.concern, r.concern);
    check("strong_positive", s.strong_positive, r.strong_positive);
    check("mild_positive", s.mild_positive, r.mild_positive);
    check("urgency", s.urgency, r.urgency);
    check("recalls", s.recalls, r.recalls);
  }
  check("exclamations", s.exclamations, r.exclamations);
  check("questions", s.questions, r.questions);
  check("ellipsis", s.ellipsis, r.ellipsis);
  check("triple_exclamation", s.triple_exclamation, r.triple_exclamation);
  check("code_points", s.code_points, r.code_points);
  check("uppercase", s.uppercase, r.uppercase);
  check("trimmed_begin", s.trimmed_begin, r.trimmed_begin);
  check("trimmed_end", s.trimmed_end, r.trimmed_end);
  check("trimmed_code_points", s.trimmed_code_points, r.trimmed_code_points);
  check("ascii", s.ascii, r.ascii);
  return out.str();
}

}  // namespace kest::cognition::reference
