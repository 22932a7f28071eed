// PARAM, PROCOPEN and PROCEXEC on the slot's stored procedure. Parameters are discovered
// from the database for every request (serialised across workers); the client's block only
// fills values and directions of parameters it names exactly.
#include <string>

#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/reduz_server_thread.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {

void TReduzServerThread::DiscoverParams(const std::string& proc_name) {
  db::StoredProc& proc = *slot_.stored_proc;
  proc.Close();
  proc.ClearParams();
  proc.SetProcName(proc_name);
  std::vector<db::ProcParamDesc> descs;
  {
    std::lock_guard<std::mutex> guard(pool_.DiscoveryLock());
    descs = slot_.database->ListProcParams(proc_name);
  }
  for (auto& d : descs) {
    std::string name = d.name;
    if (d.direction == TParamType::ptResult && name.empty()) name = "Result";
    proc.Params().push_back(db::Param{std::move(name), d.direction, d.type, ParamValue{}});
  }
}

bool TReduzServerThread::vornParam() {
  if (!slot_.stored_proc) return SendResult(kServerNotSet, false);
  NextTokenText();
  NextTokenText();
  NextTokenText();
  const std::string name = reader_.TakeFreeText(false);
  try {
    DiscoverParams(name);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornParam - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  const auto& params = slot_.stored_proc->Params();
  if (!SendResult(StatusText(static_cast<long long>(params.size())), false)) return false;
  std::string text;
  for (const auto& p : params) {
    AppendIntegerText(FieldTypeToWire(p.type), text);
    text += ';';
    text += p.name;
    text += ';';
    AppendIntegerText(ParamTypeCode(p.direction), text);
    text += ";0;";
  }
  text += kEndMarker;
  return SendResult(text, false);
}

bool TReduzServerThread::vornProcOpen(bool open_mode) {
  if (!slot_.stored_proc) return SendResult(kServerNotSet, false);
  NextTokenText();
  NextTokenText();
  const long long count = NextInteger();
  CheckParamCount(count);
  const std::string name = reader_.TakeFreeText(false);
  if (has_row_) pool_.SetLastStatement(slot_, "Executed Stored Procedure:" + name);
  try {
    DiscoverParams(name);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornProcOpen - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  db::StoredProc& proc = *slot_.stored_proc;
  auto& params = proc.Params();
  std::string value;
  for (long long i = 0; i < count; ++i) {
    const TParamType direction = ParamTypeFromLetter(NextTokenText());
    const std::string pname = NextTokenText();
    NextInteger();  // the client's type code: the discovered type is used
    const long long length = NextInteger();
    if (length < 0) throw EProtocolError("'" + std::to_string(length) + "' is not a valid value length");
    NextValue(static_cast<std::size_t>(length), value);
    for (auto& p : params) {
      if (p.name == pname) {
        p.value = ReadParamValue(p.type, value, true);
        p.direction = direction;
        break;
      }
    }
  }
  long long outputs = 0;
  for (const auto& p : params) outputs += IsOutputParam(p.direction) ? 1 : 0;

  try {
    WithReconnect([&] {
      if (open_mode) proc.Open();
      else proc.ExecProc();
    });
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornProcOpen - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  if (!open_mode) {
    if (!SendResult(StatusText(outputs), false)) return false;
  } else {
    if (!SendResultSet(proc, 0, -1)) return false;
    if (!SendResult(StatusText(outputs), false)) return false;
  }
  std::string text;
  for (const auto& p : params) {
    if (!IsOutputParam(p.direction)) continue;
    text.clear();
    AppendIntegerText(FieldTypeToWire(p.type), text);
    text += ';';
    text += p.name;
    text += ";0;0;";
    if (!SendResult(text, true)) return false;
  }
  for (const auto& p : params) {
    if (!IsOutputParam(p.direction)) continue;
    value.clear();
    proc.AppendParamText(p, value);
    text.clear();
    AppendIntegerText(static_cast<int64_t>(value.size()), text);
    text += ';';
    text += value;
    text += ';';
    if (!SendResult(text, true)) return false;
  }
  return SendResult(kEndMarker, false);
}

}  // namespace telvo::server
