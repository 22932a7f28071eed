// TReduzBlobStream: reads and writes one blob field's value in a record buffer. Reading
// copies from the cursor's text; writing fills a block owned by the record buffer, which
// editing posts as the column's new value.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/dataset/dataset.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

class TTelvo;

// Ownership: the caller owns the stream. It refers to its dataset, field and the record
// buffer active at creation, but never dangles: once that buffer is refilled, reinitialised
// or freed, or the dataset closes or goes, the dataset detaches the stream, which then
// reads 0 bytes and refuses to write.
// Modes: bmRead reads the record's value; bmWrite starts an empty value; bmReadWrite starts
// from the record's value. Writing modes need the dataset in dsEdit or dsInsert.
// Errors: telvo::Exception for a negative count, an unknown seek origin, a write through a
// read stream, a detached stream or at a negative position; EDatabaseError when a writing
// stream is asked for outside editing or on a read-only field.
// Threads: the dataset's thread only.
class TELVO_EXPORT TReduzBlobStream : public TStream {
 public:
  TReduzBlobStream(TTelvo& dataset, TField& field, TBlobStreamMode mode);
  // A stream that wrote marks its field modified and sends the field-change event; a
  // failure of that event goes to the application's exception handler.
  ~TReduzBlobStream() override;
  TReduzBlobStream(const TReduzBlobStream&) = delete;
  TReduzBlobStream& operator=(const TReduzBlobStream&) = delete;

  int Read(void* buffer, int count) override;
  int Write(const void* buffer, int count) override;
  // Positions are not limited to the data: reading past the end gives 0 bytes, writing
  // past the end fills the gap with NUL bytes. From the end: size − offset.
  int64_t Seek(int64_t offset, int origin) override;
  // A read stream only stores the size seeking from the end uses; a writing stream cuts
  // or extends (with NUL bytes) its value to `size` and counts as having written.
  void SetSize(int64_t size) override;
  bool Modified() const { return modified_; }
  TBlobStreamMode Mode() const { return mode_; }
  // False once the dataset detached the stream from its record.
  bool Attached() const { return record_ != nullptr; }

 private:
  friend class TTelvo;
  // Called by the dataset: the record goes (record only) or the dataset closes (all).
  void Detach(bool all);
  std::string_view Slot() const;
  std::string& Block();

  TTelvo* dataset_;
  TField* field_;
  TBlobStreamMode mode_;
  TRecordBuffer* record_;
  int column_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  bool modified_ = false;
};

}  // namespace telvo::client
