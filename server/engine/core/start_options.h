// How telvo-server was asked to start, from its command line: the configuration folder,
// the port, and where the output goes. Shared by the headless program and the desktop
// console, so that neither depends on the other for it.
#pragma once

#include <filesystem>

namespace telvo::server {

struct TStartOptions {
  std::filesystem::path dir;
  int port = -1;          // -1: from Property.ini; 0: any free port
  bool quiet = false;     // no slot tables on stdout (messages still go to stderr)
  // Every log line also goes to stderr (for journald), besides TelvoSvr.log.
  bool log_stderr = false;
};

}  // namespace telvo::server
