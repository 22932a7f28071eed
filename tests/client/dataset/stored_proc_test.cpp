// Tests of TTelvoStoredProc against a scripted server: the procedure text of each dialect,
// parameter discovery and when it is sent, the calls' requests and states, and output
// values of every type as they come back into Params.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeRow;
using test::FakeServer;

// ---- Procedure text -----------------------------------------------------------------------

struct TextParam {
  // Every case creates its parameters as integers, so only the name and the direction can change
  // the text.
  const char* name;
  TParamType type;
};

// The parameters are created in the listed order before SetProcText runs, so their order decides
// where Result goes in the generated text.
struct ProcTextCase {
  const char* label;
  TServerType server;
  TDatabaseType database;
  std::vector<TextParam> params;
  const char* text;
};

constexpr TParamType kIn = TParamType::ptInput;
constexpr TParamType kRes = TParamType::ptResult;

// Among these cases, only svUNIX with dtOracle produces an anonymous block; every other
// combination expects the bare name. A Result listed first becomes the assignment target, as in
// ":Result := P(:A,:B)". A Result listed after an input is passed as an ordinary argument, as in
// "P(:A,:Result)".
const ProcTextCase kProcTextCases[] = {
    {"OracleResultAndTwoInputs", svUNIX, dtOracle, {{"Result", kRes}, {"A", kIn}, {"B", kIn}},
     "BEGIN :Result := P(:A,:B); END;"},
    {"OracleTwoInputs", svUNIX, dtOracle, {{"A", kIn}, {"B", kIn}}, "BEGIN P(:A,:B); END;"},
    {"OracleResultOnly", svUNIX, dtOracle, {{"Result", kRes}}, "BEGIN :Result := P; END;"},
    {"OracleOneInput", svUNIX, dtOracle, {{"A", kIn}}, "BEGIN P(:A); END;"},
    {"OracleNoParameters", svUNIX, dtOracle, {}, "BEGIN P; END;"},
    {"OracleResultAfterInput", svUNIX, dtOracle, {{"A", kIn}, {"Result", kRes}},
     "BEGIN P(:A,:Result); END;"},
    {"UnixSybase", svUNIX, dtSybase, {{"Result", kRes}, {"A", kIn}}, "P"},
    {"NTServerOracle", svNTServer, dtOracle, {{"Result", kRes}, {"A", kIn}}, "P"},
    {"NTServerSybase", svNTServer, dtSybase, {{"A", kIn}}, "P"},
    {"WASOracle", svWAS, dtOracle, {{"Result", kRes}, {"A", kIn}, {"B", kIn}}, "P"},
};

class ProcTextTest : public ::testing::TestWithParam<ProcTextCase> {};

// The database never connects, so the generated text depends only on the server type, the database
// type and the parameters added by hand.
TEST_P(ProcTextTest, BuildsTheDialectsText) {
  const ProcTextCase& c = GetParam();
  TTelvoNECTOR db;  // never connected: naming the procedure first sends nothing
  db.SetServerType(c.server);
  db.SetDatabaseType(c.database);
  TTelvoStoredProc proc;
  proc.SetProcName("P");
  proc.SetDatabase(&db);
  // No discovery takes place here, so the parameters that SetProcText reads are only those created
  // in this loop.
  for (const TextParam& p : c.params) {
    proc.Params().CreateParam(TFieldType::ftInteger, p.name, p.type);
  }
  // Rebuilds ProcText from the current procedure name, the current Params and the database's
  // server and database types.
  proc.SetProcText();
  EXPECT_EQ(proc.ProcText(), c.text);
}

// Each case is named by its label, so labels must stay valid gtest names made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, ProcTextTest, ::testing::ValuesIn(kProcTextCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Scripted server ----------------------------------------------------------------------

struct Description {
  // The type code as sent on the wire. The tests below expect 8 to become ftInteger, 0 ftString,
  // 12 ftDateTime and 10 ftFloat.
  int code;
  std::string name;
  int direction;  // 0 input, 1 output, 2 input/output, 3 result, 9 unknown
};

// One value sent back by a call. Its name may carry a ':' prefix, as in the Oracle case, and the
// value is sent as text.
struct Output {
  int code;
  std::string name;
  std::string value;
};

