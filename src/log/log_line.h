// The text forms of a log record: file lines, standard-output lines with and
// without time, and the fixed start and stop lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "grpc_service.pb.h"

namespace tunlab::log {

// A record as the logger keeps it. The Log message is built from it only
// when a log stream needs one, which keeps the way from producer to file
// free of allocations per record.
struct Entry {
  ::Log_Category category = ::Log_Category_Unknown;
  ::Log_Level level = ::Log_Level_Debug;
  std::int64_t time = 0;  // Unix seconds, taken when the record is created
  // Views into the text of the batch that holds the record (see Logger).
  std::string_view source;
  std::string_view data;
};

::Log ToMessage(const Entry& entry);
// The same into a message that is reused: its strings keep their room.
void FillMessage(const Entry& entry, ::Log& out);

// "2024-05-06 07:08:09" in local time.
std::string FormatTime(std::int64_t unix_seconds);
// The enumeration name, or the decimal value outside the enumeration.
std::string LevelName(int level);
// frpc's own lines begin with "YYYY/MM/DD HH:MM:SS "; without our time stamp
// in front they keep just the text after it.
std::string_view StripFrpcStamp(std::string_view data);

// Appends `text` for a line of the file or of standard output: line breaks
// and the other control characters (C0 but tab, DEL, C1) become "\n", "\r",
// "\x1b", "\u009b", so that no text can end its line early, forge another
// or drive the terminal. Everything else, a backslash too, is copied: the
// escape is for readers and terminals, not a reversible encoding. Log
// streams carry the text itself.
void AppendEscaped(fmt::memory_buffer& out, std::string_view text);

// Formats lines for the logging task; the time text is reused while the second
// does not change, which matters when records arrive in bursts.
class LineFormatter {
 public:
  void AppendFileLine(fmt::memory_buffer& out, const Entry& entry);
  void AppendStdoutLine(fmt::memory_buffer& out, const Entry& entry, bool with_time);

 private:
  const std::string& time(std::int64_t unix_seconds);

  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_text_;
};

std::string StartLine(std::int64_t unix_seconds);
std::string StopLine(std::int64_t unix_seconds, bool with_time);

}  // namespace tunlab::log
