// How telvo-query shows a result: values made readable by their column type (dates as
// 2024-03-01, times as 13:05:00, booleans as true/false, NULL), and the whole result as an
// aligned table, CSV (RFC 4180) or tab-separated text. Pure functions over RawResult.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tools/raw_client.h"

namespace telvo::tools {

enum class OutputFormat { kTable, kCsv, kTsv };

// "table", "csv" or "tsv"; nullopt for anything else.
std::optional<OutputFormat> ParseOutputFormat(std::string_view name);

// The readable text of a value as it came in a result (type_code: the column header's
// code). nullopt for NULL: the protocol's empty value in a column that is not text.
std::optional<std::string> DisplayValue(int type_code, const std::string& value);

// Writes the result: the table with a header, a rule and a row count; CSV and TSV with a
// header line and NULL as an empty field.
void WriteResult(std::ostream& out, const RawResult& result, OutputFormat format);

// Display width of UTF-8 text: code points, so accented names keep the columns aligned.
std::size_t DisplayWidth(std::string_view text);

}  // namespace telvo::tools
