#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "config/files.h"
#include "testing/temp_dir_fixture.h"
#include "util/helpers.h"

namespace tunlab::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempDirTest;
using namespace std::chrono_literals;

std::shared_ptr<Config> mustLoad(const std::string& path, bool in_docker = false) {
  auto c = LoadConfig(path, in_docker);
  EXPECT_TRUE(c.Ok()) << c.Err().Text();
  return c.Ok() ? *c : nullptr;
}

// Loads while capturing what the load printed.
std::shared_ptr<Config> loadPrinting(const std::string& path, std::string& printed) {
  ::testing::internal::CaptureStdout();
  auto c = mustLoad(path);
  printed = ::testing::internal::GetCapturedStdout();
  return c;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The single file named `prefix` followed by a 14-digit stamp.
std::string stampedFile(const std::string& prefix) {
  std::string found;
  for (const auto& name : TempDirTest::Files()) {
    if (name.size() == prefix.size() + 14 && name.starts_with(prefix) && allDigits(name.substr(prefix.size()))) {
      EXPECT_TRUE(found.empty()) << "two files match " << prefix;
      found = name;
    }
  }
  return found;
}

class LoadConfigTest : public TempDirTest {};

TEST_F(LoadConfigTest, DefaultsWrittenByteExact) {
  std::string printed;
  auto c = loadPrinting("config.json", printed);
  ASSERT_TRUE(c);
  EXPECT_EQ(printed, "");

  const std::string want = fmt::format(R"({{
    "version": "{}",
    "token": "",
    "auto_start_tunnels": null,
    "update_interval": 86400,
    "update_last_check": 0,
    "update_channel": "current",
    "remote_management": false,
    "remote_management_key": null,
    "remote_management_auth_mode": "nonce",
    "remote_management_auth_conf": "",
    "remote_management_allow_config": true,
    "remote_management_allow_update": true,
    "frpc_log_level": "info",
    "frpc_force_tls": false,
    "frpc_traffic_opt": 0,
    "frpc_enable_stats": true,
    "frpc_version_timeout": 3,
    "log_buffer_size": 4096,
    "log_stdout": true,
    "log_stdout_time": true,
    "log_file": "auto",
    "log_file_keep_count": 7,
    "api_proxy": "",
    "api_timeout": 30,
    "api_ca_mode": "embedded",
    "api_dns_override": null,
    "api_dns_system_only": false,
    "api_dns_encrypted_only": false,
    "api_force_endpoint": 0,
    "webui_host": "localhost",
    "webui_port": 7102,
    "webui_pass": "{}",
    "webui_cert": "",
    "webui_cert_key": "",
    "webui_origin_mode": "tunlab",
    "installation_id": "{}",
    "last_frpc_version": "0.51.0-orvex-10"
}})",
                                       util::BuildVersion(), c->WebUiPass, c->InstallationId);
  EXPECT_EQ(Read("config.json"), want);
  EXPECT_EQ(Mode("config.json"), 0600u);
  // Nothing to back up, and localhost needs no certificate.
  EXPECT_THAT(Files(), ElementsAre("config.json"));

  ASSERT_EQ(c->WebUiPass.size(), 24u);
  EXPECT_EQ(c->WebUiPass.find_first_not_of(util::kDefaultPasswordAlphabet), std::string::npos);
  const std::string& id = c->InstallationId;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(dash, id[i] == '-') << id;
    if (!dash) {
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  EXPECT_EQ(c->Path(), "config.json");
}

TEST_F(LoadConfigTest, GeneratedValuesSurviveReload) {
  auto first = mustLoad("config.json");
  const std::string saved = Read("config.json");
  auto second = mustLoad("config.json");
  EXPECT_EQ(second->WebUiPass, first->WebUiPass);
  EXPECT_EQ(second->InstallationId, first->InstallationId);
  EXPECT_EQ(Read("config.json"), saved);
  EXPECT_EQ(Read("config.json.bak"), saved);
}