// Answers a PARAM request with a status holding the count, one description per parameter and then
// an end marker. For an empty list, only status 0 and the end marker are sent.
void SendDescriptions(FakeConnection& conn, const std::vector<Description>& descriptions) {
  ResultSetWriter& out = conn.Reply();
  out.Status(static_cast<long long>(descriptions.size()));
  for (const auto& d : descriptions) out.Description(d.code, d.name, d.direction);
  out.EndDescriptions();
}

// All output headers go first, then one row per value in the same order. The client therefore
// pairs values with headers by position. With no outputs, the reply is status 0 followed directly
// by End.
void SendOutputs(FakeConnection& conn, const std::vector<Output>& outputs) {
  ResultSetWriter& out = conn.Reply();
  out.Status(static_cast<long long>(outputs.size()));
  for (const auto& o : outputs) out.OutputHeader(o.code, o.name);
  for (const auto& o : outputs) {
    out.Value(o.value);
    out.EndRow();
  }
  out.End();
}

// Each field is listed in the order used by the brace lists passed to Serve: descriptions,
// outputs, columns, rows.
struct Script {
  std::vector<Description> descriptions;
  std::vector<Output> outputs;
  std::vector<FakeColumn> columns;
  std::vector<FakeRow> rows;
};

// Answers PARAM with the descriptions, PROCEXEC with the outputs, PROCOPEN with the result
// set and then the outputs, and the transaction commands with "0;".
FakeServer::Handler Serve(Script script) {
  // The script is moved into the handler, which answers requests in arrival order until
  // ReadRequest fails. Any command not listed in the switch gets no reply.
  return [script = std::move(script)](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      switch (r.head.command) {
        case TCommand::cmParam: SendDescriptions(conn, script.descriptions); break;
        case TCommand::cmProcExec: SendOutputs(conn, script.outputs); break;
        case TCommand::cmProcOpen:
          // The rows go first and the outputs follow in the same stream, which is the order the
          // client reads them on Open.
          test::SendResultSet(conn, script.columns, script.rows);
          SendOutputs(conn, script.outputs);
          break;
        case TCommand::cmTran:
        // Only a status of 0 is sent, which is the whole reply the client reads for a transaction
        // command.
        case TCommand::cmCommit: conn.Reply().Status(0); break;
        default: break;
      }
    }
  };
}

// Tests call Start with their own handler. TearDown destroys proc_ first because it holds a raw
// pointer to db_, and destroys the server last so that it outlives the client's connections.
class StoredProcTest : public ::testing::Test {
 protected:
  // Start only configures the client and opens nothing. The test with no name confirms this: after
  // Start, the server has accepted no connection.
  void Start(FakeServer::Handler handler, TServerType server = svNTServer) {
    server_ = std::make_unique<FakeServer>(std::move(handler));
    db_ = std::make_unique<TTelvoNECTOR>();
    db_->SetAddress("127.0.0.1");
    db_->SetPort(server_->Port());
    db_->SetServerType(server);
    db_->SetDatabase("DEMO");
    db_->SetDBUserId("u");
    db_->SetDBPassword("p");
    proc_ = std::make_unique<TTelvoStoredProc>();
    proc_->SetDatabase(db_.get());
  }
  void TearDown() override {
    proc_.reset();
    db_.reset();
    server_.reset();
  }
  // The request frames that start with `word`.
  std::vector<std::string> RequestsOf(std::string_view word) const {
    // A plain prefix match, so "OPEN;" does not match "PROCOPEN;" frames.
    std::vector<std::string> found;
    for (const auto& r : server_->Requests()) {
      if (r.starts_with(word)) found.push_back(r);
    }
    return found;
  }

  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<TTelvoNECTOR> db_;
  std::unique_ptr<TTelvoStoredProc> proc_;
};

// By the mapping checked below, A is an integer input and B is a string output.
const std::vector<Description> kInOut = {{8, "A", 0}, {0, "B", 1}};

