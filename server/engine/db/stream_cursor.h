// The cursor part shared by a driver's queries and stored procedures: the walk over the
// driver's row stream, which lives as long as the statement object and shares the
// connection's link.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "server/engine/db/engine.h"

namespace telvo::server::db {

template <class Base, class Link, class Stream>
class StreamCursor : public Base {
 public:
  explicit StreamCursor(std::shared_ptr<Link> link) : link_(link), stream_(std::move(link)) {}

  int FieldCount() const override { return stream_.FieldCount(); }
  const FieldInfo& Field(int i) const override { return stream_.Field(i); }
  void First() override { stream_.First(); }
  void Next() override { stream_.Next(); }
  bool Eof() const override { return stream_.Eof(); }
  bool IsNull(int i) const override { return stream_.IsNull(i); }
  void AppendValueText(int i, std::string& out) const override { stream_.AppendValueText(i, out); }
  std::optional<std::string_view> ValueView(int i) const override { return stream_.ValueView(i); }

 protected:
  std::shared_ptr<Link> link_;
  Stream stream_;
};

}  // namespace telvo::server::db
