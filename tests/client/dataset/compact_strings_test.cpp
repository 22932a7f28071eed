// Tests of TCompactStrings: index rules and their error text, item order across storage
// segments, stable texts, and appending while another thread reads.
#include "client/dataset/compact_strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "protocol/errors.h"

namespace telvo::client {
namespace {

// Passes only when fn throws EStringListError whose text is exactly "List index out of bounds (N)"
// for the given index; if fn returns, FAIL records the failure, and other exception types escape
// to the test.
void ExpectIndexError(const std::function<void()>& fn, int index) {
  try {
    fn();
    FAIL() << "no index error";
  } catch (const EStringListError& e) {
    EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
  }
}

TEST(CompactStringsTest, IndexRulesOfEachOperation) {
  TCompactStrings list;
  list.Add("a");
  list.Insert(1, "b");  // index == count appends
  EXPECT_EQ(list.Get(1), "b");
  // With two items, Insert accepts index 2 (the count) but Delete, Put and GetObject reject it,
  // and Insert rejects 3; each message quotes the bad index, -1 included.
  ExpectIndexError([&] { list.Delete(2); }, 2);
  ExpectIndexError([&] { list.Get(-1); }, -1);
  ExpectIndexError([&] { list.Insert(3, "x"); }, 3);
  ExpectIndexError([&] { list.Put(2, "x"); }, 2);
  ExpectIndexError([&] { list.GetObject(2); }, 2);
}

TEST(CompactStringsTest, KeepsOrderAndObjectsAcrossSegments) {
  TCompactStrings list, marker;
  for (int i = 0; i < 5000; ++i) list.Add(std::to_string(i));
  list.Insert(0, "first");
  list.PutObject(0, &marker);
  // After the insert, item i holds the text of i - 1, so index 2501 holds "2500"; deleting it
  // shifts later items down one, which the checks at 2500 and 2501 confirm.
  list.Delete(2501);  // "2500"
  ASSERT_EQ(list.Count(), 5000);
  EXPECT_GE(list.Capacity(), list.Count());
  EXPECT_EQ(list.Get(0), "first");
  EXPECT_EQ(list.GetObject(0), &marker);
  EXPECT_EQ(list.Get(1), "0");
  EXPECT_EQ(list.Get(2500), "2499");
  EXPECT_EQ(list.Get(2501), "2501");
  EXPECT_EQ(list.Get(4999), "4999");
  EXPECT_EQ(list.GetObject(4999), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(CompactStringsTest, IndexOfIgnoresCaseAndReplacedTextsStayReadable) {
  TCompactStrings list;
  list.Add("Alpha");
  list.Add("");
  list.Add("beta");
  EXPECT_EQ(list.IndexOf("BETA"), 2);
  EXPECT_EQ(list.IndexOf(""), 1);
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  // The view is taken before Put replaces the item; the test needs the old bytes to stay readable
  // afterwards.
  const std::string_view before = list.Get(0);
  list.Put(0, std::string(100000, 'x'));  // a large text takes its own block
  EXPECT_EQ(before, "Alpha");
  EXPECT_EQ(list.Get(0).size(), 100000u);
}

TEST(CompactStringsTest, ReadersSeeCompleteItemsWhileOneThreadAppends) {
  TCompactStrings list;
  constexpr int kItems = 200000;
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) list.Add("item " + std::to_string(i));
  });
  int checked = 0;
  while (checked < kItems) {
    // Only items below the count read at that moment are checked, so each item must be complete
    // once Count includes it.
    const int n = list.Count();
    for (; checked < n; ++checked) {
      ASSERT_EQ(list.Get(checked), "item " + std::to_string(checked));
    }
  }
  writer.join();
}

}  // namespace
}  // namespace telvo::client
