// Admission: every refusal gets the same answer after the same delay, whatever its reason,
// so a client learns nothing about which aliases, users or passwords exist; the reason goes
// to the log only.
#include "server/net/admission.h"

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "server/net/client_connection.h"
#include "server/net/first_request.h"
#include "server/net/router.h"

namespace telvo::server {
using namespace telvo::protocol;

Admission::Admission(ListenerCallbacks& callbacks) : callbacks_(callbacks) {}
Admission::~Admission() = default;

// Refusal works in three tiers. A locked-out address is refused without any check, and a
// locked-out user is refused without a password check. Only otherwise is the owner's CheckLogin
// asked. Every refusal falls through to the same logging and queueing, so the reply and its delay
// do not depend on the tier.
bool Admission::Admit(std::unique_ptr<ClientConnection>& client, const TFirstRequest& request) {
  const auto now = Clock::now();
  const std::string peer = client->PeerName();
  const std::string who =
      "user " + LogQuoted(request.user) + " on alias " + LogQuoted(request.alias) + " from " + peer;
  const TLoginGuardSettings& limits = login_guard_.Settings();
  // The lock-out line is logged only when RecordFailure reports a new lock-out; the refusal itself
  // is logged further down with the others.
  const auto count_address_failure = [&] {
    if (login_guard_.RecordFailure(peer, now)) {
      ReportFailure(callbacks_, "Address " + peer + " locked out for " +
                                    std::to_string(limits.lockout.count()) + " s after " +
                                    std::to_string(limits.failure_limit) + " failed logins");
    }
  };
  std::string why;
  bool address_locked = false;
  if (login_guard_.LockedOut(peer, now)) {
    why = "the address is locked out after repeated failed logins";
    // Only this tier reaches the fold as address_locked, and it counts no further failure against
    // the address.
    address_locked = true;
  } else if (login_guard_.UserLockedOut(request.user, peer, now)) {
    // The password is not even checked: a guess made now could not succeed anyway, so the
    // answer is the one a wrong password gets, and it counts against the address.
    why = "the user is locked out after repeated failed logins";
    count_address_failure();
  } else {
    TLoginVerdict verdict = TLoginVerdict::kAccepted;
    try {
      verdict = callbacks_.CheckLogin(request.alias, request.user, request.password);
    } catch (...) {
      ReportFailure(callbacks_, "OnLoginCheck - " + ExceptionText(std::current_exception()));
      verdict = TLoginVerdict::kUnknownDatabase;
    }
    if (verdict == TLoginVerdict::kAccepted) {
      // Success returns before the fold and the queue, so the caller keeps client and may route
      // it.
      login_guard_.RecordSuccess(request.user, peer, now);
      return true;
    }
    why = verdict == TLoginVerdict::kWrongPassword ? "wrong password"
                                                    : "no slot serves this alias and user";
    count_address_failure();
    // Unknown user names are counted like known ones, so the user lock-out tells nobody
    // which names exist.
    if (const int sources = login_guard_.RecordUserFailure(request.user, peer, now)) {
      ReportFailure(callbacks_,
                    "User " + LogQuoted(request.user) + " locked out for " +
                        std::to_string(limits.lockout.count()) + " s after " +
                        std::to_string(limits.user_failure_limit) + " failed logins from " +
                        std::to_string(sources) + (sources == 1 ? " address" : " addresses") +
                        " (addresses it logged in from before are still let in)");
    }
  }
  std::vector<std::string> summaries;
  // The fold decides whether this refusal is logged in full, and may hand back summaries of
  // earlier refusals to log first.
  const bool in_full = refusal_fold_.Admit(peer, request.user, address_locked, now, summaries);
  for (const std::string& summary : summaries) ReportFailure(callbacks_, summary);
  if (in_full) ReportFailure(callbacks_, "Login refused for " + who + ": " + why);
  // client is moved out, so the caller's pointer is null after a refusal. With the 1000 ms initial
  // delay, a refusal at time t is answered by the first AnswerDueRefusals call at or after t +
  // 1000 ms.
  refusals_.push_back(DelayedRefusal{
      std::move(client), now + std::chrono::milliseconds(auth_failure_delay_ms_.load())});
  return false;
}

void Admission::AnswerDueRefusals(Clock::time_point now, bool all) {
  if (refusals_.empty()) return;
  // Built on first use and shared by every refusal: the not-valid frame, then the close reply.
  static const std::string kFrames = MakeFrame(kDatabaseNotValid) + MakeFrame(kCloseReply);
  for (DelayedRefusal& refusal : refusals_) {
    // With all set, every waiting refusal is answered whatever its due time.
    if (!all && refusal.due > now) continue;
    refusal.socket->SendBeforeClose(kFrames);
    refusal.socket.reset();
  }
  // Answered entries were emptied by reset in the loop and are removed together here, so the
  // vector is never erased while it is being iterated.
  refusals_.erase(std::remove_if(refusals_.begin(), refusals_.end(),
                                 [](const DelayedRefusal& r) { return !r.socket; }),
                  refusals_.end());
}

void Admission::FlushRefusalFold(Clock::time_point now, bool all) {
  // Returns early when no summary is due yet, unless all forces every pending summary out.
  if (!all && refusal_fold_.NextDue() > now) return;
  std::vector<std::string> summaries;
  refusal_fold_.Flush(now, all, summaries);
  for (const std::string& summary : summaries) ReportFailure(callbacks_, summary);
}

Admission::Clock::time_point Admission::NextDue() const {
  Clock::time_point due = refusal_fold_.NextDue();
  // With no waiting refusals, the result is simply the fold's next due time.
  for (const DelayedRefusal& refusal : refusals_) due = std::min(due, refusal.due);
  return due;
}

}  // namespace telvo::server
