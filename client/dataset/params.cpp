// Variant text and number forms, parameter values and the collection's lookups.
#include "client/dataset/params.h"

#include <strings.h>

#include <algorithm>
#include <cmath>

#include "protocol/errors.h"

namespace telvo::client {
using namespace telvo::protocol;

// Each alternative has its own overload, so a new TVariant alternative fails to compile here until
// it is handled.
std::string VarToStr(const TVariant& v) {
  struct {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
  } visit;
  return std::visit(visit, v);
}

double VarToFloat(const TVariant& v) {
  struct {
    double operator()(std::monostate) const { return 0; }
    double operator()(const std::string& s) const { return StrToFloat(s); }
    double operator()(int64_t i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(bool b) const { return b ? 1 : 0; }
  } visit;
  return std::visit(visit, v);
}

int64_t TParam::AsInteger() const {
  // Text is parsed by StrToInt64, so "12" gives 12. A double rounds to nearest with halves away
  // from zero: 2.5 gives 3 and -2.5 gives -3. Null gives 0.
  if (const auto* s = std::get_if<std::string>(&value_)) return StrToInt64(*s);
  if (const auto* d = std::get_if<double>(&value_)) return static_cast<int64_t>(std::llround(*d));
  if (const auto* i = std::get_if<int64_t>(&value_)) return *i;
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
  return 0;
}

bool TParam::AsBoolean() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  if (const auto* s = std::get_if<std::string>(&value_)) {
    // "true" and "false" match in any case, but "T" and "F" only in upper case, so "t" throws.
    if (::strcasecmp(s->c_str(), "true") == 0 || *s == "T") return true;
    if (::strcasecmp(s->c_str(), "false") == 0 || *s == "F" || s->empty()) return false;
    throw EConvertError("'" + *s + "' is not a valid boolean value");
  }
  // Numbers are true when nonzero after conversion to double: 0 and 0.0 give false, 2 gives true.
  if (IsNull()) return false;
  return VarToFloat(value_) != 0;
}

void TParam::Assign(const TParam& other) {
  data_type_ = other.data_type_;
  param_type_ = other.param_type_;
  value_ = other.value_;
}

TParam& TParams::CreateParam(TFieldType type, std::string name, TParamType param_type) {
  // Duplicate names are accepted. Each parameter lives in its own allocation, so the returned
  // reference survives later growth of the vector.
  items_.push_back(std::make_unique<TParam>(std::move(name), type, param_type));
  return *items_.back();
}

void TParams::RemoveParam(const TParam& param) {
  // Matches by address, not by name. A parameter from another collection removes nothing, and the
  // removed parameter is destroyed, leaving references to it dangling.
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& p) { return p.get() == &param; }),
               items_.end());
}

TParam* TParams::FindParam(std::string_view name) {
  for (auto& p : items_) {
    // Comparing lengths first lets strncasecmp act as a full case-insensitive match on a
    // string_view that has no terminator; with equally named parameters, the first one wins.
    if (p->Name().size() == name.size() &&
        ::strncasecmp(p->Name().data(), name.data(), name.size()) == 0) {
      return p.get();
    }
  }
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) {
  if (TParam* p = FindParam(name)) return *p;
  throw EDatabaseError(0, "Parameter '" + std::string(name) + "' not found");
}

void TParams::AssignValues(const TParams& source) {
  for (auto& p : items_) {
    for (const auto& s : source.items_) {
      // The first equally named source parameter is used, and Assign copies its type and direction
      // too; parameters with no match keep everything.
      if (::strcasecmp(p->Name().c_str(), s->Name().c_str()) == 0) {
        p->Assign(*s);
        break;
      }
    }
  }
}

}  // namespace telvo::client
