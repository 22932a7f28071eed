// query_demo: connects to a Telvo server, opens one query and prints its rows.
// Usage: query_demo HOST PORT DATABASE USER PASSWORD "SQL"
#include <cstdio>
#include <cstdlib>
#include <string>

#include <telvo/telvo_nector.h>
#include <telvo/telvo_query.h>

#include "connection_args.h"

// Runs the SQL given as the last argument and prints its result as tab-separated text: a header of
// field names, one line per row with NULL for null fields, then a row count. A wrong argument
// count exits with 2 before connecting, and a telvo::Exception exits with 1.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s %s \"SQL\"\n", argv[0], example::kConnectionUsage);
    return 2;
  }
  try {
    telvo::client::TTelvoNECTOR db;
    example::SetConnection(db, argv + 1);

    telvo::client::TTelvoQuery query;
    query.SetDatabase(&db);
    query.SQL().Add(argv[6]);
    query.Open();

    auto& fields = query.Fields();
    for (int i = 0; i < fields.Count(); ++i) {
      std::printf("%s%s", i ? "\t" : "", fields.Fields(i).FieldName().c_str());
    }
    std::printf("\n");
    int rows = 0;
    // The counter advances together with Next, so after the loop it equals the number of rows
    // printed.
    for (; !query.Eof(); query.Next(), ++rows) {
      for (int i = 0; i < fields.Count(); ++i) {
        const telvo::client::TField& f = fields.Fields(i);
        // Null fields print the word NULL so that they stay distinguishable from empty strings.
        std::printf("%s%s", i ? "\t" : "", f.IsNull() ? "NULL" : f.AsString().c_str());
      }
      std::printf("\n");
    }
    std::printf("(%d rows)\n", rows);
    return 0;
  } catch (const telvo::Exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
