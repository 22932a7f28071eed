// The abstract dataset's state machine, navigation over one active record buffer,
// bookmarks, calculated fields and editing calls.
//
// Navigation keeps the concrete cursor in step with the active record: after a move that
// ran off either end the cursor stands beyond the data, so the next move first puts it back
// on the active record (InternalSetToRecord) and then asks for the neighbour.
#include "client/dataset/dataset.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "protocol/value_text.h"

namespace telvo::client {

// ---- TStream, TRecordBuffer ------------------------------------------------------------

int64_t TStream::Size() {
  // Seeking to the end returns the end position, which is the length; seeking back to the saved
  // position lets a caller keep reading where it was. For example, a 100-byte stream read up to
  // byte 10 reports 100 and is left at 10.
  const int64_t pos = Position();
  const int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

std::string TStream::ReadAll() {
  std::string out;
  char chunk[8192];
  // Reads 8192-byte chunks from the current position until Read returns zero or less. A negative
  // result ends the loop just like zero, so the bytes gathered up to that point are returned.
  for (;;) {
    const int got = Read(chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

// A column that is negative, beyond the list or never written reads as absent (null).
const TRecordBuffer::Side* TRecordBuffer::FindSide(int column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= sides_.size()) return nullptr;
  const Side& s = sides_[static_cast<std::size_t>(column)];
  return s.set ? &s : nullptr;
}

TRecordBuffer::Side& TRecordBuffer::SideOf(int column) {
  // Grows the list so that the index fits. Column 5 on a two-entry list gives six entries, and the
  // new ones are unset. The side is marked set before the caller writes into it.
  if (static_cast<std::size_t>(column) >= sides_.size()) {
    sides_.resize(static_cast<std::size_t>(column) + 1);
  }
  Side& s = sides_[static_cast<std::size_t>(column)];
  s.set = true;
  return s;
}

// Resets one entry to an unset Side and leaves the list's length alone; an index outside the list
// is ignored.
void TRecordBuffer::ClearSide(int column) {
  if (column >= 0 && static_cast<std::size_t>(column) < sides_.size()) {
    sides_[static_cast<std::size_t>(column)] = Side{};
  }
}

// Clears the bytes but keeps the buffer's size, and drops every side entry.
void TRecordBuffer::Zero() {
  std::fill(bytes_.begin(), bytes_.end(), 0);
  sides_.clear();
}

void TRecordBuffer::CopyFrom(const TRecordBuffer& other, std::size_t n) {
  // Copies at most n bytes, limited by both buffers. For n = 100, a 40-byte target and a 60-byte
  // source, 40 bytes are copied. The side entries are copied whole, whatever n is.
  n = std::min({n, bytes_.size(), other.bytes_.size()});
  if (n > 0) std::memcpy(bytes_.data(), other.bytes_.data(), n);  // an empty buffer has no data()
  sides_ = other.sides_;
}

// ---- TDataSet ----------------------------------------------------------------------------

TDataSet::TDataSet() = default;
TDataSet::~TDataSet() = default;

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(0, "Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) throw EDatabaseError(0, "Cannot perform this operation on an open dataset");
}

void TDataSet::SetState(TDataSetState state) {
  // Observers hear of a state only when it actually changes.
  if (state_ == state) return;
  state_ = state;
  DataEvent(TDataEvent::deUpdateState, nullptr);
}

void TDataSet::Loaded() {
  // An activation asked for while loading was only remembered by SetActive; it is carried out
  // here.
  if (streamed_active_) {
    streamed_active_ = false;
    SetActive(true);
  }
}

// Before-close and after-close handlers are skipped while destroying. On close, the state turns
// inactive (with its event) before the cursor is torn down.
void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (Loading()) {
    streamed_active_ = value;
    return;
  }
  if (value) {
    if (BeforeOpen) BeforeOpen(*this);
    OpenCursor();
    DataEvent(TDataEvent::deUpdateState, nullptr);
    DataEvent(TDataEvent::deDataSetChange, nullptr);
    if (AfterOpen) AfterOpen(*this);
  } else {
    if (!Destroying() && BeforeClose) BeforeClose(*this);
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    if (!Destroying() && AfterClose) AfterClose(*this);
  }
}

void TDataSet::OpenCursor() {
  state_ = TDataSetState::dsOpening;
  // True when there are no fields, or when every field is calculated. The state is set directly,
  // so no deUpdateState event fires until SetActive sends one.
  default_fields_ = std::none_of(fields_.items_.begin(), fields_.items_.end(),
                                 [](const auto& f) { return !f->Calculated(); });
  try {
    InternalOpen();
    active_ = AllocRecordBuffer();
    temp_ = AllocRecordBuffer();
    state_ = TDataSetState::dsBrowse;
    has_record_ = false;
    synced_ = false;
    // The concrete dataset stands before its first record after InternalOpen.
    const bool any = FetchInto(TGetMode::gmNext);
    // After an open, BOF is always true; EOF is true only when there was no record at all.
    bof_ = true;
    eof_ = !any;
  } catch (...) {
    // A failed open tears down whatever was built, including the record buffers, and then rethrows
    // the open's exception.
    state_ = TDataSetState::dsInactive;
    try {
      CloseCursor();
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
}

void TDataSet::CloseCursor() {
  InternalClose();
  if (active_) FreeRecordBuffer(active_);
  if (temp_) FreeRecordBuffer(temp_);
  // A closed dataset reports both BOF and EOF, like an empty one.
  has_record_ = false;
  bof_ = eof_ = true;
  synced_ = false;
}

bool TDataSet::FetchInto(TGetMode mode) {
  // The record is read into temp_, and the buffers are swapped only on success. A failed fetch
  // therefore leaves the active record untouched, and after a success temp_ holds the previous
  // record.
  if (GetRecord(*temp_, mode, true) != TGetResult::grOK) return false;
  std::swap(active_, temp_);
  has_record_ = true;
  synced_ = true;
  return true;
}

void TDataSet::UpdateCursorPos() {
  // Repositions only when a move left the cursor away from an existing active record.
  if (!synced_ && has_record_) {
    InternalSetToRecord(*active_);
    synced_ = true;
  }
}

void TDataSet::Resync() {
  // Tries the current position, then the next record, then the previous one. After the last row is
  // deleted, current and next fail and prior yields the new last row. When all three fail, the
  // dataset becomes empty.
  if (FetchInto(TGetMode::gmCurrent) || FetchInto(TGetMode::gmNext) ||
      FetchInto(TGetMode::gmPrior)) {
    bof_ = eof_ = false;
  } else {
    has_record_ = false;
    bof_ = eof_ = true;
    InternalInitRecord(*active_);
  }
  DataEvent(TDataEvent::deDataSetChange, nullptr);
}

void TDataSet::First() { MoveToEnd(true); }

void TDataSet::Last() { MoveToEnd(false); }

// First and Last: the cursor goes to one end and the record there becomes current.
void TDataSet::MoveToEnd(bool first) {
  CheckBrowseMode();
  DoScroll(BeforeScroll);
  if (first) InternalFirst();
  else InternalLast();
  // After InternalFirst the cursor stands before the first record, so it reads forward; after
  // InternalLast it reads backward. A failure means the dataset is empty.
  if (FetchInto(first ? TGetMode::gmNext : TGetMode::gmPrior)) {
    bof_ = first;
    eof_ = !first;
  } else {
    has_record_ = false;
    bof_ = eof_ = true;
    synced_ = false;
    InternalInitRecord(*active_);
  }
  DataEvent(TDataEvent::deDataSetChange, nullptr);
  DoScroll(AfterScroll);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  // Returns 0 without scroll events when the distance is zero or the dataset already stands at
  // that end.
  if (distance == 0 || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  DoScroll(BeforeScroll);
  int moved = 0;
  const TGetMode mode = distance > 0 ? TGetMode::gmNext : TGetMode::gmPrior;
  while (moved != distance) {
    // Only has an effect on the first step, when an earlier move left the cursor off the active
    // record.
    UpdateCursorPos();
    if (!FetchInto(mode)) {
      // The cursor now stands beyond the data; the active record stays.
      synced_ = false;
      (distance > 0 ? eof_ : bof_) = true;
      break;
    }
    (distance > 0 ? bof_ : eof_) = false;
    // The result is signed. For distance 3 with two records ahead, it moves 2, sets EOF and
    // returns 2.
    moved += distance > 0 ? 1 : -1;
  }
  if (moved != 0) DataEvent(TDataEvent::deDataSetScroll, nullptr);
  // AfterScroll fires even when nothing moved, pairing the BeforeScroll above.
  DoScroll(AfterScroll);
  return moved;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

TField& TDataSet::FieldByName(std::string_view name) const {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError(0, "Field '" + std::string(name) + "' not found");
}

TField& TDataSet::AddField(std::string name, TFieldType type, int size, TFieldKind kind) {
  // Allowed only while closed; the new field goes after any existing fields.
  CheckInactive();
  fields_.items_.push_back(std::make_unique<TField>(*this, std::move(name), type, size, kind));
  return *fields_.items_.back();
}

void TDataSet::CreateFields() {
  std::vector<std::unique_ptr<TField>> created;
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const TFieldDef& def = field_defs_.Items(i);
    auto f = std::make_unique<TField>(*this, def.Name, def.DataType, def.Size, TFieldKind::fkData);
    f->required_ = def.Required;
    f->default_ = true;
    created.push_back(std::move(f));
  }
  // Fields made from the definitions go in front of user-added fields. They are marked default so
  // that DestroyFields removes them and leaves the others.
  fields_.items_.insert(fields_.items_.begin(), std::make_move_iterator(created.begin()),
                        std::make_move_iterator(created.end()));
}

void TDataSet::BindFields(bool binding) {
  int offset = 0;
  for (auto& f : fields_.items_) {
    // Each calculated field gets a slot of DataSize + 1 bytes (a flag byte, then the data). Sizes
    // 10 and 4 give offsets 0 and 11 and a total of 16. Without binding, data fields keep their
    // field numbers; with binding, a data field missing from the definitions throws.
    if (f->Calculated()) {
      f->offset_ = offset;
      offset += f->DataSize() + 1;
      f->field_no_ = -1;
      continue;
    }
    if (!binding) continue;
    const int def = field_defs_.IndexOf(f->FieldName());
    if (def < 0) throw EDatabaseError(0, "Field '" + f->FieldName() + "' not found");
    f->field_no_ = field_defs_.Items(def).FieldNo;
  }
  calc_fields_size_ = offset;
}

void TDataSet::DestroyFields() {
  fields_.items_.erase(std::remove_if(fields_.items_.begin(), fields_.items_.end(),
                                      [](const auto& f) { return f->default_; }),
                       fields_.items_.end());
}

void TDataSet::ClearCalcFields(TRecordBuffer&) {}

void TDataSet::GetCalcFields(TRecordBuffer& buffer) {
  // While OnCalcFields runs, the state reads dsCalcFields and calc_buffer_ points at the buffer.
  // The Restore guard puts both back even when the handler throws, without a state event.
  if (calc_fields_size_ == 0) return;
  const TDataSetState saved = state_;
  state_ = TDataSetState::dsCalcFields;
  calc_buffer_ = &buffer;
  struct Restore {
    TDataSet& ds;
    TDataSetState state;
    ~Restore() {
      ds.state_ = state;
      ds.calc_buffer_ = nullptr;
    }
  } restore{*this, saved};
  ClearCalcFields(buffer);
  if (OnCalcFields) OnCalcFields(*this);
}

bool TDataSet::ReadCalcValue(const TField& field, const char* slot, void* out) {
  // A zero flag byte means null. A null out only asks whether a value is set. Strings stop at the
  // first zero byte or at DataSize bytes.
  if (slot[0] == 0) return false;
  if (!out) return true;
  const char* data = slot + 1;
  if (field.DataType() == TFieldType::ftString) {
    *static_cast<std::string*>(out) =
        std::string(data, strnlen(data, static_cast<std::size_t>(field.DataSize())));
  } else {
    std::memcpy(out, data, static_cast<std::size_t>(field.DataSize()));
  }
  return true;
}

void TDataSet::WriteCalcValue(const TField& field, char* slot, const void* in) {
  const auto size = static_cast<std::size_t>(field.DataSize());
  // Flag and data are zeroed first, so a null input leaves a null slot.
  std::memset(slot, 0, size + 1);
  if (!in) return;
  slot[0] = 1;
  if (field.DataType() == TFieldType::ftString) {
    const auto& s = *static_cast<const std::string*>(in);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the memset above zeroed the rest.
    std::memcpy(slot + 1, s.data(), std::min(s.size(), size - 1));
  } else {
    std::memcpy(slot + 1, in, size);
  }
}

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  // Empty when the dataset is closed or has no record; GotoBookmark ignores an empty bookmark.
  if (Active() && has_record_) GetBookmarkData(*active_, bookmark);
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoScroll(BeforeScroll);
  InternalGotoBookmark(bookmark);
  // BeforeScroll has already fired when this throws.
  if (!FetchInto(TGetMode::gmCurrent)) throw EDatabaseError(0, "Record not found");
  bof_ = eof_ = false;
  DataEvent(TDataEvent::deDataSetChange, nullptr);
  DoScroll(AfterScroll);
}

// The base dataset treats no bookmark as valid and all bookmarks as equal.
bool TDataSet::BookmarkValid(const TBookmark&) { return false; }
int TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

template <class Fn>
void TDataSet::WithErrorEvent(const TDataSetErrorEvent& handler, Fn&& fn) {
  // Only Exception-derived errors reach the handler. Without a handler they pass straight on. The
  // handler's action starts as daFail; daRetry runs fn again, and any other action rethrows, so a
  // handler that always retries loops for as long as fn fails.
  for (;;) {
    try {
      fn();
      return;
    } catch (const Exception& e) {
      if (!handler) throw;
      TDataAction action = TDataAction::daFail;
      handler(*this, e, action);
      if (action != TDataAction::daRetry) throw;
    }
  }
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Observers hear deCheckBrowseMode first, and then pending edits are posted and a key-entry
  // state ends.
  DataEvent(TDataEvent::deCheckBrowseMode, nullptr);
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    Post();
  } else if (state_ == TDataSetState::dsSetKey) {
    SetState(TDataSetState::dsBrowse);
  }
}

void TDataSet::Edit() {
  // Does nothing while already editing or inserting. An empty dataset inserts instead.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  CheckActive();
  if (!CanModify()) throw EDatabaseError(0, "Cannot modify a read-only dataset");
  if (IsEmpty()) {
    Insert();
    return;
  }
  if (BeforeEdit) BeforeEdit(*this);
  // Puts the cursor on the active record so that InternalEdit acts on it. If InternalEdit throws,
  // the state stays unchanged.
  UpdateCursorPos();
  WithErrorEvent(OnEditError, [this] { InternalEdit(); });
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange, nullptr);
  if (AfterEdit) AfterEdit(*this);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!CanModify()) throw EDatabaseError(0, "Cannot modify a read-only dataset");
  if (BeforeInsert) BeforeInsert(*this);
  DoScroll(BeforeScroll);
  // Insert opens the new record at the cursor's place on the active record and flags it
  // bfInserted. Append, below, moves to the end first and flags it bfEOF.
  UpdateCursorPos();
  InternalInsert();
  InternalInitRecord(*active_);
  SetBookmarkFlag(*active_, TBookmarkFlag::bfInserted);
  SetState(TDataSetState::dsInsert);
  if (OnNewRecord) OnNewRecord(*this);
  DataEvent(TDataEvent::deDataSetChange, nullptr);
  if (AfterInsert) AfterInsert(*this);
  DoScroll(AfterScroll);
}

void TDataSet::Append() {
  CheckBrowseMode();
  if (!CanModify()) throw EDatabaseError(0, "Cannot modify a read-only dataset");
  if (BeforeInsert) BeforeInsert(*this);
  DoScroll(BeforeScroll);
  InternalLast();
  // InternalLast moved the cursor away from the active record.
  synced_ = false;
  InternalInsert();
  InternalInitRecord(*active_);
  SetBookmarkFlag(*active_, TBookmarkFlag::bfEOF);
  SetState(TDataSetState::dsInsert);
  if (OnNewRecord) OnNewRecord(*this);
  DataEvent(TDataEvent::deDataSetChange, nullptr);
  if (AfterInsert) AfterInsert(*this);
  DoScroll(AfterScroll);
}

void TDataSet::Post() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
    throw EDatabaseError(0, "Dataset not in edit or insert mode");
  }
  // Observers hear deUpdateRecord before BeforePost. If InternalPost fails without a retry, the
  // state stays edit or insert; after a successful post, Resync rereads the record.
  DataEvent(TDataEvent::deUpdateRecord, nullptr);
  if (BeforePost) BeforePost(*this);
  WithErrorEvent(OnPostError, [this] { InternalPost(); });
  SetState(TDataSetState::dsBrowse);
  Resync();
  if (AfterPost) AfterPost(*this);
}

