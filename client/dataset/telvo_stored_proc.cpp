// The stored-procedure dataset: parameter discovery, the procedure text of each dialect,
// the two kinds of call and the catalogue-based parameter list.
#include "client/dataset/telvo_stored_proc.h"
#include "client/net/failures.h"

#include "client/net/ui_hook.h"
#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/request.h"
#include "protocol/result_set.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// Direction codes of a parameter description.
TParamType DirectionFromCode(std::string_view code) {
  // Blanks around the code are dropped first, so " 2" gives input-output; any other text, the
  // empty one included, gives ptUnknown.
  const std::string_view c = TrimBlanks(code);
  if (c == "0") return TParamType::ptInput;
  if (c == "1") return TParamType::ptOutput;
  if (c == "2") return TParamType::ptInputOutput;
  if (c == "3") return TParamType::ptResult;
  return TParamType::ptUnknown;
}

// A type code as the connection's kind of server numbers it; unknown when it is no number.
TFieldType TypeFromCode(TTelvoNECTOR& db, std::string_view code) {
  // WAS servers number their types the Java way, the others natively; a code that does not convert
  // becomes ftUnknown, so one odd description does not stop the discovery.
  try {
    return db.ServerType() == svWAS ? TTelvoNECTORStream::GetJavaColumnType(code)
                                    : TTelvoNECTORStream::GetColumnType(code);
  } catch (const EConvertError&) {
    return TFieldType::ftUnknown;
  }
}

}  // namespace

void TTelvoStoredProc::SetProcName(const TStordProcName& name) {
  // Setting the same name again keeps the open dataset and the parameter values; a new name
  // closes, clears Params and asks the server for the new list.
  if (name == proc_name_) return;
  if (Active()) Close();
  Params().Clear();
  proc_name_ = name;
  GetSProcParams(proc_name_);
}

void TTelvoStoredProc::GetSProcParams(const std::string& name) {
  if (!Database() || name.empty()) return;
  Params().Clear();
  // GetSProcPrms sends the request and GetSProcPrmsResults reads the reply; an EXDataSetException
  // passes through unchanged, and any other Exception is thrown again as one with the same
  // message.
  try {
    ExecuteQuery(
        true, name,
        [this](int count, const std::string&, TStringList*) { return GetSProcPrmsResults(count); },
        [this](const std::string& proc) { return GetSProcPrms(proc); }, nullptr);
  } catch (const EXDataSetException&) {
    throw;
  } catch (const Exception& e) {
    ThrowAs<EXDataSetException>(e, e.what());
  }
}

bool TTelvoStoredProc::GetSProcPrms(const std::string& name) {
  // The send counts as whole only when Send reports the encoded length of the request plus 4
  // bytes; a short or failed send gives false.
  const std::string head = WriteRequest(Request::Param(name));
  return static_cast<std::size_t>(Database()->Send(ReaderSocket(), head)) ==
         EncodedLength(head.size()) + 4;
}

bool TTelvoStoredProc::GetSProcPrmsResults(int count) {
  TTelvoNECTOR& db = *Database();
  ResultSetReader reader(ReplyFrames(ReaderSocket()));
  HeaderTokens header;
  bool whole = true;
  // Each description becomes one parameter, named and typed from the header, with its direction
  // from the third token; a missing header stops the loop and skips the end marker.
  for (int i = 0; i < count; ++i) {
    if (!reader.NextHeader(header)) {
      whole = false;
      break;
    }
    TParam& param =
        Params().CreateParam(TypeFromCode(db, header.type), header.name, TParamType::ptUnknown);
    param.SetParamType(DirectionFromCode(header.third));
  }
  // The end marker leaves in a frame of its own when there are no descriptions; unread, a
  // transaction's socket would answer the next request with it.
  std::string marker;
  if (whole) reader.NextEnd(marker);
  // The socket goes back even when the descriptions were cut short; the result is true in every
  // case.
  ReleaseRequestSocket();
  return true;
}

