// TRAN, COMMIT, ROLLBACK and FILEINFO. TRAN retries once after a reconnect on the engine's
// general SQL error (no transaction exists yet then); COMMIT and ROLLBACK never retry.
#include <string>

#include "protocol/wire.h"
#include "server/engine/core/file_info.h"
#include "server/engine/core/request_worker.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {
using namespace telvo::protocol;

bool RequestWorker::HandleStartTransaction() {
  try {
    WithReconnect([&] { slot_.database->StartTransaction(); }, true);
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(kLogStartTransaction) + e.what());
    Reply().Error(e.what());
    return false;
  }
  return Reply().Status(0);
}

bool RequestWorker::TransactionStep(std::string_view log_prefix,
                                    void (db::Connection::*step)()) {
  try {
    (slot_.database.get()->*step)();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(log_prefix) + e.what());
    Reply().Error(e.what());
    return false;
  }
  return Reply().Status(0);
}

bool RequestWorker::HandleCommit() { return TransactionStep(kLogCommit, &db::Connection::Commit); }

bool RequestWorker::HandleRollback() {
  return TransactionStep(kLogRollback, &db::Connection::Rollback);
}

bool RequestWorker::HandleFileInfo(Request& request) {
  reader_.ReadHead(request);
  return Reply().Text(FileInfoReply(pool_.Settings().virtual_roots, request.text));
}

}  // namespace telvo::server
