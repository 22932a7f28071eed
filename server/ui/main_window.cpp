// The console's construction and window life: menus, tool bar, list view, statement pane,
// status bar, tray, start-up, minimise-to-tray and close. The menu actions, the pool's
// callbacks and the slot table's texts are in main_window_actions.cpp.
#include "server/ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "server/ui/clock_label.h"
#include "server/ui/images.h"

namespace telvo::server {
namespace {

// Designed width of a column in pixels, and a sample of its longest text that FitColumns measures
// so the width can grow with the font.
struct TColumn {
  const char* caption;
  int width;
  const char* widest;  // the longest text the column shows, to fit larger fonts
};
// The state caption, then the seven columns of a slot's row.
constexpr TColumn kColumns[] = {{"", 40, ""},
                                {"Database Name", 110, ""},
                                {"DB User-ID", 85, ""},
                                {"Client IP Address", 118, "255.255.255.255"},
                                {"Start Time", 150, "0000/00/00 00:00:00:000"},
                                {"End Time", 100, "00:00:00:000"},
                                {"Process Time", 100, "00:00:00:000"},
                                {"Thread Status", 93, "running"}};
constexpr int kCellPadding = 16;
// Eight: the state caption column plus the seven slot columns.
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
constexpr int kStatementPaneHeight = 64;
constexpr int kClockWidth = 131;

// The list and the statement pane use the first of these families that is installed, at 13 pixels.
QFont ListFont() {
  QFont f;
  f.setFamilies({QString::fromUtf8("돋움"), "Dotum", "DejaVu Sans"});
  f.setPixelSize(13);
  return f;
}

// The action is owned by parent; the object name lets it be found by name among the window's
// children.
QAction* NewAction(QObject* parent, const char* name, const char* text) {
  auto* a = new QAction(QString::fromUtf8(text), parent);
  a->setObjectName(name);
  return a;
}

// Icon and hint are set on the action rather than the button, so the menu entry for the same
// action shows the icon too, and enabling the action in ApplyState greys both.
QToolButton* NewToolButton(QWidget* parent, const char* name, QAction* action,
                           const char* hint, TToolImage image) {
  // The button copies icon, hint and state from its action whenever the action changes.
  action->setIcon(ToolImage(image));
  action->setToolTip(hint);
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setDefaultAction(action);
  b->setAutoRaise(true);
  return b;
}

}  // namespace

// The pool gets this window as its host before any widget exists. BuildActions must run before
// BuildLayout and BuildTray, as the tool buttons use the actions and the tray uses the popup menu;
// ApplyState needs the actions too. The flags leave out a maximise button.
MainWindow::MainWindow(std::filesystem::path dir, int port_override, QWidget* parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      pool_(std::make_unique<TSlotPool>(std::move(dir), *this)),
      url_opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      file_chooser_([](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, "BDE Configuration");
      }) {
  // Negative means no override; 0 is passed on, and ApplyState later shows the port actually
  // bound.
  if (port_override >= 0) pool_->SetPortOverride(port_override);
  // Cached once: RefreshRows sets one of these two on every row each time it runs.
  row_images_[0] = RowImage(0);
  row_images_[1] = RowImage(1);
  setObjectName("FormNTSrv");
  setWindowTitle("- Server");
  setWindowIcon(ApplicationIcon());
  QFont window_font = font();
  window_font.setFamilies({"MS Sans Serif", window_font.family()});
  setFont(window_font);

  BuildActions();
  BuildLayout();
  BuildTray();
  // Folded log repeats are summed up once their window ends, even while nothing else logs.
  auto* log_timer = new QTimer(this);
  connect(log_timer, &QTimer::timeout, this, [this] { pool_->Log().FlushRepeats(); });
  log_timer->start(1000);
  // Queued, because StatusChanged may emit from worker threads: RefreshRows then runs on the GUI
  // thread, where the list may be touched.
  connect(this, &MainWindow::StatusChangedQueued, this, &MainWindow::RefreshRows,
          Qt::QueuedConnection);
  // Start disconnected: only Connect is enabled until the pool reports StateChanged(true).
  ApplyState(false);
  resize(900, 480);
}

MainWindow::~MainWindow() {
  // Workers report to this window until they are joined; from here on nothing is shown.
  closing_.store(true);
  pool_.reset();  // the pool swallows errors while closing
}

// Replaces both defaults set in the constructor; both are called only from OpenAliasConfiguration.
void MainWindow::SetDesktopServices(UrlOpener opener, FileChooser chooser) {
  url_opener_ = std::move(opener);
  file_chooser_ = std::move(chooser);
}

// Two Exit actions exist, one in the File menu and one in the tray menu, and both call Exit. Show
// and Hide share the tray menu; ShowTrayMenuState keeps one of them visible.
void MainWindow::BuildActions() {
  connect1_ = NewAction(this, "Connect1", "&Connect");
  disconnect1_ = NewAction(this, "Disconnect1", "&Disconnect");
  add_thread1_ = NewAction(this, "AddThread1", "&Add Thread");
  remove_thread1_ = NewAction(this, "RemoveThread1", "&Remove Thread");
  exit1_ = NewAction(this, "Exit1", "E&xit");
  auto_connect1_ = NewAction(this, "AutoConnect1", "&Auto Connect");
  font1_ = NewAction(this, "Font1", "&Font...");
  properties1_ = NewAction(this, "Properties1", "&Properties...");
  toolbar1_ = NewAction(this, "Toolbar1", "&Toolbar");
  toolbar1_->setCheckable(true);
  // Starts checked to match the visible tool bar; ToggleToolBar keeps the two in step.
  toolbar1_->setChecked(true);
  bde_configuration1_ = NewAction(this, "BDEConfiguration1", "BDE &Configuration...");
  about1_ = NewAction(this, "About1", "About...");
  show1_ = NewAction(this, "show1", "&Show");
  close1_ = NewAction(this, "Close1", "&Hide");
  // Hidden at first; ShowTrayMenuState decides between Show and Hide from then on.
  close1_->setVisible(false);
  menu_item1_ = NewAction(this, "MenuItem1", "E&xit");

  QMenuBar* bar = menuBar();
  bar->setObjectName("MainMenu1");
  QMenu* file = bar->addMenu("&File");
  file->setObjectName("File1");
  file->addActions({connect1_, disconnect1_, add_thread1_, remove_thread1_});
  file->addSeparator();
  file->addAction(exit1_);
  QMenu* options = bar->addMenu("&Options");
  options->setObjectName("Options1");
  options->addActions({auto_connect1_, font1_, properties1_, toolbar1_});
  options->addSeparator();
  options->addAction(bde_configuration1_);
  QMenu* help = bar->addMenu("&Help");
  help->setObjectName("Help1");
  help->addAction(about1_);

  popup_menu1_ = new QMenu(this);
  popup_menu1_->setObjectName("PopupMenu1");
  popup_menu1_->addActions({show1_, close1_});
  popup_menu1_->addSeparator();
  popup_menu1_->addAction(menu_item1_);

  connect(connect1_, &QAction::triggered, this, &MainWindow::ConnectSlots);
  connect(disconnect1_, &QAction::triggered, this, &MainWindow::DisconnectSlots);
  connect(add_thread1_, &QAction::triggered, this, &MainWindow::AddSlot);
  connect(remove_thread1_, &QAction::triggered, this, &MainWindow::RemoveSelectedSlot);
  connect(exit1_, &QAction::triggered, this, &MainWindow::Exit);
  connect(font1_, &QAction::triggered, this, &MainWindow::ChooseFont);
  connect(properties1_, &QAction::triggered, this, &MainWindow::EditProperties);
  connect(toolbar1_, &QAction::triggered, this, &MainWindow::ToggleToolBar);
  connect(bde_configuration1_, &QAction::triggered, this, &MainWindow::OpenAliasConfiguration);
  connect(about1_, &QAction::triggered, this, &MainWindow::ShowAbout);
  connect(show1_, &QAction::triggered, this, &MainWindow::RestoreFromTray);
  connect(close1_, &QAction::triggered, this, &MainWindow::MinimiseToTray);
  connect(menu_item1_, &QAction::triggered, this, &MainWindow::Exit);
}

void MainWindow::BuildLayout() {
  auto* central = new QWidget(this);
  central->setObjectName("Panel0");
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  // Tool bar with the banner beside it.
  cool_bar1_ = new QWidget(central);
  cool_bar1_->setObjectName("CoolBar1");
  auto* cool = new QHBoxLayout(cool_bar1_);
  cool->setContentsMargins(2, 2, 6, 2);
  tool_bar2_ = new QToolBar(cool_bar1_);
  tool_bar2_->setObjectName("ToolBar2");
  // Matches the 28-pixel square the tool images are painted on, so they are not scaled.
  tool_bar2_->setIconSize(QSize(28, 28));
  tool_bar2_->setMovable(false);
  tool_bar2_->setFloatable(false);
  tool_bar2_->addWidget(NewToolButton(tool_bar2_, "btnConnect", connect1_, "Connect",
                                      TToolImage::kConnect));
  tool_bar2_->addWidget(NewToolButton(tool_bar2_, "btnDisconnect", disconnect1_, "Disconnect",
                                      TToolImage::kDisconnect));
  tool_bar2_->addSeparator();
  tool_bar2_->addWidget(NewToolButton(tool_bar2_, "btnFont", font1_, "Font", TToolImage::kFont));
  tool_bar2_->addWidget(NewToolButton(tool_bar2_, "btnProperty", properties1_, "Properties",
                                      TToolImage::kProperties));
  tool_bar2_->addWidget(NewToolButton(tool_bar2_, "btnBDE", bde_configuration1_,
                                      "BDEConfiguration", TToolImage::kBde));
  cool->addWidget(tool_bar2_);
  cool->addStretch();
  auto* banner_icon = new QLabel(cool_bar1_);
  banner_icon->setObjectName("Image1");
  banner_icon->setPixmap(ApplicationIcon().pixmap(24, 24));
  auto* banner = new QLabel("Telvo Server - three-tier database middleware", cool_bar1_);
  banner->setObjectName("Label1");
  QFont courier = banner->font();
  courier.setFamilies({"Courier New", "DejaVu Sans Mono", "Monospace"});
  courier.setStyleHint(QFont::TypeWriter);
  banner->setFont(courier);
  cool->addWidget(banner_icon);
  cool->addWidget(banner);
  layout->addWidget(cool_bar1_);

  // The slot list over the statement pane.
  splitter1_ = new QSplitter(Qt::Vertical, central);
  splitter1_->setObjectName("Splitter1");
  list_view1_ = new QTreeWidget(splitter1_);
  list_view1_->setObjectName("ListView1");
  list_view1_->setColumnCount(kColumnCount);
  QStringList captions;
  for (const auto& c : kColumns) captions << c.caption;
  list_view1_->setHeaderLabels(captions);
  // From 1: the caption column keeps the default alignment, the slot columns are centred.
  for (int i = 1; i < kColumnCount; ++i) {
    list_view1_->headerItem()->setTextAlignment(i, Qt::AlignCenter);
  }
  // The last column must not stretch, so the widths FitColumns sets stay as they are.
  list_view1_->header()->setStretchLastSection(false);
  list_view1_->setRootIsDecorated(false);
  list_view1_->setUniformRowHeights(true);
  list_view1_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_view1_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_view1_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_view1_->setFocusPolicy(Qt::NoFocus);
  list_view1_->setIconSize(QSize(16, 16));
  list_view1_->setFont(ListFont());
  // After setFont, so the cell widths are measured with the list's own font.
  FitColumns();
  memo_sql_ = new QPlainTextEdit(splitter1_);
  memo_sql_->setObjectName("memoSQL");
  memo_sql_->setReadOnly(true);
  memo_sql_->setFont(ListFont());
  splitter1_->addWidget(list_view1_);
  splitter1_->addWidget(memo_sql_);
  // Extra height goes to the list; the statement pane keeps its height when the window grows.
  splitter1_->setStretchFactor(0, 1);
  splitter1_->setStretchFactor(1, 0);
  splitter1_->setSizes({400, kStatementPaneHeight});
  layout->addWidget(splitter1_, 1);
  connect(list_view1_, &QTreeWidget::itemDoubleClicked, this, &MainWindow::ShowSelectedStatement);

  // Status bar: port on the left, clock on the right.
  auto* panel4 = new QSplitter(Qt::Horizontal, central);
  panel4->setObjectName("Panel4");
  panel4->setChildrenCollapsible(false);
  pnl_status_ = new QLabel(panel4);
  pnl_status_->setObjectName("pnlStatus");
  pnl_status_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  zedude_du1_ = new ClockLabel(panel4);
  zedude_du1_->setObjectName("ZedudeDu1");
  zedude_du1_->SetFontColor(Qt::black);
  // At least 131 pixels, more when the font makes a full date and time wider than that with
  // padding.
  zedude_du1_->setMinimumWidth(
      std::max(kClockWidth, zedude_du1_->fontMetrics().horizontalAdvance("0000/00/00 00:00:00") +
                                kCellPadding));
  panel4->addWidget(pnl_status_);
  panel4->addWidget(zedude_du1_);
  panel4->setStretchFactor(0, 1);
  panel4->setStretchFactor(1, 0);
  layout->addWidget(panel4);

  setCentralWidget(central);
}

// Column 0 always keeps its 40 pixels. For the others the width is the larger of the design and
// the wider of header and sample, plus 16: if "Client IP Address" measured 140 pixels, the column
// would get 156 instead of 118. Called again by ChooseFont.
void MainWindow::FitColumns() {
  // The designed widths, widened where the list's font makes a header or a value longer.
  const QFontMetrics cells(list_view1_->font());
  const QFontMetrics header(list_view1_->header()->font());
  for (int i = 0; i < kColumnCount; ++i) {
    const int needed = std::max(header.horizontalAdvance(kColumns[i].caption),
                                cells.horizontalAdvance(kColumns[i].widest)) +
                       kCellPadding;
    list_view1_->setColumnWidth(i, i == 0 ? kColumns[i].width : std::max(kColumns[i].width, needed));
  }
}

// Without a tray, tray_ stays null: the window then shows maximised at Start and stays in the task
// bar when minimised.
void MainWindow::BuildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(ApplicationIcon(), this);
  tray_->setObjectName("TrayIcon");
  tray_->setToolTip(kApplicationTitle);
  // The tray shares popup_menu1_, so BuildActions has to have run.
  tray_->setContextMenu(popup_menu1_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Some desktops deliver only single clicks on tray icons: either restores.
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) RestoreFromTray();
  });
}

