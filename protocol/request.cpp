// Request heads and parameter blocks: written once for every client, read once for the
// server and its tests.
#include "protocol/request.h"

#include <deque>

#include "protocol/errors.h"
#include "protocol/value_text.h"

namespace telvo::protocol {
namespace {

// Every factory below builds its request through here, so word always comes from
// CommandWord(command) and WriteRequest sends it unchanged.
Request Make(TCommand command, std::string arg1, std::string arg2, std::string arg3,
             std::string text) {
  Request r;
  r.command = command;
  r.word = std::string(CommandWord(command));
  r.arg1 = std::move(arg1);
  r.arg2 = std::move(arg2);
  r.arg3 = std::move(arg3);
  r.text = std::move(text);
  return r;
}

// The commands whose count token announces a parameter block.
bool CarriesParams(TCommand c) {
  // PARAM, FILEINFO and the head-only commands are left out, so ParseRequest reads no block for
  // them even when their third token holds a number.
  return c == TCommand::cmOpen || c == TCommand::cmOpenPart || c == TCommand::cmExec ||
         c == TCommand::cmProcOpen || c == TCommand::cmProcExec;
}

}  // namespace

Request Request::Connect(std::string user, std::string password, std::string database) {
  // CONNECT has no free text: user, password and database fill the three argument slots, which
  // User, Password and Database read back.
  return Make(TCommand::cmConnect, std::move(user), std::move(password), std::move(database), {});
}

Request Request::Open(std::string sql, std::size_t params) {
  // OPEN leaves the first two tokens empty and sends the count as the third. For example,
  // Open("select 1", 2) gives the tokens "", "" and "2", then the line feed and "select 1".
  return Make(TCommand::cmOpen, {}, {}, std::to_string(params), std::move(sql));
}

Request Request::OpenPart(long long first_row, long long row_count, std::string sql,
                          std::size_t params) {
  // The numbers go out as tokens and are also kept in first_row and row_count, so the built
  // request matches what ReadHead sets. For example, OpenPart(11, 10, sql, 0) gives the tokens
  // "11", "10" and "0".
  Request r = Make(TCommand::cmOpenPart, std::to_string(first_row), std::to_string(row_count),
                   std::to_string(params), std::move(sql));
  r.first_row = first_row;
  r.row_count = row_count;
  return r;
}

Request Request::Exec(std::string sql, std::size_t params) {
  return Make(TCommand::cmExec, {}, {}, std::to_string(params), std::move(sql));
}

Request Request::ProcOpen(std::string name, std::size_t params) {
  return Make(TCommand::cmProcOpen, {}, {}, std::to_string(params), std::move(name));
}

Request Request::ProcExec(std::string name, std::size_t params) {
  return Make(TCommand::cmProcExec, {}, {}, std::to_string(params), std::move(name));
}

Request Request::Param(std::string name) {
  // PARAM carries the parameter name as its free text and a count of "0".
  return Make(TCommand::cmParam, {}, {}, "0", std::move(name));
}

Request Request::Plain(TCommand command) { return Make(command, {}, {}, "0", {}); }

Request Request::FileInfo(std::string_view path, std::string_view file) {
  // The path and file are joined with ';' into the free text, so ("/data", "a.txt") becomes
  // "/data;a.txt". SplitFileLookup reverses this.
  std::string text(path);
  text += ';';
  text.append(file);
  return Make(TCommand::cmFileInfo, {}, {}, "0", std::move(text));
}

FileLookup SplitFileLookup(std::string_view text) {
  const auto semi = text.find(';');
  // With no ';' the whole text is the file and the path is empty. The views point into text, so
  // text must outlive the result.
  if (semi == std::string_view::npos) return FileLookup{{}, text};
  return FileLookup{text.substr(0, semi), text.substr(semi + 1)};
}

std::string WriteRequest(const Request& r) {
  std::string out;
  // The five extra bytes are the four ';' separators and the line feed.
  out.reserve(r.word.size() + r.arg1.size() + r.arg2.size() + r.arg3.size() + r.text.size() + 5);
  // An empty word, as in a default-built Request, falls back to the command's own word.
  out += r.word.empty() ? CommandWord(r.command) : std::string_view(r.word);
  out += ';';
  out += r.arg1;
  out += ';';
  out += r.arg2;
  out += ';';
  out += r.arg3;
  // The fourth ';' ends arg3 and the line feed ends the head. The free text follows as the rest of
  // the message, with no count or escaping.
  out += ";\n";
  out += r.text;
  return out;
}

void AppendParamEntry(std::string& block, const ParamEntry& e) {
  // The layout is direction;name;type;length;value;, where length is the byte count of value, so a
  // value may hold ';' or line feeds. For example, {'I', ":ID", 3, "42"} gives "I;:ID;3;2;42;".
  block += e.direction;
  block += ';';
  block += e.name;
  block += ';';
  AppendIntegerText(e.type, block);
  block += ';';
  AppendIntegerText(static_cast<int64_t>(e.value.size()), block);
  block += ';';
  block += e.value;
  block += ';';
}

// Entries are joined with no count or terminator; the count travels as the head's third token.
std::string WriteParamBlock(const std::vector<ParamEntry>& entries) {
  std::string block;
  for (const ParamEntry& e : entries) AppendParamEntry(block, e);
  return block;
}

RequestReader::RequestReader(MessageReader::FrameSource next_frame)
    : reader_(std::move(next_frame), true) {}

TCommand RequestReader::Begin(std::string first_frame, Request& request) {
  // Reset drops any text left from an earlier request, and the Request is cleared so that no field
  // carries over. Only the command word is read here.
  reader_.Reset(std::move(first_frame));
  request = Request{};
  Token(request.word);
  request.command = LookupCommand(request.word);
  return request.command;
}

bool RequestReader::ReadHead(Request& r) {
  switch (r.command) {
    case TCommand::cmConnect:
      return Token(r.arg1) && Token(r.arg2) && Token(r.arg3);
    case TCommand::cmOpenPart: {
      // Each conversion runs right after its token. Writing Token(...) && ok means a read is never
      // skipped because an earlier token failed.
      bool ok = Token(r.arg1);
      r.first_row = StrToInt64(r.arg1);
      ok = Token(r.arg2) && ok;
      r.row_count = StrToInt64(r.arg2);
      ok = Token(r.arg3) && ok;
      r.param_count = StrToInt64(r.arg3);
      // line_feed records whether a '\n' still lies ahead of the free text; Statement() puts that
      // line feed back in front of the text.
      r.line_feed = reader_.Rest().find('\n') != std::string_view::npos;
      r.text = reader_.TakeFreeText(false);
      return ok;
    }
    case TCommand::cmOpen:
    case TCommand::cmExec:
    case TCommand::cmProcOpen:
    case TCommand::cmProcExec:
    case TCommand::cmParam:
    case TCommand::cmFileInfo: {
      bool ok = Token(r.arg1);
      ok = Token(r.arg2) && ok;
      ok = Token(r.arg3) && ok;
      // Only the commands that carry a block convert arg3, so PARAM and FILEINFO accept a third
      // token that is not a number.
      if (CarriesParams(r.command)) r.param_count = StrToInt64(r.arg3);
      r.line_feed = reader_.Rest().find('\n') != std::string_view::npos;
      r.text = reader_.TakeFreeText(false);
      return ok;
    }
    default:
      // Head-only and unknown commands have nothing more to read.
      return true;
  }
}

bool RequestReader::NextParamHead(ParamEntry& entry, std::size_t& value_length) {
  std::string token;
  bool ok = Token(token);
  // Only the first character of the direction token is kept; an empty token gives '\0'.
  entry.direction = token.empty() ? '\0' : token[0];
  ok = Token(entry.name) && ok;
  ok = Token(token) && ok;
  entry.type = static_cast<int>(StrToInt64(token));
  ok = Token(token) && ok;
  const long long length = StrToInt64(token);
  // The negative check comes before the cast to size_t, where -1 would turn into an enormous
  // length.
  if (length < 0) throw EProtocolError("'" + std::to_string(length) + "' is not a valid value length");
  value_length = static_cast<std::size_t>(length);
  return ok;
}

bool RequestReader::NextParamValue(std::size_t length, std::string& value) {
  // Takes exactly length bytes, asking the frame source for more frames when the current one runs
  // out.
  return reader_.NextValue(length, value);
}

ParsedRequest ParseRequest(std::string first_frame, std::vector<std::string> more_frames) {
  // The remaining frames are moved into a deque that the lambda pops from the front. The lambda
  // returns "" once the deque is empty, which ends the read. The lambda captures frames by
  // reference, which is valid because the reader does not outlive this call.
  std::deque<std::string> frames(std::make_move_iterator(more_frames.begin()),
                                 std::make_move_iterator(more_frames.end()));
  RequestReader reader([&frames]() -> std::string {
    if (frames.empty()) return {};
    std::string next = std::move(frames.front());
    frames.pop_front();
    return next;
  });
  ParsedRequest parsed;
  reader.Begin(std::move(first_frame), parsed.head);
  parsed.head_complete = reader.ReadHead(parsed.head);
  // Returns just the head when the head is incomplete or the command carries no block.
  if (!parsed.head_complete || !CarriesParams(parsed.head.command)) return parsed;
  // A param_count of zero or less reads no entries.
  for (long long i = 0; i < parsed.head.param_count; ++i) {
    if (reader.Empty() && frames.empty()) break;  // the block has not arrived (yet)
    ParamEntry entry;
    std::size_t length = 0;
    // An entry that is cut short is dropped, so params holds only whole entries and may hold fewer
    // than param_count.
    if (!reader.NextParamHead(entry, length) || !reader.NextParamValue(length, entry.value)) break;
    parsed.params.push_back(std::move(entry));
  }
  return parsed;
}

}  // namespace telvo::protocol
