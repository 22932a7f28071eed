// TDataSet: the library's abstract dataset. It owns the state machine, fields and field
// definitions, one active record buffer, navigation, bookmarks, calculated fields, editing
// calls and data events, and calls the concrete dataset's Internal* operations for all
// that touches data. Not thread-safe: one application thread uses a dataset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/component.h"
#include "client/dataset/fields.h"
#include "client/dataset/params.h"
#include "protocol/errors.h"
#include "client/dataset/dataset_errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

enum class TDataSetState {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};
enum class TGetMode { gmCurrent, gmNext, gmPrior };
enum class TGetResult { grOK, grBOF, grEOF, grError };
enum class TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF, bfEOF, bfInserted };
enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum class TDataEvent {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange
};
enum class TDataAction { daFail, daAbort, daRetry };
// Locate options as bits: loCaseInsensitive (bit 0), loPartialKey (bit 1).
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

// A bookmark's bytes (empty: none).
using TBookmark = std::vector<uint8_t>;

// A variant that may also be an array: what GetFieldValues and Lookup answer. TVariant has
// no array form, and giving it one would touch every place that reads a parameter or field
// value; the array form lives only here. A default value is Null; an array's elements
// have bounds 0 to ElementCount() - 1, in the order the fields were listed.
class TELVO_EXPORT TFieldValues {
 public:
  TFieldValues() = default;
  TFieldValues(TVariant value) : value_(std::move(value)) {}  // NOLINT: a plain value converts
  explicit TFieldValues(std::vector<TVariant> elements)
      : elements_(std::move(elements)), is_array_(true) {}

  bool IsArray() const { return is_array_; }
  bool IsNull() const { return !is_array_ && VarIsNull(value_); }
  // The single value; Null for an array.
  const TVariant& Value() const { return value_; }
  const std::vector<TVariant>& Elements() const { return elements_; }
  int ElementCount() const { return static_cast<int>(elements_.size()); }
  // Element i of an array; std::out_of_range outside the bounds.
  const TVariant& operator[](int i) const { return elements_.at(static_cast<std::size_t>(i)); }

 private:
  TVariant value_;
  std::vector<TVariant> elements_;
  bool is_array_ = false;
};

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const Exception&, TDataAction&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
using TDataObserver = std::function<void(TDataEvent, TField*)>;

// The framework's stream: byte reading and writing with a position.
// The names of a ";"-separated key field list as Locate and the key searches read them: each
// with its leading blanks (space, tab, CR, LF) skipped, upper-cased.
TELVO_EXPORT std::vector<std::string> KeyFieldNames(std::string_view names);

class TELVO_EXPORT TStream {
 public:
  enum TSeekOrigin { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };
  virtual ~TStream() = default;
  virtual int Read(void* buffer, int count) = 0;
  virtual int Write(const void* buffer, int count) = 0;
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual void SetSize(int64_t size) = 0;
  int64_t Position() { return Seek(0, soFromCurrent); }
  int64_t Size();
  // Everything from the current position to the end.
  std::string ReadAll();
};

// One record image: a zero-filled byte block laid out by the concrete dataset, plus values
// kept beside it by column (blob values, texts longer than their slot). A side value
// refers to text owned elsewhere (the dataset's cursor) or owns its own copy.
class TELVO_EXPORT TRecordBuffer {
 public:
  struct Side {
    bool set = false;
    std::string_view ref;
    std::optional<std::string> own;
    std::string_view Text() const { return own ? std::string_view(*own) : ref; }
  };

  explicit TRecordBuffer(std::size_t size) : bytes_(size, 0) {}
  char* Data() { return bytes_.data(); }
  const char* Data() const { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }

  const Side* FindSide(int column) const;
  Side& SideOf(int column);
  void ClearSide(int column);
  void ClearSides() { sides_.clear(); }
  void Zero();
  // Copies the first n bytes and every side value of `other`.
  void CopyFrom(const TRecordBuffer& other, std::size_t n);

 private:
  std::vector<char> bytes_;
  std::vector<Side> sides_;
};

