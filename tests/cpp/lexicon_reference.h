// The reference the lexicon scanner is held to: the appraisal's and the
// gate's patterns exactly as written, searched pass by pass with PCRE2, and
// the counts taken the straightforward way. Shared by the differential test
// and the scanner's fuzz target; never used by the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "cognition/lexicon.h"
#include "cognition/pattern.h"
#include "cognition/unicode.h"

namespace kest::cognition::reference {

struct ReferencePatterns {
  Pattern negation_guard{
      R"((?i)\b(not|isn'?t|wasn'?t|aren'?t|weren'?t|haven'?t|hasn'?t|couldn'?t|shouldn'?t|wouldn'?t|never)\s+(?:\w+\s+){0,2}(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|confus|stuck|struggl|annoying|difficult|weird|broken|fail)\w*)",
      {UINT32_MAX, false}};
  Pattern strong_negative{
      R"((?i)\b(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|panic|terrif)\w*\b)",
      {UINT32_MAX, false}};
  Pattern concern[4] = {
      Pattern{R"((?i)\b(confus|stuck|struggl|annoying|difficult|weird|broken|fail|stress|anxious|worried|concern|nervous|overwhelm|upset|lost|wrong)\w*\b)",
              {UINT32_MAX, false}},
      Pattern{R"((?i)\b(hours?|days?|forever|all day|all night|so long|too long|ages)\b.*\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work)\w*\b)",
              {UINT32_MAX, false}},
      Pattern{R"((?i)\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not)\b.*\b(work|help|fix|solve|progress)\w*\b)",
              {UINT32_MAX, false}},
      Pattern{R"((?i)\b(deadline|pressure|rush|hurry|urgent|emergency|crisis)\w*\b)",
              {UINT32_MAX, false}},
  };
  Pattern strong_positive[2] = {
      Pattern{R"((?i)\b(amazing|awesome|perfect|excellent|brilliant|fantastic|incredible)\b)",
              {UINT32_MAX, false}},
      Pattern{R"((?i)\b(finally|eureka|figured it out|nailed it|breakthrough)\b)",
              {UINT32_MAX, false}},
  };
  Pattern mild_positive[2] = {
      Pattern{R"((?i)\b(good|great|nice|helpful|works|working|better|improved|solved)\b)",
              {UINT32_MAX, false}},
      Pattern{R"((?i)\b(thanks|thank you|appreciate)\b)", {UINT32_MAX, false}},
  };
  Pattern urgency[4] = {
      Pattern{R"((?i)\b(error|crash|bug|fail|broke|broken|block)\w*\b)", {UINT32_MAX, false}},
      Pattern{R"((?i)\b(urgent|asap|deadline|immediately)\b)", {UINT32_MAX, false}},
      Pattern{R"((?i)\b(actually|wait|no i meant|that'?s wrong)\b)", {UINT32_MAX, false}},
      Pattern{R"((?i)\b(help!|please fix|fix now|need help)\b)", {UINT32_MAX, false}},
  };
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
  r.negation_guard = p.negation_guard.matches(text);
  r.strong_negative = p.strong_negative.matches(text);
  r.concern = any_matches(p.concern, text);
  r.strong_positive = any_matches(p.strong_positive, text);
  r.mild_positive = any_matches(p.mild_positive, text);
  const std::string_view t = trim_white_space(text);
  r.urgency = any_matches(p.urgency, t);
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
