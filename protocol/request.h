// Requests as both sides see them: the typed request, the one writer of its head text, the
// parameter block entry with its writer, and the one parser (the server's token rule:
// blanks, CR and LF before a token are skipped), which reads a head from its first frame
// and the parameter block entry by entry, asking for further frames as it goes.
// Not thread-safe: one reader per connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message_reader.h"
#include "protocol/wire.h"

namespace telvo::protocol {

// One request head. The tokens are kept as sent; the numbers are read from them by the
// parser in the order the tokens arrive.
struct Request {
  TCommand command = TCommand::cmUnknown;
  std::string word;       // the command token as sent
  std::string arg1, arg2;  // OPENPART: first row, row count; CONNECT: user, password
  std::string arg3 = "0";  // the parameter count; CONNECT: the database (alias)
  // The free text after the head's line feed: statement, procedure name or "path;file".
  std::string text;
  // Set by the parser: whether the free text followed a line feed (a statement is handed to
  // the database from that line feed on).
  bool line_feed = true;
  // Set by the parser for the commands that carry them.
  long long first_row = 0, row_count = 0, param_count = 0;

  const std::string& User() const { return arg1; }
  const std::string& Password() const { return arg2; }
  const std::string& Database() const { return arg3; }
  // The statement as the server executes it: the free text with its line feed.
  std::string Statement() const { return line_feed ? "\n" + text : text; }

  static Request Connect(std::string user, std::string password, std::string database);
  static Request Open(std::string sql, std::size_t params);
  // OPENPART from a 1-based first row; row_count <= 0 asks for every remaining row.
  static Request OpenPart(long long first_row, long long row_count, std::string sql,
                          std::size_t params);
  static Request Exec(std::string sql, std::size_t params);
  static Request ProcOpen(std::string name, std::size_t params);
  static Request ProcExec(std::string name, std::size_t params);
  static Request Param(std::string name);
  // TRAN, COMMIT, ROLLBACK, CLOSE, DISCONNECT: the head alone.
  static Request Plain(TCommand command);
  static Request FileInfo(std::string_view path, std::string_view file);
};

// A FILEINFO request's free text taken apart: the host path before the first ";" (empty
// when there is none) and the host file after it.
struct FileLookup {
  std::string_view path, file;
};
FileLookup SplitFileLookup(std::string_view text);

// The head's plain text: four tokens, a line feed and the free text. The caller frames it
// (MakeFrame), which refuses a head that does not fit one frame.
std::string WriteRequest(const Request& request);

// One entry of a parameter block.
struct ParamEntry {
  char direction = 'I';  // "I" input, "O" output, "U" input/output, "R" result
  std::string name;      // with the ":" or "@" that the server's dialect wants
  int type = 0;          // wire type code (or the JDBC number toward such servers)
  std::string value;     // value text; NULL is the empty text
};
// Appends one entry: direction, name and type tokens, then the value as a counted value.
void AppendParamEntry(std::string& block, const ParamEntry& entry);
std::string WriteParamBlock(const std::vector<ParamEntry>& entries);

class RequestReader {
 public:
  // next_frame gives the plain text of the request's next frame, "" when none comes.
  explicit RequestReader(MessageReader::FrameSource next_frame);

  // Starts a request with the text of its first frame and reads its command word.
  TCommand Begin(std::string first_frame, Request& request);
  // Reads the rest of the head that the command has. CONNECT: user, password, database.
  // OPEN, OPENPART, EXEC, PROCOPEN, PROCEXEC: the two arguments (numbers for OPENPART) and
  // the parameter count, then the free text. PARAM, FILEINFO: three tokens and the free
  // text. Others: nothing. A number that does not convert throws EConvertError as soon as
  // its token is read. False when the frames ran out before the head's tokens.
  bool ReadHead(Request& request);
  // The next parameter-block entry up to its value's length, which the caller may refuse
  // before NextParamValue takes the value. Throws EProtocolError for a negative length,
  // EConvertError for a type or length that is not a number.
  bool NextParamHead(ParamEntry& entry, std::size_t& value_length);
  bool NextParamValue(std::size_t length, std::string& value);

  bool Empty() const { return reader_.Empty(); }
  void Clear() { reader_.Clear(); }
  void Release() { reader_.Release(); }

 private:
  bool Token(std::string& token) { return reader_.NextToken(token); }
  MessageReader reader_;
};

// A whole request held in memory (the router's first frame, a test's fake server): head
// and, when the frames hold it, the parameter block. Throws as RequestReader does.
struct ParsedRequest {
  Request head;
  bool head_complete = false;
  std::vector<ParamEntry> params;
};
ParsedRequest ParseRequest(std::string first_frame, std::vector<std::string> more_frames = {});

}  // namespace telvo::protocol
