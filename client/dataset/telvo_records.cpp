// TTelvo's record buffers, navigation, bookmarks, field access, searches and the filter
// pass at open.
//
// Record buffer: [0, D) data area, each column's text at its descriptor offset (NUL-ended
// when shorter than the width); [D, D+K) calculated fields; D+K bookmark flag; D+K+1 the
// bookmark (cursor row, int32). Values that do not fit their slot (longer than the width,
// or holding NUL bytes) and blob values are kept as side values of the buffer.
#include <cctype>
#include <cstring>
#include <limits>

#include "client/dataset/blob_stream.h"
#include "client/dataset/telvo_dataset.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "protocol/value_text.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

constexpr double kMsecsPerDay = 86400000.0;

// The leading integer of a text, like atoi but over 64 bits: the servers send 64-bit
// integers under the integer type code. False when the digits do not fit.
bool LargeIntOf(std::string_view text, int64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  // Accumulated negatively, so that the most negative value fits too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (v < (kMin + digit) / 10) return false;
    v = v * 10 - digit;
  }
  if (!neg && v == kMin) return false;
  value = neg ? v : -v;
  return true;
}

// The cursor columns of ";"-separated key field names (leading blanks skipped, upper-cased,
// looked up among the field definitions). An unknown name is shown to the user and gives
// false.
bool KeyColumns(const TFieldDefs& defs, const std::string& key_fields, std::vector<int>& columns) {
  columns.clear();
  for (const std::string& name : KeyFieldNames(key_fields)) {
    const int def = defs.IndexOf(name);
    if (def < 0) {
      ShowMessageBox(name + " is not exist", ApplicationTitle(), TMsgIcon::miError);
      return false;
    }
    columns.push_back(defs.Items(def).FieldNo - 1);
  }
  return true;
}

}  // namespace

const TFieldDesc& TTelvo::Descriptor(int column) const {
  return descriptors_.at(static_cast<std::size_t>(column));
}
int TTelvo::GetFieldOffset(int column) const { return Descriptor(column).Offset; }
int TTelvo::GetFieldLen(int column) const { return Descriptor(column).Width; }
TFieldType TTelvo::GetFieldType(int column) const { return Descriptor(column).FieldType; }

void TTelvo::InternalInitFieldDefs() {
  FieldDefs().Clear();
  descriptors_ = cursor_->Descriptors();
  for (auto& d : descriptors_) {
    if (d.Name.size() > kMaxFieldNameLength) d.Name.resize(kMaxFieldNameLength);
  }
  data_size_ = cursor_->RowWidth();
  const int visible = std::min(visible_cols_, static_cast<int>(descriptors_.size()));
  for (int i = 0; i < visible; ++i) {
    const TFieldDesc& d = descriptors_[static_cast<std::size_t>(i)];
    if (database_ &&
        (database_->DatabaseType() == dtOracle || database_->DatabaseType() == dtSQLite) &&
        hidden_row_id_ && d.Name == "ROWID") {
      continue;
    }
    switch (d.FieldType) {
      case TFieldType::ftString:
      case TFieldType::ftBytes:
      case TFieldType::ftBlob:
      case TFieldType::ftMemo:
        FieldDefs().Add(d.Name, d.FieldType, d.Size, false, i + 1);
        break;
      default:
        FieldDefs().Add(d.Name, d.FieldType, 0, false, i + 1);
        break;
    }
  }
}

void TTelvo::InternalOpen() {
  cursor_->First();
  cur_rec_ = -1;
  cursor_open_ = true;
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  SetBookmarkSize(4);
  calc_start_ = data_size_;
  bookmark_flag_pos_ = calc_start_ + CalcFieldsSize();
  bookmark_pos_ = bookmark_flag_pos_ + 1;
  record_buffer_size_ = bookmark_pos_ + 4;
  ClearImages();
  updates_.Reset(*cursor_);
  for (int i = 0; i <= cursor_->Count(); ++i) {
    image_lists_.push_back(std::make_unique<TCompactStrings>());
    image_store_.AddObject({}, image_lists_.back().get());
  }
  if (Filtered() && OnFilterRecord()) ApplyFilter();
}

