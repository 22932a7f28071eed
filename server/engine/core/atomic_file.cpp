// Temporary file, fsync, rename; and whole-line appends.
#include "server/engine/core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/engine/db/db_errors.h"
#include "server/net/unique_fd.h"

namespace telvo::server {
namespace {

// Loops until the whole text is written, since write() may take only part of it. A signal
// interruption (EINTR) retries; any other error, or a zero-byte write, returns false so the loop
// cannot spin.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
  // The process id keeps two writers (a console and a tool) off each other's temporary file.
  std::filesystem::path tmp = path;
  // The temporary sits beside the target, e.g. "Server.ini" becomes "Server.ini.tmp1234", so the
  // rename below happens within one folder.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) throw EConfigError(tmp.string() + " cannot be written: " + std::strerror(errno));
    // The content is synced before the rename so that the name never points at data still held
    // only in memory. The enclosing block closes the descriptor before the rename.
    if (!WriteAll(fd.Get(), content) || ::fsync(fd.Get()) != 0) {
      // errno is saved first because unlink may overwrite it.
      const std::string why = std::strerror(errno);
      ::unlink(tmp.c_str());
      throw EConfigError(tmp.string() + " cannot be written: " + why);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw EConfigError(path.string() + " cannot be replaced: " + why);
  }
  // The rename itself becomes durable only once the folder entry is synced.
  SyncFolder(path.parent_path());
}

bool AppendToFile(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  return fd.Valid() && WriteAll(fd.Get(), text);
}

void SyncFolder(const std::filesystem::path& dir) {
  // A path with no folder part has an empty parent, which stands for the current folder. An fsync
  // failure here is ignored.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

}  // namespace telvo::server
