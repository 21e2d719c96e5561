// The lexicon scanner against the patterns as written (lexicon_reference.h):
// chosen texts around each rule, then many random texts built from the
// lists' words, their near misses and the characters where Unicode and
// ASCII part ways. Every difference is a fault of the scanner.
#include "cognition/lexicon.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cognition/emotional.h"
#include "cognition/thalamic_gate.h"
#include "lexicon_reference.h"

namespace kest::cognition {
namespace {

using reference::scan_differences;

// No expected answers are written down here: the reference computes them, and an empty string from
// scan_differences means that both sides agree. A new text therefore needs nothing but its own
// line in the list.
TEST(LexiconScan, AgreesWithThePatternsOnChosenTexts) {
  // Many entries are near pairs that differ in one detail, such as "help!" and "help!x", or a cue
  // pair with and without a line break between its halves. Where a hex escape is followed by a
  // letter from a to f, the literal has to be split, because the escape would otherwise swallow
  // that letter: "\xc3\xa9" and "error" must stay apart.
  const std::vector<std::string> texts = {
      "",
      " ",
      "\n",
      "hello there",
      "ok",
      "  thanks  ",
      "help!",
      "help!x",
      "help! x",
      "please fix it",
      "fix now",
      "need help",
      "no i meant that",
      "no  i meant",
      "thats wrong",
      "that's wrong",
      "that''s wrong",
      "WAIT",
      "wait\xcc\x81",
      "wait\xc2\xb2",
      "awaiting",
      "wait_",
      "_wait",
      "error",
      "errors",
      "Xerror",
      "crashed",
      "blocking",
      "bug",
      "debug",
      "urgent",
      "urgently",
      "ASAP!",
      "deadline",
      "deadlines",
      "immediately.",
      "actually",
      "factually",
      "I'm not frustrated, just confused",
      "not\tvery\nfrustrated",
      "not a b frustrated",
      "not a b c frustrated",
      "isn't stuck",
      "isnt stuck",
      "isn''t stuck",
      "never  weird",
      "not frustrat",
      "not-frustrated",
      "not\xc2\xa0"
      "frustrated",
      "not\xe2\x80\x8d frustrated",
      "cannot work",
      "it won't work",
      "it doesnt help",
      "don't fix",
      "hours of trying, still nothing",
      "hours of trying\nstill nothing",
      "hours\r nothing",
      "all days, can't",
      "all day nothing",
      "days nothing",
      "hoursnothing",
      "hours \xff nothing",
      "nothing \xff works",
      "nothing works",
      "not working",
      "no luck",
      "no luck at all, fix",
      "so long and not work",
      "too long, won't",
      "forever cant",
      "ages dont",
      "This is amazing, thanks!",
      "thank you",
      "thank  you",
      "figured it out",
      "nailed it!",
      "breakthroughs",
      "good",
      "goods",
      "works",
      "working",
      "improved.",
      "solved",
      "appreciate",
      "appreciated",
      "WHY IS THIS BROKEN???",
      "!!!",
      "...",
      "..!!!..",
      "?!?!?!",
      "I did this before",
      "EARLIER",
      "previously",
      "prev ious",
      "befor e",
      "B\xc3\x89"
      "FORE",
      "caf\xc3\xa9 before",
      "\xc3\xa9"
      "error",
      "error\xc3\xa9",
      "\xe2\x80\x8c"
      "error",
      "error\xe2\x80\x8c",
      "\xf0\x9f\x98\x80 ok",
      "\xc3",
      "\xe2\x82",
      "\xed\xa0\x80"
      "wait",
      "wait\xed\xa0\x80",
      "\xc0\xaf"
      "wait",
      "\xf4\x90\x80\x80"
      "bug",
      "\xe1\xa0\x8e"
      "wait",
      "\xc2\x85wait\xc2\x85",
      "\xe3\x80\x80"
      "help! now\xe3\x80\x80",
      "AMAZING!!! I HATE THIS, I'M STUCK FOR HOURS AND NOTHING WORKS... THANKS???",
      "not\n\nworried",
      "not \xff frustrated",
      "panic",
      "terrified",
      "stressed out",
      "lost",
      "wrong",
      "wrongly",
      "frustrating hours, nothing",
      "Pressure",
      "rush hour",
      "crisis",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(scan_differences(text), "") << "text: " << text;
  }
}

// Pieces the random texts are built from: words of every list with their
// near misses, separators of every class, and characters at the edges.
const std::vector<std::string>& pieces() {
  // Built once on the first call and returned by reference, so the 40000 runs below do not rebuild
  // it. Adding, removing or moving a piece changes which texts the fixed seed produces, so a
  // failure seen before may no longer come up; put such a text in the chosen list to keep it.
  static const std::vector<std::string> p = {
      "not",
      "isn't",
      "isnt",
      "never",
      "wasn't",
      "shouldn't",
      "frustrated",
      "angry",
      "hate",
      "confused",
      "stuck",
      "broken",
      "broke",
      "fail",
      "failing",
      "weird",
      "stress",
      "wrong",
      "hours",
      "hour",
      "days",
      "all day",
      "all night",
      "so long",
      "too long",
      "ages",
      "forever",
      "nothing",
      "no luck",
      "can't",
      "cant",
      "won't",
      "doesn't",
      "don't",
      "not work",
      "work",
      "help",
      "help!",
      "fix",
      "solve",
      "progress",
      "deadline",
      "pressure",
      "hurry",
      "urgent",
      "crisis",
      "amazing",
      "perfect",
      "finally",
      "eureka",
      "figured it out",
      "nailed it",
      "breakthrough",
      "good",
      "great",
      "nice",
      "works",
      "working",
      "better",
      "solved",
      "thanks",
      "thank you",
      "appreciate",
      "error",
      "crash",
      "bug",
      "block",
      "asap",
      "immediately",
      "actually",
      "wait",
      "no i meant",
      "that's wrong",
      "thats wrong",
      "please fix",
      "fix now",
      "need help",
      "before",
      "earlier",
      "previous",
      "the",
      "a",
      "b",
      "x",
      "ok",
      "WAIT",
      "ERROR",
      "Not",
      "HoUrS",
      "NoThInG",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      ",",
      ".",
      "...",
      "!",
      "!!!",
      "?",
      "'",
      "''",
      "-",
      "_",
      "2",
      "\xc2\xb2",
      "\xc2\xa0",
      "\xcc\x81",
      "\xe2\x80\x8d",
      "\xe2\x80\x8c",
      "\xe3\x80\x80",
      "\xe1\xa0\x8e",
      "\xc2\x85",
      "\xc3\xa9",
      "\xc3\x89",
      "\xce\xa3",
      "\xf0\x9f\x98\x80",
      "\xe4\xb8\xad",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "\x00",
  };
  return p;
}

// Takes the generator by reference so that each call moves it on; a copy would give the same text
// every time. The piece count runs from 0 to 11, so empty texts turn up as well.
std::string random_text(std::mt19937_64& rng) {
  const auto& p = pieces();
  std::string text;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) {
    text += p[rng() % p.size()];
    // Words run together, or are parted by a space, most of the time.
    if (rng() % 3 != 0) text += ' ';
  }
  return text;
}

TEST(LexiconScan, AgreesWithThePatternsOnRandomTexts) {
  std::mt19937_64 rng(13);
  int mismatches = 0;
  // Stops after ten mismatches, so one broken rule does not flood the log with thousands of
  // failures. ADD_FAILURE does not end the test, which is why the loop needs its own limit.
  for (int run = 0; run < 40000 && mismatches < 10; ++run) {
    const std::string text = random_text(rng);
    const std::string diff = scan_differences(text);
    if (!diff.empty()) {
      ++mismatches;
      ADD_FAILURE() << "text: \"" << text << "\"\n" << diff;
    }
  }
}

TEST(LexiconScan, AgreesWithThePatternsOnRandomBytes) {
  std::mt19937_64 rng(1312);
  int mismatches = 0;
  for (int run = 0; run < 20000 && mismatches < 10; ++run) {
    // Lengths run from 0 to 39 bytes; the zero fill is a placeholder that the loop overwrites.
    std::string text(rng() % 40, '\0');
    for (char& c : text) {
      // Mostly letters, spaces and the lists' punctuation, some raw bytes.
      static constexpr char kCommon[] = "notwaiherbkfxsugdy  '!.?\n";
      // One byte in four is drawn from all 256 values, so ill-formed UTF-8 and NUL bytes occur;
      // the others come from the common set. The -1 leaves out the literal's terminating NUL, and
      // the doubled space in the set makes a space twice as likely as any other character there.
      c = rng() % 4 == 0 ? static_cast<char>(rng()) : kCommon[rng() % (sizeof kCommon - 1)];
    }
    const std::string diff = scan_differences(text);
    if (!diff.empty()) {
      ++mismatches;
      ADD_FAILURE() << "text (" << text.size() << " bytes): \"" << text << "\"\n" << diff;
    }
  }
}

// Texts with a character that case-folds onto an ASCII letter are searched
// with the compiled patterns: the analyses still see the words in them.
TEST(LexiconScan, CaselessSpecialsDeferToThePatterns) {
  // Holds what the analyses must answer, not what the scan must contain, since scan_differences
  // skips the lexicon answers for a text that needs the patterns. These cases are what covers that
  // path.
  struct Case {
    const char* text;
    Valence valence;
    double arousal;
    GateClass gate;
  };
  const Case cases[] = {
      {"bro\xe2\x84\xaa"
       "en",
       Valence::Negative, 0.15, GateClass::Urgent},                      // KELVIN SIGN as k
      {"\xc5\xbftuck here", Valence::Negative, 0.15, GateClass::Novel},  // LONG S as s
      {"b\xc3\xa9"
       "fore \xc4\xb0stanbul",
       Valence::Neutral, 0.0, GateClass::Novel},
      {"wa\xc4\xb1t", Valence::Neutral, 0.0, GateClass::Novel},
      {"bloc\xe2\x84\xaa"
       "ed",
       Valence::Neutral, 0.0, GateClass::Urgent},
      {"\xe2\x84\xaa"
       "ERROR",
       Valence::Neutral, 0.0, GateClass::Novel},  // no boundary before E
  };
  for (const Case& c : cases) {
    // Checked first, because the answers below would say nothing about the deferred path if the
    // scanner had handled the text itself.
    EXPECT_TRUE(scan_lexicon(c.text).needs_patterns) << c.text;
    const Appraisal a = appraise(c.text);
    EXPECT_EQ(a.valence, c.valence) << c.text;
    EXPECT_DOUBLE_EQ(a.arousal, c.arousal) << c.text;
    EXPECT_EQ(text_class(c.text), c.gate) << c.text;
  }
}

// Guards against a scanner that looks back over a limited window or keeps a distance in too small
// a type: the gaps are 100000 bytes each, and the longest texts exceed 300000. The last two texts
// differ in the words between "not" and "frustrated", two in one and three in the other, so words
// must be counted rather than bytes.
TEST(LexiconScan, LongTextsStayExact) {
  // Pairs far apart on one line, a guard after a long run of white space,
  // and lines broken just before the second half.
  const std::string spaces(100000, ' ');
  const std::vector<std::string> texts = {
      "hours" + spaces + "nothing",
      "hours" + spaces + "\nnothing",
      "not" + spaces + "frustrated",
      "not" + spaces + "very" + spaces + "much" + spaces + "frustrated",
      "not" + spaces + "very" + spaces + "much" + spaces + "so frustrated",
  };
  // Prints the size on failure, because the text itself would be almost all spaces.
  for (const std::string& text : texts) EXPECT_EQ(scan_differences(text), "") << text.size();
}

}  // namespace
}  // namespace kest::cognition