// Once per open, over the whole result: rejected rows leave the cursor until the next open.
// Rows are offered from the last to the first; the removals are made together afterwards,
// which keeps a large result linear and the texts the handler reads in place meanwhile.
void TTelvo::ApplyFilter() {
  WaitTerminate();
  const int saved = cursor_->Tell();
  const int rows = cursor_->RowCount();
  std::vector<bool> rejected(static_cast<std::size_t>(rows), false);
  TRecordBuffer scratch(static_cast<std::size_t>(record_buffer_size_));
  for (int row = rows - 1; row >= 0; --row) {
    cursor_->SetCurRow(row);
    CopyFromCurrentRecord(scratch);
    if (!FilterRecord(scratch)) rejected[static_cast<std::size_t>(row)] = true;
  }
  DetachBlobStreams(&scratch);
  scratch.ClearSides();
  cursor_->DeleteRows(rejected);
  cursor_->SetCurRow(saved);
}

void TTelvo::InternalClose() {
  DetachBlobStreams(nullptr);
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  cursor_open_ = false;
  cursor_->Close();
}

std::unique_ptr<TRecordBuffer> TTelvo::AllocRecordBuffer() {
  return std::make_unique<TRecordBuffer>(static_cast<std::size_t>(record_buffer_size_));
}

void TTelvo::FreeRecordBuffer(std::unique_ptr<TRecordBuffer>& buffer) {
  if (buffer) FreeBlobBuffer(*buffer);
  buffer.reset();
}

void TTelvo::FreeBlobBuffer(TRecordBuffer& buffer) {
  DetachBlobStreams(&buffer);
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    if (descriptors_[i].IsBlob()) buffer.ClearSide(static_cast<int>(i));
  }
}

void TTelvo::DetachBlobStreams(const TRecordBuffer* record) {
  // A detached stream leaves the list: whoever frees it later has nothing to remove.
  std::erase_if(blob_streams_, [record](TReduzBlobStream* stream) {
    if (record && stream->record_ != record) return false;
    stream->Detach(record == nullptr);
    return true;
  });
}

std::optional<std::string_view> TTelvo::WrittenBlob(const TRecordBuffer& record,
                                                    int column) const {
  if (column < 0 || column >= DescriptorCount() || !Descriptor(column).IsBlob()) return {};
  const TRecordBuffer::Side* side = record.FindSide(column);
  if (!side || !side->own) return {};
  return std::string_view(*side->own);
}

void TTelvo::InternalInitRecord(TRecordBuffer& buffer) {
  FreeBlobBuffer(buffer);
  buffer.Zero();
}

void TTelvo::ClearCalcFields(TRecordBuffer& buffer) {
  const int k = bookmark_flag_pos_ - calc_start_;
  if (k > 0) std::memset(buffer.Data() + calc_start_, 0, static_cast<std::size_t>(k));
}

int32_t TTelvo::BookmarkRow(const TRecordBuffer& buffer) const {
  int32_t row = 0;
  std::memcpy(&row, buffer.Data() + bookmark_pos_, sizeof row);
  return row;
}

void TTelvo::GetBookmarkData(const TRecordBuffer& buffer, TBookmark& data) {
  data.resize(4);
  std::memcpy(data.data(), buffer.Data() + bookmark_pos_, 4);
}

TBookmarkFlag TTelvo::GetBookmarkFlag(const TRecordBuffer& buffer) {
  return static_cast<TBookmarkFlag>(buffer.Data()[bookmark_flag_pos_]);
}

void TTelvo::SetBookmarkData(TRecordBuffer& buffer, const TBookmark& data) {
  if (data.size() >= 4) std::memcpy(buffer.Data() + bookmark_pos_, data.data(), 4);
}

void TTelvo::SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) {
  buffer.Data()[bookmark_flag_pos_] = static_cast<char>(flag);
}

void TTelvo::InternalFirst() {
  if (!Active() && State() != TDataSetState::dsOpening) return;
  cursor_->First();
  cur_rec_ = -1;
}

void TTelvo::InternalLast() {
  if (!Active()) return;
  cursor_->Last();
  cur_rec_ = -2;
}

void TTelvo::CopyFromCurrentRecord(TRecordBuffer& buffer) {
  DetachBlobStreams(&buffer);
  char* data = buffer.Data();
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    const TFieldDesc& d = descriptors_[i];
    const int column = static_cast<int>(i);
    const std::string_view text = cursor_->Fields(column);
    char* slot = data + d.Offset;
    if (d.IsBlob()) {
      std::memset(slot, 0, static_cast<std::size_t>(d.Width));
      // A written value that was posted or cancelled goes with the refill.
      buffer.ClearSide(column);
      buffer.SideOf(column).ref = text;
      continue;
    }
    const auto width = static_cast<std::size_t>(d.Width);
    const std::size_t n = std::min(text.size(), width);
    std::memcpy(slot, text.data(), n);
    if (n < width) slot[n] = '\0';
    if (text.size() > width || std::memchr(text.data(), 0, text.size()) != nullptr) {
      buffer.SideOf(column).ref = text;
    } else {
      buffer.ClearSide(column);
    }
  }
}

