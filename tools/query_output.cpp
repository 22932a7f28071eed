// Result display of telvo-query. Numbers are right-aligned in the table; a value that does
// not parse as its column's type is shown as it came rather than hidden.
#include "tools/query_output.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include "protocol/value_text.h"
#include "protocol/wire.h"

namespace telvo::tools {
namespace {

using protocol::DateTimeMode;
using protocol::TFieldType;

// Shown in the table for NULL cells and counted in their column width; CSV and TSV write an empty
// field instead.
constexpr std::string_view kNullText = "NULL";

// Types whose empty value is an empty string rather than NULL; ftUnknown is included so an
// unrecognised type's empty value also stays an empty string.
bool IsText(TFieldType type) {
  return type == TFieldType::ftString || type == TFieldType::ftMemo ||
         type == TFieldType::ftFmtMemo || type == TFieldType::ftUnknown;
}

// Types whose non-empty values DisplayValue writes as hex.
bool IsBinary(TFieldType type) {
  return type == TFieldType::ftBlob || type == TFieldType::ftBytes ||
         type == TFieldType::ftVarBytes || type == TFieldType::ftGraphic;
}

// Columns of these types are right-aligned in the table, except their NULL cells.
bool IsNumber(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint: case TFieldType::ftInteger: case TFieldType::ftWord:
    case TFieldType::ftFloat: case TFieldType::ftCurrency: case TFieldType::ftBCD:
    case TFieldType::ftAutoInc: return true;
    default: return false;
  }
}

std::string DateText(const protocol::DateTimeParts& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string TimeText(const protocol::DateTimeParts& p) {
  char buf[32];
  // Milliseconds appear only when non-zero, e.g. 13:05:00 or 13:05:00.250.
  if (p.msec) std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.hour, p.minute, p.second, p.msec);
  else std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buf;
}

std::string CsvField(const std::string& text) {
  // Quoted only when the text holds a comma, quote, CR or LF; inner quotes are doubled, so a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// A tab or line break inside a value would split the row: written as \t, \n, \r, \\.
std::string TsvField(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // The backslash itself is escaped so an escaped tab (\t) can be told from a literal
      // backslash followed by t.
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

void Pad(std::ostream& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out << ' ';
}

}  // namespace

std::optional<OutputFormat> ParseOutputFormat(std::string_view name) {
  if (name == "table") return OutputFormat::kTable;
  if (name == "csv") return OutputFormat::kCsv;
  if (name == "tsv") return OutputFormat::kTsv;
  return std::nullopt;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), one per code point: "é" is
  // two bytes but width 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> DisplayValue(int type_code, const std::string& value) {
  const TFieldType type = protocol::WireToFieldType(type_code);
  // An empty value is NULL except in text columns, where it is an empty string.
  if (value.empty()) {
    if (IsText(type)) return value;
    return std::nullopt;
  }
  try {
    switch (type) {
      case TFieldType::ftDateTime: {
        // Dates, times and date-times share one wire type: a midnight shows as the date
        // alone and a value on day zero as the time alone, as the datasets' texts do.
        const auto parts = protocol::ReadDateTime(value, DateTimeMode::dmDateTime);
        const bool midnight = parts.hour == 0 && parts.minute == 0 && parts.second == 0 && parts.msec == 0;
        if (midnight) return DateText(parts);
        // Matches when the date fields equal those of a DateTimeParts holding only the time
        // fields, the day-zero case described above.
        if (parts == protocol::DateTimeParts{.hour = parts.hour, .minute = parts.minute,
                                              .second = parts.second, .msec = parts.msec}) {
          return TimeText(parts);
        }
        // E.g. 2024-03-01 13:05:00.
        return DateText(parts) + " " + TimeText(parts);
      }
      // Only the text T shows true; any other non-empty text shows false.
      case TFieldType::ftBoolean: return std::string(value == "T" ? "true" : "false");
      default: break;
    }
  } catch (const std::exception&) {
    // A date-time that does not parse is printed exactly as received.
    return value;
  }
  if (IsBinary(type)) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits after \x, e.g. bytes 0x01 0xAB give \x01ab.
    std::string hex = "\\x";
    for (unsigned char c : value) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return hex;
  }
  return value;
}

void WriteResult(std::ostream& out, const RawResult& result, OutputFormat format) {
  const std::size_t columns = result.columns.size();
  std::vector<std::vector<std::optional<std::string>>> cells;
  cells.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    auto& line = cells.emplace_back();
    // Values beyond the header's column count are dropped, and a short row yields a short line.
    for (std::size_t i = 0; i < columns && i < row.size(); ++i) {
      line.push_back(DisplayValue(result.columns[i].code, row[i]));
    }
  }
  if (format != OutputFormat::kTable) {
    const char sep = format == OutputFormat::kCsv ? ',' : '\t';
    auto field = [&](const std::string& text) {
      return format == OutputFormat::kCsv ? CsvField(text) : TsvField(text);
    };
    // Header line: column names joined by the separator and escaped like values.
    for (std::size_t i = 0; i < columns; ++i) out << (i ? std::string(1, sep) : "") << field(result.columns[i].name);
    out << '\n';
    for (const auto& line : cells) {
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (i) out << sep;
        // A NULL cell leaves nothing between its separators.
        if (line[i]) out << field(*line[i]);
      }
      out << '\n';
    }
    return;
  }
  std::vector<std::size_t> width(columns);
  std::vector<bool> right(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    // Each width starts at the header name's width and grows to the widest cell, a NULL counting
    // as 4.
    width[i] = DisplayWidth(result.columns[i].name);
    right[i] = IsNumber(protocol::WireToFieldType(result.columns[i].code));
  }
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      width[i] = std::max(width[i], line[i] ? DisplayWidth(*line[i]) : kNullText.size());
    }
  }
  auto cell = [&](std::size_t i, std::string_view text, bool align_right) {
    // gap is the padding for this cell, e.g. width 5 and text "ab" give 3 spaces.
    const std::size_t gap = width[i] - DisplayWidth(text);
    out << (i ? " | " : " ");
    if (align_right) Pad(out, gap);
    out << text;
    // Left-aligned text in the last column is not padded, so lines carry no trailing spaces.
    if (!align_right && i + 1 < columns) Pad(out, gap);
  };
  for (std::size_t i = 0; i < columns; ++i) cell(i, result.columns[i].name, false);
  out << '\n';
  // The rule uses "-+-" where rows use " | ", so its dashes line up with each column.
  for (std::size_t i = 0; i < columns; ++i) out << (i ? "-+-" : "-") << std::string(width[i], '-');
  out << '\n';
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      // NULL cells are left-aligned even in numeric columns.
      cell(i, line[i] ? std::string_view(*line[i]) : kNullText, right[i] && line[i]);
    }
    out << '\n';
  }
  // E.g. "(1 row)" or "(0 rows)".
  out << "(" << result.rows.size() << (result.rows.size() == 1 ? " row)" : " rows)") << "\n";
}

}  // namespace telvo::tools
