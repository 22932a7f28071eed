// TTelvoQuery: the dataset that runs a free SQL text on the server, with ":NAME" parameter
// markers whose values travel in the parameter block after the request.
#pragma once

#include "client/dataset/string_list.h"
#include "client/dataset/telvo_dataset.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// Ownership, threads and failures as TTelvo.
class TELVO_EXPORT TTelvoQuery : public TTelvo {
 public:
  TTelvoQuery();
  ~TTelvoQuery() override;

  // The statement as the user wrote it. Changing it closes nothing by itself; SetSQL closes
  // an open query when the text differs.
  TStringList& SQL() { return SQLList(); }
  void SetSQL(const TStringList& value);
  void SetSQLText(std::string_view text);
  // Whether a change of SQL rebuilds Params from the text's markers (default true).
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool value) { param_check_ = value; }
  // The next open asks for rows start_row .. start_row + row_count - 1 (OPENPART).
  void SetQueryPart(int start_row, int row_count);
  // The SQL list changed: the statement text follows it; with ParamCheck, Params is
  // rebuilt from the markers, keeping the values of the names still there.
  void QueryChanged();

 private:
  bool param_check_ = true;
};

}  // namespace telvo::client
