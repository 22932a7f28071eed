// TTelvoStoredProc: calls a server stored procedure by name. Naming it asks the server for
// the procedure's parameters (PARAM); Open calls it for its result set (PROCOPEN), ExecProc
// as a plain call (PROCEXEC). Input values travel in the parameter block, output values
// come back into Params.
#pragma once

#include <string>

#include "client/dataset/telvo_dataset.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

using TStordProcName = std::string;

// Ownership, threads and failures as TTelvo: EXDataSetException for what the connection,
// the socket or the server reports (a server error carries the server's text).
class TELVO_EXPORT TTelvoStoredProc : public TTelvo {
 public:
  TTelvoStoredProc() = default;
  ~TTelvoStoredProc() override = default;

  const TStordProcName& StoredProcName() const { return proc_name_; }
  // An equal name does nothing (nothing is sent). A new one closes an open call, clears
  // Params, and discovers the new procedure's parameters from the server.
  void SetProcName(const TStordProcName& name);
  void SetStoredProcName(const TStordProcName& name) { SetProcName(name); }

  // Calls the procedure for its result set (PROCOPEN); output values are in Params once it
  // is open. Nothing without a name.
  void Open() override;
  // Calls the procedure (PROCEXEC); the dataset stays inactive. Nothing while it is active
  // or without a name.
  void ExecProc();
  // True on an inactive procedure opens it (Open); false closes it.
  void SetActive(bool value) override;
  // Procedures are prepared by the server at every call.
  void Prepare() {}
  // Rebuilds Params from the server's catalogue: a "Result" integer, then one parameter per
  // catalogue row. Opens (and closes) its own socket; a failure leaves what was read.
  void SetParams();

  // Discovery: with a Database and a name, clears Params and asks the server for the
  // procedure's parameters. Errors as EXDataSetException; Params keeps what was read.
  void GetSProcParams(const std::string& name);
  // Sends the PARAM request for `name`; true when the whole frame was written.
  bool GetSProcPrms(const std::string& name);
  // Reads `count` parameter descriptions into Params; true.
  bool GetSProcPrmsResults(int count);
  // The text sent for the procedure: the bare name, or on svUNIX with dtOracle an anonymous
  // block that binds every parameter by name.
  void SetProcText();
  const std::string& ProcText() { return StatementText(); }

 private:
  TStordProcName proc_name_;
};

}  // namespace telvo::client
