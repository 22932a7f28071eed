// Reading the result-set stream into row lines, and the cursor's navigation and searches.
//
// The reader publishes a row by increasing the row count after the row's line (and blob
// values) are stored. It wakes the application's thread when the row after the current one
// has just arrived; current row and row count are sequentially consistent, so that either
// the waiting thread sees the new count or the reader sees the row it waits behind.
#include "client/dataset/cursor.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "client/net/failures.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "protocol/value_text.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// Overflow entries: column and length as variable-length integers (7 bits a byte, low
// first), then the value's bytes. Short values in wide columns cost two bytes extra.
void PutVarint(std::string& out, std::size_t v) {
  // Seven bits at a time, low bits first, with the high bit set on every byte but the last. For
  // example, 300 becomes the bytes 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// This returns false when the text ends before a byte without the high bit, or when more bytes
// follow than a size_t can take. p is left just past the bytes read.
bool GetVarint(std::string_view s, std::size_t& p, std::size_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 8 * sizeof v && p < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[p++]);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The overflow entry of a row line at p (p advances past it); false at the end.
bool NextOverflow(std::string_view line, std::size_t& p, std::size_t& column,
                  std::string_view& value) {
  std::size_t len = 0;
  // After two successful reads p is at most line.size(), so the subtraction cannot wrap. A length
  // that runs past the end of the line ends the scan.
  if (!GetVarint(line, p, column) || !GetVarint(line, p, len) || len > line.size() - p) {
    return false;
  }
  value = line.substr(p, len);
  p += len;
  return true;
}

// A header's declared size: an optional "-" and decimal digits, twelve characters at most.
bool ParseDeclaredSize(std::string_view token, long long& n) {
  // from_chars must consume the whole token. A leading "-" is accepted, but a leading "+" or
  // blanks are not.
  if (token.empty() || token.size() > 12) return false;
  const char* end = token.data() + token.size();
  const auto [at, error] = std::from_chars(token.data(), end, n);
  return error == std::errc() && at == end;
}

bool IsNumericType(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftInteger || t == TFieldType::ftWord ||
         t == TFieldType::ftFloat || t == TFieldType::ftCurrency;
}

// Digits, signs and points only convert; any other text counts as 0.
double KeyNumber(std::string_view text) {
  // Text like "1-2" passes this filter. atof then reads only its leading number, 1.
  if (text.find_first_not_of("0123456789+-.") != std::string_view::npos) return 0;
  return atof(text);
}

bool IsIntegerType(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftInteger || t == TFieldType::ftWord;
}

// A whole text that is an optional sign and decimal digits within 64 bits. Integer columns
// compare this way, since a double loses the low digits of values beyond 2^53.
bool ExactInteger(std::string_view text, int64_t& value) {
  // from_chars takes no leading '+', so it is dropped first. A lone "+" leaves nothing and counts
  // as not an integer.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && at == text.data() + text.size();
}

// -1, 0, 1 as a row value orders before, equal to or after the key; exact for integers.
int CompareNumber(std::string_view text, double key_number, bool key_is_integer,
                  int64_t key_integer, bool integer_column) {
  int64_t v = 0;
  // The double comparison is used whenever the column, the key or the row text is not an exact
  // integer.
  if (integer_column && key_is_integer && ExactInteger(text, v)) {
    return v < key_integer ? -1 : (v > key_integer ? 1 : 0);
  }
  const double d = KeyNumber(text);
  return d < key_number ? -1 : (d > key_number ? 1 : 0);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The reader pulls each frame through NextFrame. An empty frame tells it there is nothing more.
TTelvoNECTORStream::TTelvoNECTORStream(TCursorLink* link)
    : link_(link), reader_([this] { return NextFrame(); }) {}

// When a stop is requested, this returns empty without receiving. A receive error is recorded as a
// failure kind and rethrown as EXDataSetException.
std::string TTelvoNECTORStream::NextFrame() {
  if (link_->StopRequested()) return {};
  std::string frame;
  try {
    frame = link_->ReceiveFrame(socket_.load());
  } catch (const Exception& e) {
    // A close wakes the reader by shutting its socket down: that is a stop, not a loss.
    if (link_->StopRequested()) return {};
    TStreamFailureKind kind = TStreamFailureKind::kConnectionLost;
    // A timeout is recognized either by its exception type or by a message equal to sTimeOut.
    if (dynamic_cast<const ETimedOut*>(&e) || std::string_view(e.what()) == sTimeOut) {
      kind = TStreamFailureKind::kTimedOut;
    } else if (dynamic_cast<const EProtocolError*>(&e)) {
      kind = TStreamFailureKind::kMalformed;
    }
    RecordFailure(kind, e.what());
    ThrowAs<EXDataSetException>(e, e.what());
  }
  // An empty frame without a stop request is recorded as malformed but still returned, so the
  // reader ends.
  if (frame.empty() && !link_->StopRequested()) {
    RecordFailure(TStreamFailureKind::kMalformed, "an empty frame came before the end marker");
  }
  return frame;
}

void TTelvoNECTORStream::RecordFailure(TStreamFailureKind kind, std::string cause) {
  if (failure_ || link_->StopRequested()) return;  // the first reason is the one to report
  // rows keeps how many rows were stored when the failure happened. FailureText reports this
  // number.
  failure_ = TStreamFailure{kind, std::move(cause), row_count_.load()};
}

std::string TTelvoNECTORStream::FailureText() const {
  if (!failure_) return {};
  // For example, one stored row gives "Connection lost after 1 row: <cause>".
  const std::string after = std::to_string(failure_->rows) +
                            (failure_->rows == 1 ? " row: " : " rows: ") + failure_->cause;
  switch (failure_->kind) {
    case TStreamFailureKind::kConnectionLost: return "Connection lost after " + after;
    case TStreamFailureKind::kTimedOut: return "Timed out after " + after;
    case TStreamFailureKind::kRefused: return "The server stopped the result after " + after;
    case TStreamFailureKind::kMalformed: break;
  }
  return "Malformed result after " + after;
}

// Does nothing when no failure is recorded. Otherwise it always throws, with an exception type
// chosen by the failure kind.
void TTelvoNECTORStream::RaiseFailure() const {
  if (!failure_) return;
  switch (failure_->kind) {
    case TStreamFailureKind::kConnectionLost:
      // The status reply had come: the server ran the statement.
      throw TFailure<EXDataSetException, EConnectionLost>(FailureText(),
                                                          EConnectionLost(true, true));
    case TStreamFailureKind::kTimedOut:
      throw TFailure<EXDataSetException, ETimedOut>(FailureText(), ETimedOut(true));
    case TStreamFailureKind::kRefused:
      throw TFailure<EXDataSetException, EServerError>(FailureText(),
                                                       EServerError(-1, failure_->cause));
    case TStreamFailureKind::kMalformed: break;
  }
  throw EXDataSetException(FailureText());
}

// Every exception becomes a recorded malformed failure with a false result, so nothing escapes the
// reader.
bool TTelvoNECTORStream::ReadStream(bool build) noexcept {
  try {
    return SetFieldInf(build);
  } catch (const std::exception& e) {
    if (!failure_ && !link_->StopRequested()) {
      failure_ = TStreamFailure{TStreamFailureKind::kMalformed, e.what(), row_count_.load()};
    }
  } catch (...) {
    if (!failure_) failure_ = TStreamFailure{TStreamFailureKind::kMalformed, "unknown error", row_count_.load()};
  }
  return false;
}

TTelvoNECTORStream::~TTelvoNECTORStream() { ClearFieldInf(); }

// The base list holds the column lists only as object pointers. It is cleared alongside lists_,
// which owns them, and the row count goes back to 0.
void TTelvoNECTORStream::ClearFieldInf() {
  TCompactStrings::Clear();
  lists_.clear();
  rows_ = nullptr;
  cur_row_.store(-1);
  row_width_ = 0;
  col_count_ = 0;
  row_count_.store(0);
  reader_.Clear();
  descriptors_.clear();
  failure_.reset();
}

// Item 0 holds the row list (added for the first column in ReadHeader), so blob lists start at
// index 1. A BlobIndex of 0 or less marks a non-blob column.
TCompactStrings* TTelvoNECTORStream::BlobList(const TFieldDesc& desc) const {
  if (desc.BlobIndex <= 0 || desc.BlobIndex >= Count()) return nullptr;
  return static_cast<TCompactStrings*>(GetObject(desc.BlobIndex));
}

TFieldType TTelvoNECTORStream::GetColumnType(std::string_view type_text) {
  // Only the low seven bits of the type code are passed to WireToFieldType.
  return WireToFieldType(static_cast<int>(StrToInt64(type_text) & 0x7F));
}

// Codes not listed here give ftUnknown.
TFieldType TTelvoNECTORStream::GetJavaColumnType(std::string_view type_text) {
  switch (StrToInt64(type_text)) {
    case -7: return TFieldType::ftBoolean;
    case -6: case -5: case 4: case 5: return TFieldType::ftInteger;
    case -4: case -3: case -2: case 2004: return TFieldType::ftBlob;
    case -1: case 1: case 12: return TFieldType::ftString;
    case 2: case 3: case 6: case 7: case 8: return TFieldType::ftFloat;
    case 91: return TFieldType::ftDate;
    case 92: return TFieldType::ftTime;
    case 93: return TFieldType::ftDateTime;
    default: return TFieldType::ftUnknown;
  }
}

// An empty name becomes COLUMN<n>. Counting starts after the number of names that already begin
// with "COLUMN", and names already taken are skipped. A duplicate such as "ID" becomes "ID_1",
// then "ID_2".
std::string TTelvoNECTORStream::GetFieldName(std::string_view name) const {
  auto exists = [this](const std::string& n) {
    return std::any_of(descriptors_.begin(), descriptors_.end(),
                       [&](const TFieldDesc& d) { return d.Name == n; });
  };
  if (name.empty()) {
    int i = static_cast<int>(std::count_if(descriptors_.begin(), descriptors_.end(),
                                           [](const TFieldDesc& d) {
                                             return d.Name.compare(0, 6, "COLUMN") == 0;
                                           }));
    std::string candidate;
    do {
      candidate = "COLUMN" + std::to_string(++i);
    } while (exists(candidate));
    return candidate;
  }
  std::string candidate(name);
  for (int i = 1; exists(candidate); ++i) candidate = std::string(name) + "_" + std::to_string(i);
  return candidate;
}

void TTelvoNECTORStream::Signal() {
  if (data_event_) data_event_->SetEvent();
}

// With build false, the col_count_ header entries are only consumed. With build true, the first
// column creates the row list as item 0 and each blob column gets its own list. On a stop or a
// short header, the result is false and row_width_ covers the columns read so far.
bool TTelvoNECTORStream::ReadHeader(bool build) {
  if (col_count_ < 0) {
    throw EXDataSetException("the column count " + std::to_string(col_count_) + " is not valid");
  }
  HeaderTokens header;
  if (!build) {
    for (int i = 0; i < col_count_; ++i) {
      if (link_->StopRequested() || !reader_.NextHeader(header)) return false;
    }
    return true;
  }
  const bool was = link_->LinkServerType() == svWAS;
  int offset = 0;
  for (int i = 0; i < col_count_; ++i) {
    if (link_->StopRequested() || !reader_.NextHeader(header)) {
      row_width_ = offset;
      return false;
    }
    if (i == 0) {
      lists_.push_back(std::make_unique<TCompactStrings>());
      rows_ = lists_.back().get();
      AddObject({}, rows_);
    }
    TFieldDesc d;
    d.FieldType = was ? GetJavaColumnType(header.type) : GetColumnType(header.type);
    d.Name = GetFieldName(std::string_view(header.name).substr(0, kMaxFieldNameLength));
    if (d.IsBlob()) {
      // Blob values live in their own list. The row line keeps only this fixed run of blanks for
      // them.
      d.Size = d.Width = 9;
    } else {
      long long s = 0;
      if (!ParseDeclaredSize(header.third, s) || s < 0 || s > kMaxDeclaredSize) {
        throw EXDataSetException("column(" + std::to_string(i + 1) + ") has an invalid size '" +
                                 header.third + "'");
      }
      // The declared size plus one, or plus two for ftFloat: a float column declared 10 gets Size
      // 12. Columns wider than kWideColumnWidth get Width 0, so each non-empty value goes to the
      // overflow tail.
      d.Size = static_cast<int>(s) + (d.FieldType == TFieldType::ftFloat ? 2 : 1);
      d.Width = d.Size > kWideColumnWidth ? 0 : d.Size;
    }
    d.Offset = offset;
    if (d.IsBlob()) {
      lists_.push_back(std::make_unique<TCompactStrings>());
      d.BlobIndex = AddObject({}, lists_.back().get());
    }
    offset += d.Width;
    descriptors_.push_back(std::move(d));
  }
  row_width_ = offset;
  return true;
}

// A value that fits is padded with blanks to the column's width. A longer value keeps its first
// width bytes in the line, and the whole value goes to the tail. For width 5 and "abcdefg", the
// line gets "abcde" and the tail gets column, 7, "abcdefg".
void TTelvoNECTORStream::AppendColumn(std::string& line, std::string& tail, const TFieldDesc& desc,
                                      int column, std::string_view value) {
  const auto width = static_cast<std::size_t>(desc.Width);
  if (value.size() <= width) {
    line.append(value);
    line.append(width - value.size(), ' ');
    return;
  }
  line.append(value.substr(0, width));
  PutVarint(tail, static_cast<std::size_t>(column));
  PutVarint(tail, value.size());
  tail.append(value);
}

// On an exception, a malformed failure is recorded unless one already exists, partial blob values
// are dropped, and the exception is rethrown. The reader socket is handed back unless a stop was
// requested or the link keeps it.
bool TTelvoNECTORStream::SetFieldInf(bool build) {
  bool result = false;
  try {
    result = ReadRows(build);
  } catch (const std::exception& e) {
    if (!failure_) RecordFailure(TStreamFailureKind::kMalformed, e.what());
    DropUnfinishedRow();
    throw;
  }
  if (!result && !failure_) {
    RecordFailure(TStreamFailureKind::kMalformed, "the reply ended before its end marker");
  }
  if (!link_->StopRequested() && !link_->KeepReaderSocket()) {
    link_->ReleaseReaderSocket(socket_.load());
  }
  return result;
}

bool TTelvoNECTORStream::ReadRows(bool build) {
  link_->SetFetchState(kFetchHeader);
  reader_.Begin(NextFrame());
  bool result = ReadHeader(build);
  if (link_->StopRequested() || !result) return result;
  link_->SetFetchState(kFetchRows);
  // Wakes a thread waiting for the columns: the header is complete and rows may follow.
  Signal();
  std::string value, line, tail;
  if (col_count_ == 0) {
    // No values can follow: only the end marker.
    const ResultSetReader::Item item = reader_.NextEnd(value);
    if (item == ResultSetReader::Item::kBadLength) {
      throw EXDataSetException("'" + value + "' came where the end marker was due");
    }
    return item == ResultSetReader::Item::kEnd;
  }
  line.reserve(static_cast<std::size_t>(row_width_) + 16);
  // Each column's blob list is looked up once, and non-blob columns stay null.
  std::vector<TCompactStrings*> blobs(descriptors_.size(), nullptr);
  for (std::size_t c = 0; c < descriptors_.size(); ++c) blobs[c] = BlobList(descriptors_[c]);
  int i = 0;
  for (;;) {
    if (link_->StopRequested()) {
      result = false;
      break;
    }
    const ResultSetReader::Item item = reader_.NextValue(value);
    if (item == ResultSetReader::Item::kBadLength) {
      throw EXDataSetException("data of column(" + std::to_string(i + 1) + ") is not valid!");
    }
    if (item == ResultSetReader::Item::kRefused) {
      RecordFailure(TStreamFailureKind::kRefused, value);
      result = false;
      break;
    }
    if (item != ResultSetReader::Item::kValue) {
      result = item == ResultSetReader::Item::kEnd && i == 0;
      // An end marker inside a row leaves that row out.
      if (item == ResultSetReader::Item::kEnd && i != 0) {
        RecordFailure(TStreamFailureKind::kMalformed,
                      "the end marker came after column " + std::to_string(i) + " of " +
                          std::to_string(col_count_) + " of a row");
      }
      break;
    }
    const TFieldDesc& d = descriptors_[static_cast<std::size_t>(i)];
    if (TCompactStrings* blob = blobs[static_cast<std::size_t>(i)]) {
      line.append(static_cast<std::size_t>(d.Width), ' ');
      blob->Add(value);
    } else {
      AppendColumn(line, tail, d, i, value);
    }
    if (++i == col_count_) {
      // Overflow entries follow the fixed part. row_width_ marks where they begin when the line is
      // read back.
      if (!tail.empty()) {
        line += tail;
        tail.clear();
      }
      rows_->Add(line);
      line.clear();
      i = 0;
      // The row is published only after its line and blob values are stored. A wake-up is sent
      // when the row after the current one arrives: with current row 4, the count reaching 6 means
      // row 5 is there.
      const int count = row_count_.fetch_add(1) + 1;
      if (count == cur_row_.load() + 2) Signal();
      link_->RowsStored(count);
    }
  }
  // Runs after every way out of the loop, so a row cut short by a stop, a refusal or an early end
  // marker leaves no blob values.
  DropUnfinishedRow();
  return result;
}

void TTelvoNECTORStream::DropUnfinishedRow() {
  // A row cut short leaves no blob values behind that belong to no row line.
  const int rows = row_count_.load();
  for (const TFieldDesc& d : descriptors_) {
    // Blob lists may be ahead of the row count by the values of the unfinished row, and these are
    // removed from the end.
    TCompactStrings* blob = BlobList(d);
    while (blob && blob->Count() > rows) blob->Delete(blob->Count() - 1);
  }
}

void TTelvoNECTORStream::WaitData() {
  if (data_event_) data_event_->Wait();
}

// Waits until a row arrives or the fetch is done. With no rows at all, a recorded failure is
// thrown.
void TTelvoNECTORStream::First() {
  while (link_->FetchState() != kFetchDone && RowCount() == 0) WaitData();
  if (RowCount() == 0) RaiseFailure();
  if (RowCount() > 0) {
    SetCurRow(0);
    seek_state_ = ssBof;
  }
}

void TTelvoNECTORStream::Last() {
  // Waits for the reader to finish, so Last sees every row that will ever arrive.
  link_->WaitTerminate();
  RaiseFailure();
  const int n = RowCount();
  if (n > 0) {
    SetCurRow(n - 1);
    seek_state_ = ssEof;
  }
}

// At the last row received so far, this waits for the next row under a wait cursor. If the fetch
// ends first, the position stays and the state becomes ssEof.
void TTelvoNECTORStream::Next() {
  if (RowCount() == 0) return;
  int cur = Tell();
  if (cur == RowCount() - 1) {
    TScreenCursorGuard wait(TCursorShape::crSQLWait);
    while (Tell() == RowCount() - 1 && link_->FetchState() != kFetchDone) WaitData();
    cur = Tell();
    if (cur == RowCount() - 1) {
      RaiseFailure();  // the rows after this one never came
      seek_state_ = ssEof;
      return;
    }
  }
  SetCurRow(std::min(cur + 1, RowCount() - 1));
  seek_state_ = ssMid;
}

void TTelvoNECTORStream::Prior() {
  if (RowCount() == 0) return;
  const int cur = Tell();
  if (cur <= 0) {
    seek_state_ = ssBof;
    return;
  }
  SetCurRow(cur - 1);
  seek_state_ = ssMid;
}

// An overflow entry for the column holds its full value and is returned in place of the truncated
// fixed slot. A line too short to reach the slot's offset gives an empty value.
std::string_view TTelvoNECTORStream::ColumnText(std::string_view line, const TFieldDesc& desc,
                                                int column, int row_width) {
  if (line.size() > static_cast<std::size_t>(row_width)) {
    std::size_t p = static_cast<std::size_t>(row_width), col = 0;
    std::string_view value;
    while (NextOverflow(line, p, col, value)) {
      if (col == static_cast<std::size_t>(column)) return TrimBlanks(value);
    }
  }
  const auto off = static_cast<std::size_t>(desc.Offset);
  if (off >= line.size()) return {};
  return TrimBlanks(line.substr(off, static_cast<std::size_t>(desc.Width)));
}

// Builds a new line: the fixed part padded to row_width, the other columns' overflow entries, and
// the new text. A text longer than the column's width adds a fresh overflow entry for this column.
std::string TTelvoNECTORStream::ReplaceColumn(std::string_view line, const TFieldDesc& desc,
                                              int column, int row_width, std::string_view text) {
  const auto width = static_cast<std::size_t>(row_width);
  std::string fixed(line.substr(0, std::min(width, line.size())));
  if (fixed.size() < width) fixed.append(width - fixed.size(), ' ');
  std::string tail;
  // Keep the other columns' overflow entries.
  std::size_t p = width, col = 0;
  std::string_view value;
  // entry keeps each overflow entry's start, so its raw bytes can be copied unchanged.
  for (std::size_t entry = p; NextOverflow(line, p, col, value); entry = p) {
    if (col != static_cast<std::size_t>(column)) tail.append(line.substr(entry, p - entry));
  }
  std::string slot;
  AppendColumn(slot, tail, desc, column, text);
  // The slot is always exactly Width bytes, because AppendColumn pads or truncates it, so the
  // offsets of the other columns stay put.
  fixed.replace(static_cast<std::size_t>(desc.Offset), static_cast<std::size_t>(desc.Width), slot);
  return fixed + tail;
}

// Any index out of range gives an empty view. Blob values are read from the column's own list.
std::string_view TTelvoNECTORStream::GetFieldValue(int column, int row) const {
  if (column < 0 || column >= DescriptorCount() || row < 0 || row >= RowCount() || !rows_) {
    return {};
  }
  const TFieldDesc& d = descriptors_[static_cast<std::size_t>(column)];
  if (d.IsBlob()) {
    TCompactStrings* blob = BlobList(d);
    return blob && row < blob->Count() ? blob->Get(row) : std::string_view();
  }
  return ColumnText(rows_->Get(row), d, column, row_width_);
}

// Reads the current row. The result is empty when there are no rows or no current row, and an
// unknown column throws.
std::string_view TTelvoNECTORStream::Fields(int column) const {
  const int cur = Tell();
  if (RowCount() == 0 || cur == -1) return {};
  if (column < 0 || column >= DescriptorCount()) {
    throw EXDataSetException(std::to_string(column) + " field not found...");
  }
  try {
    return GetFieldValue(column, cur);
  } catch (const Exception&) {
    throw EXDataSetException(std::to_string(DescriptorCount()) + ":" +
                             std::to_string(link_ ? link_->FetchState() : kFetchDone));
  }
}

// The first name matching exactly, case included, is used.
std::string_view TTelvoNECTORStream::FieldByName(std::string_view name) const {
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    if (descriptors_[i].Name == name) return Fields(static_cast<int>(i));
  }
  throw EXDataSetException("\"" + std::string(name) + "\" field not found!");
}

// The search starts after the current row, so repeated calls find the following matches. With
// loPartialKey, only the first characters of the row text are compared, as many as the key has:
// key "AB" matches "ABCD". With no keys, nothing matches.
bool TTelvoNECTORStream::Locate(const std::vector<int>& key_columns,
                                const std::vector<TVariant>& key_values, TLocateOptions options) {
  const int rows = RowCount();
  const std::size_t keys = std::min(key_columns.size(), key_values.size());
  std::vector<std::string> wanted(keys);
  for (std::size_t k = 0; k < keys; ++k) {
    wanted[k] = VarToStr(key_values[k]);
    if (options & loCaseInsensitive) wanted[k] = Upper(wanted[k]);
  }
  for (int row = Tell() + 1; row < rows; ++row) {
    bool all = keys > 0;
    for (std::size_t k = 0; k < keys && all; ++k) {
      std::string_view text = GetFieldValue(key_columns[k], row);
      if ((options & loPartialKey) && text.size() > wanted[k].size()) {
        text = text.substr(0, wanted[k].size());
      }
      all = (options & loCaseInsensitive) ? Upper(text) == wanted[k] : text == wanted[k];
    }
    if (all) {
      SetCurRow(row);
      return true;
    }
  }
  RaiseFailure();  // the row looked for may be among those that never came
  return false;
}

// Scans from row 0 and stops at the first row equal to the key. With nearest, it stops at the
// first row not below the key, or takes the last row when there is none. Column numbers out of
// range match nothing.
bool TTelvoNECTORStream::GotoKey(const std::vector<int>& key_columns,
                                 const std::vector<TVariant>& key_values, bool nearest) {
  const int rows = RowCount();
  const std::size_t keys = std::min(key_columns.size(), key_values.size());
  struct Key {
    int column;
    bool numeric, integer_column, key_is_integer;
    double number;
    int64_t integer;
    std::string text;
  };
  std::vector<Key> key;
  bool valid = keys > 0;
  for (std::size_t k = 0; k < keys && valid; ++k) {
    const int col = key_columns[k];
    if (col < 0 || col >= DescriptorCount()) {
      valid = false;
      break;
    }
    const TFieldType type = descriptors_[static_cast<std::size_t>(col)].FieldType;
    // key_is_integer is only set for numeric columns. Text columns compare byte-wise against the
    // key's text.
    Key one{col, IsNumericType(type), IsIntegerType(type), false, 0, 0, VarToStr(key_values[k])};
    if (one.numeric) {
      try {
        one.number = VarToFloat(key_values[k]);
      } catch (const Exception&) {
        one.number = 0;
      }
      // The key's text is checked without blanks for an exact integer, used when comparing integer
      // columns.
      one.key_is_integer = ExactInteger(TrimBlanks(one.text), one.integer);
    }
    key.push_back(std::move(one));
  }
  // A row's key is compared as a whole, column by column, so that a later key column can
  // only match within the rows whose earlier key columns matched: a row equal in the
  // second column alone is not the key.
  int found = -1;
  for (int row = 0; valid && row < rows && found < 0; ++row) {
    int order = 0;
    for (const Key& k : key) {
      const std::string_view text = GetFieldValue(k.column, row);
      if (k.numeric) {
        order = CompareNumber(text, k.number, k.key_is_integer, k.integer, k.integer_column);
      } else {
        order = text < k.text ? -1 : (text > k.text ? 1 : 0);
      }
      if (order != 0) break;
    }
    // order is that of the first key column that differs, or 0 when all match.
    if (nearest ? order >= 0 : order == 0) found = row;
  }
  if (valid && found < 0) RaiseFailure();
  if (nearest) {
    // With no rows this becomes -1.
    SetCurRow(found >= 0 ? found : rows - 1);
    return true;
  }
  if (found < 0) return false;
  SetCurRow(found);
  return true;
}

// Each owned list is rebuilt without the rejected rows. Rows past the end of rejected are kept.
// The new list replaces the old one in lists_, which frees it, and the row count is taken from the
// new row list.
void TTelvoNECTORStream::DeleteRows(const std::vector<bool>& rejected) {
  const int rows = RowCount();
  if (std::none_of(rejected.begin(), rejected.end(), [](bool r) { return r; })) return;
  for (int item = 0; item < Count(); ++item) {
    auto* old_list = static_cast<TCompactStrings*>(GetObject(item));
    auto old_owned = std::find_if(lists_.begin(), lists_.end(),
                                   [old_list](const auto& l) { return l.get() == old_list; });
    if (old_owned == lists_.end()) continue;
    auto kept = std::make_unique<TCompactStrings>();
    // Only the first rows entries are copied. Blob values beyond the published row count are not
    // carried over.
    const int n = std::min(old_list->Count(), rows);
    for (int row = 0; row < n; ++row) {
      const bool drop = static_cast<std::size_t>(row) < rejected.size() &&
                        rejected[static_cast<std::size_t>(row)];
      if (!drop) kept->Add(old_list->Get(row));
    }
    PutObject(item, kept.get());
    if (old_list == rows_) rows_ = kept.get();
    *old_owned = std::move(kept);
  }
  row_count_.store(rows_ ? rows_->Count() : 0);
}

void TTelvoNECTORStream::InsertRow(int row, std::string_view line,
                                   const std::vector<std::string>& blobs) {
  if (!rows_) return;
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    if (TCompactStrings* blob = BlobList(descriptors_[c])) {
      // A missing blob value is inserted as an empty text, keeping every blob list in step with
      // the rows.
      blob->Insert(row, c < blobs.size() ? std::string_view(blobs[c]) : std::string_view());
    }
  }
  // The row line last: readers take the row count from it.
  rows_->Insert(row, line);
  row_count_.store(rows_->Count());
}

// A row out of range is ignored. The blob values go first and the row line last, and the count is
// then taken from the row list.
void TTelvoNECTORStream::DeleteRow(int row) {
  if (!rows_ || row < 0 || row >= rows_->Count()) return;
  for (const TFieldDesc& d : descriptors_) {
    if (TCompactStrings* blob = BlobList(d); blob && row < blob->Count()) blob->Delete(row);
  }
  rows_->Delete(row);
  row_count_.store(rows_->Count());
}

// Adds the column descriptors and each owned list's own bytes to the base list's item slots.
std::size_t TTelvoNECTORStream::MemoryUsed() const {
  std::size_t bytes = TCompactStrings::MemoryUsed() + descriptors_.capacity() * sizeof(TFieldDesc);
  for (const auto& l : lists_) bytes += l->MemoryUsed() + sizeof(TCompactStrings);
  return bytes;
}

}  // namespace telvo::client
