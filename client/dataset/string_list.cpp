// Lines, text joining and splitting, change notification.
#include "client/dataset/string_list.h"

#include <strings.h>

#include "protocol/errors.h"

namespace telvo::client {
namespace {
[[noreturn]] void IndexError(int index) {
  throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace

const std::string& TStringList::Strings(int index) const {
  // The valid range is 0..Count-1, so on an empty list every index throws.
  if (index < 0 || index >= Count()) IndexError(index);
  return lines_[static_cast<std::size_t>(index)];
}

void TStringList::Put(int index, std::string value) {
  if (index < 0 || index >= Count()) IndexError(index);
  lines_[static_cast<std::size_t>(index)] = std::move(value);
  Changed();
}

int TStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  Changed();
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  // Unlike Put and Delete, Count itself is accepted and appends: with 3 lines, Insert(3, x) puts x
  // at the end.
  if (index < 0 || index > Count()) IndexError(index);
  lines_.insert(lines_.begin() + index, std::move(line));
  Changed();
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) IndexError(index);
  lines_.erase(lines_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an already empty list returns early, so OnChange does not fire when nothing changed.
  if (lines_.empty()) return;
  lines_.clear();
  Changed();
}

int TStringList::IndexOf(std::string_view text) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // The size test makes strncasecmp compare whole lines: "ab" does not match "abc", although
    // their first two characters agree.
    if (lines_[i].size() == text.size() &&
        ::strncasecmp(lines_[i].data(), text.data(), text.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    // Every line gets CR LF, the last one too, and SetText drops a final break, so SetText(Text())
    // gives back the same lines.
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view text) {
  BeginUpdate();
  // Clearing does not notify by itself; the single Changed below covers the whole rebuild and is
  // held back until EndUpdate.
  lines_.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines_.emplace_back(text.substr(start, i - start));
      // CR LF counts as one break: in "a\r\nb" the CR ends "a", the LF is skipped and start moves
      // to 3 for "b"; "a\n\nb" gives "a", "" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines_.emplace_back(text.substr(start));
  Changed();
  EndUpdate();
}

void TStringList::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate does nothing; pending_ is cleared before OnChange,
  // so changes the handler makes notify again.
  if (updating_ > 0 && --updating_ == 0 && pending_) {
    pending_ = false;
    if (OnChange) OnChange(*this);
  }
}

void TStringList::Changed() {
  if (updating_ > 0) {
    pending_ = true;
    return;
  }
  if (OnChange) OnChange(*this);
}

}  // namespace telvo::client