TGetResult TTelvo::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool) {
  TGetResult result = TGetResult::grOK;
  if (cursor_->RowCount() == 0) return TGetResult::grEOF;
  switch (mode) {
    case TGetMode::gmCurrent: {
      const int row = cursor_->Tell();
      if (row < 0 || row >= cursor_->RowCount()) {
        result = TGetResult::grError;
      } else {
        cur_rec_ = row;
        CopyFromCurrentRecord(buffer);
      }
      break;
    }
    case TGetMode::gmNext:
      if (cur_rec_ == -2) {
        result = TGetResult::grEOF;
        break;
      }
      if (cur_rec_ != -1) cursor_->Next();
      if (cursor_->Eof()) {
        // The cursor keeps its last row, so a step back lands on it again.
        cur_rec_ = -2;
        result = TGetResult::grEOF;
      } else {
        cur_rec_ = cursor_->Tell();
        CopyFromCurrentRecord(buffer);
      }
      break;
    case TGetMode::gmPrior:
      if (cur_rec_ == -1) {
        result = TGetResult::grBOF;
        break;
      }
      if (cur_rec_ != -2) cursor_->Prior();
      if (cursor_->Bof() && cur_rec_ != -2) {
        cur_rec_ = -1;
        result = TGetResult::grBOF;
      } else {
        cur_rec_ = cursor_->Tell();
        CopyFromCurrentRecord(buffer);
      }
      break;
  }
  if (result != TGetResult::grOK) {
    InternalInitRecord(buffer);
    return result;
  }
  // The framework fills a spare buffer and makes it the active record: the record the
  // streams of the old active buffer were made on stops being current.
  if (&buffer != ActiveBuffer()) DetachBlobStreams(ActiveBuffer());
  GetCalcFields(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfCurrent);
  const int32_t row = cursor_->Tell();
  std::memcpy(buffer.Data() + bookmark_pos_, &row, sizeof row);
  return result;
}

void TTelvo::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.size() < 4) return;
  int32_t row = 0;
  std::memcpy(&row, bookmark.data(), sizeof row);
  cur_rec_ = row;
  if (row == -1) {
    cursor_->First();
  } else if (row == -2) {
    cursor_->Last();
    cursor_->Next();
  } else if (row >= 0 && row < cursor_->RowCount()) {
    cursor_->SetCurRow(row);
  }
}

void TTelvo::InternalSetToRecord(TRecordBuffer& buffer) {
  TBookmark bookmark;
  GetBookmarkData(buffer, bookmark);
  InternalGotoBookmark(bookmark);
}

bool TTelvo::BookmarkValid(const TBookmark& bookmark) {
  if (!cursor_open_ || bookmark.size() < 4) return false;
  int32_t row = 0;
  std::memcpy(&row, bookmark.data(), sizeof row);
  // Only a stored row is a valid position; anything else would show an empty record.
  if (row < 0 || row >= cursor_->RowCount()) return false;
  CursorPosChanged();
  cursor_->SetCurRow(row);
  return true;
}

int TTelvo::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  const bool has_a = a.size() >= 4, has_b = b.size() >= 4;
  if (!has_a && !has_b) return 0;
  if (!has_a) return 1;
  if (!has_b) return -1;
  int32_t ra = 0, rb = 0;
  std::memcpy(&ra, a.data(), 4);
  std::memcpy(&rb, b.data(), 4);
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

bool TTelvo::GetCurrentRecord(TRecordBuffer& buffer) {
  if (IsEmpty() || !ActiveBuffer()) return false;
  buffer.CopyFrom(*ActiveBuffer(), static_cast<std::size_t>(data_size_));
  return true;
}

TRecordBuffer* TTelvo::SourceRecord() {
  if (State() == TDataSetState::dsCalcFields) return CalcBuffer();
  if (State() == TDataSetState::dsFilter && FilterBuffer()) return FilterBuffer();
  return ActiveBuffer();
}

std::string_view TTelvo::SlotText(const TRecordBuffer& record, int column) const {
  if (const TRecordBuffer::Side* side = record.FindSide(column)) return side->Text();
  const TFieldDesc& d = Descriptor(column);
  const char* slot = record.Data() + d.Offset;
  return std::string_view(slot, strnlen(slot, static_cast<std::size_t>(d.Width)));
}

