// telvo-query's statement classification and script splitting.
#include <gtest/gtest.h>

#include "tools/query_session.h"

namespace telvo::tools {
namespace {

struct KindCase {
  const char* sql;
  StatementKind kind;
};

// The kind comes from the leading words: "selected" does not count as select, "end" is a commit,
// rolling back to a savepoint is kExec, and "begin" followed by a second statement is kExec.
const KindCase kKindCases[] = {
    {"select 1", StatementKind::kQuery},
    {"  WITH x AS (select 1) select * from x", StatementKind::kQuery},
    {"pragma table_info(t)", StatementKind::kQuery},
    {"update t set a = 1", StatementKind::kExec},
    {"create table selected(a int)", StatementKind::kExec},
    {"begin", StatementKind::kBegin},
    {"BEGIN TRANSACTION", StatementKind::kBegin},
    {"start transaction", StatementKind::kBegin},
    {"commit work", StatementKind::kCommit},
    {"end", StatementKind::kCommit},
    {"rollback", StatementKind::kRollback},
    {"rollback to savepoint a", StatementKind::kExec},  // not the whole transaction
    {"begin; select 1", StatementKind::kExec},
};

class ClassifyTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ClassifyTest, ByTheFirstWords) {
  EXPECT_EQ(ClassifyStatement(GetParam().sql), GetParam().kind) << GetParam().sql;
}

INSTANTIATE_TEST_SUITE_P(Statements, ClassifyTest, ::testing::ValuesIn(kKindCases));

struct SplitCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> statements;
};

// A statement ends at a line ending with a semicolon, which is dropped; its lines are joined with
// \n; blank lines, comment-only lines and a lone ";" with nothing pending produce nothing; a
// semicolon inside a quoted string or after -- does not end a statement.
const SplitCase kSplitCases[] = {
    {"OneLineEach", {"select 1;", "select 2;"}, {"select 1", "select 2"}},
    {"SeveralLines", {"select a,", "  b from t", ";", "update t set a = 1;"},
     {"select a,\n  b from t", "update t set a = 1"}},
    {"LastWithoutSemicolon", {"begin;", "insert into t values(1)"}, {"begin", "insert into t values(1)"}},
    {"BlanksAndComments", {"", "-- note", "select 1;", "", ";"}, {"select 1"}},
    {"SemicolonInString", {"insert into t values('a;", "b;');"}, {"insert into t values('a;\nb;')"}},
    {"SemicolonInComment", {"select 1 -- end;", "from t;"}, {"select 1 -- end;\nfrom t"}},
};

class SplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterTest, CutsAtLinesEndingWithSemicolon) {
  StatementSplitter splitter;
  std::vector<std::string> got;
  for (const auto& line : GetParam().lines) {
    // AddLine returns a statement only when a line completes it.
    if (auto s = splitter.AddLine(line)) got.push_back(*s);
  }
  // Finish returns the trailing statement that had no semicolon, if there is one.
  if (auto s = splitter.Finish()) got.push_back(*s);
  EXPECT_EQ(got, GetParam().statements);
}

// The case names become the test names, so each script can be picked out with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Scripts, SplitterTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::tools
