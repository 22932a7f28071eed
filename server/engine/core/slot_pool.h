// The slot pool: one record per database slot (its database objects, its worker and what
// it is doing) and the operations that connect, disconnect, add and remove slots and give
// each its worker. UI-free: the console and the headless program drive it and format its
// status records; message boxes and the port dialog go through TSlotPoolHost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/engine/core/server_log.h"
#include "server/engine/core/server_metrics.h"
#include "server/engine/core/server_settings.h"
#include "server/engine/db/alias_config.h"
#include "server/net/listener_callbacks.h"

namespace telvo::server {

namespace db {
class Connection;
class Query;
class StoredProc;
}  // namespace db

class Listener;
class WorkerThread;
class RequestWorker;

// What the pool asks of its user interface. Calls marked "any thread" may come from
// workers; the others come from the thread that called the pool operation.
class TSlotPoolHost {
 public:
  virtual ~TSlotPoolHost() = default;
  // A message box (the headless program logs and prints it).
  virtual void ShowMessage(const std::string& text) = 0;
  // The port dialog; false when cancelled.
  virtual bool AskPort(int& port) = 0;
  // The port to show changed.
  virtual void PortChanged(int /*port*/) {}
  // Slots were added or removed, or a slot's status changed (any thread; read Status()
  // and repaint from the GUI thread).
  virtual void StatusChanged() {}
  // Connected/disconnected: menu items and tool buttons follow.
  virtual void StateChanged(bool /*connected*/) {}
};

enum class TSlotState {
  kStarting,  // open, its worker not started yet: no client can reach it
  kReady,     // its worker waits for a client
  kRunning,   // its worker serves a client
};

// A slot's status as observers get it: values, formatted by whoever shows them.
struct TSlotStatus {
  using WallClock = std::chrono::system_clock;

  std::string alias;
  std::string user_id;
  std::string database_name;  // alias + decimal number, unique per alias
  // Opened at Connect from Property.ini; false for a slot added at run time.
  bool configured = false;
  TSlotState state = TSlotState::kStarting;
  std::string client_address;  // of the current or last client; empty before the first
  // The current or last client session: none before the first; no end while one runs.
  std::optional<WallClock::time_point> session_start;
  std::optional<WallClock::time_point> session_end;
  // Length of the last finished session, measured on the steady clock.
  std::chrono::steady_clock::duration processing_time{};
  std::string last_statement;  // for the statement pane; empty before the first
};

// One database slot. The pool owns it. Its worker uses the database objects from its own
// thread only and changes the status fields through the pool, under the pool's lock.
struct TSlot {
  TSlot();
  ~TSlot();  // where the database classes are complete
  TSlot(const TSlot&) = delete;
  TSlot& operator=(const TSlot&) = delete;

  // Fixed once the slot is built.
  std::string session_name;
  std::string alias, user_id, password;
  std::string database_name;  // alias + decimal number, unique per alias
  bool configured = false;    // built from Property.ini: its worker is pinned
  std::unique_ptr<db::Connection> database;
  std::unique_ptr<db::Query> query;
  std::unique_ptr<db::StoredProc> stored_proc;

  // Guarded by the pool's slots lock.
  RequestWorker* worker = nullptr;  // not owned (the listener owns its threads)
  TSlotState state = TSlotState::kStarting;
  std::string client_address;
  std::optional<TSlotStatus::WallClock::time_point> session_start, session_end;
  std::chrono::steady_clock::time_point session_start_steady{};
  std::chrono::steady_clock::duration processing_time{};
  std::string last_statement;
};

class TSlotPool : private ListenerCallbacks {
 public:
  // dir: the configuration folder (Property.ini, Aliases.ini, Server.ini, TelvoSvr.log).
  // The host must outlive the pool. Throws EConfigError when Server.ini is malformed.
  TSlotPool(std::filesystem::path dir, TSlotPoolHost& host);
  // Disconnects (stops and joins every worker) before the slots go.
  ~TSlotPool();
  TSlotPool(const TSlotPool&) = delete;
  TSlotPool& operator=(const TSlotPool&) = delete;

  // Operator actions; call them from one thread (the main thread). Failures are shown
  // through the host, never thrown.
  // Reads Property.ini, opens its slots (skipping those that fail) and starts listening.
  // Refuses a slot count whose descriptors do not fit the process's limit.
  void ConnectAllSlots();
  // Why the last ConnectAllSlots left the pool disconnected (also when it showed no
  // message, as for a file without active entries); empty after one that connected.
  // Main thread only.
  const std::string& ConnectFailure() const { return connect_failure_; }
  // Stops listening, ends every worker (a busy one's client is cut off) and frees the slots.
  void DisconnectAllSlots();
  // Opens one more slot and starts its worker. False when the slot could not be built.
  // configured: the slot counts as one of Property.ini's (its worker is pinned).
  bool AddSlot(const std::string& alias, const std::string& user_id, const std::string& password,
               bool configured = false);
  // Re-reads Server.ini (a malformed file keeps the settings in force) and Property.ini:
  // slots are added and removed until each active entry has its count, idle slots going
  // first and busy ones after their client. Not connected, it connects. Reports what it
  // did through the host and the log; returns false when a file could not be applied.
  bool Reload();
  // Stops the worker of the slot at row: an idle one ends at once, a busy one after its
  // client; the slot goes when its worker has ended. Rows out of range are ignored.
  void RemoveSlot(int row);

