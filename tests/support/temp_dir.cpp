// Temporary folders and small file helpers for tests.
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <string>
#include <system_error>

#include "protocol/errors.h"

namespace telvo::test {

TempDir::TempDir(const char* prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // If the system temp folder cannot be determined, the code falls back to /tmp instead of
  // failing.
  if (ec) base = "/tmp";
  // mkdtemp needs a pattern ending in six X characters and rewrites them in place, so the pattern
  // lives in a writable std::string.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw Exception("cannot create a temporary folder in " + base.string());
  path_ = pattern;
}

TempDir::~TempDir() {
  // A moved-from TempDir holds an empty path and removes nothing.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The folder this object owned before the move is removed first, as its destructor would have
    // done.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the stream, so a write error is reflected in the stream state that is checked
  // next.
  out.close();
  if (!out) throw Exception("cannot write " + file.string());
}

}  // namespace telvo::test
