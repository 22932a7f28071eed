// What a client failure means, apart from which component reports it. Applications catch the
// components' own classes (EReduzSocketError, ETelvoNECTORException, EXDataSetException,
// ETelvoFtpException); each failure with a known meaning is also one of the meaning classes
// below, so that a caller can tell "retry" from "report" without matching message texts:
//   catch (const EConnectionLost& e) { if (e.RetrySafe()) ...; }
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// The common root of the meaning classes. Not an Exception itself: the component class
// carries the message, so that catching by component and by meaning both work.
class TELVO_EXPORT EFailureMeaning {
 public:
  virtual ~EFailureMeaning() = default;
  // The exception's message (what()); a meaning standing alone, as a constructor argument
  // of TFailure, has none.
  virtual const char* Text() const noexcept { return ""; }
  // True when sending the same request again cannot make it run twice.
  virtual bool RetrySafe() const noexcept = 0;

 protected:
  EFailureMeaning() = default;
  EFailureMeaning(const EFailureMeaning&) = default;
  EFailureMeaning& operator=(const EFailureMeaning&) = default;
};

// The server or its database answered the request with an error ("-1;..."): the status and
// the text after the ";". The request was refused or failed on the server.
class TELVO_EXPORT EServerError : public EFailureMeaning {
 public:
  EServerError(int status, std::string server_message)
      : status_(status), server_message_(std::move(server_message)) {}
  int Status() const { return status_; }
  const std::string& ServerMessage() const { return server_message_; }
  bool RetrySafe() const noexcept override { return false; }

 private:
  int status_;
  std::string server_message_;
};

// The server refused the login: a wrong password, an alias or user that no slot serves, or
// an address or user locked out after refused logins. Retrying with the same login fails
// the same way.
class TELVO_EXPORT ELoginRefused : public EFailureMeaning {
 public:
  explicit ELoginRefused(std::string server_message) : server_message_(std::move(server_message)) {}
  const std::string& ServerMessage() const { return server_message_; }
  bool RetrySafe() const noexcept override { return false; }

 private:
  std::string server_message_;
};

// The connection broke (or could not be made). A retry is safe only when no byte of the
// request had left and no byte of its reply had arrived: otherwise the server may have run
// it.
class TELVO_EXPORT EConnectionLost : public EFailureMeaning {
 public:
  EConnectionLost(bool request_sent, bool reply_started)
      : request_sent_(request_sent), reply_started_(reply_started) {}
  bool RequestSent() const { return request_sent_; }
  bool ReplyStarted() const { return reply_started_; }
  bool RetrySafe() const noexcept override { return !request_sent_ && !reply_started_; }

 private:
  bool request_sent_;
  bool reply_started_;
};

// No reply (or no room to write) within the connection's TimeOut. The request may still run
// on the server when it had been sent.
class TELVO_EXPORT ETimedOut : public EFailureMeaning {
 public:
  explicit ETimedOut(bool request_sent) : request_sent_(request_sent) {}
  bool RequestSent() const { return request_sent_; }
  bool RetrySafe() const noexcept override { return !request_sent_; }

 private:
  bool request_sent_;
};

// A COMMIT was sent and its reply never came: the transaction may or may not have been
// committed. Never retry blindly; check the data.
class TELVO_EXPORT ECommitUnknown : public EFailureMeaning {
 public:
  bool RetrySafe() const noexcept override { return false; }
};

// A component's exception class with a meaning: TFailure<EXDataSetException, EConnectionLost>
// is caught as either.
template <class Component, class Meaning>
class TFailure final : public Component, public Meaning {
 public:
  TFailure(const std::string& text, const Meaning& meaning) : Component(text), Meaning(meaning) {}
  const char* Text() const noexcept override { return this->what(); }
};

// The meaning `cause` carries, or null.
inline const EFailureMeaning* MeaningOf(const std::exception& cause) {
  return dynamic_cast<const EFailureMeaning*>(&cause);
}

// Throws `text` as a Component exception that keeps the meaning of `cause` (a plain
// Component exception when cause has none). Used where one component reports another's
// failure under its own class.
template <class Component>
[[noreturn]] void ThrowAs(const std::exception& cause, const std::string& text) {
  if (auto* m = dynamic_cast<const EServerError*>(&cause)) throw TFailure<Component, EServerError>(text, *m);
  if (auto* m = dynamic_cast<const ELoginRefused*>(&cause)) throw TFailure<Component, ELoginRefused>(text, *m);
  if (auto* m = dynamic_cast<const EConnectionLost*>(&cause)) throw TFailure<Component, EConnectionLost>(text, *m);
  if (auto* m = dynamic_cast<const ETimedOut*>(&cause)) throw TFailure<Component, ETimedOut>(text, *m);
  if (auto* m = dynamic_cast<const ECommitUnknown*>(&cause)) throw TFailure<Component, ECommitUnknown>(text, *m);
  throw Component(text);
}

// The server's answers that refuse a login: an alias, user or password no slot accepts, an
// address locked out after refused logins (answered alike), and a first request that is not
// a login at all (another kind of server, or another dialect).
inline constexpr std::string_view kLoginRefusedTexts[] = {"Database is not valid",
                                                          "Check your Server Type!!"};

inline bool IsLoginRefusal(std::string_view server_message) {
  for (std::string_view text : kLoginRefusedTexts) {
    if (server_message.substr(0, text.size()) == text) return true;
  }
  return false;
}

// Answers that refuse a connection before anything of its request ran: the same request may
// go to another server.
inline constexpr std::string_view kNothingRanTexts[] = {"Server busy: ", "Too many connections"};

inline bool IsNothingRanRefusal(std::string_view server_message) {
  for (std::string_view text : kNothingRanTexts) {
    if (server_message.substr(0, text.size()) == text) return true;
  }
  return IsLoginRefusal(server_message);
}

// Throws a negative status reply as a Component exception carrying the server's text: a
// refused login as ELoginRefused, anything else as EServerError.
template <class Component>
[[noreturn]] void ThrowStatus(int status, std::string_view server_message) {
  std::string text(server_message);
  if (IsLoginRefusal(text)) throw TFailure<Component, ELoginRefused>(text, ELoginRefused(text));
  throw TFailure<Component, EServerError>(text, EServerError(status, text));
}

// True when the failure proves that the server ran nothing of the request, so that it may be
// sent to another server: no connection, a refused login, a busy server, or a connection
// lost before any byte of the request left.
inline bool NothingRan(const std::exception& cause) {
  if (dynamic_cast<const ELoginRefused*>(&cause)) return true;
  if (auto* m = dynamic_cast<const EServerError*>(&cause)) {
    return IsNothingRanRefusal(m->ServerMessage());
  }
  if (auto* m = dynamic_cast<const EConnectionLost*>(&cause)) return !m->RequestSent();
  if (auto* m = dynamic_cast<const ETimedOut*>(&cause)) return !m->RequestSent();
  return false;
}

}  // namespace telvo::client