TEST_F(LoadConfigTest, ContainerListensEverywhere) {
  auto c = mustLoad("config.json", true);
  EXPECT_EQ(c->WebUiHost, "0.0.0.0");
  // A host beyond localhost gets the generated certificate.
  EXPECT_EQ(c->WebUiCert, "webui.crt");
  EXPECT_TRUE(Exists("webui.crt"));
}

TEST_F(LoadConfigTest, EmptyPathIsTheOnlyError) {
  auto c = LoadConfig("", false);
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Err().Text(), "failed to read config: bad path");
}

TEST_F(LoadConfigTest, OtherLetterCaseSetsFieldAndUnknownKeyDisappears) {
  Write("config.json", R"({"WebUi_Port": 8123, "made_up": true})");
  auto c = mustLoad("config.json");
  EXPECT_EQ(c->WebUiPort, 8123);
  const std::string text = Read("config.json");
  EXPECT_THAT(text, HasSubstr("\n    \"webui_port\": 8123,\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("made_up")));
  EXPECT_EQ(Read("config.json.bak"), R"({"WebUi_Port": 8123, "made_up": true})");
}

TEST_F(LoadConfigTest, WrongTypeMovesFileAsideAndUsesBackupOverPartialRead) {
  const std::string broken = R"({"token": "from-main", "webui_port": "8000"})";
  const std::string backup = R"({"webui_port": 8001, "log_file": "from-backup"})";
  Write("config.json", broken);
  Write("config.json.bak", backup);

  std::string printed;
  auto c = loadPrinting("config.json", printed);
  EXPECT_EQ(printed,
            "failed to parse config: json: cannot unmarshal string into config field webui_port of type int64\n");
  EXPECT_EQ(c->WebUiPort, 8001);
  EXPECT_EQ(c->LogFile, "from-backup");
  // Keys the failed read had already applied stay unless the backup sets them.
  EXPECT_EQ(c->Token, "from-main");

  const std::string aside = stampedFile("config.json.error-");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(Read(aside), broken);
  // The new file replaced nothing, so the backup is still the old one.
  EXPECT_EQ(Read("config.json.bak"), backup);
  EXPECT_THAT(Read("config.json"), HasSubstr("\"webui_port\": 8001,"));
}

// A hundred thousand nested brackets once crashed every start; the file
// stayed, so the next start crashed again.
TEST_F(LoadConfigTest, DeeplyNestedFileIsMalformedAndMovedAside) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Write("config.json", deep);
  Write("config.json.bak", R"({"token": "kept", "webui_port": [[[[[[[[1]]]]]]]]})");
  std::string printed;
  auto c = loadPrinting("config.json", printed);
  EXPECT_THAT(printed, ::testing::StartsWith("failed to parse config: json: nesting deeper than 64 levels\n"));
  EXPECT_EQ(c->Token, "kept");
  EXPECT_EQ(Read(stampedFile("config.json.error-")), deep);

  // Within the bound, nesting is judged as before: a type error.
  EXPECT_THAT(printed, HasSubstr("failed to parse backup config: json: cannot unmarshal array into config field "
                                 "webui_port of type int64\n"));
}

TEST_F(LoadConfigTest, BrokenBackupMovedAsideToo) {
  Write("config.json", "{");
  Write("config.json.bak", R"({"webui_port": true})");
  std::string printed;
  auto c = loadPrinting("config.json", printed);
  EXPECT_THAT(printed, ::testing::StartsWith("failed to parse config: json: "));
  EXPECT_THAT(printed, HasSubstr("\nfailed to parse backup config: json: cannot unmarshal bool into config field "
                                 "webui_port of type int64\n"));
  EXPECT_EQ(c->WebUiPort, 7102);
  EXPECT_EQ(Read(stampedFile("config.json.error-")), "{");
  EXPECT_EQ(Read(stampedFile("config.json.bak.error-")), R"({"webui_port": true})");
  EXPECT_FALSE(Exists("config.json.bak"));
  EXPECT_TRUE(Exists("config.json"));
}

TEST_F(LoadConfigTest, MissingMainFileReadsBackupSilently) {
  Write("config.json.bak", R"({"token": "kept"})");
  std::string printed;
  auto c = loadPrinting("config.json", printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(c->Token, "kept");
  EXPECT_THAT(Read("config.json"), HasSubstr("\"token\": \"kept\","));
}

TEST_F(LoadConfigTest, UnreadableMainFileIsReportedAndBackupUsed) {
  std::filesystem::create_directory("config.json");
  Write("config.json.bak", R"({"token": "kept"})");
  std::string printed;
  auto c = loadPrinting("config.json", printed);
  EXPECT_EQ(printed, "failed to read config: read config.json: is a directory\n");
  EXPECT_EQ(c->Token, "kept");
  // Moved aside before any save, so later saves cannot roll it into the
  // backup and then overwrite it.
  const std::string aside = stampedFile("config.json.error-");
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(std::filesystem::is_directory(aside));
  EXPECT_FALSE(c->Save());
  EXPECT_FALSE(c->Save());
  EXPECT_TRUE(std::filesystem::is_directory(aside));
  EXPECT_TRUE(std::filesystem::is_regular_file("config.json"));
}

// Normalisation, one field at a time.
struct NormaliseCase {
  const char* name;
  const char* version;
  std::function<void(Config&)> set;
  std::function<void(const Config&)> check;
};

void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }

class NormaliseTest : public TempDirTest, public ::testing::WithParamInterface<NormaliseCase> {};

TEST_P(NormaliseTest, FixesValue) {
  Config c;
  GetParam().set(c);
  Normalise(c, GetParam().version);
  GetParam().check(c);
  // localhost never gets a generated certificate.
  EXPECT_FALSE(Exists("webui.crt"));
}

template <class T>
NormaliseCase field(const char* name, T Config::*field, T in, T out, const char* version = "3.1.9") {
  return {name, version, [=](Config& c) { c.*field = in; }, [=](const Config& c) { EXPECT_EQ(c.*field, out); }};
}

using S = std::string;

INSTANTIATE_TEST_SUITE_P(
    Table, NormaliseTest,
    ::testing::Values(field("version_upgraded", &Config::Version, S("1.0.0"), S("3.1.9")),
                      field("ca_mode_kept", &Config::ApiCaMode, S("no-verify"), S("no-verify")),
                      field("ca_mode_case_sensitive", &Config::ApiCaMode, S("System"), S("embedded")),
                      field("ca_mode_empty", &Config::ApiCaMode, S(""), S("embedded")),
                      field("password_kept", &Config::WebUiPass, S("mine"), S("mine")),
                      field("origin_kept", &Config::WebUiOriginMode, S("any"), S("any")),
                      field("origin_unknown", &Config::WebUiOriginMode, S("STRICT"), S("tunlab")),
                      field("log_level_kept", &Config::FrpcLogLevel, S("trace"), S("trace")),
                      field("log_level_unknown", &Config::FrpcLogLevel, S("verbose"), S("info")),
                      field("probe_timeout_zero", &Config::FrpcVersionTimeout, std::uint64_t{0}, std::uint64_t{3}),
                      field("probe_timeout_kept", &Config::FrpcVersionTimeout, std::uint64_t{9}, std::uint64_t{9}),
                      field("api_timeout_zero", &Config::ApiTimeout, std::int64_t{0}, std::int64_t{30}),
                      field("api_timeout_negative", &Config::ApiTimeout, std::int64_t{-5}, std::int64_t{30}),
                      field("api_timeout_kept", &Config::ApiTimeout, std::int64_t{1}, std::int64_t{1}),
                      field("channel_kept", &Config::UpdateChannel, S("edge"), S("edge")),
                      field("channel_unknown", &Config::UpdateChannel, S("stable"), S("current")),
                      field("interval_off_kept_in_release", &Config::UpdateInterval, std::int64_t{0}, std::int64_t{0}),
                      field("interval_forced_in_prerelease", &Config::UpdateInterval, std::int64_t{0},
                            std::int64_t{86400}, "3.2.0-beta.1"),
                      field("auth_mode_kept", &Config::RemoteManagementAuthMode, S("totp"), S("totp")),
                      field("auth_mode_unknown", &Config::RemoteManagementAuthMode, S("TOTP"), S("nonce")),
                      field("installation_id_kept", &Config::InstallationId, S("given"), S("given"))),
    [](const auto& info) { return std::string(info.param.name); });

class SaveTest : public TempDirTest {};

TEST_F(SaveTest, TwoSavesLeaveFirstContentInBackup) {
  auto c = mustLoad("config.json");
  c->Mutate([](Config& m) { m.Token = "first"; });
  const std::string first = Read("config.json");
  EXPECT_THAT(first, HasSubstr("\"token\": \"first\","));

  c->Lock();
  c->Token = "second";
  c->Unlock();
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(Read("config.json.bak"), first);
  EXPECT_THAT(Read("config.json"), HasSubstr("\"token\": \"second\","));
  EXPECT_EQ(Mode("config.json"), 0600u);
  EXPECT_THAT(Files(), ElementsAre("config.json", "config.json.bak"));
  EXPECT_EQ(mustLoad("config.json")->GetToken(), "second");
}

// A save that would leave the directory as it is does not touch the disk;
// any difference in the file, its backup or their permission bits rewrites.
TEST_F(SaveTest, WritesOnlyWhatWouldChangeTheDirectory) {
  struct Case {
    const char* name;
    std::function<void(Config&)> before;  // run after two loads, which leave file and backup equal
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Config&) {}, false},
      {"changed_value", [](Config& c) { c.Token = "new"; }, true},
      {"backup_differs", [](Config&) { TempDirTest::Write("config.json.bak", "{}"); }, true},
      {"no_backup", [](Config&) { std::filesystem::remove("config.json.bak"); }, true},
      {"file_readable_by_others",
       [](Config&) {
         std::filesystem::permissions("config.json", std::filesystem::perms::others_read,
                                      std::filesystem::perm_options::add);
       },
       true},
      {"file_edited_by_hand", [](Config&) { TempDirTest::Write("config.json", "{}"); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove("config.json");
    std::filesystem::remove("config.json.bak");
    (void)mustLoad("config.json");
    auto c = mustLoad("config.json");
    c->Lock();
    tc.before(*c);
    c->Unlock();
    int steps = 0;
    c->SetSaveObserver([&](WriteStep) { ++steps; });
    ASSERT_FALSE(c->Save());
    EXPECT_EQ(steps > 0, tc.rewritten);
    EXPECT_EQ(Mode("config.json"), 0600u);
    EXPECT_EQ(mustLoad("config.json")->GetToken(), c->GetToken());
  }
}

TEST_F(SaveTest, SaveReportsWriteFailure) {
  auto c = mustLoad("sub/config.json");
  // The directory does not exist: load went on, saving tells why it failed.
  EXPECT_FALSE(Exists("sub"));
  util::Error err = c->Save();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("sub/config.json.tmp: no such file or directory"));
}

