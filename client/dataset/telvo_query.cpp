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

void TTelvoQuery::SetSQL(const TStringList& value) { SetSQLText(value.Text()); }

void TTelvoQuery::SetSQLText(std::string_view text) {
  TStringList incoming;
  incoming.SetText(text);
  if (incoming.Text() == SQLList().Text()) return;
  if (Active()) Close();
  SQLList().BeginUpdate();
  SQLList().SetText(text);
  SQLList().EndUpdate();
}

void TTelvoQuery::SetQueryPart(int start_row, int row_count) {
  SetQueryStartRow(start_row);
  SetQueryRow(row_count);
  SetSQLKind(skOpen);
  SetReduzQueryMode(TReduzQueryMode::Page);
}

void TTelvoQuery::QueryChanged() {
  StatementText() = SQLList().Text();
  DataEvent(TDataEvent::dePropertyChange, nullptr);
}

}  // namespace telvo::client