// StartServing sets first_activation_, which is cleared here when there is a tray: the window is
// only given the maximised state without being shown, so it starts hidden in the tray.
void MainWindow::Start() {
  StartServing();
  if (tray_) {
    // Straight into the tray: the first activation would only minimise it again. Restored,
    // it opens maximised.
    first_activation_ = false;
    setWindowState(windowState() | Qt::WindowMaximized);
    ShowTrayMenuState(true);
  } else {
    showMaximized();
  }
}

void MainWindow::StartServing() {
  first_activation_ = true;
  // Auto connect runs before the tray icon appears and before the log's start line.
  if (pool_->AutoConnectWanted()) ConnectSlots();
  if (tray_) tray_->show();
  pool_->Log().Plain("[Start]");
}

// One-shot per StartServing: clears the flag on the first activation and, only when there is a
// tray, minimises the window.
void MainWindow::OnFirstActivation() {
  if (!first_activation_) return;
  first_activation_ = false;
  if (tray_) showMinimized();
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) OnFirstActivation();
  return QMainWindow::event(event);
}

void MainWindow::changeEvent(QEvent* event) {
  // On minimise the tray menu offers Show. With a tray the window is hidden on a zero-delay timer,
  // after the state change has finished, and only if it is still minimised then, so a restore that
  // came in between wins.
  if (event->type() == QEvent::WindowStateChange) {
    if (isMinimized()) {
      ShowTrayMenuState(true);
      // Without a tray the task-bar entry is the only way back, so it stays.
      if (tray_) QTimer::singleShot(0, this, [this] {
          if (isMinimized()) hide();
        });
    } else {
      ShowTrayMenuState(false);
    }
  }
  QMainWindow::changeEvent(event);
}

