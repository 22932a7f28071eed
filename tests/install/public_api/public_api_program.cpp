// An application of the installed libtelvo: includes only <telvo/telvo.h>, touches every
// public class without a server, and checks that failures raised inside the library are
// caught here by their own classes (their type information crosses the library boundary).
// Exits 0 when every check holds; otherwise prints the failed check and exits 1.
#include <telvo/telvo.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

// True when body throws E (and nothing else).
template <class E>
bool Throws(const std::function<void()>& body) {
  try {
    body();
  } catch (const E&) {
    return true;
  } catch (const std::exception& other) {
    std::fprintf(stderr, "unexpected exception: %s\n", other.what());
  }
  return false;
}

}  // namespace

int main() {
  using namespace telvo::client;

  Check(!LibraryVersion().empty(), "LibraryVersion");

  TStringList lines;
  lines.Add("select * from customers");
  lines.Add("where id = :id");
  Check(lines.Count() == 2 && lines.IndexOf("WHERE ID = :ID") == 1, "TStringList");
  Check(Throws<EStringListError>([&] { (void)lines.Strings(5); }), "EStringListError");

  TTelvoNECTOR connection;
  connection.SetHost("127.0.0.1");
  connection.SetPort(1);  // nothing listens there: every request fails to connect
  connection.SetDatabase("DEMO");
  connection.SetDBUserId("demo");
  connection.SetDBPassword("demo");
  connection.SetTimeOut(2000);
  Check(Throws<telvo::Exception>([&] { (void)connection.Connect(); }), "Connect refused");

  TTelvoQuery query;
  query.SetDatabase(&connection);
  query.SetSQL(lines);
  Check(query.Params().Count() == 1, "TTelvoQuery parses its parameters");
  query.ParamByName("id").SetAsInteger(7);
  Check(query.ParamByName("id").AsInteger() == 7, "TParam value");
  Check(Throws<EDatabaseError>([&] { (void)query.ParamByName("missing"); }), "unknown parameter");
  Check(Throws<telvo::Exception>([&] { query.Open(); }), "Open without a server");
  Check(!query.Active(), "a failed Open leaves the query closed");

  TTelvoTable table;
  table.SetDatabase(&connection);
  table.SetTableName("customers");
  Check(table.TableName() == "customers", "TTelvoTable");

  TTelvoStoredProc proc;
  proc.SetDatabase(&connection);
  // Naming the procedure asks the server for its parameters.
  Check(Throws<telvo::Exception>([&] { proc.SetStoredProcName("add_order"); }),
        "procedure parameters without a server");
  Check(query.UpdateImageMemory() == 0, "UpdateImageMemory");

  TParams params;
  params.CreateParam(TFieldType::ftString, "name", TParamType::ptInput).SetAsString("x");
  Check(params.ParamByName("name").AsString() == "x", "TParams");

  TTelvoVer transfer;
  transfer.SetHost("127.0.0.1");
  transfer.SetLocalPath("/nonexistent-folder");
  transfer.SetLocalFile("nothing.bin");
  Check(Throws<ETelvoFtpException>([&] { (void)transfer.SendFile(); }), "SendFile of a missing file");
  Check(Throws<ETelvoFtpException>([] { (void)ParseFileInfoReply("-1;no such file"); }),
        "ParseFileInfoReply of an error reply");

  const TDesignRegistry& package = TelvoPackage();
  Check(package.Classes(kTelvoPalettePage).size() == 5, "palette page holds five components");
  Check(package.FindClass("TTelvoQuery") != nullptr, "TTelvoQuery registered");
  Check(!PaletteBitmaps().empty(), "palette bitmaps");
  Check(!FindPaletteBitmap("TTELVOQUERY").empty(), "TTelvoQuery's picture");

  std::string shown;
  TMessageBoxProc previous = SetMessageBoxProc(
      [&](std::string_view text, std::string_view, TMsgIcon) { shown = text; });
  ShowMessageBox("hello", "caption", TMsgIcon{});
  SetMessageBoxProc(previous);
  Check(shown == "hello", "message box hook");

  if (failures == 0) std::printf("public API program: all checks passed\n");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
