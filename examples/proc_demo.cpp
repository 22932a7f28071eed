// proc_demo: calls a stored procedure (a PostgreSQL function) whose parameters the server
// describes, and prints an output parameter. Usage: proc_demo HOST PORT DATABASE USER
// PASSWORD (needs "create function sp_greet(who text, out greeting text) ...").
#include <cstdio>
#include <cstdlib>

#include <telvo/telvo_nector.h>
#include <telvo/telvo_stored_proc.h>

#include "connection_args.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], example::kConnectionUsage);
    return 2;
  }
  try {
    telvo::client::TTelvoNECTOR db;
    example::SetConnection(db, argv + 1);
    db.SetDatabaseType(telvo::client::dtPostgreSQL);

    telvo::client::TTelvoStoredProc proc;
    proc.SetDatabase(&db);
    proc.SetStoredProcName("sp_greet");  // asks the server for the parameters
    proc.ParamByName("who").SetAsString("Ada");
    proc.ExecProc();                     // output parameters come back into Params
    std::printf("%s\n", proc.ParamByName("greeting").AsString().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
