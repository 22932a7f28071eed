// TRAN, COMMIT, ROLLBACK and FILEINFO. TRAN retries once after a reconnect on the engine's
// general SQL error (no transaction exists yet then); COMMIT and ROLLBACK never retry.
#include <string>

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "server/engine/core/file_info.h"
#include "server/engine/core/reduz_server_thread.h"
#include "server/engine/core/slot_pool.h"

namespace telvo {

bool TReduzServerThread::vornStartTran() {
  try {
    try {
      slot_.database->StartTransaction();
    } catch (const EDatabaseError& e) {
      if (e.FirstErrorCode() != EDatabaseError::kGeneralSqlError) throw;
      Reconnect();
      slot_.database->StartTransaction();
    }
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornStartTran - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  return SendResult("0;", false);
}

bool TReduzServerThread::vornCommit() {
  try {
    slot_.database->Commit();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornCommit - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  return SendResult("0;", false);
}

bool TReduzServerThread::vornRollback() {
  try {
    slot_.database->Rollback();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornRollback - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  return SendResult("0;", false);
}

bool TReduzServerThread::vornFileInfo() {
  NextTokenText();
  NextTokenText();
  NextTokenText();
  const std::string lookup = reader_.TakeFreeText(false);
  return SendResult(FileInfoReply(pool_.Settings().virtual_roots, lookup), false);
}

}  // namespace telvo
