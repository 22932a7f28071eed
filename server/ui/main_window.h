// MainWindow: the server's desktop console. A thin window over the slot pool: the menus
// and tool buttons call the pool's operations, the list view shows the slots' status and
// the status bar shows the port and a clock. The window lives in the notification area
// when minimised (when the desktop has one) and is closed only through "E&xit".
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/engine/core/slot_pool.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QSystemTrayIcon;
class QToolBar;
class QTreeWidget;
class QLabel;

namespace telvo::server {

class ClockLabel;

// Owns the slot pool (and through it the listener and the workers). GUI thread only,
// except StatusChanged, ShowMessage, PortChanged and StateChanged, which may be called from
// any thread: they post to the GUI thread and touch no widget from the caller's thread.
class MainWindow : public QMainWindow, public TSlotPoolHost {
  Q_OBJECT

 public:
  static constexpr const char* kApplicationTitle = "Telvo Server";

  // dir: the configuration folder. port_override: a port that wins over Property.ini
  // (0 = any free port), -1 for none. Throws EConfigError when Server.ini is malformed.
  explicit MainWindow(std::filesystem::path dir, int port_override = -1,
                      QWidget* parent = nullptr);
  // Stops every worker (waiting for busy ones) before the widgets go.
  ~MainWindow() override;

  // Program start: auto connect and the "[Start]" log line, then into the tray, or shown
  // maximised when there is no tray.
  void Start();

  TSlotPool& Pool() { return *pool_; }
  bool TrayAvailable() const { return tray_ != nullptr; }

  // Desktop services, replaceable for tests: opening a file with the desktop's program
  // and asking the operator for a file (empty when cancelled).
  using UrlOpener = std::function<bool(const QUrl&)>;
  using FileChooser = std::function<QString(QWidget*)>;
  void SetDesktopServices(UrlOpener opener, FileChooser chooser);

  // What the menus, tool buttons, tray menu and list view do (the slots of their actions).
  void ConnectSlots();            // "&Connect"
  void DisconnectSlots();         // "&Disconnect"
  void AddSlot();                 // "&Add Thread": asks for alias, user and password first
  void RemoveSelectedSlot();      // "&Remove Thread"
  void Exit();                    // "E&xit": stops the server, then the window closes
  void ChooseFont();              // "&Font..."
  void ToggleToolBar();           // "&Toolbar"
  void EditProperties();          // "&Properties..."
  void ShowAbout();               // "About..."
  void OpenAliasConfiguration();  // "BDE &Configuration..."
  void RestoreFromTray();         // "&Show", or the tray icon
  void MinimiseToTray();          // "&Hide"
  void ShowSelectedStatement();   // a double click on a row

  // TSlotPoolHost
  void ShowMessage(const std::string& text) override;
  bool AskPort(int& port) override;
  void PortChanged(int port) override;
  void StatusChanged() override;
  void StateChanged(bool connected) override;

 Q_SIGNALS:
  // Emitted from any thread; delivered to RefreshRows in the GUI thread (queued).
  void StatusChangedQueued();
  // The window was closed through "E&xit": the server has stopped.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  class TBusy;

  void StartServing();
  void OnFirstActivation();
  void StopServing();
  void BuildActions();
  void BuildLayout();
  void BuildTray();
  void RefreshRows();
  void FitColumns();
  void ShowMessageBox(const QString& text);
  void ApplyState(bool connected);
  void SetStatusPort(int port);
  void ShowTrayMenuState(bool minimised);
  int SelectedRow() const;
  QStringList AliasList() const;

  std::unique_ptr<TSlotPool> pool_;
  std::atomic<bool> refresh_pending_{false};
  std::atomic<bool> closing_{false};
  bool first_activation_ = true;
  bool exiting_ = false;
  bool closed_ = false;
  bool busy_ = false;          // a pool operation (maybe with a dialog) is running
  bool exit_pending_ = false;  // Exit chosen while busy
  QIcon row_images_[2];        // ready, running
  UrlOpener url_opener_;
  FileChooser file_chooser_;

  // Widgets and actions: children of the window, named as on the form.
  QAction* connect1_ = nullptr;
  QAction* disconnect1_ = nullptr;
  QAction* add_thread1_ = nullptr;
  QAction* remove_thread1_ = nullptr;
  QAction* exit1_ = nullptr;
  QAction* auto_connect1_ = nullptr;
  QAction* font1_ = nullptr;
  QAction* properties1_ = nullptr;
  QAction* toolbar1_ = nullptr;
  QAction* bde_configuration1_ = nullptr;
  QAction* about1_ = nullptr;
  QAction* show1_ = nullptr;
  QAction* close1_ = nullptr;
  QAction* menu_item1_ = nullptr;
  QMenu* popup_menu1_ = nullptr;
  QWidget* cool_bar1_ = nullptr;
  QToolBar* tool_bar2_ = nullptr;
  QTreeWidget* list_view1_ = nullptr;
  QSplitter* splitter1_ = nullptr;
  QPlainTextEdit* memo_sql_ = nullptr;
  QLabel* pnl_status_ = nullptr;
  ClockLabel* zedude_du1_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace telvo::server