// A save that the disk holds up holds up no reader: the file is written
// outside the data lock. Saves still reach the file in the order of their
// changes.
TEST_F(SaveTest, AStalledSaveHoldsUpReadersButNotTheOrderOfSaves) {
  auto c = mustLoad("config.json");
  std::promise<void> stalled, go;
  std::shared_future<void> release = go.get_future().share();
  std::atomic<int> saves{0};
  c->SetSaveObserver([&](WriteStep step) {
    if (step != WriteStep::kTempSynced || saves++ != 0) return;
    stalled.set_value();
    release.wait();
  });
  auto first = std::async(std::launch::async, [&] { return c->Mutate([](Config& m) { m.Token = "first"; }); });
  stalled.get_future().wait();

  auto reader = std::async(std::launch::async, [&] { return c->GetToken(); });
  const bool prompt = reader.wait_for(2s) == std::future_status::ready;
  auto second = std::async(std::launch::async, [&] { return c->Mutate([](Config& m) { m.Token = "second"; }); });
  const bool second_waited = second.wait_for(200ms) == std::future_status::timeout;
  go.set_value();
  EXPECT_TRUE(prompt) << "a reader waited for the stalled save";
  EXPECT_EQ(reader.get(), "first");
  EXPECT_TRUE(second_waited) << "a later save overtook the stalled one";
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_THAT(Read("config.json"), HasSubstr("\"token\": \"second\","));
  EXPECT_THAT(Read("config.json.bak"), HasSubstr("\"token\": \"first\","));
}

