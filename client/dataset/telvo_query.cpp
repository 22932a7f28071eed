// The query's SQL list and statement text.
#include "client/dataset/telvo_query.h"

namespace telvo::client {

TTelvoQuery::TTelvoQuery() {
  SQLList().OnChange = [this](TStringList&) { QueryChanged(); };
  param_check_ = true;
}

TTelvoQuery::~TTelvoQuery() {
  param_check_ = false;
  SQLList().OnChange = nullptr;
}

void TTelvoQuery::SetSQL(const TStringList& value) { SetQuery(value); }

void TTelvoQuery::SetSQLText(std::string_view text) {
  TStringList incoming;
  incoming.SetText(text);
  SetQuery(incoming);
}

void TTelvoQuery::SetQueryPart(int start_row, int row_count) {
  SetQueryStartRow(start_row);
  SetQueryRow(row_count);
  SetSQLKind(skOpen);
  SetReduzQueryMode(TReduzQueryMode::Page);
}

void TTelvoQuery::QueryChanged() {
  if (param_check_) {
    TParams fresh;
    StatementText() = ParseSQL(SQLList().Text(), &fresh);
    // Values set before the text changed stay with the names that are still there.
    fresh.AssignValues(Params());
    ReplaceParams(std::move(fresh));
  } else {
    StatementText() = SQLList().Text();
  }
  DataEvent(TDataEvent::dePropertyChange, nullptr);
}

}  // namespace telvo::client
