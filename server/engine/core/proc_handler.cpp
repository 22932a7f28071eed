// PARAM, PROCOPEN and PROCEXEC on the slot's stored procedure. Parameters are discovered
// from the database for every request (serialised across workers); the client's block only
// fills values and directions of parameters it names exactly.
#include <string>

#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/request_worker.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {
using namespace telvo::protocol;

// Resets the slot's procedure and rebuilds its parameter list from the database's own description,
// so an earlier request leaves no values or directions behind. The listing runs under the pool's
// discovery lock, so workers query parameter metadata one at a time. Each parameter starts with an
// empty value.
void RequestWorker::DiscoverParams(const std::string& proc_name) {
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
    // An unnamed result parameter is given the name "Result" so the client can see it and name it
    // in PROCOPEN or PROCEXEC.
    if (d.direction == TParamType::ptResult && name.empty()) name = "Result";
    proc.Params().push_back(db::Param{std::move(name), d.direction, d.type, ParamValue{}});
  }
}

bool RequestWorker::HandleParamDescription(Request& request) {
  // If the slot has no stored procedure, the reply is the not-set text and no request body is
  // read.
  if (!slot_.stored_proc) return Reply().Text(kServerNotSet);
  reader_.ReadHead(request);
  try {
    DiscoverParams(request.text);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(kLogParamDescription) + e.what());
    Reply().Error(e.what());
    return false;
  }
  const auto& params = slot_.stored_proc->Params();
  ResultSetWriter& out = Reply();
  // The reply is the parameter count, then one description per parameter in discovery order.
  if (!out.Status(static_cast<long long>(params.size()))) return false;
  for (const auto& p : params) {
    out.Description(FieldTypeToWire(p.type), p.name, ParamTypeCode(p.direction));
  }
  return out.EndDescriptions();
}

bool RequestWorker::HandleProcedure(Request& request, bool open_mode) {
  if (!slot_.stored_proc) return Reply().Text(kServerNotSet);
  reader_.ReadHead(request);
  const long long count = request.param_count;
  CheckParamCount(count);
  const std::string& name = request.text;
  // The statement is only recorded for slots that have a session row.
  if (has_session_row_) pool_.SetLastStatement(slot_, "Executed Stored Procedure:" + name);
  try {
    DiscoverParams(name);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(kLogProcedure) + e.what());
    Reply().Error(e.what());
    return false;
  }
  db::StoredProc& proc = *slot_.stored_proc;
  auto& params = proc.Params();
  ParamEntry entry;
  // Every entry the client sent is read, even one naming no parameter, so the reader keeps its
  // place in the request. A name that matches nothing is ignored. The first parameter with exactly
  // that name takes the value, converted to its discovered type, and also takes the client's
  // direction letter.
  for (long long i = 0; i < count; ++i) {
    ReadParamEntry(entry);  // the client's type code is not used: the discovered type is
    for (auto& p : params) {
      if (p.name == entry.name) {
        p.value = ReadParamValue(p.type, entry.value, true);
        p.direction = ParamTypeFromLetter(std::string_view(&entry.direction, 1));
        break;
      }
    }
  }
  long long outputs = 0;
  // Outputs are counted after the client's directions are applied, so a client can turn an input
  // into an output.
  for (const auto& p : params) outputs += IsOutputParam(p.direction) ? 1 : 0;

  try {
    // Open runs the procedure for a result set and ExecProc runs it for its parameters only. Both
    // go through WithReconnect.
    WithReconnect([&] {
      if (open_mode) proc.Open();
      else proc.ExecProc();
    });
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(kLogProcedure) + e.what());
    Reply().Error(e.what());
    return false;
  }
  ResultSetWriter& out = Reply();
  // In open mode the result set is sent before the output parameters.
  if (open_mode && !SendResultSet(proc, 0, -1)) return false;
  // All output headers come first, then each output value as a row of its own.
  if (!out.Status(outputs)) return false;
  for (const auto& p : params) {
    if (IsOutputParam(p.direction) && !out.OutputHeader(FieldTypeToWire(p.type), p.name)) {
      return false;
    }
  }
  std::string value;
  for (const auto& p : params) {
    if (!IsOutputParam(p.direction)) continue;
    value.clear();
    proc.AppendParamText(p, value);
    // An output value longer than max_value_bytes is refused through RefuseValue instead of being
    // sent.
    if (value.size() > static_cast<std::size_t>(pool_.Settings().max_value_bytes)) {
      return RefuseValue(kLogProcedure, "parameter " + p.name, value.size());
    }
    out.Value(value);
    if (!out.EndRow()) return false;
  }
  return out.End();
}

}  // namespace telvo::server
