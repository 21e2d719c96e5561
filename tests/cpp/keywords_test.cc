#include "cognition/keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kest::cognition {
namespace {

struct KeywordCase {
  const char* text;
  std::vector<std::string> keywords;
  const char* label;
};

void PrintTo(const KeywordCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class KeywordTable : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordTable, ExtractsAndLabels) {
  const KeywordCase& c = GetParam();
  const auto keywords = extract_keywords(c.text);
  EXPECT_EQ(keywords, c.keywords) << c.text;
  EXPECT_EQ(topic_cluster_label(keywords), c.label) << c.text;
}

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
  std::vector<std::vector<std::string>> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] { results[i] = extract_keywords("Deploy to k8s on AWS"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<std::string>{"aws", "deploy", "k8s"}));
}

}  // namespace
}  // namespace kest::cognition
