// TRAN, COMMIT, ROLLBACK and FILEINFO. TRAN retries once after a reconnect on the engine's
// general SQL error (no transaction exists yet then); COMMIT and ROLLBACK never retry.
#include <string>

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "server/engine/core/file_info.h"
#include "server/engine/core/reduz_server_thread.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {

bool TReduzServerThread::vornStartTran() {
  try {
    WithReconnect([&] { slot_.database->StartTransaction(); }, true);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornStartTran - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  return SendResult("0;", false);
}

bool TReduzServerThread::TransactionStep(const char* log_prefix, void (db::Connection::*step)()) {
  try {
    (slot_.database.get()->*step)();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(log_prefix) + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  return SendResult("0;", false);
}

bool TReduzServerThread::vornCommit() {
  return TransactionStep("vornCommit - ", &db::Connection::Commit);
}

bool TReduzServerThread::vornRollback() {
  return TransactionStep("vornRollback - ", &db::Connection::Rollback);
}

bool TReduzServerThread::vornFileInfo() {
  NextTokenText();
  NextTokenText();
  NextTokenText();
  const std::string lookup = reader_.TakeFreeText(false);
  return SendResult(FileInfoReply(pool_.Settings().virtual_roots, lookup), false);
}

}  // namespace telvo::server
