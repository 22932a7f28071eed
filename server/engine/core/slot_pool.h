// The slot pool: one record per database slot (session name, connection, query, stored
// procedure, worker, list-view row, last statement) and the operations that build and tear
// it down — Connect, Disconnect, Add Thread, Remove Thread, worker creation and thread end.
// UI-free: the desktop console and the headless program both drive it and observe its
// rows; message boxes and the port dialog go through TSlotPoolHost.
#pragma once

#include <array>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/engine/core/server_log.h"
#include "server/engine/core/server_settings.h"
#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "server/net/socket_types.h"

namespace telvo::server {

class TTelvoSocket;
class TTelvoClientThread;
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
  // The status panel's "  PORT: " text changed.
  virtual void PortChanged(int /*port*/) {}
  // Rows were added, removed or updated (any thread; repaint from the GUI thread).
  virtual void RowsChanged() {}
  // Connected/disconnected: menu items and tool buttons follow.
  virtual void StateChanged(bool /*connected*/) {}
};

// One list-view row: caption, sub-items 0..7 (alias, user, client address, start time,
// end time, process time, status, spare) and the image (0 ready, 1 running).
struct TSlotRow {
  std::string caption;
  std::array<std::string, 8> sub_items;
  int image_index = 0;
};

// One database slot. The pool owns it; its worker uses the database objects from its own
// thread only, and reaches the row through the pool's ListViewLock.
struct TSlot {
  std::string session_name;
  std::string alias, user_id, password;
  std::string database_name;  // alias + decimal number, unique per alias
  std::unique_ptr<db::Connection> database;
  std::unique_ptr<db::Query> query;
  std::unique_ptr<db::StoredProc> stored_proc;
  RequestWorker* worker = nullptr;       // not owned (the listener owns its threads)
  TSlotRow row;
  std::string sql_text;                  // last statement, for the statement pane
  bool configured = false;               // built from Property.ini: its worker is pinned
};

class TSlotPool {
 public:
  // dir: the configuration folder (Property.ini, Aliases.ini, Server.ini, TelvoSvr.log).
  // The host must outlive the pool. Throws EConfigError when Server.ini is malformed.
  TSlotPool(std::filesystem::path dir, TSlotPoolHost& host);
  // Disconnects (stops and joins every worker) before the slots go.
  ~TSlotPool();
  TSlotPool(const TSlotPool&) = delete;
  TSlotPool& operator=(const TSlotPool&) = delete;

  // Operations of the main window; call them from one thread (the main thread). Failures
  // are shown through the host, never thrown.
  void Connect1Click();
  void Disconnect1Click();
  // The Add Thread dialog's choice. False when the slot could not be built.
  bool AddThread1Click(const std::string& alias, const std::string& user_id,
                       const std::string& password);
  void RemoveThread1Click(int row);

  // A port given on the command line wins over Property.ini (0 = any free port).
  void SetPortOverride(int port) { port_override_ = port; }
  // True when the first auto line of Property.ini asks for connect at start. A missing
  // file shows "<path> is not exist".
  bool AutoConnectWanted();

  bool Connected() const;
  int SlotCount() const;
  int Port() const;       // the configured port
  int BoundPort() const;  // the port actually listened on, 0 when not listening
  std::vector<TSlotRow> Rows() const;
  std::string SQLText(int row) const;
  // The slots' database names (alias + number), in row order.
  std::vector<std::string> DatabaseNames() const;
  std::vector<std::string> AliasNames() const;
  const std::filesystem::path& Dir() const { return dir_; }

  TServerLog& Log() { return log_; }
  const TServerSettings& Settings() const { return settings_; }
  TTelvoSocket& Socket() { return *socket_; }

  // ---- used by workers (their own thread) ----
  // Marks the slot's row running; returns its current row, -1 when the slot has none.
  int ShowRunning(TSlot& slot, const std::string& client_address);
  void ShowReady(TSlot& slot);
  void SetSQLText(TSlot& slot, std::string text);
  // Serialises stored-procedure parameter discovery across workers.
  std::mutex& DiscoveryLock() { return discovery_lock_; }

 private:
  std::unique_ptr<TSlot> BuildSlot(const std::string& alias, const std::string& user_id,
                                   const std::string& password, const std::string& db_name,
                                   bool ready_caption);
  static void FreeSlot(std::unique_ptr<TSlot> slot);
  void TelvoSocket1GetThread(std::unique_ptr<TTelvoClientThread>& SocketThread);
  void TelvoSocket1ThreadEnd(TTelvoClientThread* Thread);
  // The listener's login check: does a slot serve alias + user, with this password?
  TLoginVerdict CheckLogin(const std::string& alias, const std::string& user,
                           const std::string& password) const;
  void SetMenuState(bool connected);
  void Notify();

  std::filesystem::path dir_;
  TSlotPoolHost& host_;
  TServerLog log_;
  TServerSettings settings_;
  db::AliasConfig aliases_;
  int port_override_ = -1;
  int session_counter_ = 0;

  // ListViewLock: the slot list and every row. Workers take it for their row updates and
  // at thread end; Connect, Add Thread and Disconnect take it for every list change.
  mutable std::mutex list_view_lock_;
  std::vector<std::unique_ptr<TSlot>> slots_;
  int slot_count_ = 0;
  bool connected_ = false;
  bool disconnecting_ = false;  // slot removals are logged once, as a whole
  std::mutex discovery_lock_;
  // Signalled whenever a slot gets its worker (Connect waits for the accept thread's
  // start-up workers so that an Add Thread right after it cannot take their slots).
  std::condition_variable workers_changed_;

  // Declared last: destroyed (deactivated, every worker joined) before the slots go.
  std::unique_ptr<TTelvoSocket> socket_;
};

}  // namespace telvo::server
