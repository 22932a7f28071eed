// The bounded store behind both drivers' per-connection statement caches: statement keys
// (texts) to what the driver keeps prepared, dropping the least recently used first.
// Not thread-safe: it lives inside one connection, which one thread uses at a time.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace telvo::server::db {

inline constexpr std::size_t kDefaultStatementCacheSize = 256;

// Value is moved in and out, never copied, so it may own a handle (a unique_ptr that
// finalizes). Every entry that leaves is handed back to the caller, who releases it.
template <class Value>
class StatementLru {
 public:
  explicit StatementLru(std::size_t capacity = kDefaultStatementCacheSize) : capacity_(capacity) {}
  StatementLru(const StatementLru&) = delete;
  StatementLru& operator=(const StatementLru&) = delete;

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const { return order_.size(); }

  // The entry of key, which becomes the most recently used; nullptr when there is none.
  Value* Find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Removes the entry of key and hands it over.
  std::optional<Value> Take(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const auto node = it->second;
    index_.erase(it);
    std::optional<Value> out(std::move(node->second));
    order_.erase(node);
    return out;
  }

  // Stores value as the most recently used entry of key. Returns what no longer fits: a
  // replaced entry of the same key, the least recently used ones, or value itself when the
  // capacity is 0.
  std::vector<Value> Put(std::string key, Value value) {
    std::vector<Value> out;
    if (std::optional<Value> old = Take(key)) out.push_back(std::move(*old));
    if (capacity_ == 0) {
      out.push_back(std::move(value));
      return out;
    }
    Trim(capacity_ - 1, out);
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return out;
  }

  // Removes least recently used entries until one more fits within the capacity.
  std::vector<Value> MakeRoom() {
    std::vector<Value> out;
    Trim(capacity_ == 0 ? 0 : capacity_ - 1, out);
    return out;
  }

  std::vector<Value> SetCapacity(std::size_t capacity) {
    capacity_ = capacity;
    std::vector<Value> out;
    Trim(capacity_, out);
    return out;
  }

  std::vector<Value> Clear() {
    std::vector<Value> out;
    Trim(0, out);
    return out;
  }

  // Removes every entry whose value satisfies pred.
  template <class Pred>
  std::vector<Value> RemoveIf(Pred pred) {
    std::vector<Value> out;
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(std::as_const(it->second))) {
        index_.erase(std::string_view(it->first));
        out.push_back(std::move(it->second));
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  using Entry = std::pair<std::string, Value>;

  void Trim(std::size_t size, std::vector<Value>& out) {
    while (order_.size() > size) {
      Entry& last = order_.back();
      index_.erase(std::string_view(last.first));
      out.push_back(std::move(last.second));
      order_.pop_back();
    }
  }

  std::list<Entry> order_;  // most recently used first
  // Keys view the strings inside order_'s nodes, which never move.
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
  std::size_t capacity_;
};

}  // namespace telvo::server::db
