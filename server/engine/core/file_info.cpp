// FILEINFO look-up. The mapping keeps the operator's configuration form (a value is the
// physical folder, a comma and further fields); the confinement check canonicalises both
// the answer and every root, so "..", symlinks and absolute paths cannot leave a root.
#include "server/engine/core/file_info.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "protocol/request.h"

namespace telvo::server {
namespace fs = std::filesystem;
namespace {

std::string RootDirectory(const std::string& value) {
  const auto comma = value.find(',');
  return comma == std::string::npos ? std::string() : value.substr(0, comma);
}

bool Inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

bool InsideAnyRoot(const TVirtualRoots& roots, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const auto& [name, value] : roots) {
    const std::string dir = RootDirectory(value);
    if (dir.empty()) continue;
    const fs::path root = fs::weakly_canonical(dir, ec);
    if (!ec && fs::is_directory(root, ec) && Inside(real, root)) return true;
  }
  return false;
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// "/pub/", "pub" and "/pub" all name the same virtual folder.
std::string VirtualFolder(std::string_view name) {
  std::string folder(name);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder.front() != '/') folder.insert(folder.begin(), '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The part of `path` below the virtual folder `root` ("" for the folder itself), or nullopt
// when root is not a whole-component prefix of path ("/pub" is not a prefix of "/public").
std::optional<std::string> BelowRoot(const std::string& path, const std::string& root) {
  if (root == "/") return path.substr(1);
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  if (path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

}  // namespace

std::string MapVirtualRoot(const TVirtualRoots& roots, std::string_view lookup) {
  const protocol::FileLookup parts = protocol::SplitFileLookup(lookup);
  const std::string host_path = VirtualFolder(parts.path);
  std::string host_file(parts.file);
  if (roots.empty()) return host_file;
  if (host_file.empty() || (host_file.front() != '/' && host_file.front() != '\\')) {
    host_file.insert(host_file.begin(), '/');
  }
  // The FTP server serves a folder below a virtual root from inside that root, so the
  // deepest root containing the host path decides; among equal names the last one counts.
  std::string result = host_file;
  std::size_t best = 0;
  bool found = false;
  // Reverse iterators, not std::views::reverse: clang 14 (the fuzz build) cannot compile
  // libstdc++ 12's ranges.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {  // NOLINT(modernize-loop-convert)
    const auto& [virtual_root, directory] = *it;
    const std::string root = VirtualFolder(virtual_root);
    if (found && root.size() <= best) continue;
    const std::optional<std::string> below = BelowRoot(host_path, root);
    if (!below) continue;
    found = true;
    best = root.size();
    result = RootDirectory(directory) + (below->empty() ? "" : "/" + *below) + host_file;
  }
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

std::string FileInfoReply(const TVirtualRoots& roots, std::string_view lookup) {
  std::string reply(30, 'N');
  if (roots.empty()) return reply;
  fs::path path(MapVirtualRoot(roots, lookup));
  std::error_code ec;
  const std::string last = path.filename().string();
  if (HasWildcard(last)) {
    const fs::path parent = path.parent_path();
    if (!InsideAnyRoot(roots, parent)) return reply;
    std::vector<std::string> names;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (fnmatch(last.c_str(), name.c_str(), FNM_PERIOD) == 0) names.push_back(name);
    }
    if (names.empty()) return reply;
    path = parent / *std::min_element(names.begin(), names.end());
  }
  if (!InsideAnyRoot(roots, path)) return reply;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return reply;
  if (S_ISDIR(st.st_mode)) {
    reply[0] = 'D';
    return reply;
  }
  reply[0] = 'F';
  std::time_t t = st.st_mtime;
  t -= t % 2;  // file dates have a two-second resolution
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  reply.replace(4, 14, stamp, 14);
  char size[32];
  const unsigned long long bytes = std::min<unsigned long long>(
      static_cast<unsigned long long>(st.st_size), 999999999999ULL);
  std::snprintf(size, sizeof size, "%012llu", bytes);
  reply.replace(18, 12, size, 12);
  return reply;
}

}  // namespace telvo::server