bool TTelvo::GetFieldData(TField& field, void* buffer) {
  TRecordBuffer* record = SourceRecord();
  if (!record || !cursor_open_) return false;
  if (field.Calculated()) {
    return ReadCalcValue(field, record->Data() + calc_start_ + field.Offset(), buffer);
  }
  const int column = field.FieldNo() - 1;
  if (column < 0 || column >= DescriptorCount()) return false;
  const std::string_view text = SlotText(*record, column);
  const std::string_view trimmed = TrimBlanks(text);
  switch (field.DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
      if (buffer) static_cast<std::string*>(buffer)->assign(text);
      return true;
    case TFieldType::ftSmallint:
      if (trimmed.empty()) return false;
      if (buffer) *static_cast<int16_t*>(buffer) = static_cast<int16_t>(atoi(text));
      return true;
    case TFieldType::ftWord:
      if (trimmed.empty()) return false;
      if (buffer) *static_cast<uint16_t*>(buffer) = static_cast<uint16_t>(atoi(text));
      return true;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
      if (trimmed.empty()) return false;
      if (!buffer) return true;
      int64_t v = 0;
      if (!LargeIntOf(text, v)) {
        throw EConvertError("Field '" + field.FieldName() + "' value " + std::string(trimmed) +
                            " is out of the LargeInt range");
      }
      *static_cast<int64_t*>(buffer) = v;
      return true;
    }
    case TFieldType::ftBoolean:
      // An empty text can only be a NULL: the server writes "T" or "F" otherwise.
      if (trimmed.empty()) return false;
      if (buffer) *static_cast<bool*>(buffer) = text[0] == 'T';
      return true;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      if (trimmed.empty()) return false;
      if (buffer) *static_cast<double*>(buffer) = atof(text);
      return true;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: {
      // NULL travels as an empty text; reading it as day zero would fail to convert.
      if (trimmed.empty()) return false;
      if (!buffer) return true;
      const TTimeStamp ts = TimeStampFromMWFormat(text);
      if (field.DataType() == TFieldType::ftDate) *static_cast<int32_t*>(buffer) = ts.Date;
      else if (field.DataType() == TFieldType::ftTime) *static_cast<int32_t*>(buffer) = ts.Time;
      else *static_cast<double*>(buffer) = ts.Date * kMsecsPerDay + ts.Time;
      return true;
    }
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
      return !text.empty();
    default:
      throw EDatabaseError(0, "unsupported data type");
  }
}

void TTelvo::SetFieldData(TField& field, const void* buffer) {
  if (field.Calculated() && State() == TDataSetState::dsCalcFields && CalcBuffer()) {
    WriteCalcValue(field, CalcBuffer()->Data() + calc_start_ + field.Offset(), buffer);
    return;
  }
  if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert) {
    throw EDatabaseError(0, "Dataset not in edit or insert mode");
  }
  TRecordBuffer* record = ActiveBuffer();
  if (!record) throw EDatabaseError(0, "Dataset not in edit or insert mode");
  if (field.Calculated()) {
    WriteCalcValue(field, record->Data() + calc_start_ + field.Offset(), buffer);
    DataEvent(TDataEvent::deFieldChange, &field);
    return;
  }
  if (field.ReadOnly()) {
    throw EDatabaseError(0, "Field '" + field.DisplayName() + "' cannot be modified");
  }
  const int column = field.FieldNo() - 1;
  if (column < 0 || column >= DescriptorCount()) return;
  const TFieldDesc& d = Descriptor(column);
  char* slot = record->Data() + d.Offset;
  const auto width = static_cast<std::size_t>(d.Width);
  record->ClearSide(column);
  std::memset(slot, 0, width);
  if (buffer) {
    std::string text;
    switch (field.DataType()) {
      case TFieldType::ftString:
      case TFieldType::ftBytes:
      case TFieldType::ftVarBytes:
      case TFieldType::ftBlob:
      case TFieldType::ftMemo:
      case TFieldType::ftGraphic:
      case TFieldType::ftFmtMemo: text = *static_cast<const std::string*>(buffer); break;
      case TFieldType::ftSmallint: text = std::to_string(*static_cast<const int16_t*>(buffer)); break;
      case TFieldType::ftWord: text = std::to_string(*static_cast<const uint16_t*>(buffer)); break;
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc: text = std::to_string(*static_cast<const int64_t*>(buffer)); break;
      case TFieldType::ftBoolean: text.assign(1, *static_cast<const bool*>(buffer) ? 'T' : 'F'); break;
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency:
      case TFieldType::ftBCD: text = FloatToStrEx(*static_cast<const double*>(buffer)); break;
      case TFieldType::ftDate:
        text = TimeStampToMWFormat(TTimeStamp{0, *static_cast<const int32_t*>(buffer)});
        break;
      case TFieldType::ftTime: {
        // Day 0 has no calendar date: the date digits are zeros, the time digits follow.
        const int32_t ms = *static_cast<const int32_t*>(buffer);
        text = "00000000" + TimeStampToMWFormat(TTimeStamp{ms, 1}).substr(8);
        break;
      }
      case TFieldType::ftDateTime: {
        const double ms = *static_cast<const double*>(buffer);
        const auto day = static_cast<int32_t>(ms / kMsecsPerDay);
        text = TimeStampToMWFormat(
            TTimeStamp{static_cast<int32_t>(ms - day * kMsecsPerDay), day});
        break;
      }
      default: throw EDatabaseError(0, "unsupported field type");
    }
    // The cursor keeps whole seconds of times: the servers take no more from a value.
    if ((field.DataType() == TFieldType::ftTime || field.DataType() == TFieldType::ftDateTime) &&
        text.size() == 17) {
      text.replace(14, 3, "000");
    }
    // A text that does not fit its slot (or holds NUL bytes) and every blob value is kept
    // beside the buffer whole, as values read from the cursor are.
    if (d.IsBlob() || text.size() > width || text.find('\0') != std::string::npos) {
      record->SideOf(column).own = std::move(text);
    } else {
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a zero-filled fixed-width slot, read by width.
      std::memcpy(slot, text.data(), text.size());
    }
  }
  field.SetModified(true);
  DataEvent(TDataEvent::deFieldChange, &field);
}

