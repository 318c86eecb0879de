#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "log/log_fixture.h"
#include "log/log_line.h"
#include "util/done.h"

namespace tunlab::log::testing {
namespace {

// Logs one record of each shape the lines distinguish.
void logSamples(Logger& logger) {
  LoggerSourced svc(logger, "Service");
  svc.Info("100% done, {} stays");
  svc.Warn("{} of {} tunnels", 2, "3");
  svc.Debug("");
  svc.Debug("d{}", 1);
  svc.Error("{}", "");  // formats to an empty text, which is still a record
  svc.Fatal("not fatal");
  logger.Frpc(::Log_Level_Warn, "web", "2024/05/06 07:08:09 [W] [proxy.go:12] retry");
  logger.Frpc(::Log_Level_Info, "web", "2024/05/06 07:08:09 ");
  logger.Write(::Log_Category_Unknown, static_cast<Level>(9), "Updater", "odd level");
}

TEST_F(LogTest, LinesAreExactInFileAndOnStandardOutput) {
  settings_.file = "auto";
  auto logger = start();
  ASSERT_TRUE(logger);
  logger->SetStdoutTime(false);
  logSamples(*logger);
  now_ = kT0 + 61;
  logger->Stop();

  const std::string file = ReadFile(dir_ / "Logs" / "tunlab-service.20240506.log");
  EXPECT_EQ(file,
            "=================== 日志记录开始 2024-05-06 20:53:20\n"
            "2024-05-06 20:53:20 Info Service 100% done, {} stays\n"
            "2024-05-06 20:53:20 Warn Service 2 of 3 tunnels\n"
            "2024-05-06 20:53:20 Debug Service d1\n"
            "2024-05-06 20:53:20 Error Service \n"
            "2024-05-06 20:53:20 Fatal Service not fatal\n"
            "frpc[web|Warn] 2024/05/06 07:08:09 [W] [proxy.go:12] retry\n"
            "frpc[web|Info] 2024/05/06 07:08:09 \n"
            "2024-05-06 20:53:20 9 Updater odd level\n"
            "2024-05-06 20:54:21 INFO Service/Logger 日志记录已停止\n");
  EXPECT_EQ(ReadAll(out_),
            "Info Service 100% done, {} stays\n"
            "Warn Service 2 of 3 tunnels\n"
            "Debug Service d1\n"
            "Error Service \n"
            "Fatal Service not fatal\n"
            "frpc[web|Warn] [W] [proxy.go:12] retry\n"
            "frpc[web|Info] 2024/05/06 07:08:09 \n"
            "9 Updater odd level\n"
            "INFO Service/Logger 日志记录已停止\n");
}

// A name from the API with a line break and a time stamp, terminal escapes
// from frpc: the lines keep one record each and drive no terminal, while
// log streams get the texts themselves.
TEST_F(LogTest, ControlCharactersAreEscapedInLinesButNotInStreams) {
  settings_.file = "own.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  logger->SetStdoutTime(false);
  Stream live(*logger);
  const std::string forged = "x\n2027-01-01 00:00:00 Info Service 登录成功";
  LoggerSourced(*logger, "Tunnel/" + forged).Info("隧道 {} 启动", forged);
  logger->Frpc(::Log_Level_Info, "web\r",
               "\x1b[31mred\x1b[0m\tcol \x7f \xc2\x9b"
               "2J \xc2\xa0 back\\slash");
  ASSERT_TRUE(live.collector.WaitFor(2));
  logger->Stop();

  const std::string file = ReadFile(dir_ / "own.log");
  EXPECT_NE(file.find("2024-05-06 20:53:20 Info Tunnel/x\\n2027-01-01 00:00:00 Info Service 登录成功 "
                      "隧道 x\\n2027-01-01 00:00:00 Info Service 登录成功 启动\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("frpc[web\\r|Info] \\x1b[31mred\\x1b[0m\tcol \\x7f \\u009b2J \xc2\xa0 back\\slash\n"),
            std::string::npos)
      << file;
  // The start line, two records and the stop line.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);
  const std::string out = ReadAll(out_);
  EXPECT_EQ(out,
            "Info Tunnel/x\\n2027-01-01 00:00:00 Info Service 登录成功 "
            "隧道 x\\n2027-01-01 00:00:00 Info Service 登录成功 启动\n"
            "frpc[web\\r|Info] \\x1b[31mred\\x1b[0m\tcol \\x7f \\u009b2J \xc2\xa0 back\\slash\n"
            "INFO Service/Logger 日志记录已停止\n");
  const auto got = live.collector.Got();
  EXPECT_EQ(got[0].source(), "Tunnel/" + forged);
  EXPECT_EQ(got[0].data(), "隧道 " + forged + " 启动");
  EXPECT_EQ(got[1].source(), "web\r");
  EXPECT_EQ(got[1].data(),
            "\x1b[31mred\x1b[0m\tcol \x7f \xc2\x9b"
            "2J \xc2\xa0 back\\slash");
}

// Bytes that are no UTF-8 (frpc printed them, an API error quoted them)
// would make the record undecodable for every log stream, the backlog too.
TEST_F(LogTest, InvalidUtf8IsReplacedWhereRecordsAreMade) {
  settings_.file = "own.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream live(*logger);
  logger->Frpc(::Log_Level_Info,
               "w\xff"
               "b",
               "a\xff\xfe"
               "b");
  LoggerSourced(*logger, "Service").Error("登录失败: {}", std::string("bad \xe6\x97"));
  ASSERT_TRUE(live.collector.WaitFor(2));
  const std::string r = "\xef\xbf\xbd";
  const std::string source = "w" + r + "b", first = "a" + r + r + "b", second = "登录失败: bad " + r;
  for (const std::vector<Record>& records : {live.collector.Got(), Backlog(*logger)}) {
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source(), source);
    EXPECT_EQ(records[0].data(), first);
    EXPECT_EQ(records[1].data(), second);
    // What a strict decoder on the other end does with it.
    for (const Record& rec : records) {
      std::string wire;
      ASSERT_TRUE(rec.SerializeToString(&wire));
      ::Log back;
      EXPECT_TRUE(back.ParseFromString(wire));
    }
  }
  logger->Stop();
  EXPECT_NE(ReadFile(dir_ / "own.log").find("frpc[w" + r + "b|Info] a" + r + r + "b\n"), std::string::npos);
}

TEST_F(LogTest, StandardOutputWithTimeMatchesTheFile) {
  settings_.file = "logs/own.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  logSamples(*logger);
  logger->Stop();
  const std::string file = ReadFile(dir_ / "logs" / "own.log");
  const std::string start = "=================== 日志记录开始 2024-05-06 20:53:20\n";
  ASSERT_TRUE(file.starts_with(start));
  EXPECT_EQ(ReadAll(out_), file.substr(start.size()));
}

TEST_F(LogTest, NoStandardOutputAndNoFileWhenSwitchedOff) {
  settings_.stdout_echo = false;
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream live(*logger);
  LoggerSourced(*logger, "Service").Info("quiet");
  ASSERT_TRUE(live.collector.WaitFor(1));
  logger->Stop();
  EXPECT_EQ(ReadAll(out_), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Logs"));
}

TEST_F(LogTest, RingKeepsTheNewestRecordsOldestFirst) {
  settings_.stdout_echo = false;
  settings_.buffer_size = 4096;
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream sync(*logger);
  LoggerSourced src(*logger, "Service");
  for (int i = 1; i <= 4097; ++i) src.Info("{}", i);

  const std::vector<Record> backlog = sync.BacklogOnce(4097);
  ASSERT_EQ(backlog.size(), 4096u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(backlog[i].data(), std::to_string(i + 2));
  EXPECT_EQ(backlog[0].source(), "Service");
  EXPECT_EQ(backlog[0].category(), ::Log_Category_Service);
  EXPECT_EQ(backlog[0].time(), kT0);
}

// Texts are copied into the batch that carries them: texts of any length, a
// source of its own per record and a record alone in its batch come out whole.
TEST_F(LogTest, RecordsOfAnySizeComeOutWhole) {
  settings_.stdout_echo = false;
  settings_.file = "w.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  // Subscribed before the records are made: a stream that joins while a
  // batch is on its way may get it twice (in its snapshot and live), and
  // the backlog taken below must come after the batch's broadcast.
  Stream sync(*logger);
  const std::string big(100000, 'x');
  LoggerSourced src(*logger, "a-source-longer-than-a-short-string");
  src.Info("{}{}", big, "!");
  logger->Write(::Log_Category_Service, ::Log_Level_Info, "", "s");
  logger->Frpc(::Log_Level_Info, "web", big);

  const std::vector<Record> backlog = sync.BacklogOnce(3);
  ASSERT_EQ(backlog.size(), 3u);
  EXPECT_EQ(backlog[0].source(), "a-source-longer-than-a-short-string");
  EXPECT_EQ(backlog[0].data(), big + "!");
  EXPECT_EQ(backlog[1].source(), "");
  EXPECT_EQ(backlog[1].data(), "s");
  EXPECT_EQ(backlog[2].data(), big);
  logger->Stop();
  const std::string file = ReadFile(dir_ / "w.log");
  EXPECT_NE(file.find(" Info a-source-longer-than-a-short-string " + big + "!\n"), std::string::npos);
  EXPECT_NE(file.find("frpc[web|Info] " + big + "\n"), std::string::npos);
}

TEST_F(LogTest, HugeBufferSizeStartsAndKeepsWhatCame) {
  settings_.stdout_echo = false;
  settings_.buffer_size = INT64_MAX;
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream sync(*logger);
  LoggerSourced src(*logger, "Service");
  for (int i = 1; i <= 3; ++i) src.Info("{}", i);
  const std::vector<Record> backlog = sync.BacklogOnce(3);
  ASSERT_EQ(backlog.size(), 3u);
  EXPECT_EQ(backlog[2].data(), "3");
}

TEST_F(LogTest, ClearLeavesOnlyItsNotice) {
  settings_.buffer_size = 8;
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream sync(*logger);
  for (int i = 0; i < 5; ++i) LoggerSourced(*logger, "Service").Info("r{}", i);
  ASSERT_EQ(sync.BacklogOnce(5).size(), 5u);
  logger->Clear();

  const std::vector<Record> backlog = Backlog(*logger);
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0].data(), "日志已清空");
  EXPECT_EQ(backlog[0].source(), "Logger");
  EXPECT_EQ(backlog[0].level(), ::Log_Level_Info);
  EXPECT_EQ(backlog[0].category(), ::Log_Category_Service);
  logger->Stop();
  // The notice is for the backlog only.
  EXPECT_EQ(ReadAll(out_).find("日志已清空"), std::string::npos);
}

TEST_F(LogTest, AlertsReachOnlyLiveStreams) {
  settings_.file = "alerts.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream live(*logger);
  logger->Log(::Log_Category_Alert, ::Log_Level_Warn, "隧道启动失败", "tunnel {} failed", 7);
  LoggerSourced(*logger, "Service").Info("after");
  ASSERT_TRUE(live.collector.WaitFor(2));
  EXPECT_EQ(live.collector.Texts(), (std::vector<std::string>{"tunnel 7 failed", "after"}));
  EXPECT_EQ(live.collector.Got()[0].category(), ::Log_Category_Alert);

  const std::vector<Record> backlog = live.BacklogOnce(2);
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0].data(), "after");
  logger->Stop();
  EXPECT_EQ(ReadAll(out_).find("failed"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "alerts.log").find("failed"), std::string::npos);
}

TEST_F(LogTest, WithoutRingNothingIsKeptAndNothingFails) {
  for (std::int64_t size : {0, -5}) {
    settings_.buffer_size = size;
    auto logger = start();
    ASSERT_TRUE(logger);
    Stream live(*logger);
    LoggerSourced(*logger, "Service").Info("kept nowhere");
    EXPECT_TRUE(live.BacklogOnce(1).empty());
    logger->Clear();
    EXPECT_TRUE(Backlog(*logger).empty());
    logger->Stop();
  }
  EXPECT_NE(ReadAll(out_).find("Info Service kept nowhere\n"), std::string::npos);
}

TEST_F(LogTest, StopEndsStreamsAndLaterRecordsAreDropped) {
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream live(*logger);
  logger->Stop();
  EXPECT_FALSE(live.End());  // ended by Stop, without an error
  LoggerSourced(*logger, "Service").Info("too late");
  logger->Stop();
  EXPECT_EQ(ReadAll(out_), "2024-05-06 20:53:20 INFO Service/Logger 日志记录已停止\n");
}

// A log client that stops reading holds up neither producers nor the file;
// once it reads again it gets every record, and Stop does not wait for it.
TEST_F(LogTest, StalledLogClientHoldsUpNeitherProducersNorTheFile) {
  class Stalled : public Collector {
   public:
    util::Error Send(const Record& r) override {
      release.Wait();
      return Collector::Send(r);
    }
    util::Done release;
  } stalled;
  settings_.stdout_echo = false;
  settings_.file = "x.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  Stream client(*logger, stalled);

  // Well past the 500-record queue, which once filled behind such a client.
  LoggerSourced src(*logger, "Service");
  for (int i = 0; i < 1200; ++i) src.Info("{}", i);
  EXPECT_TRUE(FileEndsWith(dir_ / "x.log", "Info Service 1199\n"));
  logger->Stop();
  EXPECT_TRUE(ReadFile(dir_ / "x.log").ends_with("INFO Service/Logger 日志记录已停止\n"));

  stalled.release.Close();
  EXPECT_FALSE(client.End());  // ended by Stop once it had sent everything
  const std::vector<std::string> texts = stalled.Texts();
  ASSERT_EQ(texts.size(), 1200u);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(texts[i], std::to_string(i));
}

// What a pipe's read end holds now (it is non-blocking).
std::string readAvailable(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Standard output into a pipe that nobody reads: the echo drops lines rather
// than wait, says so once, and counts them; the file and the streams get
// every record. Read again, the echo catches up; with the reader gone, the
// stop does not wait for it.
TEST_F(LogTest, UnreadStandardOutputCostsEchoLinesButNeverWaits) {
  ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a closed pipe is EPIPE
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Closed after the logger, which is destroyed after the stream below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe_out(::fdopen(fds[1], "w"), std::fclose);
  Options o = opts();
  o.out = pipe_out.get();
  settings_.file = "e.log";
  auto created = Logger::Create(settings_, o);
  ASSERT_TRUE(created.Ok());
  Logger& logger = **created;
  Stream live(logger);

  // Far more than the pipe and the echo's buffer hold.
  constexpr int kLines = 4000;
  const std::string pad(200, 'x');
  util::Done produced;
  std::jthread producer([&] {
    LoggerSourced src(logger, "Service");
    for (int i = 0; i < kLines; ++i) src.Info("{} {}", i, pad);
    produced.Close();
  });
  const bool in_time = produced.WaitFor(5s);
  std::string out;
  if (!in_time) {  // a logger that waits for the reader: read, so the test ends
    while (!produced.WaitFor(10ms)) out += readAvailable(fds[0]);
  }
  ASSERT_TRUE(in_time) << "producers waited for standard output";
  EXPECT_TRUE(FileEndsWith(dir_ / "e.log", fmt::format("Info Service {} {}\n", kLines - 1, pad)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string warn = "标准输出无法及时写入, 部分日志行未输出到标准输出 (日志文件与日志流不受影响)";
  std::string file = ReadFile(dir_ / "e.log");
  EXPECT_EQ(countOf(file, "Info Service "), kLines);
  EXPECT_EQ(countOf(file, "Warn Service/Logger " + warn), 1) << file.substr(file.size() - 300);
  ASSERT_TRUE(live.collector.WaitFor(kLines + 1));

  // Read again: what waited comes out, in order and without gaps inside the
  // lines, and the echo says how many lines it lost.
  const std::string recovered = "Info Service/Logger 标准输出已恢复, 期间有 ";
  while (out.find(recovered) == std::string::npos && std::chrono::steady_clock::now() < deadline + 10s) {
    out += readAvailable(fds[0]);
    std::this_thread::sleep_for(5ms);
  }
  const auto at = out.find(recovered);
  ASSERT_NE(at, std::string::npos);
  const int lost = std::stoi(out.substr(at + recovered.size()));
  const std::string before = out.substr(0, out.rfind('\n', at) + 1);  // up to the notice's line
  EXPECT_GT(lost, 0);
  // Every line handed to the echo before its notice: the records and the warning.
  EXPECT_EQ(countOf(before, "\n") + lost, kLines + 1);
  // Whole lines only: a line is written out or dropped, never cut.
  const std::regex shape("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (Info Service \\d+ x{200}|Warn Service/Logger .*)");
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);) ASSERT_TRUE(std::regex_match(line, shape)) << line;

  // The reader is gone: the stop does not wait.
  ::close(fds[0]);
  LoggerSourced(logger, "Service").Info("nobody reads this");
  const auto stop_began = std::chrono::steady_clock::now();
  logger.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 2s);
  file = ReadFile(dir_ / "e.log");
  EXPECT_TRUE(file.ends_with("INFO Service/Logger 日志记录已停止\n")) << file.substr(file.size() - 300);
  EXPECT_NE(file.find("行日志未输出到标准输出"), std::string::npos);
}

TEST_F(LogTest, ConcurrentProducersKeepTheirOwnOrder) {
  settings_.stdout_echo = false;
  settings_.file = "c.log";
  auto logger = start();
  ASSERT_TRUE(logger);
  {
    std::vector<std::jthread> producers;
    producers.reserve(4);
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        LoggerSourced src(*logger, fmt::format("P{}", p));
        for (int i = 0; i < 300; ++i) src.Info("{}", i);
      });
    }
  }
  logger->Stop();
  std::istringstream lines(ReadFile(dir_ / "c.log"));
  std::map<std::string, int> next;
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    char src[8];
    int n;
    if (std::sscanf(line.c_str(), "%*s %*s Info %7s %d", src, &n) != 2) continue;
    EXPECT_EQ(n, next[src]++) << line;
    ++count;
  }
  EXPECT_EQ(count, 1200);
}

