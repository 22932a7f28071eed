// TTelvoTable: opens one server table by name. The select it sends is generated from the
// table name, the server-side filter and the index field names (the order); key search
// (SetKey/GotoKey/GotoNearest) runs over the fetched rows, and GetTableNames lists the
// tables and procedures of the database for a designer, through the connection's caches.
#pragma once

#include <string>
#include <vector>

#include "client/dataset/string_list.h"
#include "client/dataset/telvo_dataset.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

using TTableName = std::string;

// Ownership, threads and failures as TTelvo. The key buffer lives from open to close; the
// index-field list refers to fields of the current open and is emptied at close.
class TELVO_EXPORT TTelvoTable : public TTelvo {
 public:
  TTelvoTable();
  ~TTelvoTable() override;

  const TTableName& TableName() const { return table_name_; }
  // An equal name does nothing. A different one closes an active table first.
  void SetTableName(const TTableName& name);

  // The where clause of the generated select, used while Filtered is true. A new text on
  // an active filtered table reopens it, so that the rows follow the text.
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& text);

  // Field names separated by ";" (the generated " order by"); empty when none are set.
  std::string GetIndexFieldNames() const { return index_set_ ? index_names_ : std::string(); }
  std::string IndexFieldNames() const { return GetIndexFieldNames(); }
  // A new value reopens an active table in the new order.
  void SetIndexFieldNames(const std::string& names);
  void SetIndex(const std::string& names, bool set);

  // Only while inactive: EDatabaseError "Cannot perform this operation on an open dataset"
  // otherwise. A read-only table refuses Edit, Insert, Append and Delete (EDatabaseError).
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  bool CanModify() const override;
  // Edits are written back to the table the component names.
  std::string UpdateTableName() const override { return table_name_; }

  // The statement the next open sends, as lines: the select for the connection's database
  // kind, "where " + Filter while Filtered, " order by " + the index fields. Empty without
  // a Database or a table name.
  TStringList GeneratedSQL() const;

  // Opening rebuilds the statement; nothing happens without a table name.
  void SetActive(bool value) override;

  // Key search. SetKey/EditKey start editing the key buffer for the index fields (SetKey
  // empties it first): field writes then go to the key buffer and field reads come from
  // it, in any state. GotoKey moves to the first row equal to the key in every index field
  // (false, not moving, when there is none); GotoNearest to the first row at or after the
  // key (the last row when the key is beyond all rows). Both wait for all rows, end key
  // editing, and expect the rows in key order (the index fields). An unknown field name is
  // shown in a message box ("<NAME> is not exist") and leaves the search state unchanged.
  void SetKey();
  void EditKey();
  bool GotoKey();
  bool GotoNearest();
  void SetKeyBuffer(const std::string& names, bool clear);
  bool GotoKeyBuffer(bool nearest);
  bool KeyEditing() const { return key_edit_; }
  // EXDataSetException "<Name>: Field index out of range." for an index at or beyond the
  // count (key editing ends).
  TField& GetIndexField(int index);
  // While key editing, copies field's value into the index field's key value.
  void SetIndexField(int index, TField& field);
  int GetIndexFieldCount() const { return static_cast<int>(index_fields_.size()); }

  // Lists the table names (kind "T") or the procedure names (any other kind) of the
  // connection's database into list. Answers from the connection's cache when it holds
  // names; otherwise asks the server's catalogue (only while the connection's catalog
  // lookup flag is set) and fills the cache. A name outside the connecting user's own
  // objects (Oracle), outside the search path (PostgreSQL), or always (Sybase) is written
  // OWNER.NAME. Without a Database, or with the flag cleared, the list is empty. Errors of
  // the request raise EXDataSetException; the list keeps the names read so far.
  void GetTableNames(const std::string& kind, TStringList& list);
  // The catalogue query for a kind on the connection's database kind; empty when that
  // database has no such objects (SQLite procedures).
  std::string CatalogQuery(const std::string& kind) const;
  bool GetSTList(const std::string& kind);
  bool GetSTListResults(int col_count, const std::string& kind, TStringList* list);

  bool GetFieldData(TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;

 private:
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void InitKeyBuffer();
  // The key value of a column as the cursor's key search compares it.
  TVariant KeyValueFor(const TField& field) const;

  TTableName table_name_;
  std::string filter_;
  std::string index_names_;
  bool index_set_ = false;
  bool read_only_ = false;
  bool key_edit_ = false;
  // One value per column of the record (null when not set): the key buffer.
  std::vector<TVariant> key_buffer_;
  std::vector<TField*> index_fields_;
};

}  // namespace telvo::client
