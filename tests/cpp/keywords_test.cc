/*
 * Pins down keyword extraction and the topic label made from it, first with hand-written cases and
 * then against a slower reference. A text goes through extract_keywords, which yields lowercase,
 * distinct words in byte order, at most ten of them; topic_cluster_label then joins the two
 * smallest with a plus. The packed form of the result must hold the same words as the plain vector
 * and give the same label. The tests share no state, so they can run in any order.
 */
#include "cognition/keywords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text_reference.h"

namespace kest::cognition {
namespace {

using reference::reference_keywords;

struct KeywordCase {
  const char* text;
  std::vector<std::string> keywords;
  const char* label;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeywordCase; without it a failing case would be shown as raw bytes.
void PrintTo(const KeywordCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class KeywordTable : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordTable, ExtractsAndLabels) {
  const KeywordCase& c = GetParam();
  const auto keywords = extract_keywords(c.text);
  EXPECT_EQ(keywords, c.keywords) << c.text;
  EXPECT_EQ(topic_cluster_label(keywords), c.label) << c.text;
}

// For "Deploy to k8s on AWS" the words are lowercased, "to" and "on" drop out, the rest sort to
// aws, deploy, k8s, and the label takes the first two: "aws+deploy". Length alone does not decide
// what is kept: "ui" and "ux" are keywords, while "js" and "ts" are not.
INSTANTIATE_TEST_SUITE_P(
    Messages, KeywordTable,
    ::testing::Values(
        KeywordCase{"Refactor fetch_user", {"fetch_user", "refactor"}, "fetch_user+refactor"},
        KeywordCase{"The cat and the dog", {"cat", "dog"}, "cat+dog"},
        KeywordCase{"is it ok?", {}, ""},
        KeywordCase{"Deploy to k8s on AWS", {"aws", "deploy", "k8s"}, "aws+deploy"},
        KeywordCase{"UI/UX review", {"review", "ui", "ux"}, "review+ui"},
        KeywordCase{"JS or TS", {}, ""},
        KeywordCase{"node.js", {"node"}, "node"},
        KeywordCase{"it's fine", {"fine", "it's"}, "fine+it's"},
        KeywordCase{"2024 roadmap", {"2024", "roadmap"}, "2024+roadmap"},
        KeywordCase{"Café résumé", {"café", "résumé"}, "café+résumé"},
        KeywordCase{"Zebra apple", {"apple", "zebra"}, "apple+zebra"},
        // Two CJK characters are six bytes: a keyword.
        KeywordCase{"東京", {"東京"}, "東京"},
        // Quotation marks and trailing pluses are trimmed; inner hyphens stay.
        KeywordCase{"\"quoted\" c++ well-known", {"quoted", "well-known"}, "quoted+well-known"},
        // Unicode white space (NBSP, ideographic space) separates; U+180E does not.
        KeywordCase{"alpha\u00a0beta\u3000gamma", {"alpha", "beta", "gamma"}, "alpha+beta"},
        KeywordCase{"alpha\u180ebeta", {"alpha\u180ebeta"}, "alpha\u180ebeta"},
        // Full lowercase mapping: final sigma and dotted capital I.
        KeywordCase{"ΟΔΥΣΣΕΥΣ", {"οδυσσευς"}, "οδυσσευς"},
        KeywordCase{"İstanbul", {"i\u0307stanbul"}, "i\u0307stanbul"},
        // Superscript two is No, so it is alphanumeric and kept.
        KeywordCase{"x² (squared)", {"squared", "x²"}, "squared+x²"},
        KeywordCase{"...!!! ,;: ()[]{} / \\", {}, ""},
        KeywordCase{"", {}, ""}));

TEST(Keywords, KeepsTheTenSmallestDistinctWords) {
  // The words come in roughly reverse order, so the smallest arrive last: code that stopped after
  // the first ten words would return omega and its neighbours instead. The repeated alpha must
  // take one place of the ten, or lambda would fall off the end.
  const auto keywords = extract_keywords(
      "omega psi chi phi upsilon tau sigma rho pi omicron xi nu mu lambda kappa iota theta eta "
      "zeta epsilon delta gamma beta alpha alpha alpha");
  const std::vector<std::string> expected = {"alpha", "beta", "chi", "delta", "epsilon",
                                             "eta", "gamma", "iota", "kappa", "lambda"};
  EXPECT_EQ(keywords, expected);
}

TEST(Keywords, LabelIgnoresWordOrderAndSortsItsInput) {
  EXPECT_EQ(topic_cluster_label(extract_keywords("server deploy")),
            topic_cluster_label(extract_keywords("deploy server")));
  EXPECT_EQ(topic_cluster_label({"zeta", "alpha", "mid"}), "alpha+mid");
  EXPECT_EQ(topic_cluster_label({"ab", "a"}), "a+ab");
}

TEST(Keywords, IllFormedUtf8IsTotal) {
  const std::string bad = "deploy \xff\xfe server \xc3";
  const auto keywords = extract_keywords(bad);
  EXPECT_EQ(keywords.front(), "deploy");
}

TEST(Keywords, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the outer vector
  // never reallocates under them. The results are read after every join.
  std::vector<std::vector<std::string>> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] { results[i] = extract_keywords("Deploy to k8s on AWS"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<std::string>{"aws", "deploy", "k8s"}));
}

// ---------------------------------------------------------------------------
// The one-pass extraction against the rules done step by step: lowercase
// the whole text, split at the separator pattern, trim, filter, collect every
// keyword, sort, cut (reference_keywords, text_reference.h).

TEST(Keywords, PackedWordsHoldAnyWords) {
  // The explicit length 10 keeps the bytes after the NUL; without it the string would end at
  // "nul". Lengths 127 and 128 lie on either side of what seven bits can hold, and 20000 needs
  // fifteen, so a length stored in too few bits would show up here.
  const std::vector<std::string> words = {"", "a", std::string("nul\0inside", 10), std::string(127, 'x'),
                                          std::string(128, 'y'), std::string(20000, 'z'), "last"};
  const PackedWords packed(words);
  EXPECT_EQ(packed.size(), words.size());
  EXPECT_EQ(packed.to_vector(), words);
  EXPECT_TRUE(packed == words);
  // A list that is a proper prefix of the packed one must compare unequal, so equality has to
  // cover the count too.
  EXPECT_FALSE(packed == std::vector<std::string>(words.begin(), words.end() - 1));
  EXPECT_EQ(PackedWords(words), packed);
  EXPECT_TRUE(PackedWords().empty());
  EXPECT_EQ(PackedWords().begin(), PackedWords().end());
}

TEST(Keywords, OnePassAgreesWithTheRulesStepByStep) {
  static const std::vector<std::string> pieces = {
      "the", "The", "THE", "deploy", "Deploy", "k8s", "K8S", "ai", "AI", "ok", "is", "a", "x",
      "between", "BETWEEN", "betweens", "abcdefgh", "abcdefghi", "abcdefgh1", "ABCDEFGHij",
      "fetch_user", "it's", "'quoted'", "c++", "well-known", "2024", "x\xc2\xb2", "\xc3\xa9t\xc3\xa9",
      "\xc3\x89T\xc3\x89", "\xce\xa3\xce\x91\xce\xa3", "\xc4\xb0stanbul", "\xe6\x9d\xb1\xe4\xba\xac",
      "\xe2\x84\xaa" "elvin", "\xff", "\xc3", "\x00", "#tag", "+1", " ", "  ", "\t", "\n", ",", ";",
      ":", "!", "?", ".", "(", ")", "[", "]", "{", "}", "/", "\\", "-", "_", "'", "\"",
      "\xc2\xa0", "\xe3\x80\x80", "\xe1\xa0\x8e", "\xcc\x81"};
  // The fixed seed and the plain modulo give the same texts on every platform, which the standard
  // distributions do not promise. Changing the pieces or the order of the draws changes the texts.
  std::mt19937_64 rng(21);
  for (int run = 0; run < 20000; ++run) {
    std::string text;
    const std::size_t n = rng() % 30;
    for (std::size_t i = 0; i < n; ++i) {
      text += pieces[rng() % pieces.size()];
      if (rng() % 2) text += ' ';
    }
    const std::vector<std::string> expected = reference_keywords(text);
    ASSERT_EQ(extract_keywords(text), expected) << "text: \"" << text << "\"";
    ASSERT_EQ(extract_packed_keywords(text).to_vector(), expected) << "text: \"" << text << "\"";
    ASSERT_EQ(topic_cluster_label(extract_packed_keywords(text)), topic_cluster_label(expected));
  }
}

}  // namespace
}  // namespace kest::cognition
