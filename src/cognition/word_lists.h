// The fixed word lists of the text analyses, each written once: the cues of
// the emotional appraisal and of the thalamic gate, the gate's
// acknowledgements, and keyword extraction's stop words and short tokens.
// Everything that matches these words is built from here: the analyses'
// compiled patterns (cue_patterns.h), the lexicon scanner's trie
// (lexicon.cc), keyword extraction's word table (keywords.cc), and the
// tests' step-by-step references, so that the engines a differential test
// compares cannot drift apart in their words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace kest::cognition::word_lists {

// ---------------------------------------------------------------------------
// The cues: one entry per pattern of the appraisal and of the gate, in their
// order. An entry is one or two alternations as the patterns write them
// ('|' between entries, "x?" for an optional character), and a shape that
// says how the pattern is built around them (cue_patterns.h writes each
// shape out):
//
//   Stem          (?i)\b(words)\w*\b     the word may go on: "frustrat" in "frustrated"
//   Word          (?i)\b(words)\b        a whole word or phrase
//   SameLinePair  (?i)\b(words)\b.*\b(second)\w*\b
//   NegationChain (?i)\b(words)\s+(?:\w+\s+){0,2}(second)\w*
//
// The lexicon scanner reads the words into a trie over lowercase ASCII, so
// every entry is made of lowercase ASCII letters, apostrophes, spaces and
// '!', and begins with a letter; the scanner's tables refuse anything else.

// The group a cue counts for: the appraisal's five and the gate's urgency.
enum class CueGroup : std::uint8_t {
  NegationGuard,  // one negated phrase anywhere disables both negative groups
  StrongNegative,
  Concern,
  StrongPositive,
  MildPositive,
  Urgency,
};

enum class CueShape : std::uint8_t { Stem, Word, SameLinePair, NegationChain };

struct Cue {
  CueGroup group;
  CueShape shape;
  std::string_view words;
  std::string_view second = {};  // the pair's later word, the chain's target
};

inline constexpr Cue CUES[] = {
    // The appraisal (emotional.cc).
    {CueGroup::NegationGuard, CueShape::NegationChain,
     "not|isn'?t|wasn'?t|aren'?t|weren'?t|haven'?t|hasn'?t|couldn'?t|shouldn'?t|wouldn'?t|never",
     "frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|confus|stuck|struggl|"
     "annoying|difficult|weird|broken|fail"},
    {CueGroup::StrongNegative, CueShape::Stem,
     "frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|panic|terrif"},
    {CueGroup::Concern, CueShape::Stem,
     "confus|stuck|struggl|annoying|difficult|weird|broken|fail|stress|anxious|worried|concern|"
     "nervous|overwhelm|upset|lost|wrong"},
    {CueGroup::Concern, CueShape::SameLinePair,
     "hours?|days?|forever|all day|all night|so long|too long|ages",
     "nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work"},
    {CueGroup::Concern, CueShape::SameLinePair, "nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not",
     "work|help|fix|solve|progress"},
    {CueGroup::Concern, CueShape::Stem, "deadline|pressure|rush|hurry|urgent|emergency|crisis"},
    {CueGroup::StrongPositive, CueShape::Word,
     "amazing|awesome|perfect|excellent|brilliant|fantastic|incredible"},
    {CueGroup::StrongPositive, CueShape::Word,
     "finally|eureka|figured it out|nailed it|breakthrough"},
    {CueGroup::MildPositive, CueShape::Word,
     "good|great|nice|helpful|works|working|better|improved|solved"},
    {CueGroup::MildPositive, CueShape::Word, "thanks|thank you|appreciate"},
    // The gate (thalamic_gate.cc), searched in the trimmed text.
    {CueGroup::Urgency, CueShape::Stem, "error|crash|bug|fail|broke|broken|block"},
    {CueGroup::Urgency, CueShape::Word, "urgent|asap|deadline|immediately"},
    {CueGroup::Urgency, CueShape::Word, "actually|wait|no i meant|that'?s wrong"},
    // "help!" only matches before a word character: after the "!" there is
    // a boundary only if one follows, so "help!" alone is no cue.
    {CueGroup::Urgency, CueShape::Word, "help!|please fix|fix now|need help"},
};

// ---------------------------------------------------------------------------
// The gate's acknowledgements: "(?i)^(words)\.?!?$" over the whole trimmed
// text (thalamic_gate.cc).
inline constexpr std::string_view ACKNOWLEDGEMENTS =
    "ok|okay|yes|yep|yeah|sure|thanks|thank you|got it|understood|right|alright|cool|nice|great|"
    "good|fine|perfect|exactly|correct|agreed|noted|i see";

// ---------------------------------------------------------------------------
// Keyword extraction (keywords.cc): the stop words, never keywords, and the
// short tokens kept although shorter than three bytes (k8s and ec2 pass the
// length rule anyway). Lowercase ASCII; the extraction packs each word into
// an integer, so stop words are 3 to 7 bytes and short tokens 2 or 3.
inline constexpr std::string_view STOP_WORDS[] = {
    "the",   "and",   "for",   "are",   "but",     "not",     "you",    "all",    "can",   "had",
    "her",   "was",   "one",   "our",   "out",     "has",     "his",    "how",    "its",   "let",
    "may",   "new",   "now",   "old",   "see",     "way",     "who",    "did",    "got",   "get",
    "him",   "yet",   "say",   "she",   "too",     "use",     "own",    "why",    "try",   "ran",
    "run",   "set",   "put",   "add",   "big",     "end",     "far",    "few",    "saw",   "men",
    "two",   "ask",   "ago",   "per",   "any",     "this",    "that",   "with",   "from",  "have",
    "been",  "will",  "would", "could", "should",  "about",   "their",  "there",  "these", "those",
    "which", "where", "when",  "what",  "into",    "also",    "more",   "most",   "some",  "such",
    "than",  "then",  "them",  "they",  "very",    "just",    "only",   "does",   "each",  "other",
    "being", "were",  "here",  "both",  "between", "through", "during", "before", "after", "above",
    "below", "under", "over",  "again", "further", "once",
};
inline constexpr std::string_view SHORT_TOKENS[] = {"ai",  "ml", "go", "ci", "cd", "k8s", "s3",
                                                    "ec2", "ui", "ux", "db", "os", "ip",  "vm",
                                                    "io",  "rx", "dl", "lr", "qa"};

static_assert(std::all_of(std::begin(STOP_WORDS), std::end(STOP_WORDS),
                          [](std::string_view w) { return w.size() >= 3 && w.size() <= 7; }));
static_assert(std::all_of(std::begin(SHORT_TOKENS), std::end(SHORT_TOKENS),
                          [](std::string_view w) { return w.size() >= 2 && w.size() <= 3; }));

}  // namespace kest::cognition::word_lists