TEST_F(SaveTest, AFailedMutateSaysWhyKeepsTheChangeAndTheNextSaveWritesIt) {
  auto c = mustLoad("sub/config.json");
  util::Error err = c->Mutate([](Config& m) { m.Token = "kept"; });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("sub/config.json.tmp: no such file or directory"));
  EXPECT_EQ(c->GetToken(), "kept");

  std::filesystem::create_directory("sub");
  EXPECT_FALSE(c->Mutate([](Config& m) { m.LogFile = "none"; }));
  EXPECT_THAT(Read("sub/config.json"), HasSubstr("\"token\": \"kept\","));
}

TEST(ConfigAccessors, GetRemoteMgmtCfgFillsOnlyWhenKeyCoversBuffer) {
  struct Case {
    bool on;
    std::optional<std::size_t> key_len;
    bool want;
    std::size_t copied;
  };
  for (const Case& tc : {Case{true, 31, false, 31}, Case{true, 32, true, 32}, Case{true, 33, true, 32},
                         Case{false, 32, false, 0}, Case{true, std::nullopt, false, 0}}) {
    Config c;
    c.RemoteManagement = tc.on;
    if (tc.key_len) {
      c.RemoteManagementKey.emplace();
      for (std::size_t i = 0; i < *tc.key_len; ++i) c.RemoteManagementKey->push_back(static_cast<std::uint8_t>(i + 1));
    }
    std::array<std::uint8_t, 32> buf{};
    EXPECT_EQ(c.GetRemoteMgmtCfg(buf), tc.want) << tc.on << " " << tc.key_len.value_or(0);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], i < tc.copied ? i + 1 : 0) << "byte " << i;
    }
  }
}

TEST(ConfigAccessors, GetWebUiAddr) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* want;
  };
  for (const Case& tc :
       {Case{"localhost", 7102, "localhost:7102"}, Case{"this-breaks-webui-i-dont-care:0.0.0.0", 7102, "0.0.0.0:7102"},
        Case{"::1", 7102, "[::1]:7102"}, Case{"this-breaks-webui-i-dont-care:::", 8080, "[::]:8080"},
        Case{"", 1, ":1"}}) {
    Config c;
    c.WebUiHost = tc.host;
    c.WebUiPort = tc.port;
    EXPECT_EQ(c.GetWebUiAddr(), tc.want);
  }
}

TEST(ConfigAccessors, ReadLockerSharesWithReadersAndExcludesWriters) {
  Config c;
  auto locker = c.RLocker();
  {
    std::lock_guard guard(locker);
    EXPECT_TRUE(c.TryRLock());
    c.RUnlock();
    EXPECT_FALSE(c.TryLock());
  }
  EXPECT_TRUE(c.TryLock());
  c.Unlock();
}

}  // namespace
}  // namespace tunlab::config