void TDataSet::Cancel() {
  // Silently does nothing when not editing or inserting.
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  if (BeforeCancel) BeforeCancel(*this);
  InternalCancel();
  SetState(TDataSetState::dsBrowse);
  Resync();
  if (AfterCancel) AfterCancel(*this);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting an unposted insertion just cancels it.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) throw EDatabaseError(0, "Cannot perform this operation on an empty dataset");
  if (!CanModify()) throw EDatabaseError(0, "Cannot modify a read-only dataset");
  if (BeforeDelete) BeforeDelete(*this);
  DoScroll(BeforeScroll);
  UpdateCursorPos();
  WithErrorEvent(OnDeleteError, [this] { InternalDelete(); });
  SetState(TDataSetState::dsBrowse);
  Resync();
  if (AfterDelete) AfterDelete(*this);
  DoScroll(AfterScroll);
}

// The base dataset is read-only: each editing primitive throws unless a concrete dataset overrides
// it.
void TDataSet::InternalAddRecord(TRecordBuffer&, bool) {
  throw EDatabaseError(0, "Cannot modify a read-only dataset");
}
void TDataSet::InternalDelete() { throw EDatabaseError(0, "Cannot modify a read-only dataset"); }
void TDataSet::InternalPost() { throw EDatabaseError(0, "Cannot modify a read-only dataset"); }