std::unique_ptr<TStream> TTelvo::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TReduzBlobStream>(*this, field, mode);
}

std::string_view TTelvo::GetFieldValue(const TCompactStrings& store, int column, int row) const {
  const TFieldDesc& d = Descriptor(column);
  if (d.IsBlob()) {
    const auto* list = static_cast<const TCompactStrings*>(store.GetObject(d.BlobIndex));
    return list->Get(row);
  }
  const auto* rows = static_cast<const TCompactStrings*>(store.GetObject(0));
  return TTelvoNECTORStream::ColumnText(rows->Get(row), d, column, data_size_);
}

bool TTelvo::SetFieldValue(TCompactStrings& store, std::string_view text, int row, int column) {
  const TFieldDesc& d = Descriptor(column);
  if (d.IsBlob()) {
    static_cast<TCompactStrings*>(store.GetObject(d.BlobIndex))->Put(row, text);
    return true;
  }
  auto* rows = static_cast<TCompactStrings*>(store.GetObject(0));
  rows->Put(row, TTelvoNECTORStream::ReplaceColumn(rows->Get(row), d, column, data_size_, text));
  return true;
}

// ---- Searching ---------------------------------------------------------------------------

bool TTelvo::Locate(const std::string& key_fields, const std::vector<TVariant>& key_values,
                    TLocateOptions options) {
  if (!cursor_open_) return false;
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  CursorToActiveRecord();
  std::vector<int> columns;
  if (!KeyColumns(FieldDefs(), key_fields, columns)) return false;
  // Rows still on their way would be missed, and the search reads rows the reader appends.
  WaitTerminate();
  const bool found = cursor_->Locate(columns, key_values, options);
  cur_rec_ = cursor_->Tell();
  if (found) Resync();
  if (AfterScroll) AfterScroll(*this);
  return found;
}

TFieldValues TTelvo::Lookup(const std::string& key_fields, const std::vector<TVariant>& key_values,
                            const std::string& result_fields) {
  std::vector<int> columns;
  if (!KeyColumns(FieldDefs(), key_fields, columns)) return {};
  if (!cursor_open_) return TFieldValues(TVariant(false));
  CheckBrowseMode();
  CursorToActiveRecord();
  WaitTerminate();
  if (!cursor_->Locate(columns, key_values, 0)) return {};
  const TBookmark bookmark = GetBookmark();
  // Back on the record we came from, also when a result field name is unknown.
  struct Back {
    TTelvo& ds;
    const TBookmark& bookmark;
    ~Back() {
      try {
        if (!bookmark.empty()) ds.GotoBookmark(bookmark);
      } catch (const Exception&) {
        // The bookmark's row is stored and stays: going back cannot fail for it.
      }
    }
  } back{*this, bookmark};
  Resync();
  return GetFieldValues(result_fields);
}

bool TTelvo::FindRecord(bool, bool) {
  throw EXDataSetException("TTelvo.FindRecord not implemented");
}

}  // namespace telvo::client
