// TStringList: the framework's list of text lines (a query's SQL text and similar), with a
// change notification. Not thread-safe: owned and used by one component's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "client/dataset/dataset_errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

class TELVO_EXPORT TStringList {
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  // Throws EStringListError for an index outside 0..Count-1.
  const std::string& Strings(int index) const;
  void Put(int index, std::string value);
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear();
  // First index whose line equals text ignoring ASCII case; -1 when none.
  int IndexOf(std::string_view text) const;

  // Lines each ended by carriage return and line feed.
  std::string Text() const;
  // Splits at CR LF, LF or CR; a final line break adds no empty line.
  void SetText(std::string_view text);
  void Assign(const TStringList& other) { SetText(other.Text()); }
  const std::vector<std::string>& Lines() const { return lines_; }

  // Changes between BeginUpdate and EndUpdate notify once, at the outermost EndUpdate.
  void BeginUpdate() { ++updating_; }
  void EndUpdate();
  std::function<void(TStringList&)> OnChange;

 private:
  void Changed();

  std::vector<std::string> lines_;
  int updating_ = 0;
  bool pending_ = false;
};

}  // namespace telvo::client
