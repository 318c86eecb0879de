#include "config/config_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace tunlab::config {
namespace {

// One row of a table. The check may be set together with an error, to state what the Config holds
// after a failed read.
struct DecodeCase {
  const char* name;
  std::string text;
  const char* error;  // substring of the expected error; nullptr for success
  std::function<void(const Config&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AppliesStrictStructRules) {
  const DecodeCase& tc = GetParam();
  Config c;
  util::Error err = DecodeConfig(tc.text, c);
  if (tc.error == nullptr) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    // ASSERT ends the test here if no error came, so the text is not examined and the check below
    // is skipped.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(tc.error), std::string::npos) << err.Text();
  }
  // A row built with nullptr leaves the function empty, and calling an empty std::function would
  // throw.
  if (tc.check) tc.check(c);
}

void port(const Config& c, std::int64_t want) { EXPECT_EQ(c.WebUiPort, want); }
auto portIs(std::int64_t want) {
  return [want](const Config& c) { port(c, want); };
}
auto untouched() {
  return [](const Config& c) {
    const Config fresh;
    EXPECT_EQ(c.WebUiPort, fresh.WebUiPort);
    EXPECT_EQ(c.FrpcVersionTimeout, fresh.FrpcVersionTimeout);
    EXPECT_EQ(c.Token, fresh.Token);
  };
}

constexpr const char* kTypeError = "cannot unmarshal";

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeTest,
    ::testing::Values(
        DecodeCase{"letter_case_ignored", R"({"WebUI_PORT": 8000})", nullptr, portIs(8000)},
        DecodeCase{"kelvin_sign_folds_to_k",
                   "{\"to\xE2\x84\xAA"
                   "en\": \"t\"}",
                   nullptr, [](const Config& c) { EXPECT_EQ(c.Token, "t"); }},
        DecodeCase{"unknown_key_ignored", R"({"nope": {"deep": [1, 2]}, "webui_port": 1})", nullptr, portIs(1)},
        DecodeCase{"last_duplicate_wins", R"({"webui_port": 1, "WEBUI_PORT": 2, "webui_port": 3})", nullptr, portIs(3)},
        DecodeCase{"null_keeps_default", R"({"webui_port": null, "log_file": null})", nullptr,
                   [](const Config& c) {
                     EXPECT_EQ(c.WebUiPort, 7102);
                     EXPECT_EQ(c.LogFile, "auto");
                   }},
        DecodeCase{"null_clears_list", R"({"auto_start_tunnels": [1], "auto_start_tunnels": null})", nullptr,
                   [](const Config& c) { EXPECT_FALSE(c.AutoStartTunnels); }},
        DecodeCase{"null_document", "null", nullptr, untouched()}),
    [](const auto& info) { return std::string(info.param.name); });

