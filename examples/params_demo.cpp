// params_demo: a statement with parameters, executed, then a query that reads the row
// back by a parameter. Usage: params_demo HOST PORT DATABASE USER PASSWORD
// (needs a table "orders(id integer, note varchar(40), amount real)" on the server's alias).
#include <cstdio>
#include <cstdlib>

#include <telvo/telvo_nector.h>
#include <telvo/telvo_query.h>

#include "connection_args.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], example::kConnectionUsage);
    return 2;
  }
  try {
    telvo::client::TTelvoNECTOR db;
    example::SetConnection(db, argv + 1);

    telvo::client::TTelvoQuery insert;
    insert.SetDatabase(&db);
    // Setting SQL builds Params from the :NAME markers.
    insert.SQL().Add("insert into orders(id, note, amount) values(:id, :note, :amount)");
    insert.ParamByName("id").SetAsInteger(9007199254740993);  // 64-bit, sent exactly
    insert.ParamByName("note").Clear();                          // NULL
    insert.ParamByName("amount").SetAsFloat(12.5);
    insert.ExecSQL();
    std::printf("%d row(s) inserted\n", insert.RowsAffected());

    telvo::client::TTelvoQuery query;
    query.SetDatabase(&db);
    query.SQL().Add("select id, amount from orders where id = :id");
    query.ParamByName("id").SetAsInteger(9007199254740993);
    query.Open();
    for (; !query.Eof(); query.Next()) {
      std::printf("%s %g\n", query.FieldByName("id").AsString().c_str(),
                  query.FieldByName("amount").AsFloat());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