void TDataSet::SetFieldData(TField& field, const void*) {
  throw EDatabaseError(0, "Field '" + field.FieldName() + "' cannot be modified");
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode) {
  throw EDatabaseError(0, "Field '" + field.FieldName() + "' has no blob stream");
}

bool TDataSet::GetCurrentRecord(TRecordBuffer&) { return false; }

bool TDataSet::Locate(const std::string&, const std::vector<TVariant>&, TLocateOptions) {
  return false;
}

TFieldValues TDataSet::Lookup(const std::string&, const std::vector<TVariant>&,
                              const std::string&) {
  return {};
}

bool TDataSet::FindRecord(bool, bool) { return false; }

// Splits on ';', strips only leading blanks and upper-cases each piece. "id; Name" gives ID and
// NAME. A trailing ';' adds an empty name, and empty input gives one empty name.
std::vector<std::string> KeyFieldNames(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = names.find(';', start);
    std::string_view piece =
        names.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' ||
                              piece.front() == '\r' || piece.front() == '\n')) {
      piece.remove_prefix(1);
    }
    std::string name(piece);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(name));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

TFieldValues TDataSet::GetFieldValues(const std::string& field_names) const {
  // A single name goes to FieldByName untrimmed.
  if (field_names.find(';') == std::string::npos) return FieldByName(field_names).Value();
  std::vector<TVariant> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = field_names.find(';', start);
    const std::string_view name = protocol::TrimBlanks(
        std::string_view(field_names).substr(start, end == std::string::npos ? end : end - start));
    // A trailing ";" ends the list; it names no further field.
    if (!(name.empty() && end == std::string::npos)) values.push_back(FieldByName(name).Value());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return TFieldValues(std::move(values));
}