TEST_F(StoredProcTest, NamingDiscoversTheParameters) {
  // One description per direction code, including 9, which must arrive as ptUnknown rather than
  // being dropped. The parameters keep the server's order.
  Start(Serve({{{8, "Result", 3}, {8, "A", 0}, {0, "B", 1}, {12, "C", 2}, {10, "D", 9}},
               {}, {}, {}}));
  proc_->SetProcName("GET_IT");
  const TParams& params = proc_->Params();
  ASSERT_EQ(params.Count(), 5);
  const std::vector<std::pair<std::string, TParamType>> expected = {
      {"Result", TParamType::ptResult},
      {"A", TParamType::ptInput},
      {"B", TParamType::ptOutput},
      {"C", TParamType::ptInputOutput},
      {"D", TParamType::ptUnknown}};
  for (int i = 0; i < params.Count(); ++i) {
    EXPECT_EQ(params.Items(i).Name(), expected[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(params.Items(i).ParamType(), expected[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(params.Items(1).DataType(), TFieldType::ftInteger);
  EXPECT_EQ(params.Items(2).DataType(), TFieldType::ftString);
  EXPECT_EQ(params.Items(3).DataType(), TFieldType::ftDateTime);
  EXPECT_EQ(params.Items(4).DataType(), TFieldType::ftFloat);
  // Discovery is a single frame: the head, a newline and the bare procedure name.
  EXPECT_EQ(RequestsOf("PARAM;"), (std::vector<std::string>{"PARAM;;;0;\nGET_IT"}));
  EXPECT_EQ(proc_->StoredProcName(), "GET_IT");
  // Discovery fills Params without opening the dataset.
  EXPECT_FALSE(proc_->Active());
  // The discovery's socket is released.
  server_->WaitFinished(1);
}

TEST_F(StoredProcTest, WASTypeCodesAreJDBCNumbers) {
  // On svWAS the codes are read from another table: 91, 92 and -5 become ftDate, ftTime and
  // ftInteger.
  Start(Serve({{{91, "D", 0}, {92, "T", 1}, {-5, "N", 2}}, {}, {}, {}}), svWAS);
  proc_->SetProcName("P");
  ASSERT_EQ(proc_->Params().Count(), 3);
  EXPECT_EQ(proc_->Params().Items(0).DataType(), TFieldType::ftDate);
  EXPECT_EQ(proc_->Params().Items(1).DataType(), TFieldType::ftTime);
  EXPECT_EQ(proc_->Params().Items(2).DataType(), TFieldType::ftInteger);
}

TEST_F(StoredProcTest, TheSameNameSendsNothingAndANewOneStartsAfresh) {
  Start(Serve({kInOut, {}, {}, {}}));
  proc_->SetProcName("P1");
  ASSERT_EQ(proc_->Params().Count(), 2);
  proc_->Params().Items(0).SetAsInteger(5);
  // Naming the same procedure again neither clears Params nor sends a second PARAM request, so the
  // value set above survives.
  proc_->SetProcName("P1");
  EXPECT_EQ(RequestsOf("PARAM;").size(), 1u);
  EXPECT_EQ(proc_->Params().Items(0).AsInteger(), 5);  // untouched
  // A different name clears Params before discovering again, so A comes back null even though it
  // has the same name as before.
  proc_->SetProcName("P2");
  EXPECT_EQ(RequestsOf("PARAM;"),
            (std::vector<std::string>{"PARAM;;;0;\nP1", "PARAM;;;0;\nP2"}));
  ASSERT_EQ(proc_->Params().Count(), 2);  // cleared, then discovered again
  EXPECT_TRUE(proc_->Params().Items(0).IsNull());
}

TEST_F(StoredProcTest, AnEmptyNameClearsTheParametersAndSendsNothing) {
  Start(Serve({kInOut, {}, {}, {}}));
  proc_->SetProcName("P1");
  // An empty name clears Params without asking the server.
  proc_->SetProcName("");
  EXPECT_EQ(proc_->Params().Count(), 0);
  EXPECT_EQ(RequestsOf("PARAM;").size(), 1u);
}

TEST_F(StoredProcTest, ANewNameClosesAnOpenCall) {
  // The procedure has no parameters and one result column, so Open succeeds and the dataset is
  // active when it is renamed.
  Start(Serve({{}, {}, {{8, "ID", 11}}, {{"1"}}}));
  proc_->SetProcName("P1");
  proc_->Open();
  ASSERT_TRUE(proc_->Active());
  proc_->SetProcName("P2");
  EXPECT_FALSE(proc_->Active());
}

TEST_F(StoredProcTest, OpenWithoutANameDoesNothing) {
  Start(Serve({}));
  // Without a name, Open, ExecProc and SetActive(true) all return quietly. Accepted() at 0 shows
  // that not even a socket was opened.
  proc_->Open();
  proc_->ExecProc();
  proc_->SetActive(true);
  EXPECT_FALSE(proc_->Active());
  EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(StoredProcTest, OpenReadsRowsThenOutputs) {
  Start(Serve({{{8, "N", 0}, {8, "TOTAL", 1}},
               {{8, "TOTAL", "42"}},
               {{8, "ID", 11}, {0, "NAME", 10}},
               {{"1", "one"}, {"2", "two"}, {"3", "three"}}}));
  proc_->SetProcName("LIST_IT");
  proc_->Open();
  ASSERT_TRUE(proc_->Active());
  // RecordCount holds the three rows already read before the outputs are parsed.
  EXPECT_EQ(proc_->RecordCount(), 3);
  std::vector<std::string> names;
  for (; !proc_->Eof(); proc_->Next()) names.push_back(proc_->FieldByName("NAME").AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  // The output value is copied into the Params entry of the same name, and its text "42" is stored
  // as an integer.
  EXPECT_EQ(proc_->Params().ParamByName("TOTAL").AsInteger(), 42);
  // OutputParams holds only what the server sent back, so the input N is not in it.
  ASSERT_EQ(proc_->OutputParams().Count(), 1);
  EXPECT_EQ(proc_->OutputParams().Items(0).Name(), "TOTAL");
  const auto opens = RequestsOf("PROCOPEN;");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].starts_with("PROCOPEN;;;")) << opens[0];
  // Only the head's prefix and the trailing bare name are pinned down here; the fields between
  // them are not checked.
  EXPECT_TRUE(opens[0].ends_with(";\nLIST_IT")) << opens[0];  // the bare name on svNTServer
}

TEST_F(StoredProcTest, OpenOfAProcedureWithoutRowsOrOutputs) {
  // An empty script gives no descriptions, an empty result set and zero outputs.
  Start(Serve({}));
  proc_->SetProcName("NOTHING");
  proc_->Open();
  // A result with no rows and no outputs still leaves the dataset active.
  EXPECT_TRUE(proc_->Active());
  EXPECT_EQ(proc_->RecordCount(), 0);
  EXPECT_EQ(proc_->OutputParams().Count(), 0);
}

TEST_F(StoredProcTest, SettingActiveOpensAndClosesTheCall) {
  Start(Serve({{}, {}, {{8, "ID", 11}}, {{"1"}, {"2"}}}));
  proc_->SetProcName("P");
  proc_->SetActive(true);
  ASSERT_TRUE(proc_->Active());
  EXPECT_EQ(RequestsOf("PROCOPEN;").size(), 1u);
  proc_->SetActive(false);
  EXPECT_FALSE(proc_->Active());
  // Reopening sends a fresh PROCOPEN, and the two rows are read again.
  proc_->SetActive(true);
  EXPECT_EQ(proc_->RecordCount(), 2);
  proc_->Close();
  EXPECT_FALSE(proc_->Active());
}

TEST_F(StoredProcTest, ExecProcOnAnActiveProcedureDoesNothing) {
  Start(Serve({{}, {{8, "X", "1"}}, {{8, "ID", 11}}, {{"1"}}}));
  proc_->SetProcName("P");
  proc_->Open();
  ASSERT_TRUE(proc_->Active());
  // While the dataset is open, ExecProc sends no PROCEXEC and leaves the rows already read in
  // place.
  proc_->ExecProc();
  EXPECT_TRUE(proc_->Active());
  EXPECT_TRUE(RequestsOf("PROCEXEC;").empty());
  EXPECT_EQ(proc_->RecordCount(), 1);
}

TEST_F(StoredProcTest, ExecProcLeavesTheDatasetInactiveAndReleasesTheSocket) {
  Start(Serve({kInOut, {{0, "B", "done"}}, {}, {}}));
  proc_->SetProcName("P");
  proc_->ExecProc();
  EXPECT_FALSE(proc_->Active());
  // The output text "done" reaches the discovered output parameter B.
  EXPECT_EQ(proc_->Params().ParamByName("B").AsString(), "done");
  server_->WaitFinished(2);  // the discovery's and the call's connection both ended
  const auto execs = RequestsOf("PROCEXEC;");
  ASSERT_EQ(execs.size(), 1u);
  // A second call works on a new connection.
  proc_->ExecProc();
  // The second call succeeds after the first connection has ended, and it is counted as a second
  // PROCEXEC.
  EXPECT_EQ(RequestsOf("PROCEXEC;").size(), 2u);
}

// Output values by type: each arrives as text and is stored by the parameter's data type.
struct OutputCase {
  const char* label;
  TServerType server;
  // The same code is sent both in the description and in the output header, so the parameter's
  // data type and the value's type agree.
  int code;
  const char* text;
  TFieldType type;
  TVariant value;
};

// The expected numbers are days counted from day zero, 30 December 1899, with the time of day as a
// fraction. For example, 13:14:15.250 is 47655.25 seconds, which divided by 86400 gives about
// 0.55156. Before day zero the time moves further from zero: day -1 at noon gives -1.5, not -0.5.
// Only the text "T" reads as true, and "True" reads as false. Currency stays text. A ';' inside a
// value is not taken as a separator. Text that cannot be read, such as month 13, leaves the value
// null.
const OutputCase kOutputCases[] = {
    {"IntegerBeyond32Bits", svNTServer, 8, "5000000000", TFieldType::ftInteger,
     int64_t{5000000000}},
    {"NegativeSmallint", svNTServer, 7, "-12", TFieldType::ftSmallint, int64_t{-12}},
    {"BooleanTrue", svNTServer, 11, "T", TFieldType::ftBoolean, true},
    {"BooleanOtherText", svNTServer, 11, "True", TFieldType::ftBoolean, false},
    {"Float", svNTServer, 10, "-2.5E-3", TFieldType::ftFloat, -0.0025},
    {"Currency", svNTServer, 14, "12.25", TFieldType::ftCurrency, std::string("12.25")},
    {"Text", svNTServer, 0, "a;b c", TFieldType::ftString, std::string("a;b c")},
    {"EmptyText", svNTServer, 0, "", TFieldType::ftString, std::string()},
    {"Memo", svNTServer, 4, "line1\r\nline2", TFieldType::ftMemo, std::string("line1\r\nline2")},
    {"Blob", svNTServer, 5, "\x01;\xff", TFieldType::ftBlob, std::string("\x01;\xff")},
    // 29 February 2024 13:14:15.250; 45351 days after day zero.
    {"DateTime", svNTServer, 12, "20240229131415250", TFieldType::ftDateTime,
     45351 + (13 * 3600 + 14 * 60 + 15.25) / 86400.0},
    {"TimeOfDayZero", svNTServer, 12, "18991230060000000", TFieldType::ftDateTime, 0.25},
    {"DateBeforeDayZero", svNTServer, 12, "18991229120000000", TFieldType::ftDateTime, -1.5},
    {"JDBCDate", svWAS, 91, "20240229", TFieldType::ftDate, 45351.0},
    // The padded time's date digits are all zero: only the time is read.
    {"JDBCTime", svWAS, 92, "180000000", TFieldType::ftTime, 0.75},
    {"JDBCBigint", svWAS, -5, "-9000000000", TFieldType::ftInteger, int64_t{-9000000000}},
    {"UnreadableIntegerStaysNull", svNTServer, 8, "12x", TFieldType::ftInteger, TVariant{}},
    {"UnreadableDateStaysNull", svWAS, 91, "20241340", TFieldType::ftDate, TVariant{}},
};

class OutputValueTest : public StoredProcTest,
                        public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputValueTest, StoresTheValueByType) {
  const OutputCase& c = GetParam();
  // V sits between BEFORE and AFTER, so a misread length for V would show up as a wrong value for
  // AFTER.
  Start(Serve({{{c.code, "V", 1}}, {{8, "BEFORE", "1"}, {c.code, "V", c.text}, {8, "AFTER", "2"}},
               {}, {}}),
        c.server);
  proc_->SetProcName("P");
  proc_->ExecProc();
  ASSERT_EQ(proc_->OutputParams().Count(), 3);
  const TParam& out = proc_->OutputParams().Items(1);
  EXPECT_EQ(out.Name(), "V");
  EXPECT_EQ(out.DataType(), c.type);
  const TVariant& got = proc_->Params().ParamByName("V").Value();
  // Dates and floats are compared within 1e-9 because day fractions are not exact in binary. All
  // other values, including the null TVariant{}, must match exactly.
  if (const double* want = std::get_if<double>(&c.value)) {
    ASSERT_TRUE(std::holds_alternative<double>(got));
    EXPECT_NEAR(std::get<double>(got), *want, 1e-9);
  } else {
    EXPECT_EQ(got, c.value);
  }
  EXPECT_EQ(proc_->OutputParams().Items(2).AsInteger(), 2);  // the next value still read
}

INSTANTIATE_TEST_SUITE_P(Types, OutputValueTest, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoredProcTest, OutputValuesGoToEveryEquallyNamedParameterOnly) {
  // Two parameters spelled "X", one an output and one an input/output, and one spelled "x" all
  // receive a single output named "X".
  Start(Serve({{{8, "X", 1}, {8, "x", 1}, {8, "X", 2}}, {{8, "X", "7"}}, {}, {}}));
  proc_->SetProcName("P");
  proc_->ExecProc();
  const TParams& params = proc_->Params();
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params.Items(0).Value(), TVariant(int64_t{7}));
  EXPECT_TRUE(params.Items(1).IsNull());  // the comparison is case-sensitive
  EXPECT_EQ(params.Items(2).Value(), TVariant(int64_t{7}));
}

TEST_F(StoredProcTest, AValueCutShortShowsTheErrorBoxAndIsNotStored) {
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmParam) SendDescriptions(conn, {});
      if (r.head.command != TCommand::cmProcExec) continue;
      ResultSetWriter& out = conn.Reply();
      out.Status(2);
      out.OutputHeader(8, "A");
      out.OutputHeader(0, "B");
      // The announced length runs past what arrives, so the value cannot be completed.
      out.Text("1;5;5;ab");  // B announces five characters; two come, then an empty frame
      conn.SendRaw("0000");
    }
  });
  // The vector is guarded by a mutex so it stays consistent if the hook runs on a thread other
  // than the test's.
  struct Box {
    std::mutex m;
    std::vector<std::string> shown;
  } box;
  // The title becomes the caption of the box, which is checked as "ProcTest" below.
  SetApplicationTitle("ProcTest");
  // The previous hook is restored before the first ASSERT, so a failing check cannot leave this
  // hook installed for later tests.
  const TMessageBoxProc previous =
      SetMessageBoxProc([&box](std::string_view text, std::string_view caption, TMsgIcon icon) {
        std::lock_guard g(box.m);
        box.shown.push_back(std::string(text) + "|" + std::string(caption) + "|" +
                            (icon == TMsgIcon::miError ? "error" : "other"));
      });
  proc_->SetProcName("P");
  // Discovery returned nothing, so B is created by hand to show that the cut-short value never
  // reaches Params.
  proc_->Params().CreateParam(TFieldType::ftString, "B", TParamType::ptOutput);
  proc_->ExecProc();
  SetMessageBoxProc(previous);
  EXPECT_EQ(box.shown, (std::vector<std::string>{"Error|ProcTest|error"}));
  ASSERT_EQ(proc_->OutputParams().Count(), 2);
  // A, which came before the break, keeps its value 5. Only the value that was cut short is
  // discarded.
  EXPECT_EQ(proc_->OutputParams().Items(0).AsInteger(), 5);
  EXPECT_TRUE(proc_->OutputParams().Items(1).IsNull());
  EXPECT_TRUE(proc_->Params().ParamByName("B").IsNull());
}

