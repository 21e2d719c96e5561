// The session's compact success records against the two-map view that
// snapshots and the reference session use.
#include "session/success_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cognition/detector.h"

namespace kest::session {
namespace {

using cognition::ResponseStrategy;

// Checks that SuccessRecords, which keeps one record per label, carries the same information as a
// SuccessTables pair of maps. Fixed views go through from_tables and back through tables; a live
// sequence updates both forms side by side and compares them after each step; and the last test
// covers equality, copying, moving and removal.
struct ViewCase {
  const char* name;
  SuccessTables view;
};

// Views a snapshot may carry, each of which must come back unchanged.
TEST(SuccessRecords, TwoMapViewRoundTrips) {
  const ViewCase cases[] = {
      {"empty", {}},
      {"a label in response_success only", {{{"a+b", {0.25, 3}}}, {}}},
      {"a label in response_strategies only", {{}, {{"a+b", {{"StepByStep", {0.75, 1}}}}}}},
      {"a label with no strategies", {{{"a", {0.5, 1}}}, {{"a", {}}}}},
      {"one strategy", {{{"a", {0.5, 1}}}, {{"a", {{"DirectAnswer", {0.6, 1}}}}}}},
      {"all five strategies",
       {{{"a", {0.5, 5}}},
        {{"a",
          {{"ClarifyFirst", {0.1, 1}},
           {"StepByStep", {0.2, 2}},
           {"StructuredAnalysis", {0.3, 3}},
           {"ExecuteTask", {0.4, 4}},
           {"DirectAnswer", {0.5, 5}}}}}}},
      {"names that are no strategy, alone and beside known ones",
       {{},
        {{"a", {{"S", {0.1, 1}}, {"directanswer", {0.2, 2}}}},
         {"b", {{"T", {0.3, 3}}, {"ExecuteTask", {0.4, 4}}, {"", {0.5, 0}}}}}}},
      {"labels in either table or both",
       {{{"a", {0.1, 1}}, {"b", {0.2, 2}}},
        {{"b", {{"ExecuteTask", {0.3, 3}}}}, {"c", {{"ClarifyFirst", {0.4, 4}}}}}}},
  };
  for (const ViewCase& c : cases) {
    const SuccessRecords records = SuccessRecords::from_tables(c.view);
    EXPECT_EQ(records.tables(), c.view) << c.name;
    // Also compares the records themselves, since equality sees more than tables shows: a record
    // that is in neither table still counts.
    EXPECT_EQ(SuccessRecords::from_tables(records.tables()), records) << c.name;
    const SuccessRecords copy = records;
    EXPECT_EQ(copy, records) << c.name;
    EXPECT_EQ(copy.tables(), c.view) << c.name;
  }
}

// The strategies a live label meets, one by one, against the two maps the
// session used to keep.
TEST(SuccessRecords, StrategiesAddedOneByOne) {
  const ResponseStrategy order[] = {
      ResponseStrategy::ExecuteTask, ResponseStrategy::ClarifyFirst,
      ResponseStrategy::ExecuteTask, ResponseStrategy::DirectAnswer,
      ResponseStrategy::StepByStep,  ResponseStrategy::StructuredAnalysis,
      ResponseStrategy::ClarifyFirst};
  SuccessRecords records;
  SuccessTables expected;
  double quality = 0.0;
  for (const ResponseStrategy s : order) {
    // The quality rises from 0.125 to 0.875 over the seven steps, so an outcome credited to the
    // wrong strategy gives different rates.
    quality += 0.125;
    auto [record, created] = records.find_or_add("x+y");
    // The size is 1 on every pass, so the empty expected table is what marks the first one. This
    // check must come before expected is updated below.
    EXPECT_EQ(created, records.size() == 1 && expected.response_success.empty());
    // The label's own entry is worked on as a copy and takes effect only through set_success,
    // while the strategy entry is updated in place.
    SuccessEntry cluster = record->success();
    record_outcome(cluster, quality, 0.25);
    record->set_success(cluster);
    record_outcome(record->strategy(s), quality, 0.25);
    record_outcome(expected.response_success["x+y"], quality, 0.25);
    record_outcome(expected.response_strategies["x+y"][std::string(cognition::strategy_name(s))],
                   quality, 0.25);
    EXPECT_EQ(records.tables(), expected) << cognition::strategy_name(s);
  }
  EXPECT_EQ(records.size(), 1u);
}

TEST(SuccessRecords, EqualityIgnoresOrderAndSeesEveryField) {
  SuccessRecords a, b;
  // The second find_or_add returns the record the first one made. The records of b are filled in
  // the opposite order and must still compare equal.
  a.find_or_add("k").first->strategy(ResponseStrategy::StepByStep) = {0.25, 1};
  a.find_or_add("k").first->strategy(ResponseStrategy::DirectAnswer) = {0.75, 2};
  b.find_or_add("k").first->strategy(ResponseStrategy::DirectAnswer) = {0.75, 2};
  b.find_or_add("k").first->strategy(ResponseStrategy::StepByStep) = {0.25, 1};
  EXPECT_EQ(a, b);

  SuccessRecords c = b;
  c.find_or_add("k").first->strategy(ResponseStrategy::StepByStep).count = 9;
  EXPECT_NE(a, c);
  EXPECT_EQ(a, b) << "the copy is independent";
  SuccessRecords d = b;
  d.find_or_add("k").first->set_success({0.5, 0});  // listed, with the default entry
  EXPECT_NE(d, b);
  SuccessRecords e;
  e.find_or_add("k");  // a record in neither table
  EXPECT_NE(e, SuccessRecords{});

  SuccessRecords moved = std::move(c);
  EXPECT_EQ(moved.tables().response_strategies.at("k").at("StepByStep").count, 9u);
  // c was moved from, so it is given a new value before it is read again.
  c = moved;
  EXPECT_EQ(c, moved);
  moved.remove("k");
  EXPECT_TRUE(moved.empty());
  // Removing the label from moved must not reach c, which was assigned from it.
  EXPECT_EQ(c.size(), 1u);
}

}  // namespace
}  // namespace kest::session
