// Values and parameters of the dataset framework: TVariant (null, text, integer, float,
// boolean), and the parameter collection TParams with its TParam items (name, data type,
// direction, value). Not thread-safe: owned and used by one dataset's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "client/dataset/dataset_errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// Protocol types that applications meet in the datasets' API (field and parameter types,
// date-time values, the conversion error of the value getters).
using protocol::EConvertError;
using protocol::TDateTime;
using protocol::TFieldType;
using protocol::TParamType;

using TVariant = std::variant<std::monostate, std::string, int64_t, double, bool>;

inline bool VarIsNull(const TVariant& v) { return std::holds_alternative<std::monostate>(v); }
// Text form: "" for null, decimal integers, floats in the 15-digit general format,
// "True"/"False".
TELVO_EXPORT std::string VarToStr(const TVariant& v);
// Number form; EConvertError for text that is not a number.
TELVO_EXPORT double VarToFloat(const TVariant& v);

class TELVO_EXPORT TParam {
 public:
  TParam(std::string name, TFieldType type, TParamType param_type)
      : name_(std::move(name)), data_type_(type), param_type_(param_type) {}

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TFieldType DataType() const { return data_type_; }
  void SetDataType(TFieldType type) { data_type_ = type; }
  TParamType ParamType() const { return param_type_; }
  void SetParamType(TParamType type) { param_type_ = type; }

  bool IsNull() const { return VarIsNull(value_); }
  void Clear() { value_ = std::monostate{}; }
  const TVariant& Value() const { return value_; }
  void SetValue(TVariant value) { value_ = std::move(value); }

  // Setters also set the data type, as assigning a typed value does in the framework.
  void SetAsString(std::string v) { Set(TFieldType::ftString, std::move(v)); }
  void SetAsInteger(int64_t v) { Set(TFieldType::ftInteger, v); }
  void SetAsSmallInt(int v) { Set(TFieldType::ftSmallint, int64_t{v}); }
  void SetAsFloat(double v) { Set(TFieldType::ftFloat, v); }
  void SetAsCurrency(double v) { Set(TFieldType::ftCurrency, v); }
  void SetAsBoolean(bool v) { Set(TFieldType::ftBoolean, v); }
  void SetAsDate(TDateTime v) { Set(TFieldType::ftDate, v); }
  void SetAsTime(TDateTime v) { Set(TFieldType::ftTime, v); }
  void SetAsDateTime(TDateTime v) { Set(TFieldType::ftDateTime, v); }
  void SetAsMemo(std::string v) { Set(TFieldType::ftMemo, std::move(v)); }
  void SetAsBlob(std::string v) { Set(TFieldType::ftBlob, std::move(v)); }

  std::string AsString() const { return VarToStr(value_); }
  // EConvertError when the value has no such form.
  int64_t AsInteger() const;
  double AsFloat() const { return VarToFloat(value_); }
  bool AsBoolean() const;
  TDateTime AsDateTime() const { return VarToFloat(value_); }

  // Copies type, direction and value (not the name).
  void Assign(const TParam& other);

 private:
  template <class V>
  void Set(TFieldType type, V v) {
    data_type_ = type;
    value_ = std::move(v);
  }

  std::string name_;
  TFieldType data_type_;
  TParamType param_type_;
  TVariant value_;
};

// Ownership: owns its parameters; references stay valid until the parameter is removed or
// the collection cleared.
class TELVO_EXPORT TParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TParam& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
  const TParam& Items(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
  TParam& CreateParam(TFieldType type, std::string name, TParamType param_type);
  void Clear() { items_.clear(); }
  void RemoveParam(const TParam& param);
  // Case-insensitive lookup; null when missing.
  TParam* FindParam(std::string_view name);
  // Throws EDatabaseError "Parameter '<name>' not found".
  TParam& ParamByName(std::string_view name);
  // For each parameter here, the value of the equally named parameter of `source`.
  void AssignValues(const TParams& source);

 private:
  std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace telvo::client
