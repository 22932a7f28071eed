// The table: its generated select per database kind, key search over the fetched rows with
// a key buffer that field access reads and writes while a key is edited, and the
// catalogue's table and procedure names for a designer.
#include "client/dataset/telvo_table.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "client/net/ui_hook.h"
#include "protocol/codec.h"
#include "protocol/request.h"
#include "protocol/result_set.h"
#include "protocol/value_text.h"

namespace telvo::client {

using namespace telvo::protocol;

namespace {

// Catalogue texts. Oracle and Sybase answer (owner, name); SQLite and PostgreSQL answer an
// empty owner for a name the connection finds without one, so that the client writes it
// bare.
constexpr const char* kOracleTables =
    "select owner, object_name from sys.all_objects"
    " where object_type in ('TABLE', 'VIEW') and owner != 'SYS'";
// Procedures and functions both land in the procedure list, and their owner goes through the same
// comparison with the login user as the table names in GetSTListResults.
constexpr const char* kOracleProcs =
    "select owner, object_name from sys.all_objects"
    " where object_type in ('PROCEDURE', 'FUNCTION')";
// Sybase answers every object with its owner through user_name(uid), and GetSTListResults writes
// each of these as OWNER.NAME.
constexpr const char* kSybaseTables =
    "select user_name (uid), name from sysobjects where type in ('U', 'V')";
constexpr const char* kSybaseProcs = "select user_name (uid), name from sysobjects where type = 'P'";
// The owner column is the empty literal on every row, so each name is written bare; the escape
// makes the underscore literal, so only names starting with "sqlite_" are left out.
constexpr const char* kSQLiteTables =
    "select '', name from sqlite_master where type in ('table', 'view')"
    " and name not like 'sqlite\\_%' escape '\\' order by name";
// A schema on the connecting user's search path is not written; the system schemas are
// left out (pg_catalog, information_schema, pg_toast and the temporary ones).
constexpr const char* kPgTables =
    "select case when n.nspname = any (current_schemas(false)) then '' else n.nspname end,"
    " c.relname from pg_catalog.pg_class c"
    " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
    " where c.relkind in ('r', 'v', 'm', 'p', 'f')"
    " and n.nspname <> 'information_schema' and n.nspname !~ '^pg_'"
    " order by 1, 2";
// The distinct keeps overloads of one name in one schema as a single entry; prokind 'f' and 'p'
// keep functions and procedures.
constexpr const char* kPgProcs =
    "select distinct case when n.nspname = any (current_schemas(false)) then '' else n.nspname end,"
    " p.proname from pg_catalog.pg_proc p"
    " join pg_catalog.pg_namespace n on n.oid = p.pronamespace"
    " where p.prokind in ('f', 'p')"
    " and n.nspname <> 'information_schema' and n.nspname !~ '^pg_'"
    " order by 1, 2";

// MariaDB/MySQL: the current database is not written, the system databases are left out;
// names that need it are backquoted.
constexpr const char* kMySqlTables =
    "select case when table_schema = database() then '' else table_schema end,"
    " case when table_name regexp '^[A-Za-z_][A-Za-z0-9_$]*$' then table_name"
    " else concat('`', replace(table_name, '`', '``'), '`') end"
    " from information_schema.tables"
    " where table_schema not in ('mysql', 'information_schema', 'performance_schema', 'sys')"
    " order by 1, 2";
// Unlike the table list, routine names are not backquoted; distinct merges a procedure and a
// function that share a name.
constexpr const char* kMySqlProcs =
    "select distinct case when routine_schema = database() then '' else routine_schema end,"
    " routine_name from information_schema.routines"
    " where routine_schema not in ('mysql', 'information_schema', 'performance_schema', 'sys')"
    " order by 1, 2";

// Each byte goes through unsigned char before toupper, so bytes above 127 never reach it as
// negative values.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive equality: "abc" and "ABC" compare equal. It matches an Oracle owner against the
// login user.
bool SameText(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Joins with a dot and quotes nothing: ("APP", "ORDERS") gives "APP.ORDERS".
std::string Qualified(const std::string& owner, const std::string& name) {
  std::string out;
  out.reserve(owner.size() + 1 + name.size());
  out.append(owner).append(1, '.').append(name);
  return out;
}

// Types held as std::string, which SetIndexField cannot copy through its fixed native buffer.
bool IsStringType(TFieldType t) {
  return t == TFieldType::ftString || t == TFieldType::ftBytes || t == TFieldType::ftVarBytes;
}

// Reports through a message box and throws nothing, so every caller returns on its own after it.
void ShowNotExist(const std::string& name) {
  ShowMessageBox(name + " is not exist", "Error", TMsgIcon::miError);
}

}  // namespace

TTelvoTable::TTelvoTable() = default;

// Any Exception from Close is swallowed, so a failing close cannot escape the destructor.
TTelvoTable::~TTelvoTable() {
  // Closing needs this class whole: its InternalClose frees the key buffer.
  try {
    if (Active()) Close();
  } catch (const Exception&) {
  }
}

void TTelvoTable::SetTableName(const TTableName& name) {
  if (name == table_name_) return;
  // Rows of one table shown under the name of another would be edited in the wrong place.
  if (Active()) Close();
  // The new name is used at the next SetActive(true), which regenerates the select.
  table_name_ = name;
}

// On an inactive or unfiltered table only the text is stored; GeneratedSQL reads it at the next
// open.
void TTelvoTable::SetFilter(const std::string& text) {
  if (text == filter_) return;
  filter_ = text;
  if (Active() && Filtered()) {
    // The base close skips rebuilding the statement on the way down; the reopen through this
    // class's SetActive builds it from the new text.
    TTelvo::SetActive(false);
    SetActive(true);
  }
}

void TTelvoTable::SetIndexFieldNames(const std::string& names) {
  // An empty list clears the index flag, so no order by is generated; a list equal to the current
  // one causes no reopen.
  if (names != GetIndexFieldNames()) SetIndex(names, !names.empty());
}

void TTelvoTable::SetIndex(const std::string& names, bool set) {
  // The names are kept even when set is false; only index_set_ decides whether they reach the
  // order by.
  index_names_ = names;
  index_set_ = set;
  if (Active()) {
    TTelvo::SetActive(false);
    SetActive(true);
  }
}

void TTelvoTable::SetReadOnly(bool value) {
  CheckInactive();
  read_only_ = value;
}

// Read-only can only narrow the base's answer, never allow what TTelvo::CanModify refuses.
bool TTelvoTable::CanModify() const { return !read_only_ && TTelvo::CanModify(); }

TStringList TTelvoTable::GeneratedSQL() const {
  TStringList lines;
  const TTelvoNECTOR* db = Database();
  if (!db || table_name_.empty()) return lines;
  switch (db->DatabaseType()) {
    case dtOracle:
      // Oracle takes no bare * beside another column, so the star is qualified by the table name.
      lines.Add("select " + table_name_ + ".*, ROWID from " + table_name_);
      break;
    case dtSQLite:
      // SQLite names the row identity after an INTEGER PRIMARY KEY column that aliases it;
      // the alias keeps it "ROWID", the name the datasets hide and edit by.
      lines.Add("select " + table_name_ + ".*, ROWID AS ROWID from " + table_name_);
      break;
    case dtSybase:
    case dtPostgreSQL:
    case dtMySQL:
      // These kinds get no row identity column; SetActive turns the hidden row id off for them.
      lines.Add("select * from " + table_name_);
      break;
  }
  // The filter text counts only while Filtered is set, and an empty text adds no where line.
  if (Filtered() && !filter_.empty()) lines.Add("where " + filter_);
  if (index_set_) {
    // Semicolons become commas and one trailing separator is dropped: "NAME;CITY;" gives " order
    // by NAME,CITY".
    std::string order = index_names_;
    for (char& c : order) {
      if (c == ';') c = ',';
    }
    if (!order.empty() && order.back() == ',') order.pop_back();
    lines.Add(" order by " + order);
  }
  return lines;
}

void TTelvoTable::SetActive(bool value) {
  // An unnamed table is never opened here, and a state that already matches does nothing.
  if (value == Active() || table_name_.empty()) return;
  if (TTelvoNECTOR* db = Database()) {
    const TStringList lines = GeneratedSQL();
    // The statement text is read back from the SQL list, so both hold the same text.
    SQLList().SetText(lines.Text());
    StatementText() = SQLList().Text();
    // The row identity travels as the last column, kept by the cursor but not a field.
    SetHiddenRowId(db->DatabaseType() == dtOracle || db->DatabaseType() == dtSQLite);
  }
  TTelvo::SetActive(value);
}

void TTelvoTable::InternalOpen() {
  // The key buffer is sized after the base open, so that it follows the columns of this open.
  TTelvo::InternalOpen();
  AllocKeyBuffers();
}

void TTelvoTable::InternalClose() {
  // Freed before the base close, so index_fields_ never outlives the fields of the open it points
  // into.
  FreeKeyBuffers();
  TTelvo::InternalClose();
}

void TTelvoTable::AllocKeyBuffers() {
  // One null value per column; a field's value sits at FieldNo - 1.
  key_buffer_.assign(static_cast<std::size_t>(DescriptorCount()), TVariant{});
}

void TTelvoTable::FreeKeyBuffers() {
  key_buffer_.clear();
  index_fields_.clear();
  // Key editing ends too, so after a reopen fields read and write rows until SetKey or EditKey.
  key_edit_ = false;
}

void TTelvoTable::InitKeyBuffer() {
  // Every value becomes null; the size stays one per column.
  for (TVariant& v : key_buffer_) v = TVariant{};
}

void TTelvoTable::SetKey() { SetKeyBuffer(GetIndexFieldNames(), true); }

// Unlike SetKey, the buffer keeps the previous key's values, so a single field can be changed.
void TTelvoTable::EditKey() { SetKeyBuffer(GetIndexFieldNames(), false); }

void TTelvoTable::SetKeyBuffer(const std::string& names, bool clear) {
  CheckBrowseMode();
  // Looked up before the list changes: an unknown name leaves the search state as it was.
  std::vector<TField*> found;
  for (const std::string& name : KeyFieldNames(names)) {
    const int def = FieldDefs().IndexOf(name);
    TField* field = def < 0 ? nullptr : FindField(FieldDefs().Items(def).Name);
    if (!field) {
      ShowNotExist(name);
      return;
    }
    found.push_back(field);
  }
  index_fields_ = std::move(found);
  key_edit_ = true;
  if (clear) InitKeyBuffer();
}

bool TTelvoTable::GotoKey() {
  // The count itself is discarded; the call is there so that all rows are in the cursor before the
  // search.
  RecordCount();
  return GotoKeyBuffer(false);
}

bool TTelvoTable::GotoNearest() {
  RecordCount();
  return GotoKeyBuffer(true);
}

TVariant TTelvoTable::KeyValueFor(const TField& field) const {
  const TVariant& value = key_buffer_.at(static_cast<std::size_t>(field.FieldNo() - 1));
  if (VarIsNull(value)) return value;
  // Non-numeric columns compare as the row's text: dates and booleans in their wire form.
  switch (field.DataType()) {
    // Booleans compare as "T" or "F", the text the rows carry.
    case TFieldType::ftBoolean: return std::string(std::get<bool>(value) ? "T" : "F");
    case TFieldType::ftDate:
      return TimeStampToMWFormat(TTimeStamp{0, static_cast<int32_t>(std::get<int64_t>(value))});
    case TFieldType::ftTime:
      return TimeStampToMWFormat(TTimeStamp{static_cast<int32_t>(std::get<int64_t>(value)), 0});
    case TFieldType::ftDateTime: {
      // Milliseconds split into whole days and the rest: 90000000 gives day 1 and 3600000 ms, as
      // TTimeStamp{3600000, 1}.
      const double ms = std::get<double>(value);
      const auto day = static_cast<int64_t>(ms / 86400000.0);
      return TimeStampToMWFormat(TTimeStamp{static_cast<int32_t>(ms - day * 86400000.0),
                                            static_cast<int32_t>(day)});
    }
    default: return value;
  }
}

bool TTelvoTable::GotoKeyBuffer(bool nearest) {
  CheckBrowseMode();
  // BeforeScroll fires first; a column outside the buffer then returns false at once, with no
  // AfterScroll.
  if (BeforeScroll) BeforeScroll(*this);
  CursorToActiveRecord();
  std::vector<int> columns;
  std::vector<TVariant> values;
  for (TField* field : index_fields_) {
    const int column = field->FieldNo() - 1;
    if (column < 0 || column >= static_cast<int>(key_buffer_.size())) {
      ShowNotExist(field->FieldName());
      return false;
    }
    columns.push_back(column);
    values.push_back(KeyValueFor(*field));
  }
  // Key editing ends before the search, so field reads come from rows again whether or not a row
  // is found.
  key_edit_ = false;
  WaitTerminate();
  const bool found = Cursor().GotoKey(columns, values, nearest);
  // Only a hit resyncs; on a miss the active record stays as it was.
  if (found) Resync();
  if (AfterScroll) AfterScroll(*this);
  return found;
}

TField& TTelvoTable::GetIndexField(int index) {
  if (index < 0 || index >= GetIndexFieldCount()) {
    key_edit_ = false;
    throw EXDataSetException(Name() + ": Field index out of range.");
  }
  return *index_fields_[static_cast<std::size_t>(index)];
}

void TTelvoTable::SetIndexField(int index, TField& field) {
  TField& target = GetIndexField(index);
  // Outside key editing the call only checks the index, copying nothing.
  if (!key_edit_) return;
  if (field.IsNull()) {
    target.Clear();
  } else if (field.DataType() == target.DataType() && !IsStringType(field.DataType()) &&
             !field.IsBlob() && field.DataSize() <= 16) {
    alignas(8) unsigned char native[16] = {};
    field.GetData(native);
    target.SetData(native);
  } else {
    target.SetAsString(field.AsString());
  }
}

bool TTelvoTable::GetFieldData(TField& field, void* buffer) {
  // Calculated fields and the calc-fields state always read rows, even while key editing.
  if (!key_edit_ || field.Calculated() || State() == TDataSetState::dsCalcFields) {
    return TTelvo::GetFieldData(field, buffer);
  }
  const int column = field.FieldNo() - 1;
  if (column < 0 || column >= static_cast<int>(key_buffer_.size())) return false;
  const TVariant& v = key_buffer_[static_cast<std::size_t>(column)];
  // A null key value answers false, which the field reads as null; a null buffer only asks whether
  // a value is set.
  if (VarIsNull(v)) return false;
  if (!buffer) return true;
  switch (field.DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: *static_cast<std::string*>(buffer) = std::get<std::string>(v); break;
    // The key buffer holds every integer as int64_t, narrowed here to the width each type reads,
    // such as int16_t for ftSmallint.
    case TFieldType::ftSmallint: *static_cast<int16_t*>(buffer) = static_cast<int16_t>(std::get<int64_t>(v)); break;
    case TFieldType::ftWord: *static_cast<uint16_t*>(buffer) = static_cast<uint16_t>(std::get<int64_t>(v)); break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: *static_cast<int64_t*>(buffer) = std::get<int64_t>(v); break;
    case TFieldType::ftBoolean: *static_cast<bool*>(buffer) = std::get<bool>(v); break;
    case TFieldType::ftDate:
    case TFieldType::ftTime: *static_cast<int32_t*>(buffer) = static_cast<int32_t>(std::get<int64_t>(v)); break;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftDateTime: *static_cast<double*>(buffer) = std::get<double>(v); break;
    // Types not listed read as no value.
    default: return false;
  }
  return true;
}

void TTelvoTable::SetFieldData(TField& field, const void* buffer) {
  if (!key_edit_ || field.Calculated()) {
    TTelvo::SetFieldData(field, buffer);
    return;
  }
  const int column = field.FieldNo() - 1;
  if (column < 0 || column >= static_cast<int>(key_buffer_.size())) return;
  TVariant& v = key_buffer_[static_cast<std::size_t>(column)];
  if (!buffer) {
    // A null buffer clears the key value back to null.
    v = TVariant{};
  } else {
    switch (field.DataType()) {
      case TFieldType::ftString:
      case TFieldType::ftBytes:
      case TFieldType::ftVarBytes: v = *static_cast<const std::string*>(buffer); break;
      case TFieldType::ftSmallint: v = int64_t{*static_cast<const int16_t*>(buffer)}; break;
      case TFieldType::ftWord: v = int64_t{*static_cast<const uint16_t*>(buffer)}; break;
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc: v = *static_cast<const int64_t*>(buffer); break;
      case TFieldType::ftBoolean: v = *static_cast<const bool*>(buffer); break;
      case TFieldType::ftDate:
      case TFieldType::ftTime: v = int64_t{*static_cast<const int32_t*>(buffer)}; break;
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency:
      case TFieldType::ftBCD:
      case TFieldType::ftDateTime: v = *static_cast<const double*>(buffer); break;
      // Types not listed are refused rather than stored.
      default: throw EDatabaseError(0, "unsupported data type");
    }
  }
  // Controls showing the field learn of the change just as for a row write.
  DataEvent(TDataEvent::deFieldChange, &field);
}

std::string TTelvoTable::CatalogQuery(const std::string& kind) const {
  const TTelvoNECTOR* db = Database();
  if (!db) return {};
  // Any kind other than "T" asks for procedures.
  const bool tables = kind == "T";
  switch (db->DatabaseType()) {
    case dtOracle: return tables ? kOracleTables : kOracleProcs;
    case dtSybase: return tables ? kSybaseTables : kSybaseProcs;
    case dtSQLite: return tables ? kSQLiteTables : std::string();
    case dtPostgreSQL: return tables ? kPgTables : kPgProcs;
    case dtMySQL: return tables ? kMySqlTables : kMySqlProcs;
  }
  // Reached only for a database kind the switch does not name.
  return {};
}

void TTelvoTable::GetTableNames(const std::string& kind, TStringList& list) {
  list.Clear();
  TTelvoNECTOR* db = Database();
  if (!db) return;
  // The caches live on the connection, so every table on it shares them.
  std::vector<std::string>& cache = kind == "T" ? db->TableNameCache() : db->ProcNameCache();
  // A filled cache answers without any request to the server.
  if (!cache.empty()) {
    for (const std::string& name : cache) list.Add(name);
    return;
  }
  // SQLite procedures have no query, so their list stays empty.
  if (!db->CatalogLookup() || CatalogQuery(kind).empty()) return;
  // An open table may still be fetching on the socket the request would use.
  if (Active()) WaitTerminate();
  try {
    // The callbacks send the catalogue request (GetSTList) and read its rows into list
    // (GetSTListResults).
    ExecuteQuery(
        true, kind,
        [this](int count, const std::string& k, TStringList* l) { return GetSTListResults(count, k, l); },
        [this](const std::string& k) { return GetSTList(k); }, &list);
  } catch (...) {
    // A cache holding part of a list would be served as the whole list from then on.
    cache.clear();
    throw;
  }
}

bool TTelvoTable::GetSTList(const std::string& kind) {
  const std::string head = WriteRequest(Request::Open(CatalogQuery(kind), 0));
  // True only when Send reports as many bytes as the encoded head plus the 4 counted with it.
  return static_cast<std::size_t>(Database()->Send(ReaderSocket(), head)) ==
         EncodedLength(head.size()) + 4;
}

bool TTelvoTable::GetSTListResults(int col_count, const std::string& kind, TStringList* list) {
  TTelvoNECTOR& db = *Database();
  // Each name goes both to list and to the connection's cache, so a later call is answered from
  // the cache.
  std::vector<std::string>& cache = kind == "T" ? db.TableNameCache() : db.ProcNameCache();
  list->Clear();
  ResultSetReader reader(ReplyFrames(ReaderSocket()));
  HeaderTokens header;
  // Headers are read and dropped; every catalogue query answers two columns, owner then name.
  for (int i = 0; i < col_count; ++i) {
    if (!reader.NextHeader(header)) return false;
  }
  bool ok = true;
  std::string owner, name;
  for (;;) {
    const ResultSetReader::Item first = reader.NextValue(owner);
    if (first == ResultSetReader::Item::kEnd) break;
    // A row cut short or any item other than a value ends reading with ok false, keeping the names
    // added so far.
    if (first != ResultSetReader::Item::kValue ||
        reader.NextValue(name) != ResultSetReader::Item::kValue) {
      ok = false;
      break;
    }
    std::string entry;
    switch (db.DatabaseType()) {
      // An owner equal to the login user, ignoring case, gives the bare name; otherwise
      // OWNER.NAME, such as "HR.EMPLOYEES".
      case dtOracle: entry = SameText(owner, db.DBUserId()) ? name : Qualified(owner, name); break;
      case dtSybase: entry = Qualified(owner, name); break;
      case dtSQLite:
      case dtPostgreSQL:
      case dtMySQL: entry = owner.empty() ? name : Qualified(owner, name); break;
    }
    list->Add(entry);
    cache.push_back(entry);
  }
  // The request socket is released only after the whole result was read.
  if (ok) ReleaseRequestSocket();
  return ok;
}

}  // namespace telvo::client
