// Segmented item storage and an append-only text arena. Segment k holds 64 << k items, so
// an index maps to (segment, slot) with one bit scan and no segment is ever reallocated.
#include "client/dataset/compact_strings.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "protocol/errors.h"

namespace telvo::client {
namespace {
// Chunks double in size up to this cap. A text longer than a quarter of it gets its own block, so
// a large value never opens a fresh chunk and strands the rest of the old one.
constexpr std::size_t kMaxChunk = 1 << 20;
}

// Segment k covers indexes 64·(2^k−1) up to 64·(2^(k+1)−1)−1. For index 100: q = (100>>6)+1 = 2, k
// = bit_width(2)−1 = 1, start = 1<<6 = 64, so this is slot 36 of segment 1. Indexes 0..63 give q =
// 1, k = 0 and start 0.
TCompactStrings::Item& TCompactStrings::At(int index) const {
  const auto q = (static_cast<uint32_t>(index) >> kFirstBits) + 1;
  const int k = std::bit_width(q) - 1;
  const uint32_t start = ((1u << k) - 1) << kFirstBits;
  return segments_[static_cast<std::size_t>(k)][static_cast<uint32_t>(index) - start];
}

// Only the first "%d" is filled in. The call always ends in a throw.
void TCompactStrings::Error(std::string_view message, int value) const {
  std::string text(message);
  const auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  throw EStringListError(text);
}

void TCompactStrings::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit) Error(SListIndexError, index);
}

// The returned pointer stays valid until Clear. Chunks and single blocks are never reallocated,
// only added to chunks_. When the current chunk lacks room, the remainder of that chunk is left
// behind.
const char* TCompactStrings::Store(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > kMaxChunk / 4) {
    allocated_bytes_ += text.size();
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(chunks_.back().get(), text.data(), text.size());
    return chunks_.back().get();
  }
  if (text.size() > chunk_left_) {
    while (next_chunk_ < text.size()) next_chunk_ *= 2;
    // At this point next_chunk_ has been doubled until the text fits. Texts reaching here are at
    // most kMaxChunk/4, so they always fit the new chunk.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(next_chunk_));
    chunk_pos_ = chunks_.back().get();
    chunk_left_ = next_chunk_;
    allocated_bytes_ += next_chunk_;
    // Chunk sizes run 4096, 8192, … up to 1 MiB and then stay there.
    if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
  }
  char* out = chunk_pos_;
  std::memcpy(out, text.data(), text.size());
  chunk_pos_ += text.size();
  chunk_left_ -= text.size();
  return out;
}

// Each pass adds the segment that follows the current capacity. Capacity 0 gives k = 0 (64 items).
// Capacity 64 gives q = 2, k = 1 (128 items). Capacity 192 gives q = 4, k = 2 (256 items).
// Capacity is therefore always 64·(2^k−1). Needing a segment past the 26th throws an index error
// for n.
void TCompactStrings::SetCapacity(int n) {
  while (capacity_ < n) {
    const int k = std::bit_width(static_cast<uint32_t>(capacity_ >> kFirstBits) + 1) - 1;
    if (k >= kSegments) Error(SListIndexError, n);
    const std::size_t size = std::size_t{1} << (k + kFirstBits);
    segments_[static_cast<std::size_t>(k)] = std::make_unique<Item[]>(size);
    capacity_ += static_cast<int>(size);
  }
}

void TCompactStrings::Grow() { SetCapacity(capacity_ + 1); }

// Item slots are copied upward to make room, while their texts stay where they are. The count is
// published with release only after the new item is filled in. A reader that takes Count() with
// acquire therefore sees complete items only.
void TCompactStrings::InsertItem(int index, std::string_view text) {
  const int n = count_.load(std::memory_order_relaxed);
  if (n == capacity_) Grow();
  for (int i = n; i > index; --i) At(i) = At(i - 1);
  Item& item = At(index);
  item.data = Store(text);
  item.size = static_cast<uint32_t>(text.size());
  item.object = nullptr;
  count_.store(n + 1, std::memory_order_release);
}

int TCompactStrings::Add(std::string_view text) {
  const int n = count_.load(std::memory_order_relaxed);
  InsertItem(n, text);
  return n;
}

int TCompactStrings::AddObject(std::string_view text, TObject* object) {
  const int n = count_.load(std::memory_order_relaxed);
  if (n == capacity_) Grow();
  Item& item = At(n);
  item.data = Store(text);
  item.size = static_cast<uint32_t>(text.size());
  item.object = object;
  count_.store(n + 1, std::memory_order_release);
  return n;
}

void TCompactStrings::Insert(int index, std::string_view text) {
  CheckIndex(index, Count() + 1);
  InsertItem(index, text);
}

// The deleted item's text stays in the arena until Clear. Views returned earlier by Get for this
// item remain valid.
void TCompactStrings::Delete(int index) {
  const int n = Count();
  CheckIndex(index, n);
  for (int i = index; i + 1 < n; ++i) At(i) = At(i + 1);
  At(n - 1) = Item{};
  count_.store(n - 1, std::memory_order_release);
}

std::string_view TCompactStrings::Get(int index) const {
  CheckIndex(index, Count());
  const Item& item = At(index);
  // Empty texts were stored with a null pointer, so they come back as a default-constructed view.
  return item.size ? std::string_view(item.data, item.size) : std::string_view();
}

void TCompactStrings::Put(int index, std::string_view text) {
  CheckIndex(index, Count());
  Item& item = At(index);
  // A new copy is stored and the previous text is kept in the arena. Repeated Puts therefore grow
  // MemoryUsed.
  item.data = Store(text);
  item.size = static_cast<uint32_t>(text.size());
}

TObject* TCompactStrings::GetObject(int index) const {
  CheckIndex(index, Count());
  return At(index).object;
}

void TCompactStrings::PutObject(int index, TObject* object) {
  CheckIndex(index, Count());
  At(index).object = object;
}

// This is a linear scan. Sizes must match before strncasecmp compares the bytes, and an empty text
// matches the first empty item.
int TCompactStrings::IndexOf(std::string_view text) const {
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    const std::string_view s = Get(i);
    if (s.size() == text.size() &&
        (s.empty() || ::strncasecmp(s.data(), text.data(), s.size()) == 0)) {
      return i;
    }
  }
  return -1;
}

// Object pointers are not owned and are only dropped, never deleted. The chunk size starts again
// at 4096.
void TCompactStrings::Clear() {
  for (auto& seg : segments_) seg.reset();
  chunks_.clear();
  chunk_pos_ = nullptr;
  chunk_left_ = 0;
  next_chunk_ = 4096;
  allocated_bytes_ = 0;
  capacity_ = 0;
  count_.store(0, std::memory_order_release);
}

// Counts reserved item slots and the whole size of every chunk allocated, including chunk space
// not yet filled.
std::size_t TCompactStrings::MemoryUsed() const {
  return static_cast<std::size_t>(capacity_) * sizeof(Item) + allocated_bytes_;
}

}  // namespace telvo::client
