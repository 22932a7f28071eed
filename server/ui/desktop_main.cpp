// Program start-up in desktop mode: single-instance check, the application and its title,
// the console window, the event loop. The application must not quit when its last
// visible window closes: the console hides in the tray and message boxes come and go.
// SIGTERM and SIGINT end it like "E&xit".
#include "server/ui/desktop_main.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <exception>
#include <iostream>

#include "server/ui/images.h"
#include "server/engine/core/instance_lock.h"
#include "server/ui/main_window.h"

namespace telvo::server {

int RunDesktop(int argc, char** argv, const TStartOptions& options) {
  const TInstanceLock lock(options.dir);
  if (!lock.Held()) {
    std::cerr << "telvo-server: another server is already running in "
              << std::filesystem::absolute(options.dir).string() << std::endl;
    return 1;
  }
  // A client that goes away mid-reply must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop the server as "E&xit" does, so workers finish and the
  // connections close cleanly. They are blocked before any thread starts and read
  // through a descriptor in the event loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const UniqueFd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));

  QApplication app(argc, argv);
  QApplication::setApplicationName(MainWindow::kApplicationTitle);
  QApplication::setWindowIcon(ApplicationIcon());
  QApplication::setQuitOnLastWindowClosed(false);

  std::unique_ptr<MainWindow> window;
  try {
    window = std::make_unique<MainWindow>(options.dir, options.port);
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, MainWindow::kApplicationTitle, QString::fromLocal8Bit(e.what()));
    return 1;
  }
  QObject::connect(window.get(), &MainWindow::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  std::unique_ptr<QSocketNotifier> stop_notifier;
  if (stop_fd.Valid()) {
    stop_notifier = std::make_unique<QSocketNotifier>(stop_fd.Get(), QSocketNotifier::Read);
    QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, window.get(), [&] {
      signalfd_siginfo info{};
      while (::read(stop_fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      window->Exit();
    });
  }
  window->Start();
  const int status = app.exec();
  stop_notifier.reset();
  window.reset();  // workers joined before the application goes
  return status;
}

}  // namespace telvo::server
