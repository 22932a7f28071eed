// TCompactStrings: a minimal list of (text, object) pairs without sorting, duplicate
// control or change notification. It holds the cursor's row lines and blob values, so it
// is built for one appending thread and concurrent readers: stored items and their texts
// never move, and the count is published only after an item is complete.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "client/connection/component.h"
#include "client/dataset/dataset_errors.h"

namespace telvo::client {

inline constexpr std::string_view SListIndexError = "List index out of bounds (%d)";

// Ownership: the texts are owned (copied in); the objects are not. Texts returned by Get
// stay valid until Clear or destruction, also after Put or Delete of their item.
// Threads: one thread changes the list; while it only appends (Add, AddObject), other
// threads may call Count, Get and GetObject for indexes below the Count they read.
// Index errors throw EStringListError "List index out of bounds (<index>)".
class TCompactStrings : public TObject {
 public:
  TCompactStrings() = default;
  ~TCompactStrings() override = default;
  TCompactStrings(const TCompactStrings&) = delete;
  TCompactStrings& operator=(const TCompactStrings&) = delete;

  int Count() const { return count_.load(std::memory_order_acquire); }
  int Capacity() const { return capacity_; }

  int Add(std::string_view text);
  int AddObject(std::string_view text, TObject* object);
  // Index 0..Count; later items shift up.
  void Insert(int index, std::string_view text);
  void Delete(int index);
  std::string_view Get(int index) const;
  void Put(int index, std::string_view text);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* object);
  // First index whose text equals `text` ignoring ASCII case; -1 when none.
  int IndexOf(std::string_view text) const;
  // Releases every text and the item storage (capacity 0).
  virtual void Clear();
  // Reserves room for n items (never shrinks). Storage grows by segments that double in
  // size, so that stored items never move.
  void SetCapacity(int n);
  void Grow();
  [[noreturn]] void Error(std::string_view message, int value) const;

  // Bytes held for texts and items (for memory measurements).
  std::size_t MemoryUsed() const;

 protected:
  void InsertItem(int index, std::string_view text);

 private:
  struct Item {
    const char* data = nullptr;
    uint32_t size = 0;
    TObject* object = nullptr;
  };
  static constexpr int kFirstBits = 6;  // the first segment holds 64 items
  static constexpr int kSegments = 26;

  Item& At(int index) const;
  void CheckIndex(int index, int limit) const;
  // Copies text into storage that never moves; empty texts take no storage.
  const char* Store(std::string_view text);

  std::array<std::unique_ptr<Item[]>, kSegments> segments_;
  std::atomic<int> count_{0};
  int capacity_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_pos_ = nullptr;
  std::size_t chunk_left_ = 0;
  std::size_t next_chunk_ = 4096;
  std::size_t allocated_bytes_ = 0;
};

}  // namespace telvo::client