// Values at the edges of their types: the largest unsigned and smallest signed 64-bit integers
// must survive exactly, which a detour through double could not guarantee for the unsigned one.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeTest,
    ::testing::Values(
        DecodeCase{
            "all_kinds",
            R"({"token": "a\u003cb", "auto_start_tunnels": [5, null, -7], "frpc_version_timeout": 18446744073709551615,
                       "update_last_check": -9223372036854775808, "remote_management": true,
                       "remote_management_key": "AAEC\r\n/w==", "api_dns_override": ["1.1.1.1", "tls://x"]})",
            nullptr,
            [](const Config& c) {
              EXPECT_EQ(c.Token, "a<b");
              // A null inside a list of integers becomes 0 and keeps its place, so the later
              // elements do not shift.
              EXPECT_EQ(c.AutoStartTunnels, (std::vector<std::int64_t>{5, 0, -7}));
              EXPECT_EQ(c.FrpcVersionTimeout, UINT64_MAX);
              EXPECT_EQ(c.UpdateLastCheck, INT64_MIN);
              EXPECT_TRUE(c.RemoteManagement);
              // The line break inside the base64 text is skipped: AAEC gives 0, 1, 2 and /w==
              // gives 255.
              EXPECT_EQ(c.RemoteManagementKey, (util::Bytes{0, 1, 2, 255}));
              EXPECT_EQ(c.ApiDnsOverride, (std::vector<std::string>{"1.1.1.1", "tls://x"}));
            }},
        DecodeCase{"bytes_as_octet_array", R"({"remote_management_key": [1, 255]})", nullptr,
                   [](const Config& c) {
                     EXPECT_EQ(c.RemoteManagementKey, (util::Bytes{1, 255}));
                   }},
        DecodeCase{"empty_list_is_not_absent", R"({"api_dns_override": []})", nullptr,
                   [](const Config& c) {
                     // An empty list is present but holds nothing, which differs from the absent
                     // list that null produces.
                     ASSERT_TRUE(c.ApiDnsOverride);
                     EXPECT_TRUE(c.ApiDnsOverride->empty());
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    TypeErrors, DecodeTest,
    ::testing::Values(
        DecodeCase{"text_for_integer", R"({"webui_port": "80"})",
                   "json: cannot unmarshal string into config field webui_port of type int64", untouched()},
        DecodeCase{"fraction_for_integer", R"({"webui_port": 1.5})", kTypeError, untouched()},
        DecodeCase{"exponent_for_integer", R"({"webui_port": 1e2})", kTypeError, untouched()},
        DecodeCase{"integer_overflow", R"({"webui_port": 9223372036854775808})", kTypeError, untouched()},
        DecodeCase{"negative_for_unsigned", R"({"frpc_version_timeout": -1})", kTypeError, untouched()},
        DecodeCase{"minus_zero_for_unsigned", R"({"frpc_version_timeout": -0})", kTypeError, untouched()},
        DecodeCase{"number_for_text", R"({"token": 1})", kTypeError, untouched()},
        DecodeCase{"text_for_bool", R"({"log_stdout": "true"})", kTypeError, nullptr},
        DecodeCase{"scalar_for_list", R"({"auto_start_tunnels": 1})", kTypeError, nullptr},
        DecodeCase{"wrong_element", R"({"api_dns_override": [1]})", kTypeError, nullptr},
        DecodeCase{"unpadded_base64", R"({"remote_management_key": "AAA"})", "illegal base64 data", nullptr},
        DecodeCase{"octet_out_of_range", R"({"remote_management_key": [256]})", kTypeError, nullptr},
        DecodeCase{"object_for_text", R"({"token": {}})", kTypeError, nullptr},
        DecodeCase{"first_error_reported_other_keys_applied",
                   R"({"webui_port": 8000, "token": 5, "log_stdout": 1, "log_file": "x"})",
                   "config field token of type string",
                   [](const Config& c) {
                     EXPECT_EQ(c.WebUiPort, 8000);
                     EXPECT_EQ(c.LogFile, "x");
                     EXPECT_TRUE(c.LogStdout);
                   }},
        DecodeCase{"bad_duplicate_spoils_read", R"({"webui_port": "x", "webui_port": 9})", kTypeError, portIs(9)},
        DecodeCase{"array_document", "[1]", kTypeError, untouched()}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, DecodeTest,
    ::testing::Values(DecodeCase{"empty", "", "json: ", untouched()},
                      DecodeCase{"truncated", R"({"webui_port": 8000, "token": "ab)", "json: ", untouched()},
                      DecodeCase{"trailing_data", R"({"webui_port": 8000} x)", "json: ", untouched()},
                      DecodeCase{"byte_order_mark", "\xEF\xBB\xBF{\"webui_port\": 1}", "json: ", untouched()},
                      // Out of double range: the parser refuses the document
                      // (a strict decoder would only refuse the field).
                      DecodeCase{"huge_number", R"({"webui_port": 1e400})", "json: ", untouched()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeConfig, SyntaxErrorsNameThePlaceNotTheText) {
  for (const char* text :
       {R"({"token": "sekrit-token-0123456789" "webui_pass": 1})", "{\"webui_pass\": \"sekrit-pass\u0001\"}",
        R"({"token": sekrit-token})", R"({"token": "sekrit-token)"}) {
    Config c;
    const util::Error err = DecodeConfig(text, c);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text().find("sekrit"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("line 1, column "), std::string::npos) << err.Text();
  }
}

TEST(EncodeConfig, WritesListsBytesAndHtmlSafeText) {
  Config c;
  // Mixes characters with special treatment: <, & and > are escaped for HTML, U+2028 and U+2029
  // because older JavaScript treats them as line ends, and the final two bytes, é, stay as plain
  // UTF-8.
  c.Token = "<a&b>\"\\\n\x01\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9";
  c.AutoStartTunnels = std::vector<std::int64_t>{3, -4};
  c.RemoteManagementKey = util::Bytes{0, 1, 2, 255};
  c.ApiDnsOverride = std::vector<std::string>{};
  c.FrpcVersionTimeout = UINT64_MAX;

  auto text = EncodeConfig(c);
  ASSERT_TRUE(text.Ok());
  // The fragments include indentation and line ends, so they pin the layout as well: four spaces
  // per level and one list element per line, but an empty list stays on its own line as [].
  for (const char* want : {
           // One line in two literals: the raw part, then the escaped é.
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
           R"(    "token": "\u003ca\u0026b\u003e\"\\\n\u0001\u2028\u2029)"
           "\xC3\xA9\",\n",
           "    \"auto_start_tunnels\": [\n        3,\n        -4\n    ],\n",
           "    \"remote_management_key\": \"AAEC/w==\",\n",
           "    \"frpc_version_timeout\": 18446744073709551615,\n",
           "    \"api_dns_override\": [],\n",
       }) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\nin\n" << *text;
  }
  EXPECT_TRUE(text->starts_with("{\n    \"version\": "));
  // The text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(text->ends_with("\"last_frpc_version\": \"0.51.0-orvex-10\"\n}"));

  Config back;
  // Decodes into a fresh Config, so values can match only if they went through the text. The empty
  // list must come back as present, not as absent.
  ASSERT_FALSE(DecodeConfig(*text, back));
  EXPECT_EQ(back.Token, c.Token);
  EXPECT_EQ(back.AutoStartTunnels, c.AutoStartTunnels);
  EXPECT_EQ(back.RemoteManagementKey, c.RemoteManagementKey);
  EXPECT_EQ(back.ApiDnsOverride, c.ApiDnsOverride);
  EXPECT_EQ(back.FrpcVersionTimeout, c.FrpcVersionTimeout);
}

TEST(EncodeConfig, InvalidUtf8DoesNotFailTheSave) {
  Config c;
  // The literal is split because \xFF followed directly by b would be read as one longer hex
  // escape.
  c.Token =
      "a\xFF"
      "b";
  auto text = EncodeConfig(c);
  ASSERT_TRUE(text.Ok());
  // The stray byte is replaced by U+FFFD, the bytes EF BF BD, and its neighbours are kept. The
  // save succeeds, but such a token does not read back as the original bytes.
  EXPECT_NE(text->find("\"token\": \"a\xEF\xBF\xBD"
                       "b\""),
            std::string::npos);
}

}  // namespace
}  // namespace tunlab::config

namespace tunlab::config {
namespace {

// The opt-in keys: kept through a save when the file has them, absent from
// files that never had them, and as strict as the rest.
TEST(OptInKeys, RoundTripAndStayOutOfFilesWithoutThem) {
  Config c;
  ASSERT_FALSE(DecodeConfig(R"({"tunnel_restart_policy": "persistent", "Tunnel_Restart_Max_Delay": 60,
    "hooks": [{"events": ["tunnel_failing", "tunnel_running"], "command": ["/usr/bin/logger", "-t", "tl"]},
              {"events": ["login_lost"], "url": "https://example.org/x", "other": 1}]})",
                            c));
  EXPECT_EQ(c.TunnelRestartPolicy, "persistent");
  EXPECT_EQ(c.TunnelRestartMaxDelay, 60);
  ASSERT_TRUE(c.Hooks);
  EXPECT_EQ(*c.Hooks,
            (std::vector<HookSetting>{{{"tunnel_failing", "tunnel_running"}, {"/usr/bin/logger", "-t", "tl"}, ""},
                                      {{"login_lost"}, {}, "https://example.org/x"}}));
  EXPECT_TRUE(c.GetRestartPolicy().persistent);
  EXPECT_EQ(c.GetRestartPolicy().max_delay, std::chrono::seconds(60));

  auto text = EncodeConfig(c);
  ASSERT_TRUE(text.Ok());
  EXPECT_TRUE(text->ends_with(R"(    "tunnel_restart_policy": "persistent",
    "tunnel_restart_max_delay": 60,
    "hooks": [
        {
            "events": [
                "tunnel_failing",
                "tunnel_running"
            ],
            "command": [
                "/usr/bin/logger",
                "-t",
                "tl"
            ]
        },
        {
            "events": [
                "login_lost"
            ],
            "url": "https://example.org/x"
        }
    ]
})")) << *text;
  Config back;
  ASSERT_FALSE(DecodeConfig(*text, back));
  EXPECT_EQ(back.Hooks, c.Hooks);

  const auto plain = EncodeConfig(Config{});
  ASSERT_TRUE(plain.Ok());
  EXPECT_EQ(plain->find("tunnel_restart"), std::string::npos);
  EXPECT_EQ(plain->find("hooks"), std::string::npos);
  EXPECT_FALSE(Config{}.GetRestartPolicy().persistent);
  EXPECT_EQ(Config{}.GetRestartPolicy().max_delay, std::chrono::seconds(300));
}

TEST(OptInKeys, WrongTypesAreErrorsLikeAnyOther) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hooks": "x"})", "cannot unmarshal string into config field hooks of type []config.HookSetting"},
      {R"({"hooks": [{"events": "tunnel_running"}]})", "into config field hooks of type []string"},
      {R"({"hooks": [{"events": [], "url": 5}]})", "into config field hooks of type string"},
      {R"({"tunnel_restart_max_delay": "5"})", "into config field tunnel_restart_max_delay of type int64"},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    const util::Error err = DecodeConfig(text, c);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
  Config c;
  c.TunnelRestartPolicy = "forever";
  Normalise(c, "3.1.9");
  EXPECT_EQ(c.TunnelRestartPolicy, "default");
}

}  // namespace
}  // namespace tunlab::config
