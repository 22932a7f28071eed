// Vocabulary of the server socket layer (TelvoSckt): the enumerations whose ordinals are
// passed around as numbers, the event signatures of the component and the listener, and
// the event senders' base. Pure declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/object.h"
#include "server/net/socket_errors.h"

namespace telvo::server {

class TDCustomWinSocket;
class TTelvoClientWinSocket;
class TTelvoWinSocket;
class TTelvoClientThread;

// How the listener delivers its clients. Only stThreadBlocking serves on this platform.
enum TServerType : int { stNonBlocking = 0, stThreadBlocking = 1 };

enum TSocketEvent : int {
  seLookup = 0,
  seConnecting = 1,
  seConnect = 2,
  seDisconnect = 3,
  seListen = 4,
  seAccept = 5,
  seWrite = 6,
  seRead = 7
};

enum TErrorEvent : int {
  eeGeneral = 0,
  eeSend = 1,
  eeReceive = 2,
  eeConnect = 3,
  eeDisconnect = 4,
  eeAccept = 5
};

// A set of TAsyncStyle is one byte, bit n standing for value n; the bits equal the
// classic socket notification codes (read 1, write 2, OOB 4, accept 8, connect 16, close 32).
enum TAsyncStyle : int {
  asRead = 0,
  asWrite = 1,
  asOOB = 2,
  asAccept = 3,
  asConnect = 4,
  asClose = 5
};
using TAsyncStyles = std::uint8_t;
constexpr TAsyncStyles AsyncStyleBit(TAsyncStyle style) {
  return static_cast<TAsyncStyles>(1u << static_cast<unsigned>(style));
}
inline constexpr TAsyncStyles kClientAsyncStyles = AsyncStyleBit(asRead) | AsyncStyleBit(asWrite) |
                                                   AsyncStyleBit(asConnect) |
                                                   AsyncStyleBit(asClose);     // 51
inline constexpr TAsyncStyles kListenerAsyncStyles = AsyncStyleBit(asAccept);  // 8

// Event signatures. Hooks are plain std::function members: assign them before the
// component is activated; they are read without a lock by the threads that raise them.
using TSocketNotifyEvent = std::function<void(TObject* Sender, TDCustomWinSocket* Socket)>;
using TSocketErrorEvent = std::function<void(TObject* Sender, TDCustomWinSocket* Socket,
                                             TErrorEvent& ErrorEvent, int& ErrorCode)>;
// Socket is the new connection's descriptor. A handler that supplies ClientSocket hands
// its ownership to the listener; the object must have been built for that descriptor.
using TGetSocketEvent = std::function<void(TObject* Sender, int Socket,
                                           std::unique_ptr<TTelvoClientWinSocket>& ClientSocket)>;
// A handler supplies a new, not yet started worker and hands its ownership to the listener.
using TGetThreadEvent = std::function<void(TObject* Sender, TTelvoClientWinSocket* ClientSocket,
                                           std::unique_ptr<TTelvoClientThread>& SocketThread)>;
using TThreadNotifyEvent = std::function<void(TObject* Sender, TTelvoClientThread* Thread)>;

// The socket objects' own hooks (bound by their owner, not published).
using TSocketEventHook = std::function<void(TDCustomWinSocket* Socket, TSocketEvent SocketEvent)>;
using TSocketErrorHook =
    std::function<void(TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent, int& ErrorCode)>;

// Failures caught inside the layer's own threads (routing, refused or expired first
// requests, worker loops, throwing hooks) are reported as text through this hook, since no
// exception may leave a thread. Runs in the thread that caught the failure, no lock held.
using TExceptionTextEvent = std::function<void(const std::string& Message)>;

// The listener's login check of a CONNECT before any worker is involved: whether some slot
// serves alias + user and the password is right. Runs in the accept thread without
// ListLock; must not block for long nor call into the listener.
enum class TLoginVerdict { kAccepted, kUnknownDatabase, kWrongPassword };
using TLoginCheckEvent = std::function<TLoginVerdict(
    const std::string& Alias, const std::string& User, const std::string& Password)>;

// Notice that a client was put in the waiting queue: its key and the queue's new length.
// Runs in the accept thread after ListLock was released.
using TClientQueuedEvent = std::function<void(const std::string& Key, std::size_t Waiting)>;

}  // namespace telvo::server
