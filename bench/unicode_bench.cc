// The generated Unicode tables against the ICU calls they replace: the
// property lookups per code point on non-ASCII text (ASCII never reaches
// either), full lowercasing, and UTF-8 decoding against ICU's macro. Prints each pair's ratio
// (ICU time / table time) from the same run.
#include <benchmark/benchmark.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_data.h"
#include "base/utf8.h"

namespace {

using kest::base::ALPHABETIC;
using kest::base::GeneralCategory;
using kest::base::UPPERCASE;
using kest::base::WHITE_SPACE;

// Non-ASCII code points as messages carry them: Latin with diacritics,
// Greek, Cyrillic, CJK, emoji, typographic spaces and punctuation.
const std::vector<char32_t>& sample() {
  static const std::vector<char32_t> cps = [] {
    std::vector<char32_t> v;
    const char32_t seeds[] = {0x00E9, 0x00DF,  0x0130,  0x03A3, 0x03B1, 0x0416, 0x0436, 0x6771,
                              0x4EAC, 0x1F600, 0x1FA77, 0x00A0, 0x2003, 0x2019, 0x201C, 0x00B2,
                              0x2160, 0x24B6,  0x0301,  0x0663, 0xAC00, 0x05D0, 0x0E01, 0x3042};
    // 64 rounds over 24 seeds give 1536 code points. The offset k % 7 runs from 0 to 6, so 0x00E9
    // yields 0x00E9 to 0x00EF. Taking all seeds in each round makes neighbouring lookups jump
    // between scripts instead of staying in one block.
    for (int k = 0; k < 64; ++k) {
      for (char32_t s : seeds) v.push_back(s + static_cast<char32_t>(k % 7));
    }
    return v;
  }();
  return cps;
}

// Alphabetic code points return early, and the rest need a second lookup for the three number
// categories. U+00B2, superscript two, takes that second path: it is not alphabetic but has
// category No.
bool icu_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(cp));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Must accept the same set as icu_alphanumeric, with the same early return, or the two timings
// would answer different questions.
bool table_alphanumeric(char32_t c) {
  if (kest::base::has_property(c, ALPHABETIC)) return true;
  const auto category = kest::base::general_category(c);
  return category == GeneralCategory::Nd || category == GeneralCategory::Nl ||
         category == GeneralCategory::No;
}

// Shared by both sides of a pair, so that they differ only in f. Each true result adds 1 to n, and
// handing n to DoNotOptimize keeps the compiler from dropping the lookups. The rate is in code
// points, not bytes.
template <typename F>
void per_code_point(benchmark::State& state, F f) {
  const auto& cps = sample();
  for (auto _ : state) {
    unsigned n = 0;
    for (char32_t c : cps) n += f(c);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cps.size()));
}

void BM_Icu_WhiteSpace(benchmark::State& s) {
  per_code_point(s, [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
  });
}
void BM_Tables_WhiteSpace(benchmark::State& s) {
  per_code_point(s, [](char32_t c) { return kest::base::has_property(c, WHITE_SPACE); });
}
void BM_Icu_Uppercase(benchmark::State& s) {
  per_code_point(s, [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
  });
}
void BM_Tables_Uppercase(benchmark::State& s) {
  per_code_point(s, [](char32_t c) { return kest::base::has_property(c, UPPERCASE); });
}
void BM_Icu_Alphanumeric(benchmark::State& s) { per_code_point(s, icu_alphanumeric); }
void BM_Tables_Alphanumeric(benchmark::State& s) { per_code_point(s, table_alphanumeric); }

// Adds whole copies and never cuts the last one, so no UTF-8 sequence is split at the end. The
// result has at least 4096 bytes.
std::string repeat_to_4k(std::string_view piece) {
  std::string t;
  while (t.size() < 4096) t += piece;
  return t;
}

// Mostly ASCII with words of other scripts, as most messages are; and text
// in scripts with case, where every character takes the table path.
const std::string MIXED_TEXT =
    repeat_to_4k("Der Straßenverkehr in İSTANBUL ist ΟΔΥΣΣΕΥΣ-artig. Москва ЗИМОЙ, 東京の夏. ");
const std::string CASED_SCRIPTS_TEXT =
    repeat_to_4k("ΟΔΥΣΣΕΥΣ ΚΑΙ Η ΠΗΝΕΛΟΠΗ. Добрый День, Москва! ÇA VA, ÉLODIE? ");

