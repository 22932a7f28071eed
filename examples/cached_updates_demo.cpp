// cached_updates_demo: edits a table on the client and sends every change at once, in one
// transaction, with CommitUpdates. Usage: cached_updates_demo HOST PORT DATABASE USER
// PASSWORD [sqlite|postgresql] (needs "customers(id integer primary key, name, city)").
#include <cstdio>
#include <cstdlib>
#include <string>

#include <telvo/telvo_nector.h>
#include <telvo/telvo_table.h>

#include "connection_args.h"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s %s [sqlite|postgresql]\n", argv[0], example::kConnectionUsage);
    return 2;
  }
  try {
    telvo::client::TTelvoNECTOR db;
    example::SetConnection(db, argv + 1);
    // How the generated statements find a row again depends on the database.
    const bool postgres = argc == 7 && std::string(argv[6]) == "postgresql";
    db.SetDatabaseType(postgres ? telvo::client::dtPostgreSQL : telvo::client::dtSQLite);

    telvo::client::TTelvoTable table;
    table.SetDatabase(&db);
    table.SetTableName("customers");
    table.SetCachedUpdates(true);  // changes wait for CommitUpdates
    table.Open();

    table.Edit();
    table.FieldByName("city").SetAsString("Lisbon");
    table.Post();

    table.Append();
    table.FieldByName("id").SetAsInteger(1000);
    table.FieldByName("name").SetAsString("Ada");
    table.FieldByName("city").SetAsString("London");
    table.Post();

    try {
      table.CommitUpdates();  // one transaction; all or nothing
      std::printf("committed\n");
    } catch (const telvo::Exception& e) {
      // The log is undone on the cursor: the rows are as they were before the edits.
      std::fprintf(stderr, "not committed: %s\n", e.what());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
