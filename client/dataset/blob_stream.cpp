// Blob stream over a record buffer's side value for the field's column. The value a writing
// stream builds is a std::string owned by the record buffer, so it goes with the buffer's
// next refill and no buffer can be left holding a released block.
#include "client/dataset/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/dataset/telvo_dataset.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"

namespace telvo::client {

namespace {
// A blob's length travels as a signed 32-bit count.
constexpr int64_t kMaxBlobLength = std::numeric_limits<int32_t>::max();
}  // namespace

TReduzBlobStream::TReduzBlobStream(TTelvo& dataset, TField& field, TBlobStreamMode mode)
    : dataset_(&dataset),
      field_(&field),
      mode_(mode),
      // A filter handler reads the row it is offered, as every other field read does.
      record_(dataset.State() == TDataSetState::dsFilter && dataset.FilterBuffer()
                  ? dataset.FilterBuffer()
                  : (dataset.Active() ? dataset.ActiveBuffer() : nullptr)),
      column_(field.FieldNo() - 1) {
  if (mode_ != TBlobStreamMode::bmRead) {
    // Writing elsewhere would change a browsed record that nothing ever posts.
    if (dataset.State() != TDataSetState::dsEdit && dataset.State() != TDataSetState::dsInsert) {
      throw EDatabaseError(0, "Dataset not in edit or insert mode");
    }
    if (field.ReadOnly()) {
      throw EDatabaseError(0, "Field '" + field.FieldName() + "' cannot be modified");
    }
  }
  if (column_ < 0 || column_ >= dataset.DescriptorCount()) record_ = nullptr;
  if (!record_) {
    // Never registered, so never told when the dataset goes; it cannot write either.
    Detach(true);
    return;
  }
  dataset.blob_streams_.push_back(this);
  if (mode_ == TBlobStreamMode::bmRead) {
    size_ = static_cast<int64_t>(Slot().size());
    return;
  }
  TRecordBuffer::Side& side = record_->SideOf(column_);
  // Read-write keeps the value, so that it can be read and patched in place.
  if (mode_ == TBlobStreamMode::bmReadWrite) side.own.emplace(side.Text());
  else side.own.emplace();
  side.ref = {};
  size_ = static_cast<int64_t>(side.own->size());
}

TReduzBlobStream::~TReduzBlobStream() {
  if (dataset_) {
    auto& streams = dataset_->blob_streams_;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }
  if (!modified_ || !field_ || !dataset_) return;
  try {
    if (field_->IsBlob()) field_->SetModified(true);
    dataset_->DataEvent(TDataEvent::deFieldChange, field_);
  } catch (const std::exception& e) {
    HandleException(e.what());
  }
}

void TReduzBlobStream::Detach(bool all) {
  record_ = nullptr;
  if (!all) return;
  // The fields and the dataset may be gone before the stream: nothing left to notify.
  field_ = nullptr;
  dataset_ = nullptr;
}

std::string_view TReduzBlobStream::Slot() const {
  if (!record_) return {};
  const TRecordBuffer::Side* side = record_->FindSide(column_);
  return side ? side->Text() : std::string_view();
}

std::string& TReduzBlobStream::Block() {
  TRecordBuffer::Side& side = record_->SideOf(column_);
  // The slot was cleared under the stream: go on from what the record shows now.
  if (!side.own) side.own.emplace(side.ref);
  side.ref = {};
  return *side.own;
}

int TReduzBlobStream::Read(void* buffer, int count) {
  if (count < 0) throw Exception("TReduzBlobStream.Read can't read negative byte count");
  const std::string_view slot = Slot();
  if (count == 0 || slot.empty() || position_ < 0) return 0;
  const auto length = static_cast<int64_t>(slot.size());
  int64_t n = count;
  if (position_ + n > length) n = length - position_;
  if (n <= 0) return 0;
  std::memcpy(buffer, slot.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return static_cast<int>(n);
}

int TReduzBlobStream::Write(const void* buffer, int count) {
  if (count < 0) throw Exception("TReduzBlobStream.Write can't write negative byte count");
  if (count == 0) return 0;
  if (mode_ == TBlobStreamMode::bmRead) {
    throw Exception("TReduzBlobStream.Write can't write to a stream opened for reading");
  }
  if (!record_) throw Exception("TReduzBlobStream.Write has no record to write to");
  if (position_ < 0) throw Exception("TReduzBlobStream.Write can't write before the start");
  if (position_ > kMaxBlobLength - count) {
    throw Exception("TReduzBlobStream.Write can't grow a blob beyond 2147483647 bytes");
  }
  std::string& block = Block();
  const auto end = static_cast<std::size_t>(position_ + count);
  if (end > block.size()) block.resize(end, '\0');
  std::memcpy(block.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TReduzBlobStream::Seek(int64_t offset, int origin) {
  // A writing stream's end is its value's end, so that seeking there appends.
  const int64_t end =
      mode_ == TBlobStreamMode::bmRead ? size_ : static_cast<int64_t>(Slot().size());
  switch (origin) {
    case soFromBeginning: position_ = offset; break;
    case soFromCurrent: position_ += offset; break;
    case soFromEnd: position_ = end - offset; break;
    default: throw Exception("TReduzBlobStream.Seek invalid origin");
  }
  return position_;
}

void TReduzBlobStream::SetSize(int64_t size) {
  size_ = size;
  if (mode_ == TBlobStreamMode::bmRead || !record_) return;
  if (size < 0 || size > kMaxBlobLength) {
    throw Exception("TReduzBlobStream.SetSize invalid size " + std::to_string(size));
  }
  // Even an unchanged size is an explicit new value (SetSize(0) is how a blob is emptied).
  Block().resize(static_cast<std::size_t>(size), '\0');
  modified_ = true;
}

}  // namespace telvo::client
