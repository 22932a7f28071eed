// A slot pool serving a SQLite alias in-process on a free port, for end-to-end tests of
// the request engine over real TCP with the raw protocol client.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/engine/core/slot_pool.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;

// Collects what the pool would show in message boxes.
class RecordingHost : public TSlotPoolHost {
 public:
  void ShowMessage(const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(text);
  }
  bool AskPort(int& port) override {
    port = 0;
    return true;
  }
  void StatusChanged() override {
    std::lock_guard<std::mutex> guard(lock);
    ++changes;
    changed.notify_all();
  }
  // Waits (bounded) until pred() holds, re-checking at every row change.
  template <class Pred>
  bool WaitFor(Pred pred, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> guard(lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      guard.unlock();
      if (pred()) return true;
      guard.lock();
      const long long seen = changes;
      if (!changed.wait_until(guard, until, [&] { return changes != seen; })) {
        guard.unlock();
        return pred();
      }
    }
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(lock);
    return messages;
  }
  std::mutex lock;
  std::condition_variable changed;
  long long changes = 0;
  std::vector<std::string> messages;
};

// Runs statements on a SQLite file (creating it).
inline void SqliteExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The values of column col, top to bottom.
inline std::vector<std::string> Column(const RawResult& r, std::size_t col) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.at(col));
  return out;
}

// A pool of two slots for one alias of a database server the test started, on a free port.
class LiveAliasFixture : public ::testing::Test {
 protected:
  // Writes Aliases.ini (section: the alias's lines after its name) and Property.ini, then
  // connects the slots as user with password.
  void StartPool(const std::string& alias, const std::string& section, const std::string& user,
                 const std::string& password) {
    alias_ = alias;
    user_ = user;
    password_ = password;
    dir_ = dir_owner_.Path();
    WriteFile(dir_ / "Aliases.ini", "[" + alias + "]\n" + section);
    WriteFile(dir_ / "Property.ini", "Active=True, Database=" + alias + ", UserID=" + user +
                                         ", Password=" + password + ", #ofDatabase=2\nPort=0\nAuto=1\n");
    pool_ = std::make_unique<TSlotPool>(dir_, host_);
    pool_->SetPortOverride(0);
    pool_->ConnectAllSlots();
    ASSERT_TRUE(pool_->Connected());
    ASSERT_EQ(pool_->SlotCount(), 2) << (host_.Messages().empty() ? "" : host_.Messages()[0]);
  }
  void TearDown() override { pool_.reset(); }
  std::unique_ptr<RawClient> Client() {
    auto c = std::make_unique<RawClient>(pool_->BoundPort());
    c->Connect(user_, password_, alias_);
    return c;
  }

  TempDir dir_owner_{"liveengine"};
  std::filesystem::path dir_;
  RecordingHost host_;
  std::unique_ptr<TSlotPool> pool_;
  std::string alias_, user_, password_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dir_owner_.Path();
    SqliteExec(dir_ / "demo.db",
               "CREATE TABLE t(id INTEGER, name VARCHAR(20), note TEXT, price REAL);"
               "INSERT INTO t VALUES(1,'one','a;b',1.5),(2,'two',NULL,2.25),(3,'three','x\ny',3),"
               "(4,'four','',4),(5,'five','z',5.5);");
    WriteFile(dir_ / "Aliases.ini", "[DEMO]\nDriver=SQLITE\nPath=demo.db\n");
    WriteFile(dir_ / "Property.ini", PropertyText());
    WriteFile(dir_ / "Server.ini", ServerIniText());
    pool_ = std::make_unique<TSlotPool>(dir_, host_);
    pool_->SetPortOverride(0);
    pool_->ConnectAllSlots();
    ASSERT_TRUE(pool_->Connected()) << (host_.Messages().empty() ? "" : host_.Messages()[0]);
    port_ = pool_->BoundPort();
  }
  void TearDown() override {
    pool_.reset();
  }
  virtual std::string PropertyText() {
    return "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\nPort=0\nAuto=1\n";
  }
  virtual std::string ServerIniText() { return ""; }

  std::unique_ptr<RawClient> Client() {
    auto c = std::make_unique<RawClient>(port_);
    c->Connect("u", "p", "DEMO");
    return c;
  }
  std::string LogText() {
    std::ifstream in(dir_ / "TelvoSvr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_owner_{"engine"};
  std::filesystem::path dir_;
  RecordingHost host_;
  std::unique_ptr<TSlotPool> pool_;
  int port_ = 0;
};

}  // namespace telvo::test
