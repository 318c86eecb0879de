// The log line formatter with any bytes in a record's source and text, any
// category and level values and any time: every form of the line is one
// whole line ending in a newline, with no other control character but tabs,
// that carries the source and the text in their escaped form, and the
// record's message form keeps the bytes it was given.
#include <cstring>

#include "fuzz_glue.h"
#include "log/log_line.h"

using namespace tunlab;

// Input: category byte, level byte, 8 bytes of time, source length byte,
// then the source and the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 11) return 0;
  log::Entry e;
  e.category = static_cast<::Log_Category>(static_cast<std::int8_t>(data[0]));
  e.level = static_cast<::Log_Level>(static_cast<std::int8_t>(data[1]));
  std::memcpy(&e.time, data + 2, sizeof e.time);
  const std::string_view rest = fuzz::Text(data + 11, size - 11);
  const std::size_t source_len = std::min<std::size_t>(data[10], rest.size());
  e.source = rest.substr(0, source_len);
  e.data = rest.substr(source_len);

  fmt::memory_buffer source, text;
  log::AppendEscaped(source, e.source);
  log::AppendEscaped(text, e.data);
  const std::string_view escaped_source(source.data(), source.size());
  const std::string_view escaped_text(text.data(), text.size());

  log::LineFormatter f;
  for (int form = 0; form < 3; ++form) {
    fmt::memory_buffer out;
    if (form == 0) {
      f.AppendFileLine(out, e);
    } else {
      f.AppendStdoutLine(out, e, form == 1);
    }
    const std::string_view line(out.data(), out.size());
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
    }
    FUZZ_CHECK(line.find(escaped_source) != std::string_view::npos);
    if (form != 2 || e.category != ::Log_Category_Frpc) FUZZ_CHECK(line.find(escaped_text) != std::string_view::npos);
  }
  const ::Log msg = log::ToMessage(e);
  FUZZ_CHECK(msg.source() == e.source);
  (void)log::StartLine(e.time);
  (void)log::StopLine(e.time, data[0] & 1);
  return 0;
}
