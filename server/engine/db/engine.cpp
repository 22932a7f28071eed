// Driver-independent parts of the engine interface: parameter names and the parameter
// value writer.
#include "server/engine/db/engine.h"

#include <algorithm>

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// These are the types whose NULL parameter is sent as the text "0" by AppendParamText.
bool IsNumberType(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftAutoInc: return true;
    default: return false;
  }
}

}  // namespace

Cursor::~Cursor() = default;

// The default reports that there is no stored text, so callers fall back to AppendValueText;
// drivers override this.
std::optional<std::string_view> Cursor::ValueView(int) const { return std::nullopt; }
Connection::~Connection() = default;

std::string_view BareParamName(std::string_view name) {
  // Only one marker character is removed: "::x" becomes ":x".
  if (!name.empty() && (name.front() == ':' || name.front() == '@')) name.remove_prefix(1);
  return name;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Returns the first match in list order. For example, a marker ":Id" finds a parameter named "id",
// "@ID" or ":ID".
const Param* FindParam(const ParamList& params, std::string_view marker_name) {
  const std::string_view bare = BareParamName(marker_name);
  for (const Param& p : params) {
    if (SameName(BareParamName(p.name), bare)) return &p;
  }
  return nullptr;
}

void StoredProc::AppendParamText(const Param& param, std::string& out) const {
  using Kind = ParamValue::Kind;
  const ParamValue& v = param.value;
  switch (v.kind) {
    // Types other than number, boolean and date/time (for example, text and blob) append nothing,
    // so their NULL arrives as empty text.
    case Kind::kNull:
      // No NULL on this path: the zero value of the type travels instead.
      if (IsNumberType(param.type)) {
        out += '0';
      } else if (param.type == TFieldType::ftBoolean) {
        out += 'F';
      } else if (param.type == TFieldType::ftDate || param.type == TFieldType::ftTime ||
                 param.type == TFieldType::ftDateTime) {
        // The default-constructed DateTimeParts is written as the zero timestamp.
        AppendTimestampText(DateTimeParts{}, out);
      }
      return;
    case Kind::kInteger: AppendIntegerText(v.integer, out); return;
    case Kind::kFloat: AppendFloatText(v.number, out); return;
    case Kind::kCurrency:
      // Currency held as text is copied unchanged instead of passing through AppendFloatText.
      if (v.currency_as_text) out += v.text;
      else AppendFloatText(v.number, out);
      return;
    case Kind::kBoolean: AppendBooleanText(v.boolean, out); return;
    case Kind::kDateTime: AppendTimestampText(v.datetime, out); return;
    case Kind::kText:
    case Kind::kBlob:
    case Kind::kMemo: out += v.text; return;
  }
}

}  // namespace telvo::server::db