void TTelvoStoredProc::SetProcText() {
  std::string& text = StatementText();
  TTelvoNECTOR* db = Database();
  // Only Oracle behind a UNIX server gets an anonymous block; everywhere else the statement is the
  // bare procedure name.
  if (!db || db->ServerType() != svUNIX || db->DatabaseType() != dtOracle) {
    text = proc_name_;
    return;
  }
  const TParams& params = Params();
  const int n = params.Count();
  if (n == 0) {
    text = "BEGIN " + proc_name_ + "; END;";
    return;
  }
  text = "BEGIN ";
  const TParam& first = params.Items(0);
  // A leading result parameter becomes the assignment target. With RESULT, A, B and procedure P
  // the text is "BEGIN :RESULT := P(:A,:B); END;"; with RESULT alone, "BEGIN :RESULT := P; END;";
  // with only A, "BEGIN P(:A); END;".
  if (first.ParamType() == TParamType::ptResult) {
    text += ":" + first.Name() + " := " + proc_name_;
    if (n > 1) text += "(";
  } else {
    text += proc_name_ + "(:" + first.Name() + (n == 1 ? ")" : ",");
  }
  for (int i = 1; i < n; ++i) text += ":" + params.Items(i).Name() + (i == n - 1 ? ")" : ",");
  text += "; END;";
}

void TTelvoStoredProc::Open() {
  if (proc_name_.empty()) return;
  // Open and ExecProc differ only in the SQL kind; the procedure text is rebuilt from the current
  // Params right before activation.
  SetReduzQueryMode(TReduzQueryMode::All);
  SetSQLKind(skOpenProc);
  SetProcText();
  TTelvo::SetActive(true);
}

void TTelvoStoredProc::ExecProc() {
  if (Active() || proc_name_.empty()) return;
  SetReduzQueryMode(TReduzQueryMode::All);
  SetSQLKind(skExecProc);
  SetProcText();
  TTelvo::SetActive(true);
}

void TTelvoStoredProc::SetActive(bool value) {
  // Activation goes through Open so that the kind and text are set first; asking for the state the
  // dataset already has does nothing.
  if (value) {
    if (!Active()) Open();
    return;
  }
  if (Active()) TTelvo::SetActive(false);
}

void TTelvoStoredProc::SetParams() {
  // The Result parameter is created before any check, so it is there even without a database or
  // for an unsupported one.
  Params().CreateParam(TFieldType::ftInteger, "Result", TParamType::ptResult);
  TTelvoNECTOR* db = Database();
  if (!db) return;
  TScreenCursorGuard busy(TCursorShape::crHourGlass);
  // The guard hands the socket back on every return below, the early ones included, and swallows
  // its own failures.
  struct Release {
    TTelvoStoredProc& proc;
    ~Release() {
      try {
        proc.ReleaseRequestSocket();
      } catch (const Exception&) {
      }
    }
  } release{*this};
  std::string sql;
  if (db->DatabaseType() == dtOracle) {
    sql = "select owner, object_name from sys.all_objects where object_type in "
          "('PROCEDURE', 'FUNCTION', 'PACKAGE' )";
  } else if (db->DatabaseType() == dtSybase) {
    sql = "select c.name, t.usertype from syscolumns c, systypes t where c.usertype = "
          "t.usertype and c.id = object_id ('" + proc_name_ + "') and c.number = 1";
  } else {
    return;  // these databases have no catalogue query of this kind
  }
  // Without a connected reader socket a new one is made; a negative handle or a socket not
  // writable within the timeout ends with only Result added.
  if (!db->Connected(ReaderSocket())) {
    const int handle = db->Connect();
    SetReaderSocket(handle);
    if (handle < 0 || !db->WaitForData(handle, db->TimeOut(), wtWrite)) return;
  }
  const int socket = ReaderSocket();
  const std::string head = WriteRequest(Request::Open(sql, 0));
  if (static_cast<std::size_t>(db->Send(socket, head)) != EncodedLength(head.size()) + 4) return;
  ResultSetReader reader(ReplyFrames(socket));
  const int columns = GetResult(db->Receive(socket));
  if (columns <= 0) return;
  HeaderTokens header;
  // The column headers are read only to get past them.
  for (int i = 0; i < columns; ++i) {
    if (!reader.NextHeader(header)) return;
  }
  std::string name, type;
  // Values come in pairs: the first names a new parameter, the second is its type code; the first
  // item that is not a value ends the list, leaving a name without a type as ftUnknown.
  for (;;) {
    if (reader.NextValue(name) != ResultSetReader::Item::kValue) return;
    TParam& param = Params().CreateParam(TFieldType::ftUnknown, name, TParamType::ptUnknown);
    if (reader.NextValue(type) != ResultSetReader::Item::kValue) return;
    param.SetDataType(TypeFromCode(*db, type));
  }
}

}  // namespace telvo::client
