// Log line formats.
#include "log/log_line.h"

#include <ctime>
#include <iterator>

namespace tunlab::log {

namespace {

// An empty view counts as digits, so callers must pass slices of known length, as isFrpcStamp
// does.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "DDDD/DD/DD DD:DD:DD"
bool isFrpcStamp(std::string_view s) {
  // The size test comes first: with at least 19 bytes, every index and slice after it is in range.
  // Only the shape is tested, so "9999/99/99 99:99:99" passes too.
  return s.size() >= 19 && isDigits(s.substr(0, 4)) && s[4] == '/' && isDigits(s.substr(5, 2)) && s[7] == '/' &&
         isDigits(s.substr(8, 2)) && s[10] == ' ' && isDigits(s.substr(11, 2)) && s[13] == ':' &&
         isDigits(s.substr(14, 2)) && s[16] == ':' && isDigits(s.substr(17, 2));
}

}  // namespace

std::string FormatTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 print as "2024-05".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// The names of Log.Level without a string copy per line. Used in place only:
// `text` may point into `own`.
struct LevelText {
  // A copy's `text` would still view the `own` of the object it was copied from, and dangle once
  // that is gone.
  LevelText(const LevelText&) = delete;
  explicit LevelText(int level) {
    // The level is the index into kNames, so the names must stay in the order of the level values.
    // Level 3 gives "Error", level 7 gives "7".
    if (level >= 0 && level < static_cast<int>(std::size(kNames))) {
      text = kNames[level];
    } else {
      own = std::to_string(level);
      text = own;
    }
  }
  static constexpr std::string_view kNames[] = {"Debug", "Info", "Warn", "Error", "Fatal"};
  std::string own;
  std::string_view text;
};

// "frpc[source|level] data\n"
void appendFrpcLine(fmt::memory_buffer& out, std::string_view source, std::string_view level, std::string_view data) {
  out.append(std::string_view("frpc["));
  AppendEscaped(out, source);
  // The level needs no escaping: it comes from LevelText, a fixed name or a decimal number.
  fmt::format_to(fmt::appender(out), "|{}] ", level);
  AppendEscaped(out, data);
  out.push_back('\n');
}

// "source data\n", the end of every other line.
void appendServiceTail(fmt::memory_buffer& out, std::string_view source, std::string_view data) {
  AppendEscaped(out, source);
  out.push_back(' ');
  AppendEscaped(out, data);
  out.push_back('\n');
}

}  // namespace

// The text is copied while the temporary LevelText, which may own it, is still alive.
std::string LevelName(int level) { return std::string(LevelText(level).text); }

::Log ToMessage(const Entry& e) {
  ::Log m;
  FillMessage(e, m);
  return m;
}

void FillMessage(const Entry& e, ::Log& out) {
  out.set_category(e.category);
  out.set_level(e.level);
  out.set_time(e.time);
  // Assigned in place: the setters taking a pointer and size go through a
  // temporary string, an allocation per long text.
  out.mutable_source()->assign(e.source);
  out.mutable_data()->assign(e.data);
}

// Copies unescaped runs whole and breaks them only at a byte to escape, so a text without control
// characters costs a single append.
void AppendEscaped(fmt::memory_buffer& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F;
    // A tab breaks no line and starts no sequence: it stays.
    if ((c >= 0x20 && c != 0x7F && !c1) || c == '\t') continue;
    // Flushes the run before the control character; it is empty when two of them are adjacent.
    out.append(text.data() + plain, text.data() + i);
    if (c == '\n' || c == '\r') {
      const char esc[] = {'\\', c == '\n' ? 'n' : 'r'};
      // The array is built from single characters without a terminating null, so sizeof is exactly
      // the length to append.
      out.append(esc, esc + sizeof esc);
    } else if (c1) {
      // Steps onto the second byte of the pair, so that the next run starts after both. For C2 9B,
      // v is 0x9B and the digits are '9' and 'b'.
      const unsigned char v = byte(++i);
      const char esc[] = {'\\', 'u', '0', '0', kHex[v >> 4], kHex[v & 0xF]};
      out.append(esc, esc + sizeof esc);
    } else {
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, esc + sizeof esc);
    }
    plain = i + 1;
  }
  out.append(text.data() + plain, text.data() + text.size());
}

std::string_view StripFrpcStamp(std::string_view data) {
  // A text of 20 bytes or fewer is returned whole, so stripping never leaves an empty line.
  if (data.size() > 20 && isFrpcStamp(data)) return data.substr(20);
  return data;
}

// The returned reference holds the text only until a call with another second overwrites it. The
// text is replaced before the second, so a throw in FormatTime leaves the cached pair matching.
const std::string& LineFormatter::time(std::int64_t unix_seconds) {
  if (unix_seconds != cached_second_) {
    cached_text_ = FormatTime(unix_seconds);
    cached_second_ = unix_seconds;
  }
  return cached_text_;
}

void LineFormatter::AppendFileLine(fmt::memory_buffer& out, const Entry& r) {
  const LevelText level(r.level);
  if (r.category == ::Log_Category_Frpc) {
    // No time is put in front here: frpc's data normally brings its own stamp, which stays in the
    // line.
    appendFrpcLine(out, r.source, level.text, r.data);
  } else {
    fmt::format_to(fmt::appender(out), "{} {} ", time(r.time), level.text);
    appendServiceTail(out, r.source, r.data);
  }
}

void LineFormatter::AppendStdoutLine(fmt::memory_buffer& out, const Entry& r, bool with_time) {
  if (with_time) return AppendFileLine(out, r);
  const LevelText level(r.level);
  if (r.category == ::Log_Category_Frpc) {
    // Only this form strips frpc's stamp; with time on, the line is the same as in the file.
    appendFrpcLine(out, r.source, level.text, StripFrpcStamp(r.data));
  } else {
    fmt::format_to(fmt::appender(out), "{} ", level.text);
    appendServiceTail(out, r.source, r.data);
  }
}

std::string StartLine(std::int64_t unix_seconds) {
  return fmt::format("=================== 日志记录开始 {}\n", FormatTime(unix_seconds));
}

std::string StopLine(std::int64_t unix_seconds, bool with_time) {
  // The newline is part of the text, so both forms end their line and can be written as they are.
  constexpr std::string_view kText = "INFO Service/Logger 日志记录已停止\n";
  if (!with_time) return std::string(kText);
  return fmt::format("{} {}", FormatTime(unix_seconds), kText);
}

}  // namespace tunlab::log