// Exactly one of Show and Hide is visible in the tray menu at a time.
void MainWindow::ShowTrayMenuState(bool minimised) {
  show1_->setVisible(minimised);
  close1_->setVisible(!minimised);
}

void MainWindow::RestoreFromTray() {
  // Clears only the minimised bit, so a window maximised by Start comes back maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
  ShowTrayMenuState(false);
}

void MainWindow::MinimiseToTray() { showMinimized(); }

// While an action holds TBusy the exit is only recorded; TBusy's destructor posts Exit again once
// the action ends. exiting_ lets closeEvent accept instead of minimising.
void MainWindow::Exit() {
  if (busy_) {
    exit_pending_ = true;
    return;
  }
  exiting_ = true;
  close();
  if (!closed_) StopServing();  // a hidden window may get no close event
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!exiting_) {
    // The close button only minimises: the server keeps serving.
    event->ignore();
    showMinimized();
    return;
  }
  // Closing through Exit stops the server here first; closed_ then makes the direct call in Exit
  // skip StopServing.
  StopServing();
  event->accept();
}

// Runs at most once, guarded by closed_. Slots are disconnected only while the pool is connected;
// then the tray icon goes and Closed is emitted, which the desktop start-up connects, queued, to
// quitting the application.
void MainWindow::StopServing() {
  if (closed_) return;
  closed_ = true;
  try {
    if (pool_->Connected()) pool_->DisconnectAllSlots();
  } catch (...) {
    // Errors while closing are swallowed.
  }
  if (tray_) tray_->hide();
  Q_EMIT Closed();
}

}  // namespace telvo::server