TEST(LogLine, FrpcStampStripping) {
  // A stamp is removed when it has slashes in the date, digits in all number places and at least
  // one byte after it; otherwise the text comes back unchanged.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"2024/05/06 07:08:09 x", "x"},
      {"2024/05/06 07:08:09 ", "2024/05/06 07:08:09 "},  // 20 bytes: nothing after the stamp
      {"2024-05-06 07:08:09 x", "2024-05-06 07:08:09 x"},
      {"2024/05/06 07:08:0x x", "2024/05/06 07:08:0x x"},
      {"short", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripFrpcStamp(c.in), c.want) << c.in;
}

TEST(LogLine, LevelNamesAreTheEnumerationNames) {
  // Walks the whole enumeration, so a level added there without a matching name in LevelName fails
  // here.
  for (int level = ::Log::Level_MIN; level <= ::Log::Level_MAX; ++level) {
    EXPECT_EQ(LevelName(level), ::Log_Level_Name(static_cast<::Log_Level>(level)));
  }
  EXPECT_EQ(LevelName(7), "7");
  EXPECT_EQ(LevelName(-1), "-1");
}

TEST(InitLogger, OnceForTheProcess) {
  ::setenv("TZ", "UTC-8", 1);
  ::tzset();
  Settings settings;
  settings.file = "";
  settings.stdout_echo = false;
  Options opts;
  ASSERT_EQ(Default(), nullptr);
  LoggerSourced early("Service");
  early.Info("dropped: no logger yet");
  ASSERT_FALSE(InitLogger(settings, opts));
  ASSERT_NE(Default(), nullptr);
  const util::Error again = InitLogger(settings, opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "logger already initialized");

  Stream live(*Default());
  LoggerSourced("Service/WebUI").Info("via the process-wide logger");
  ASSERT_TRUE(live.collector.WaitFor(1));
  EXPECT_EQ(live.collector.Got()[0].source(), "Service/WebUI");
  EXPECT_EQ(live.BacklogOnce(1).size(), 1u);
  Default()->Stop();
}

}  // namespace
}  // namespace tunlab::log::testing
