// transfer_demo: downloads one file from the server machine over FTP, skipping the
// download when the local copy is current (the Telvo server answers the version check).
// Usage: transfer_demo HOST TELVO_PORT FTP_PORT FTP_USER FTP_PASSWORD REMOTE_DIR FILE LOCAL_DIR
#include <cstdio>
#include <cstdlib>

#include <telvo/telvo_ver.h>

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s HOST TELVO_PORT FTP_PORT FTP_USER FTP_PASSWORD REMOTE_DIR FILE LOCAL_DIR\n",
                 argv[0]);
    return 2;
  }
  telvo::client::TTelvoVer ver;
  ver.SetHost(argv[1]);
  ver.SetPort(std::atoi(argv[2]));     // the Telvo server, for the version check
  ver.SetFtpPort(std::atoi(argv[3]));
  ver.SetUserID(argv[4]);
  ver.SetPassword(argv[5]);
  ver.SetHostPath(argv[6]);
  ver.SetHostFile(argv[7]);
  ver.SetLocalPath(argv[8]);
  ver.SetLocalFile(argv[7]);
  ver.SetBinary(true);
  ver.SetVerCheck(true);
  ver.SetOnProgress([](std::int64_t done, std::int64_t total) {
    std::fprintf(stderr, "\r%lld / %lld bytes", static_cast<long long>(done),
                 static_cast<long long>(total));
  });
  try {
    if (!ver.ReceiveFile()) {
      std::fprintf(stderr, "\ndownload failed: %s\n", ver.LastError().c_str());
      return 1;
    }
  } catch (const telvo::client::ETimedOut& e) {
    std::fprintf(stderr, "\ndownload stalled (try again later): %s\n", e.Text());
    return 1;
  } catch (const telvo::client::ETelvoFtpException& e) {
    // The version check's refusals and lost connections (EConnectionLost says which).
    std::fprintf(stderr, "\ndownload failed: %s\n", e.what());
    return 1;
  }
  std::printf("\n%s\n", ver.Skipped() ? "local copy is current" : "downloaded");
  return 0;
}
