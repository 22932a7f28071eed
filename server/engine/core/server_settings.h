// Server.ini: the server's own settings beside Property.ini. [Virtual Roots] maps the
// file-transfer service's virtual paths to physical folders ("/=/srv/ftp,"); [Options]
// holds switches such as CheckPassword. A missing file means defaults; a malformed line is
// an EConfigError naming file and line. Immutable after loading; safe to share.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace telvo {

struct TServerSettings {
  static constexpr const char* kFileName = "Server.ini";

  // Virtual path -> value ("physical directory," + further fields), in file order.
  std::vector<std::pair<std::string, std::string>> virtual_roots;
  bool check_password = true;
  int first_frame_timeout_ms = 5000;

  // Reads dir/Server.ini; defaults when it does not exist. Throws EConfigError.
  static TServerSettings Load(const std::filesystem::path& dir);
  static TServerSettings Parse(const std::string& text, const std::string& file_name);
};

}  // namespace telvo