TEST_F(StoredProcTest, ServerErrorOfACallSurfacesWithItsText) {
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmParam) SendDescriptions(conn, {});
      if (r.head.command == TCommand::cmProcExec) {
        conn.Reply().Error("procedure failed");
        // The reply is an error followed by the end of the reply, and the client raises the
        // error's text unchanged.
        conn.Reply().CloseReply();
      }
    }
  });
  proc_->SetProcName("P");
  try {
    proc_->ExecProc();
    FAIL() << "executed";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "procedure failed");
  }
  // A failed ExecProc leaves the dataset inactive.
  EXPECT_FALSE(proc_->Active());
}

TEST_F(StoredProcTest, DiscoveryErrorSurfacesWithItsText) {
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmParam) {
        conn.Reply().Error("no such procedure");
        conn.Reply().CloseReply();
      }
    }
  });
  try {
    proc_->SetProcName("NOPE");
    FAIL() << "discovered";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "no such procedure");
  }
  // The name is recorded even though discovery threw, and Params stays empty.
  EXPECT_EQ(proc_->StoredProcName(), "NOPE");
  EXPECT_EQ(proc_->Params().Count(), 0);
}

// Inside a transaction every reply is read to its end marker, so that the shared socket
// answers the next request with that request's reply: the end markers of an empty
// description list and of an empty output section come in frames of their own.
TEST_F(StoredProcTest, CallsInsideATransactionLeaveTheSocketInStep) {
  // Empty descriptions and empty outputs test the end markers that arrive in their own frames.
  Start(Serve({{}, {}, {{8, "ID", 11}}, {{"1"}, {"2"}}}));
  // The transaction starts before naming, so discovery also runs on the shared socket.
  db_->StartTransaction();
  proc_->SetProcName("P");
  proc_->ExecProc();
  proc_->ExecProc();
  proc_->Open();
  EXPECT_EQ(proc_->RecordCount(), 2);
  proc_->Close();
  proc_->ExecProc();
  db_->Commit();
  server_->WaitFinished(1);
  // Discovery, three calls, one open and the commit all go over a single accepted connection, and
  // it ends after the commit.
  EXPECT_EQ(server_->Accepted(), 1);
  EXPECT_EQ(RequestsOf("PROCEXEC;").size(), 3u);
  EXPECT_EQ(RequestsOf("COMMIT;").size(), 1u);
}

