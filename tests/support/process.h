// Running a helper program from a test and waiting for it (initdb, pg_ctl, su).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace telvo::test {

// Runs argv[0] (searched in PATH) with stdout and stderr appended to log, stdin from
// /dev/null, and waits for it. Returns the exit status (128 + signal when killed).
// Throws telvo::Exception when the program cannot be started. Thread-safe.
int RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Single-quotes text for a POSIX shell command line.
std::string ShellQuote(const std::string& text);

// The last bytes of a file (for failure messages); empty when unreadable.
std::string FileTail(const std::filesystem::path& file, std::size_t max_bytes = 2000);

}  // namespace telvo::test
