// telvo-server: the server program. "--headless" runs without a display; otherwise the Qt
// desktop console starts (when the program was built with Qt).
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "server/app/headless_server.h"
#include "telvo/version.h"

#ifdef TELVO_WITH_QT
#include "server/ui/desktop_main.h"
#endif

namespace {

// The folder of the running binary, read from /proc/self/exe so it does not depend on the current
// directory or on how argv[0] was typed. When readlink fails, argv[0] is resolved against the
// current directory instead.
std::filesystem::path ProgramDir(const char* argv0) {
  char buf[PATH_MAX];
  // readlink does not end its result with '\0', so one byte is held back for the terminator
  // written below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path();
  }
  return std::filesystem::absolute(argv0).parent_path();
}

void Usage() {
  std::cout << "Usage: telvo-server [--headless] [--dir DIR] [--port N] [--quiet] [--log-stderr]\n"
               "  --headless  run without a display (serve until SIGTERM/SIGINT)\n"
               "  --dir DIR   configuration folder: Property.ini, Aliases.ini, Server.ini,\n"
               "              TelvoSvr.log (default: the program's folder)\n"
               "  --port N    listen on N instead of Property.ini's port (0: any free port)\n"
               "  --quiet     do not print the slot table\n"
               "  --log-stderr  write every TelvoSvr.log line to stderr too (journald)\n"
               "  --version   print the version\n";
}

// Every client holds a descriptor. The usual soft limit of 1024 would run out before the
// default MaxClients (1000) plus the slots' database files and sockets, so the process
// takes what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit moves, and only up to the hard limit. A failing call is ignored and the
  // process keeps its current limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  telvo::server::TStartOptions options;
  options.dir = ProgramDir(argv[0]);
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and advances i so the loop skips it. A
    // missing value exits with status 2, like the other usage errors.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "telvo-server: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const long port = std::strtol(v.c_str(), &end, 10);
      // end must reach the string's end, so "80x" and "" are refused. "-1" and "70000" fail the
      // range, while 0 passes and means any free port.
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "telvo-server: '" << v << "' is not a valid port\n";
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--log-stderr") {
      options.log_stderr = true;
    } else if (arg == "--version") {
      // --version and --help return at once, so any arguments after them are never checked:
      // "--version --bogus" still exits 0.
      std::cout << "Telvo version " << telvo::kVersion << "\n";
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "telvo-server: unknown option " << arg << "\n";
      Usage();
      return 2;
    }
  }
  // Raised before either mode starts, so the desktop console and the headless server both get the
  // higher limit.
  RaiseDescriptorLimit();
  // Without --headless the parsed options go to the desktop console; a build without Qt refuses
  // with status 2.
  if (!headless) {
#ifdef TELVO_WITH_QT
    return telvo::server::RunDesktop(argc, argv, options);
#else
    std::cerr << "telvo-server: built without Qt; run with --headless\n";
    return 2;
#endif
  }
  telvo::server::THeadlessServer server(options);
  return server.Run();
}
