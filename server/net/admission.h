// Admission of a CONNECT before any worker is involved: the owner's login check, the
// lock-outs of addresses and user names, refusals answered only after the failure delay
// (held here, so no worker and no slot wait for them), and the folding of repeated
// refusals in the log.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/net/listener_callbacks.h"
#include "server/net/login_guard.h"
#include "server/net/refusal_fold.h"

namespace telvo::server {

class ClientConnection;
struct TFirstRequest;

// Ownership: owns the refused connections until their answer is sent.
// Thread-safety: SetAuthFailureDelay may be called from any thread; SetLoginGuard belongs
// to the owner's thread before activation; everything else to the accept thread.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Admission(ListenerCallbacks& callbacks);
  ~Admission();  // closes the refusals still waiting, unanswered
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A refused CONNECT (the login check says no, its address is locked out, or its user name
  // is locked out and the address is not one that name logged in from before) is answered
  // "-1;Database is not valid" and the close reply after this delay (ms).
  void SetAuthFailureDelay(int milliseconds) { auth_failure_delay_ms_ = std::max(0, milliseconds); }
  void SetLoginGuard(TLoginGuardSettings settings) { login_guard_.SetSettings(settings); }

  // The login check of a CONNECT. True: the client may be routed. False: it was refused and
  // client now waits here for its delayed answer. The log gets the first refusals of an
  // address in full; beyond its budget, or once it is locked out, they are summed up.
  bool Admit(std::unique_ptr<ClientConnection>& client, const TFirstRequest& request);
  // Answers the refusals whose delay has passed (all of them when stopping).
  void AnswerDueRefusals(Clock::time_point now, bool all);
  // Logs the refusal summaries whose window ended (all of them when stopping).
  void FlushRefusalFold(Clock::time_point now, bool all);
  // When the accept loop must wake next for a refusal or a summary.
  Clock::time_point NextDue() const;

 private:
  // A refused login, answered once its delay has passed.
  struct DelayedRefusal {
    std::unique_ptr<ClientConnection> socket;
    Clock::time_point due;
  };

  ListenerCallbacks& callbacks_;
  std::atomic<int> auth_failure_delay_ms_{1000};
  TLoginGuard login_guard_;
  TRefusalFold refusal_fold_;
  std::vector<DelayedRefusal> refusals_;
};

}  // namespace telvo::server
