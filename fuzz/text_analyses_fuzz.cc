// Fuzz target for the text analyses on arbitrary bytes (ill-formed UTF-8
// included): keyword extraction and cluster labels, the Unicode helpers,
// the appraisal, the gate, the structural detector and a whole session,
// each with the invariants its contract states; and the rewritten patterns
// against the forms they replace.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "cognition/cue_patterns.h"
#include "cognition/detector.h"
#include "cognition/emotional.h"
#include "cognition/keywords.h"
#include "cognition/pattern.h"
#include "cognition/pattern_syntax.h"
#include "cognition/thalamic_gate.h"
#include "cognition/unicode.h"
#include "cognition/word_lists.h"
#include "fuzz_input.h"
#include "regulator/structural_confidence.h"
#include "session/cognitive_session.h"
#include "text_reference.h"

namespace {

using namespace kest::cognition;
using namespace kest::cognition::internal;
using namespace kest::cognition::reference;
using kest::base::count_code_points;
using kest::base::next_code_point;

void check_keywords(std::string_view text) {
  const std::vector<std::string> keywords = extract_keywords(text);
  FUZZ_CHECK(keywords.size() <= MAX_KEYWORDS);
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    FUZZ_CHECK(keywords[i].size() >= 2);  // MIN_KEYWORD_BYTES, or a short token allowed by name
    FUZZ_CHECK(to_lower(keywords[i]) == keywords[i]);
    if (i > 0) FUZZ_CHECK(keywords[i - 1] < keywords[i]);  // ascending, distinct
  }
  FUZZ_CHECK(keywords_of_lowercase(to_lower(text)) == keywords);  // the rules step by step

  const std::string label = topic_cluster_label(keywords);
  std::string expected;
  for (std::size_t i = 0; i < std::min(keywords.size(), CLUSTER_KEYWORDS); ++i) {
    if (i > 0) expected += CLUSTER_SEPARATOR;
    expected += keywords[i];
  }
  FUZZ_CHECK(label == expected);
}

void check_unicode(std::string_view text) {
  const std::size_t chars = count_code_points(text);
  FUZZ_CHECK(chars <= text.size());
  FUZZ_CHECK(count_uppercase(text) <= chars);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++seen) {
    const std::size_t before = i;
    (void)next_code_point(text, i);
    FUZZ_CHECK(i > before && i <= text.size());
  }
  FUZZ_CHECK(seen == chars);

  const std::string_view trimmed = trim_white_space(text);
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (!trimmed.empty()) {
    std::size_t i = 0;
    FUZZ_CHECK(!is_white_space(next_code_point(trimmed, i)));
  }
  if (kest::fuzz::is_utf8(text)) FUZZ_CHECK(kest::fuzz::is_utf8(to_lower(text)));
}

void check_analyses(std::string_view text, double arousal_in) {
  const Appraisal appraisal = appraise(text);
  FUZZ_CHECK(appraisal.arousal >= 0.0 && appraisal.arousal <= 1.0);
  FUZZ_CHECK(static_cast<int>(appraisal.valence) <= 2);

  const GateClass cls = text_class(text);
  FUZZ_CHECK(static_cast<int>(cls) <= 2);
  for (GateClass previous : {GateClass::Routine, GateClass::Novel, GateClass::Urgent}) {
    const GateResult g = classify(text, arousal_in, previous);
    FUZZ_CHECK(g == classify(cls, arousal_in, previous));
    FUZZ_CHECK(g.salience >= 0.0 && g.salience <= 1.0);
  }

  const auto strategy = detect_strategy(text);
  if (text.empty()) FUZZ_CHECK(!strategy);
  if (strategy) FUZZ_CHECK(!strategy_name(*strategy).empty());

  const double c = kest::regulator::structural_confidence(text);
  FUZZ_CHECK(c == 0.2 || c == 0.4 || c == 0.5 || c == 0.7);
}

// The linear forms against the patterns as written. Quadratic in the worst
// case, so only on shorter inputs.
// The two same-line pairs of the appraisal's cues, as their halves.
const CueText& same_line_pair(std::size_t k) {
  static const std::vector<CueText> pairs = [] {
    std::vector<CueText> out;
    for (const word_lists::Cue& cue : word_lists::CUES) {
      if (cue.shape == word_lists::CueShape::SameLinePair) out.push_back(cue_text(cue));
    }
    return out;
  }();
  return pairs.at(k);
}

void check_rewritten_patterns(std::string_view text) {
  static const std::string& DURATION_PHRASE = same_line_pair(0).first;
  static const std::string& DURATION_OUTCOME = same_line_pair(0).second;
  static const std::string& NEGATION_PHRASE = same_line_pair(1).first;
  static const std::string& PROGRESS_WORD = same_line_pair(1).second;
  static const Pattern duration_as_written(DURATION_PHRASE + ".*" + DURATION_OUTCOME);
  static const Pattern duration(same_line_sequence(DURATION_PHRASE, DURATION_OUTCOME));
  static const Pattern negation_as_written(NEGATION_PHRASE + ".*" + PROGRESS_WORD);
  static const Pattern negation(same_line_sequence(NEGATION_PHRASE, PROGRESS_WORD));
  static const Pattern numbered_as_written(R"((?m)^\s*\d+[\.\)]\s)");
  static const Pattern numbered(NUMBERED_ITEM_PATTERN);
  static const Pattern duration_full_boundaries(DURATION_PHRASE, PatternOptions{UINT32_MAX, false});
  static const Pattern duration_phrase(DURATION_PHRASE);

  FUZZ_CHECK(duration.matches(text) == duration_as_written.matches(text));
  FUZZ_CHECK(negation.matches(text) == negation_as_written.matches(text));
  FUZZ_CHECK(numbered.count(text) == numbered_as_written.count(text));
  FUZZ_CHECK(duration_phrase.count(text) == duration_full_boundaries.count(text));
  FUZZ_CHECK(duration_phrase.matches(text) == (duration_phrase.count(text, 1) == 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_keywords(text);
  check_unicode(text);
  const double arousal = size == 0 ? 0.0 : static_cast<double>(data[0]) / 255.0;
  check_analyses(text, arousal);
  if (size <= 1024) check_rewritten_patterns(text);

  // A whole session over the text as message and as graded response, filed
  // under the message's cluster as the regulator hands it over: the learned
  // state stays finite for a finite grade.
  kest::session::CognitiveSession session;
  session.process_user_message(text);
  session.process_response(text, arousal, topic_cluster_label(extract_packed_keywords(text)));
  session.process_user_message(text);
  for (const auto& [cluster, entry] : session.learned_state().response_success) {
    FUZZ_CHECK(std::isfinite(entry.success_rate));
  }
  return 0;
}
