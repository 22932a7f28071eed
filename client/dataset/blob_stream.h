// TReduzBlobStream: reads and writes one blob field's value in a record buffer. Reading
// copies from the cursor's text; writing fills a block owned by the record buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/dataset/dataset.h"

namespace telvo::client {

class TTelvo;

// Ownership: refers to its dataset, field and the record buffer active at creation; it
// must not outlive the dataset's current open nor a move of the active record. One thread.
// Errors: telvo::Exception for a negative count or an unknown seek origin.
class TReduzBlobStream : public TStream {
 public:
  TReduzBlobStream(TTelvo& dataset, TField& field, TBlobStreamMode mode);
  // A stream that wrote marks its field modified and sends the field-change event.
  ~TReduzBlobStream() override;

  int Read(void* buffer, int count) override;
  int Write(const void* buffer, int count) override;
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t size) override { size_ = size; }
  bool Modified() const { return modified_; }

 private:
  std::string_view Slot() const;

  TTelvo& dataset_;
  TField& field_;
  TBlobStreamMode mode_;
  TRecordBuffer* record_;
  int column_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  bool modified_ = false;
};

}  // namespace telvo::client