// A result set that breaks off leaves no output section to find: the open fails instead of
// taking a row's text for the output count.
TEST_F(StoredProcTest, OpenFailsWhenTheRowsBreakOff) {
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmParam) SendDescriptions(conn, {});
      if (r.head.command != TCommand::cmProcOpen) continue;
      ResultSetWriter& out = conn.Reply();
      out.Status(1);
      out.Column(8, "ID", 11);
      out.Value("1");
      out.EndRow();
      // Flush sends the partial result set before the raw empty frame, so the break arrives where
      // a row would continue.
      conn.Flush();
      conn.SendRaw("0000");  // the stream ends here, no end marker
      // These outputs still arrive after the break. The open must throw rather than read them as
      // the output section.
      SendOutputs(conn, {{8, "X", "1"}});
    }
  });
  proc_->SetProcName("P");
  EXPECT_THROW(proc_->Open(), EXDataSetException);
  EXPECT_FALSE(proc_->Active());
}

// The call's request: head, procedure text and parameter block, by dialect.
TEST_F(StoredProcTest, OracleFunctionIsCalledThroughAnAnonymousBlock) {
  // The output header is named ":Result", with Oracle's marker, while the discovered parameter is
  // named "Result".
  Start(Serve({{{8, "Result", 3}, {8, "A", 0}, {0, "B", 0}}, {{8, ":Result", "9"}}, {}, {}}),
        svUNIX);
  // Start sets no database type, so it is set here to choose the Oracle dialect.
  db_->SetDatabaseType(dtOracle);
  proc_->SetProcName("F");
  proc_->Params().ParamByName("A").SetAsInteger(4);
  proc_->Params().ParamByName("B").SetAsString("five");
  proc_->ExecProc();
  const auto execs = RequestsOf("PROCEXEC;");
  ASSERT_EQ(execs.size(), 1u);
  // The first frame carries the head and the anonymous block text; the parameter values come in
  // the frame after it.
  EXPECT_EQ(execs[0], "PROCEXEC;;;3;\nBEGIN :Result := F(:A,:B); END;");
  // The block follows in the next frame.
  const auto all = server_->Requests();
  const auto at = std::find(all.begin(), all.end(), execs[0]);
  ASSERT_NE(at + 1, all.end());
  // The next frame is parsed against a head, and each entry gives its direction, its ':'-prefixed
  // name, its type code and its value as text.
  const ParsedRequest block = ParseRequest("PROCEXEC;;;3;\nF", {*(at + 1)});
  ASSERT_EQ(block.params.size(), 3u);
  EXPECT_EQ(block.params[0].direction, 'O');
  EXPECT_EQ(block.params[0].name, ":Result");
  EXPECT_EQ(block.params[1].direction, 'I');
  EXPECT_EQ(block.params[1].name, ":A");
  EXPECT_EQ(block.params[1].type, 8);
  EXPECT_EQ(block.params[1].value, "4");
  EXPECT_EQ(block.params[2].name, ":B");
  EXPECT_EQ(block.params[2].type, 0);
  EXPECT_EQ(block.params[2].value, "five");
  // The output's ":" marker is dropped: the value lands in Result.
  EXPECT_EQ(proc_->OutputParams().Items(0).Name(), "Result");
  EXPECT_EQ(proc_->Params().ParamByName("Result").AsInteger(), 9);
}

