// Blob stream over a record buffer's side value for the field's column.
#include "client/dataset/blob_stream.h"

#include <algorithm>
#include <cstring>

#include "client/dataset/telvo_dataset.h"
#include "client/dataset/ui_hook.h"
#include "protocol/errors.h"

namespace telvo::client {

TReduzBlobStream::TReduzBlobStream(TTelvo& dataset, TField& field, TBlobStreamMode mode)
    : dataset_(dataset),
      field_(field),
      mode_(mode),
      // A filter handler reads the row it is offered, as every other field read does.
      record_(dataset.State() == TDataSetState::dsFilter && dataset.FilterBuffer()
                  ? dataset.FilterBuffer()
                  : (dataset.Active() ? dataset.ActiveBuffer() : nullptr)),
      column_(field.FieldNo() - 1) {
  if (column_ < 0 || column_ >= dataset.DescriptorCount()) record_ = nullptr;
  if (!record_) return;
  if (mode_ == TBlobStreamMode::bmRead) {
    size_ = static_cast<int64_t>(Slot().size());
  } else {
    TRecordBuffer::Side& side = record_->SideOf(column_);
    side.ref = {};
    side.own.emplace();
  }
}

TReduzBlobStream::~TReduzBlobStream() {
  if (!modified_) return;
  try {
    field_.SetModified(true);
    dataset_.DataEvent(TDataEvent::deFieldChange, &field_);
  } catch (const std::exception& e) {
    HandleException(e.what());
  }
}

std::string_view TReduzBlobStream::Slot() const {
  if (!record_) return {};
  const TRecordBuffer::Side* side = record_->FindSide(column_);
  return side ? side->Text() : std::string_view();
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
  if (count == 0 || !record_ || position_ < 0) return 0;
  TRecordBuffer::Side& side = record_->SideOf(column_);
  if (!side.own) side.own.emplace(side.ref);  // a read value becomes the buffer's own copy
  side.ref = {};
  std::string& block = *side.own;
  const auto end = static_cast<std::size_t>(position_) + static_cast<std::size_t>(count);
  if (end > block.size()) block.resize(end);
  std::memcpy(block.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TReduzBlobStream::Seek(int64_t offset, int origin) {
  switch (origin) {
    case soFromBeginning: position_ = offset; break;
    case soFromCurrent: position_ += offset; break;
    case soFromEnd: position_ = size_ - offset; break;
    default: throw Exception("TReduzBlobStream.Seek invalid origin");
  }
  return position_;
}

}  // namespace telvo::client