// Ownership: owns its fields, field definitions and record buffers; a component (owner
// frees it). Failures of the framework itself throw EDatabaseError with the framework's
// texts ("Cannot perform this operation on a closed dataset", "Field 'X' not found", ...).
class TELVO_EXPORT TDataSet : public TComponent {
 public:
  TDataSet();
  // Concrete datasets close themselves in their own destructor (Close needs them whole).
  ~TDataSet() override;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != TDataSetState::dsInactive && state_ != TDataSetState::dsOpening; }
  virtual void SetActive(bool value);
  virtual void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return !has_record_; }
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to distance records; returns how many were moved (negative backwards).
  int MoveBy(int distance);
  int RecordCount() { return GetRecordCount(); }

  TFieldDefs& FieldDefs() { return field_defs_; }
  TFields& Fields() { return fields_; }
  int FieldCount() const { return fields_.Count(); }
  TField* FindField(std::string_view name) const { return fields_.FindField(name); }
  // Throws EDatabaseError "Field '<name>' not found".
  TField& FieldByName(std::string_view name) const;
  // Adds a persistent field (calculated fields, or data fields chosen by the application)
  // while the dataset is closed. Without persistent data fields, the data fields are
  // created from the field definitions at every open.
  TField& AddField(std::string name, TFieldType type, int size, TFieldKind kind);

  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  virtual bool CanModify() const { return false; }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();

  // The dataset's own flag; a dataset filters its rows once, while it opens (with an
  // OnFilterRecord handler assigned). A new value on an active dataset closes and reopens
  // it, so that rows removed by a filter come back; an equal value does nothing.
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler) { on_filter_record_ = std::move(handler); }

  // Field values: read/write the native form (see NativeDataSize) of the current record.
  virtual bool GetFieldData(TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer);
  // Caller owns the stream; it must not outlive the dataset's current open.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  virtual bool GetCurrentRecord(TRecordBuffer& buffer);
  // Searches for a record whose key fields (names separated by ";") hold key_values (one
  // element per key field) and makes it current; false when none. At this level: false.
  virtual bool Locate(const std::string& key_fields, const std::vector<TVariant>& key_values,
                      TLocateOptions options);
  // The result fields' values (GetFieldValues) of the record Locate would find, without
  // moving; Null when none. At this level: Null.
  virtual TFieldValues Lookup(const std::string& key_fields,
                              const std::vector<TVariant>& key_values,
                              const std::string& result_fields);
  // Names separated by ";" give an array of the fields' values in list order; a single name
  // gives that field's value. Throws EDatabaseError "Field '<name>' not found".
  TFieldValues GetFieldValues(const std::string& field_names) const;
  // Searches with the filter; at this level: false.
  virtual bool FindRecord(bool restart, bool go_forward);

  // Data observers (data-aware controls); the id removes one.
  int AddDataObserver(TDataObserver observer);
  void RemoveDataObserver(int id);
  virtual void DataEvent(TDataEvent event, TField* field);

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert,
      AfterInsert, BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel,
      BeforeDelete, AfterDelete, BeforeScroll, AfterScroll, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

 protected:
  // ---- The concrete dataset's side ----
  virtual std::unique_ptr<TRecordBuffer> AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(std::unique_ptr<TRecordBuffer>& buffer) { buffer.reset(); }
  virtual void GetBookmarkData(const TRecordBuffer& buffer, TBookmark& data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const TRecordBuffer& buffer) = 0;
  virtual void SetBookmarkData(TRecordBuffer& buffer, const TBookmark& data) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) = 0;
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) = 0;
  virtual int GetRecordSize() = 0;
  virtual int GetRecordCount() { return -1; }
  virtual bool IsSequenced() { return false; }
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer& buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer& buffer) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void ClearCalcFields(TRecordBuffer& buffer);
  virtual void InternalAddRecord(TRecordBuffer& buffer, bool append);
  virtual void InternalDelete();
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}

  // ---- Services for the concrete dataset ----
  void CreateFields();
  // Binding: data fields get their column (by definition name), calculated fields their
  // offset in the calculated-field area. Throws EDatabaseError for a field that has no
  // definition.
  void BindFields(bool binding);
  // Frees the fields created from the definitions; persistent fields stay.
  void DestroyFields();
  bool DefaultFields() const { return default_fields_; }
  int CalcFieldsSize() const { return calc_fields_size_; }
  // Runs OnCalcFields over a freshly filled buffer.
  void GetCalcFields(TRecordBuffer& buffer);
  TRecordBuffer* ActiveBuffer() { return active_.get(); }
  TRecordBuffer* CalcBuffer() { return calc_buffer_; }
  void SetState(TDataSetState state);
  // The concrete dataset moved its cursor: the next navigation first re-positions it on the
  // active record.
  void CursorPosChanged() { synced_ = false; }
  // Re-reads the active record at the cursor's position.
  void Resync();
  // Puts the concrete cursor on the active record (a search starts from there).
  void CursorToActiveRecord();
  // Runs OnFilterRecord (accept preset true) with `buffer` as the record that field reads
  // see; returns accept. The dataset is in the filter state meanwhile.
  bool FilterRecord(TRecordBuffer& buffer);
  // The record of a running FilterRecord; null otherwise.
  TRecordBuffer* FilterBuffer() { return filter_buffer_; }
  void SetBookmarkSize(int size) { bookmark_size_ = size; }
  int BookmarkSize() const { return bookmark_size_; }
  void Loaded() override;
  // Typed copy between a calculated field's slot (a null flag byte and the value) and a
  // native buffer.
  static bool ReadCalcValue(const TField& field, const char* slot, void* out);
  static void WriteCalcValue(const TField& field, char* slot, const void* in);

 private:
  void OpenCursor();
  void CloseCursor();
  void UpdateCursorPos();
  bool FetchInto(TGetMode mode);
  void MoveToEnd(bool first);
  void DoScroll(const TDataSetNotifyEvent& event) { if (event) event(*this); }
  template <class Fn>
  void WithErrorEvent(const TDataSetErrorEvent& handler, Fn&& fn);

  TDataSetState state_ = TDataSetState::dsInactive;
  TFieldDefs field_defs_;
  TFields fields_;
  std::unique_ptr<TRecordBuffer> active_, temp_;
  TRecordBuffer* calc_buffer_ = nullptr;
  TRecordBuffer* filter_buffer_ = nullptr;
  bool bof_ = true, eof_ = true, has_record_ = false, synced_ = false;
  bool default_fields_ = false;
  bool filtered_ = false;
  bool streamed_active_ = false;
  int calc_fields_size_ = 0;
  int bookmark_size_ = 0;
  TFilterRecordEvent on_filter_record_;
  std::vector<std::pair<int, TDataObserver>> observers_;
  int next_observer_ = 1;
};

}  // namespace telvo::client