TEST_F(StoredProcTest, NTServerSendsBareNamesAndNoResult) {
  Start(Serve({{{8, "Result", 3}, {8, "A", 0}, {0, "B", 2}}, {{8, "Result", "9"}}, {}, {}}));
  proc_->SetProcName("F");
  proc_->Params().ParamByName("A").SetAsInteger(4);
  proc_->Params().ParamByName("B").SetAsString("five");
  proc_->ExecProc();
  const auto execs = RequestsOf("PROCEXEC;");
  ASSERT_EQ(execs.size(), 1u);
  // The number in the head matches the count of parameters in the block that follows: three in the
  // Oracle call, two here.
  EXPECT_EQ(execs[0], "PROCEXEC;;;2;\nF");
  const auto all = server_->Requests();
  const auto at = std::find(all.begin(), all.end(), execs[0]);
  ASSERT_NE(at + 1, all.end());
  const ParsedRequest block = ParseRequest(execs[0], {*(at + 1)});
  ASSERT_EQ(block.params.size(), 2u);
  EXPECT_EQ(block.params[0].direction, 'I');
  EXPECT_EQ(block.params[0].name, "A");
  // Result is left out of the block, names are sent bare, and the input/output B goes as 'U'. An
  // output named Result still lands in the Result parameter.
  EXPECT_EQ(block.params[1].direction, 'U');
  EXPECT_EQ(block.params[1].name, "B");
  EXPECT_EQ(proc_->Params().ParamByName("Result").AsInteger(), 9);
}

