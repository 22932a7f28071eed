// telvo-explorer: a desktop program to browse and edit the databases behind a Telvo server,
// run queries and procedures, and move files to and from the server machine. Options set the
// connection fields (and are remembered at Connect); --connect connects at start and --table
// opens a table after that.
#include <QApplication>
#include <QCommandLineParser>
#include <QSettings>
#include <QTimer>
#include <csignal>

#include "tools/explorer/explorer_window.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Telvo"));
  QApplication::setApplicationName(QStringLiteral("Telvo Explorer"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Telvo Explorer"));
  parser.addHelpOption();
  const QCommandLineOption host({QStringLiteral("host")}, QStringLiteral("Server host."), QStringLiteral("host"));
  const QCommandLineOption port({QStringLiteral("port")}, QStringLiteral("Server port."), QStringLiteral("port"));
  const QCommandLineOption alias({QStringLiteral("alias")}, QStringLiteral("Database alias."), QStringLiteral("alias"));
  const QCommandLineOption user({QStringLiteral("user")}, QStringLiteral("Database user."), QStringLiteral("user"));
  const QCommandLineOption password({QStringLiteral("password")}, QStringLiteral("Password."), QStringLiteral("password"));
  const QCommandLineOption connect({QStringLiteral("connect")}, QStringLiteral("Connect at start."));
  const QCommandLineOption table({QStringLiteral("table")}, QStringLiteral("Open this table after connecting."),
                                 QStringLiteral("name"));
  parser.addOptions({host, port, alias, user, password, connect, table});
  parser.process(app);

  QSettings settings;
  telvo::tools::ExplorerWindow window(settings);
  telvo::tools::ExplorerSettings fields = window.FieldsToSettings();
  if (parser.isSet(host)) fields.host = parser.value(host);
  if (parser.isSet(port)) fields.port = parser.value(port).toInt();
  if (parser.isSet(alias)) fields.alias = parser.value(alias);
  if (parser.isSet(user)) fields.user = parser.value(user);
  if (parser.isSet(password)) fields.password = parser.value(password);
  window.SettingsToFields(fields);
  window.show();
  if (parser.isSet(connect) || parser.isSet(table)) {
    QTimer::singleShot(0, &window, [&] {
      if (window.ConnectToServer() && parser.isSet(table)) window.ShowTable(parser.value(table));
    });
  }
  return QApplication::exec();
}