  // A port given on the command line wins over Property.ini (0 = any free port).
  void SetPortOverride(int port) { port_override_ = port; }
  // True when the first auto line of Property.ini asks for connect at start. A missing
  // file shows "<path> is not exist".
  bool AutoConnectWanted();

  // Observers; safe from any thread.
  bool Connected() const;
  int SlotCount() const;
  int Port() const;       // the configured port
  int BoundPort() const;  // the port actually listened on, 0 when not listening
  // Every slot's status, in row order.
  std::vector<TSlotStatus> Status() const;
  // Clients waiting for a busy slot and the longest wait among them.
  struct TQueueStatus {
    std::size_t waiting = 0;
    std::chrono::steady_clock::duration longest_wait{};
  };
  TQueueStatus QueueStatus() const;
  // The serving counters (workers add to them).
  TServerMetrics& Metrics() { return metrics_; }
  const TServerMetrics& Metrics() const { return metrics_; }
  // The last statement of the slot at row; empty when there is none.
  std::string SQLText(int row) const;
  // The slots' database names (alias + number), in row order.
  std::vector<std::string> DatabaseNames() const;
  std::vector<std::string> AliasNames() const;
  const std::filesystem::path& Dir() const { return dir_; }

  TServerLog& Log() { return log_; }
  // The settings in force. A reload puts new ones in place; the ones a worker still reads
  // stay alive (every version is kept: reloads are rare and a version is small).
  const TServerSettings& Settings() const { return *settings_.load(std::memory_order_acquire); }

  // ---- used by workers (their own thread) ----
  // A client's session on the slot began (its connect request was accepted). Returns the
  // slot's row, -1 when the slot is no longer in the pool.
  int MarkSessionStarted(TSlot& slot, const std::string& client_address);
  void MarkSessionEnded(TSlot& slot);
  void SetLastStatement(TSlot& slot, std::string text);
  // Serialises stored-procedure parameter discovery across workers.
  std::mutex& DiscoveryLock() { return discovery_lock_; }

 private:
  std::unique_ptr<TSlot> BuildSlot(const std::string& alias, const std::string& user_id,
                                   const std::string& password, const std::string& db_name,
                                   bool configured);
  static void FreeSlot(std::unique_ptr<TSlot> slot);
  // The listener's callbacks.
  // It asks for a worker: one for the first slot without one, or none.
  std::unique_ptr<WorkerThread> CreateWorker() override;
  // A worker has ended (in its own thread): its slot leaves the pool, or during Disconnect
  // once the listener is down.
  void WorkerEnded(WorkerThread& worker) override;
  // A failure inside the listener's threads goes to the log as it is.
  void ListenerFailure(const std::string& text) override { log_.Plain(text); }
  // The login check: does a slot serve alias + user, with this password?
  TLoginVerdict CheckLogin(const std::string& alias, const std::string& user,
                           const std::string& password) override;
  void SetConnected(bool connected);
  // Hands the listener and the log what the settings in force say.
  void ApplySettings(const TServerSettings& settings);
  // Lowers the listener's client limit to what the descriptor limit leaves beside the slots
  // (logged when it does), once the slot count is known.
  void FitClientsToDescriptors(const struct TDescriptorDemand& demand, long long limit);
  void NotifyStatusChanged();

  std::filesystem::path dir_;
  TSlotPoolHost& host_;
  TServerLog log_;
  std::atomic<const TServerSettings*> settings_{nullptr};
  std::vector<std::unique_ptr<const TServerSettings>> settings_kept_;  // main thread only
  TServerMetrics metrics_;
  db::AliasConfig aliases_;
  int port_override_ = -1;
  int session_counter_ = 0;
  std::string connect_failure_;  // main thread only

  // The slots lock: the slot list and every slot's worker and status fields. Workers take
  // it for their status updates and at their end; Connect, Add and Disconnect take it for
  // every list change.
  mutable std::mutex slots_lock_;
  std::vector<std::unique_ptr<TSlot>> slots_;
  int slot_count_ = 0;
  bool connected_ = false;
  bool disconnecting_ = false;  // slots stay until the listener is down, then go at once
  std::mutex discovery_lock_;
  // Signalled whenever a slot gets its worker (Connect waits for the accept thread's
  // start-up workers so that an AddSlot right after it cannot take their slots).
  std::condition_variable workers_changed_;

  // Declared last: destroyed (deactivated, every worker joined) before the slots go.
  std::unique_ptr<Listener> listener_;
};

}  // namespace telvo::server
