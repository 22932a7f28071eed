// Reading and writing the connection settings under the "connection" group.
#include "tools/explorer/explorer_settings.h"

namespace telvo::tools {

// Every key falls back to the value the field already has, so a missing key keeps the default. A
// value that is not a number reads as 0, and a port of 0 is then clamped to 1 by the window's spin
// box.
ExplorerSettings ExplorerSettings::Load(QSettings& settings) {
  ExplorerSettings s;
  settings.beginGroup(QStringLiteral("connection"));
  s.host = settings.value(QStringLiteral("host"), s.host).toString();
  s.port = settings.value(QStringLiteral("port"), s.port).toInt();
  s.alias = settings.value(QStringLiteral("alias"), s.alias).toString();
  s.user = settings.value(QStringLiteral("user"), s.user).toString();
  s.password = settings.value(QStringLiteral("password"), s.password).toString();
  s.use_tls = settings.value(QStringLiteral("useTLS"), s.use_tls).toBool();
  s.tls_ca_file = settings.value(QStringLiteral("tlsCAFile"), s.tls_ca_file).toString();
  s.tls_max_version = settings.value(QStringLiteral("tlsMaxVersion"), s.tls_max_version).toString();
  s.tls_cert_file = settings.value(QStringLiteral("tlsCertFile"), s.tls_cert_file).toString();
  s.tls_key_file = settings.value(QStringLiteral("tlsKeyFile"), s.tls_key_file).toString();
  // The two types are read as plain ints and kept only inside their enum range, so a stored
  // serverType above svWAS leaves svNTServer. The window turns combo indexes straight into these
  // enums, so the stored numbers are those indexes.
  const int server = settings.value(QStringLiteral("serverType"), int(s.server_type)).toInt();
  const int database = settings.value(QStringLiteral("databaseType"), int(s.database_type)).toInt();
  settings.endGroup();
  if (server >= client::svUNIX && server <= client::svWAS) {
    s.server_type = static_cast<client::TServerType>(server);
  }
  if (database >= client::dtOracle && database <= client::dtPostgreSQL) {
    s.database_type = static_cast<client::TDatabaseType>(database);
  }
  return s;
}

void ExplorerSettings::Save(QSettings& settings) const {
  // The keys and the group match Load, so what is saved here is what the next Load reads.
  settings.beginGroup(QStringLiteral("connection"));
  settings.setValue(QStringLiteral("host"), host);
  settings.setValue(QStringLiteral("port"), port);
  settings.setValue(QStringLiteral("alias"), alias);
  settings.setValue(QStringLiteral("user"), user);
  settings.setValue(QStringLiteral("password"), password);
  settings.setValue(QStringLiteral("useTLS"), use_tls);
  settings.setValue(QStringLiteral("tlsCAFile"), tls_ca_file);
  settings.setValue(QStringLiteral("tlsMaxVersion"), tls_max_version);
  settings.setValue(QStringLiteral("tlsCertFile"), tls_cert_file);
  settings.setValue(QStringLiteral("tlsKeyFile"), tls_key_file);
  settings.setValue(QStringLiteral("serverType"), int(server_type));
  settings.setValue(QStringLiteral("databaseType"), int(database_type));
  settings.endGroup();
  // sync writes the group out now rather than at some later point.
  settings.sync();
}

// Each setter is applied to db in turn, so a throw part way leaves the earlier setters applied.
void ExplorerSettings::ApplyTo(client::TTelvoNECTOR& db) const {
  // Host takes names, literal addresses and lists of them alike.
  db.SetHost(host.toStdString());
  // The address is cleared so that only host picks the server.
  db.SetAddress(std::string());
  db.SetPort(port);
  db.SetDatabase(alias.toStdString());
  db.SetDBUserId(user.toStdString());
  db.SetDBPassword(password.toStdString());
  db.SetServerType(server_type);
  db.SetDatabaseType(database_type);
  db.SetUseTLS(use_tls);
  db.SetTLSCAFile(tls_ca_file.toStdString());
  db.SetTLSMaxVersion(tls_max_version.toStdString());
  db.SetTLSCertFile(tls_cert_file.toStdString());
  db.SetTLSKeyFile(tls_key_file.toStdString());
}

}  // namespace telvo::tools
