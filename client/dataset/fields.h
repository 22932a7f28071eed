// Field definitions (what a result offers: name, type, size) and fields (the objects the
// application reads values through). A field holds no value: it asks its dataset, which
// converts the record's text into the field's native form. Not thread-safe: used on the
// dataset's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset/params.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

class TDataSet;

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
  bool Required = false;
  int FieldNo = 0;  // 1-based column of the record
};

class TELVO_EXPORT TFieldDefs {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const TFieldDef& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  void Add(std::string name, TFieldType type, int size, bool required, int field_no);
  void Clear() { items_.clear(); }
  // Index of the definition named `name` (ASCII case ignored); -1 when none.
  int IndexOf(std::string_view name) const;

 private:
  std::vector<TFieldDef> items_;
};

enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

// Native value forms exchanged with TDataSet::GetFieldData / SetFieldData, by data type:
// ftString, ftBytes, ftVarBytes: std::string; ftSmallint: int16_t; ftInteger, ftAutoInc:
// int64_t (servers send 64-bit integers under the integer type code); ftWord: uint16_t;
// ftBoolean: bool; ftFloat, ftCurrency, ftBCD: double; ftDate: int32_t day number
// (TTimeStamp.Date); ftTime: int32_t milliseconds of the day; ftDateTime: double, day
// number * 86400000 + milliseconds. Blob types have no native form (read them through
// TDataSet::CreateBlobStream).
TELVO_EXPORT int NativeDataSize(TFieldType type, int size);
TELVO_EXPORT bool IsBlobType(TFieldType type);

class TELVO_EXPORT TField {
 public:
  TField(TDataSet& dataset, std::string name, TFieldType type, int size, TFieldKind kind);

  TDataSet& DataSet() const { return dataset_; }
  const std::string& FieldName() const { return name_; }
  std::string DisplayName() const { return display_label_.empty() ? name_ : display_label_; }
  void SetDisplayLabel(std::string label) { display_label_ = std::move(label); }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  TFieldKind FieldKind() const { return kind_; }
  bool Calculated() const { return kind_ != TFieldKind::fkData; }
  // 1-based column of a data field (after binding); -1 for calculated and lookup fields.
  int FieldNo() const { return field_no_; }
  int DataSize() const { return NativeDataSize(type_, size_); }
  // Offset of a calculated field in the calculated-field area.
  int Offset() const { return offset_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value) { read_only_ = value; }
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool IsBlob() const { return IsBlobType(type_); }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

  // Reads the native value (see NativeDataSize); false when the field is null.
  bool GetData(void* buffer) const;
  // Writes a native value (null buffer: null) through the dataset.
  void SetData(const void* buffer);

  bool IsNull() const;
  // Conversions; the getters throw EConvertError where the value has no such form, and
  // give "", 0, 0.0, false for a null value. Integer values are exact over 64 bits:
  // AsString and AsLargeInt never wrap; AsInteger throws EConvertError (naming the field)
  // for a value outside the 32-bit range.
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  double AsCurrency() const { return AsFloat(); }
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  TVariant Value() const;
  void SetAsString(const std::string& value);
  void SetAsInteger(int32_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(TDateTime value);
  void Clear() { SetData(nullptr); }

  // Runs before a value is written; may throw to refuse it.
  std::function<void(TField&)> OnValidate;
  // Runs after a value was written.
  std::function<void(TField&)> OnChange;

 private:
  friend class TDataSet;
  TDataSet& dataset_;
  std::string name_, display_label_;
  TFieldType type_;
  int size_;
  TFieldKind kind_;
  int field_no_ = -1;
  int offset_ = 0;
  bool read_only_ = false;
  bool required_ = false;
  bool modified_ = false;
  bool default_ = false;  // created from the field definitions at open
};

// The dataset's fields, owned, in order.
class TELVO_EXPORT TFields {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TField& Fields(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
  TField* FindField(std::string_view name) const;

 private:
  friend class TDataSet;
  std::vector<std::unique_ptr<TField>> items_;
};

// Text forms of dates and times used by TField::AsString.
TELVO_EXPORT std::string DateTimeToText(TDateTime value, TFieldType type);

}  // namespace telvo::client
