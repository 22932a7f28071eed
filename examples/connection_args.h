// The connection every example takes first on its command line: HOST PORT DATABASE USER
// PASSWORD (the alias and login of the server's Property.ini).
#pragma once

#include <cstdlib>

#include <telvo/telvo_nector.h>

namespace example {

inline constexpr const char* kConnectionUsage = "HOST PORT DATABASE USER PASSWORD";

// args[0..4]: host, port, database alias, user, password.
inline void SetConnection(telvo::client::TTelvoNECTOR& db, char** args) {
  db.SetHost(args[0]);
  db.SetPort(std::atoi(args[1]));
  db.SetDatabase(args[2]);
  db.SetDBUserId(args[3]);
  db.SetDBPassword(args[4]);
}

}  // namespace example
