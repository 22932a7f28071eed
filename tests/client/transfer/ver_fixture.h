// The fixture of the file-transfer component's tests against a real FTP server: a folder
// served by pyftpdlib, a local folder, and TTelvoVer pointed at both.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/transfer/telvo_ver.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {

class VerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(local_);
    ftp_ = std::make_unique<PyFtpServer>(root_);
  }

  // Binary transfers of `file` between the served folder's top and the local folder.
  void Configure(client::TTelvoVer& ver, const std::string& file) {
    ver.SetHost("127.0.0.1");
    ver.SetFtpPort(ftp_->Port());
    ver.SetUserID(PyFtpServer::kUser);
    ver.SetPassword(PyFtpServer::kPassword);
    ver.SetBinary(true);
    ver.SetHostPath("");
    ver.SetHostFile(file);
    ver.SetLocalPath(local_.string());
    ver.SetLocalFile(file);
  }

  TempDir files_{"telvo-ver-ftp"};
  std::filesystem::path root_ = files_ / "root";
  std::filesystem::path local_ = files_ / "local";
  std::unique_ptr<PyFtpServer> ftp_;
};

}  // namespace telvo::test
