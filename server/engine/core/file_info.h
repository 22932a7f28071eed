// File look-ups for the file-transfer component: maps a client's FTP-style "path;file"
// through the virtual roots to a physical path and answers the 30-character file
// information reply. Only paths inside a configured physical root are ever answered.
// Pure functions over the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo::server {

using TVirtualRoots = std::vector<std::pair<std::string, std::string>>;

// The virtual-root mapping: host path and host file from "path;file"; the longest virtual
// root that is the host path or one of its parent folders gives the directory, and the host
// path's folders below that root follow it ("/sub;f" under root "/" is <root>/sub/f, as the
// FTP server serves it). Without a match the host file is used unchanged.
std::string MapVirtualRoot(const TVirtualRoots& roots, std::string_view lookup);

// "F" + "NNN" + YYYYMMDDHHNNSS + 12-digit size, "D" + 29 "N", or 30 "N". Paths that
// resolve (symlinks followed) outside every configured physical root answer "N" x 30, as
// does every path when no root is configured. A "*" or "?" in the last component matches
// the first entry (by name) of that folder.
std::string FileInfoReply(const TVirtualRoots& roots, std::string_view lookup);

}  // namespace telvo::server