void TDataSet::SetFiltered(bool value) {
  if (value == filtered_) return;
  if (!Active()) {
    filtered_ = value;
    return;
  }
  // On an open dataset the change takes effect by closing and reopening, with every open and close
  // event, ending on the first record.
  SetActive(false);
  filtered_ = value;
  SetActive(true);
}

void TDataSet::CursorToActiveRecord() {
  if (!has_record_ || !active_) return;
  // Unlike UpdateCursorPos, this repositions even when the cursor is believed to be in step.
  InternalSetToRecord(*active_);
  synced_ = true;
}

bool TDataSet::FilterRecord(TRecordBuffer& buffer) {
  bool accept = true;
  // Every record is accepted when no filter handler is set. The handler sees the dsFilter state
  // and filter_buffer_, and both are restored afterwards.
  if (!on_filter_record_) return accept;
  struct Restore {
    TDataSet& ds;
    TDataSetState state;
    ~Restore() {
      ds.state_ = state;
      ds.filter_buffer_ = nullptr;
    }
  } restore{*this, state_};
  state_ = TDataSetState::dsFilter;
  filter_buffer_ = &buffer;
  on_filter_record_(*this, accept);
  return accept;
}

int TDataSet::AddDataObserver(TDataObserver observer) {
  // Ids count up from next_observer_ and are never reused, so removing one observer cannot hit
  // another.
  observers_.emplace_back(next_observer_, std::move(observer));
  return next_observer_++;
}

void TDataSet::RemoveDataObserver(int id) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [id](const auto& o) { return o.first == id; }),
                   observers_.end());
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (observers_.empty()) return;
  // Notifies a copy, so observers may add or remove observers during the event. An observer
  // removed meanwhile still receives this event.
  const auto copy = observers_;
  for (const auto& o : copy) o.second(event, field);
}

}  // namespace telvo::client