TEST_F(StoredProcTest, SetParamsReadsTheCatalogue) {
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmOpen) {
        // The catalogue rows are answered to OPEN, and the usertype column supplies each
        // parameter's type code.
        test::SendResultSet(conn, {{0, "name", 30}, {8, "usertype", 11}},
                            {{"@a", "8"}, {"@b", "0"}});
      }
    }
  });
  db_->SetDatabaseType(dtSybase);
  // The empty name triggers no PARAM discovery, and it is embedded as-is in the catalogue query
  // sent below.
  proc_->SetProcName("");
  proc_->SetParams();
  const TParams& params = proc_->Params();
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params.Items(0).Name(), "Result");
  EXPECT_EQ(params.Items(0).ParamType(), TParamType::ptResult);
  // On the Sybase path, SetParams first adds an integer Result and then one parameter per
  // catalogue row, in row order.
  EXPECT_EQ(params.Items(0).DataType(), TFieldType::ftInteger);
  EXPECT_EQ(params.Items(1).Name(), "@a");
  EXPECT_EQ(params.Items(1).DataType(), TFieldType::ftInteger);
  EXPECT_EQ(params.Items(2).Name(), "@b");
  EXPECT_EQ(params.Items(2).DataType(), TFieldType::ftString);
  const auto opens = RequestsOf("OPEN;");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0],
            "OPEN;;;0;\nselect c.name, t.usertype from syscolumns c, systypes t where "
            "c.usertype = t.usertype and c.id = object_id ('') and c.number = 1");
  server_->WaitFinished(1);  // its socket is released
}

TEST(StoredProcNoDatabaseTest, SetParamsWithoutADatabaseAddsOnlyTheResult) {
  TTelvoStoredProc proc;
  // With no database, SetParams cannot read a catalogue, so it adds only the Result parameter.
  proc.SetParams();
  ASSERT_EQ(proc.Params().Count(), 1);
  EXPECT_EQ(proc.Params().Items(0).Name(), "Result");
  proc.SetProcName("P");  // no database: nothing to ask
  EXPECT_EQ(proc.StoredProcName(), "P");
  // With no database there is no discovery, yet the new name still clears the Result that
  // SetParams added.
  EXPECT_EQ(proc.Params().Count(), 0);
}

}  // namespace
}  // namespace telvo::client
