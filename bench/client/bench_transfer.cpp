// A 200 MB download and upload on 127.0.0.1 through TTelvoVer (which downloads in active
// and uploads in passive mode), side by side with curl (passive both ways) against the same pyftpdlib in the same run: throughput of each, the ratio
// TTelvoVer / curl for both directions, and the growth of this process's peak RSS over the
// TTelvoVer transfers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/transfer/telvo_ver.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/temp_dir.h"

// The process environment, handed on to curl by posix_spawnp.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace test = telvo::test;
using telvo::client::TTelvoVer;

// 200 MiB, an exact multiple of MakeFile's 1 MB chunk, so each file ends up exactly kSize bytes,
// which size_ok later demands.
constexpr std::size_t kSize = 200u * 1024 * 1024;

// A /proc/self/status field in kB.
long StatusKb(const char* field) {
  // Each line reads "Name:   value kB"; matching "Name:" at the start picks the field, and stol
  // skips the spaces and stops at " kB". Returns -1 when the field is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Written in 1 MB pieces so that the file never sits in this process's memory.
void MakeFile(const fs::path& f) {
  std::string chunk(1024 * 1024, '\0');
  std::ofstream out(f, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < kSize; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<char>(((done + i) * 131 + (done + i) / 4096) & 255);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Times run with the steady clock and hands back its success through ok; the time is returned even
// when run fails.
double Seconds(const std::function<bool()>& run, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool RunCurl(std::vector<std::string> args) {
  // posix_spawnp takes argv[0] from the vector, so "curl" is put in front of the caller's
  // arguments.
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // data() of a non-const string gives the char* argv needs; the pointers stay valid because args
  // lives until the function returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 counts as success; a signal or a non-zero exit is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  test::TempDir dir("telvo-bench-transfer");
  const fs::path root = dir / "root";
  const fs::path local = dir / "local";
  fs::create_directories(root);
  fs::create_directories(local);
  MakeFile(root / "down.bin");
  MakeFile(local / "up.bin");
  test::PyFtpServer server(root);
  const std::string url = "ftp://" + std::string(test::PyFtpServer::kUser) + ":" +
                          test::PyFtpServer::kPassword + "@127.0.0.1:" +
                          std::to_string(server.Port()) + "/";
  // Download reads the remote file into the local directory, upload sends the local file to the
  // remote name; the host path is left empty.
  auto configure = [&](TTelvoVer& ver, const std::string& remote, const std::string& file) {
    ver.SetHost("127.0.0.1");
    ver.SetFtpPort(server.Port());
    ver.SetUserID(test::PyFtpServer::kUser);
    ver.SetPassword(test::PyFtpServer::kPassword);
    ver.SetBinary(true);
    ver.SetHostPath("");
    ver.SetHostFile(remote);
    ver.SetLocalPath(local.string());
    ver.SetLocalFile(file);
  };

  // VmHWM is the process's peak resident size; it is read before and right after the two TTelvoVer
  // transfers, and curl runs as a child process, so the growth covers TTelvoVer alone.
  const long rss_before = StatusKb("VmRSS");
  const long hwm_before = StatusKb("VmHWM");
  bool ok_ver_down = false, ok_curl_down = false, ok_ver_up = false, ok_curl_up = false;
  const double ver_down = Seconds([&] {
    TTelvoVer ver;
    configure(ver, "down.bin", "down-ver.bin");
    const bool ok = ver.ReceiveFile();
    if (!ok) std::fprintf(stderr, "TTelvoVer download: %s\n", ver.LastError().c_str());
    return ok;
  }, ok_ver_down);
  const double ver_up = Seconds([&] {
    TTelvoVer ver;
    configure(ver, "up-ver.bin", "up.bin");
    const bool ok = ver.SendFile();
    if (!ok) std::fprintf(stderr, "TTelvoVer upload: %s\n", ver.LastError().c_str());
    return ok;
  }, ok_ver_up);
  const long hwm_after = StatusKb("VmHWM");
  const double curl_down = Seconds([&] {
    return RunCurl({"-s", "-o", (local / "down-curl.bin").string(), url + "down.bin"});
  }, ok_curl_down);
  const double curl_up = Seconds([&] {
    return RunCurl({"-s", "-T", (local / "up.bin").string(), url + "up-curl.bin"});
  }, ok_curl_up);

  // The error_code overload returns -1 as the size on failure, so a missing file fails the
  // comparison instead of throwing.
  auto size_ok = [](const fs::path& f) {
    std::error_code ec;
    return fs::file_size(f, ec) == kSize;
  };
  ok_ver_down = ok_ver_down && size_ok(local / "down-ver.bin");
  ok_ver_up = ok_ver_up && size_ok(root / "up-ver.bin");
  ok_curl_down = ok_curl_down && size_ok(local / "down-curl.bin");
  ok_curl_up = ok_curl_up && size_ok(root / "up-curl.bin");
  const double mb = static_cast<double>(kSize) / (1024.0 * 1024.0);
  std::printf("200 MB on 127.0.0.1 against pyftpdlib, binary; TTelvoVer: download active, "
              "upload passive; curl: passive\n");
  // ratio is curl's time over TTelvoVer's: curl 2.0 s and TTelvoVer 1.6 s print 1.25x, above 1
  // when TTelvoVer is faster.
  std::printf("download  TTelvoVer %7.1f MB/s%s  curl %7.1f MB/s%s  ratio %.2fx\n",
              mb / ver_down, ok_ver_down ? "" : " (FAILED)", mb / curl_down,
              ok_curl_down ? "" : " (FAILED)", curl_down / ver_down);
  std::printf("upload    TTelvoVer %7.1f MB/s%s  curl %7.1f MB/s%s  ratio %.2fx\n",
              mb / ver_up, ok_ver_up ? "" : " (FAILED)", mb / curl_up,
              ok_curl_up ? "" : " (FAILED)", curl_up / ver_up);
  std::printf("client peak RSS: %ld kB before (RSS %ld kB), %ld kB after, growth %ld kB\n",
              hwm_before, rss_before, hwm_after, hwm_after - hwm_before);
  // Exit status 1 if any of the four transfers failed or left a file of the wrong size.
  return ok_ver_down && ok_ver_up && ok_curl_down && ok_curl_up ? 0 : 1;
}
