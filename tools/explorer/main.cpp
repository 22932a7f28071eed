// telvo-explorer: a desktop program to browse and edit the databases behind a Telvo server,
// run queries and procedures, and move files to and from the server machine.
#include <QApplication>
#include <QSettings>
#include <csignal>

#include "tools/explorer/explorer_window.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Telvo"));
  QApplication::setApplicationName(QStringLiteral("Telvo Explorer"));
  QSettings settings;
  telvo::tools::ExplorerWindow window(settings);
  window.show();
  return QApplication::exec();
}
