// The connection settings of Telvo Explorer, remembered between runs in QSettings, and how
// they configure a connection component.
#pragma once

#include <QSettings>
#include <QString>

#include "client/connection/telvo_nector.h"

namespace telvo::tools {

struct ExplorerSettings {
  // One server, or a list "host[:port],..." tried in order.
  QString host = QStringLiteral("127.0.0.1");
  int port = 8888;
  QString alias = QStringLiteral("DEMO");
  QString user = QStringLiteral("demo");
  QString password = QStringLiteral("demo");
  client::TServerType server_type = client::svNTServer;
  client::TDatabaseType database_type = client::dtSQLite;
  // TLS to the server, the server's certificate checked against this CA (empty: the
  // system's CAs).
  bool use_tls = false;
  QString tls_ca_file;
  QString tls_max_version = QStringLiteral("1.2");
  // A client certificate and its key (empty: in the certificate's file), for servers that
  // ask for one.
  QString tls_cert_file, tls_key_file;

  // Missing keys keep the defaults above (the demo server of scripts/run-server).
  static ExplorerSettings Load(QSettings& settings);
  void Save(QSettings& settings) const;
  // Throws ETelvoNECTORException when the connection is in a transaction.
  void ApplyTo(client::TTelvoNECTOR& db) const;
};

}  // namespace telvo::tools