void icu_lowercase(benchmark::State& state, const std::string& text) {
  // The case map is opened once before the loop and closed after it, so its set-up is not part of
  // the time per call.
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out;
  for (auto _ : state) {
    // As the ICU-backed lowercasing did it: a fresh string per call.
    out.assign(text.size() + 16, '\0');
    // Reset on each pass because ICU functions return at once, doing nothing, when handed a status
    // that already holds a failure.
    UErrorCode s = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &s);
    out.resize(static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
  ucasemap_close(map);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void table_lowercase(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(kest::base::lowercase(text));
  // Both lowercasing helpers count input bytes, so their rates stay comparable even where
  // lowercasing changes the length, as for İ, which grows from two bytes to three.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Icu_LowercaseMixed(benchmark::State& s) { icu_lowercase(s, MIXED_TEXT); }
void BM_Tables_LowercaseMixed(benchmark::State& s) { table_lowercase(s, MIXED_TEXT); }
void BM_Icu_LowercaseCased(benchmark::State& s) { icu_lowercase(s, CASED_SCRIPTS_TEXT); }
void BM_Tables_LowercaseCased(benchmark::State& s) { table_lowercase(s, CASED_SCRIPTS_TEXT); }

// Decoding, as the loops over text do it: code point by code point.
void BM_Icu_Decode(benchmark::State& state) {
  const std::string& text = CASED_SCRIPTS_TEXT;
  // The macro works on unsigned bytes, while plain char may be signed and would make lead bytes
  // negative.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (auto _ : state) {
    char32_t sum = 0;
    // There is no increment here because U8_NEXT_OR_FFFD itself moves i past the sequence it
    // reads. Ill-formed bytes come out as U+FFFD, so the loop always advances.
    for (std::int32_t i = 0; i < length;) {
      UChar32 c;
      U8_NEXT_OR_FFFD(s, i, length, c);
      sum += static_cast<char32_t>(c);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_Tables_Decode(benchmark::State& state) {
  const std::string& text = CASED_SCRIPTS_TEXT;
  for (auto _ : state) {
    char32_t sum = 0;
    // next_code_point moves i forward itself, as the macro does in the ICU loop. The sum only
    // gives the decoded values a use.
    for (std::size_t i = 0; i < text.size();) sum += kest::base::next_code_point(text, i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The reporter pairs runs by name, so a new pair needs BM_Icu_ and BM_Tables_ followed by the same
// ending. The order of registration does not matter.
BENCHMARK(BM_Icu_Decode);
BENCHMARK(BM_Tables_Decode);
BENCHMARK(BM_Icu_WhiteSpace);
BENCHMARK(BM_Tables_WhiteSpace);
BENCHMARK(BM_Icu_Uppercase);
BENCHMARK(BM_Tables_Uppercase);
BENCHMARK(BM_Icu_Alphanumeric);
BENCHMARK(BM_Tables_Alphanumeric);
BENCHMARK(BM_Icu_LowercaseMixed);
BENCHMARK(BM_Tables_LowercaseMixed);
BENCHMARK(BM_Icu_LowercaseCased);
BENCHMARK(BM_Tables_LowercaseCased);

// Prints as usual and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A name reported again overwrites its earlier time, so the last run counts. The adjusted time
    // is in the benchmark's own unit, so both members of a pair must keep the same unit for the
    // ratio to hold.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void print_ratios() const {
    std::printf("\nICU time / table time, same run:\n");
    for (const auto& [name, icu] : times_) {
      if (name.rfind("BM_Icu_", 0) != 0) continue;
      // 7 is the length of "BM_Icu_". BM_Icu_Decode leaves "Decode", which leads to
      // BM_Tables_Decode.
      const std::string what = name.substr(7);
      const auto tables = times_.find("BM_Tables_" + what);
      // The partner is absent when a command-line filter selects only one side, and a time of zero
      // cannot be divided by. Such pairs are left out of the list.
      if (tables == times_.end() || tables->second <= 0) continue;
      // Above 1 the tables are faster: 30 ns for ICU against 10 ns for the tables prints 3.0x.
      std::printf("  %-16s %6.1fx\n", what.c_str(), icu / tables->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so anything left over is a
  // mistake and ends the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Passing the reporter in is what fills its times, so print_ratios has to come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
