/*
 * Checks the text of the diagnostics report and its gzip form. The report is put together from the
 * given system facts, the settings with secret values masked, the crash folder and the end of the
 * newest app log. A missing or unreadable input is told at its place in the text instead of ending
 * the report. The tests compare exact text, so header wording and line feeds are part of what they
 * fix.
 */
#include "lifecycle/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/child_process.hpp"

namespace dl::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The report as a real gzip reader unpacks it.
std::string gunzip(const std::string& bytes, const fs::path& dir) {
  write(dir / "report.gz", bytes);
  return testing::run_and_capture({"gzip", "-dc", (dir / "report.gz").string()}).out;
}

TEST(RedactSecretKeys, MasksKeysNamingSecretsAndKeepsTheRest) {
  // Where there is an equals sign, only the part before it is searched, in either letter case:
  // Token is masked, while the path ending in /token stays. A masked line is rebuilt with spaces
  // around the sign but keeps its indent.
  struct Case {
    std::string line;
    std::string shown;
  } cases[] = {
      {R"(auth_token_id = "abc123")", R"(auth_token_id = "***")"},
      {R"(    client_secret="s3")", R"(    client_secret = "***")"},
      {R"(Token = 'x')", R"(Token = "***")"},
      {"my password is hunter2", R"(my password is hunter2 = "***")"},
      {"[secrets]", R"([secrets] = "***")"},
      {"[recorder]", "[recorder]"},
      {R"(recordings_dir = "/videos/token")", R"(recordings_dir = "/videos/token")"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_keys(c.line), c.shown) << c.line;
}

TEST(CrashSection, TakesTheNewestReportsTheLastLinesAndTheDumps) {
  testing::TempDir dir("dl-diag");
  const fs::path logs = dir.path() / "logs";
  EXPECT_EQ(collect_crash_section(logs), "(keine)\n");
  const fs::path crash = logs / "crash";
  // Four reports are written; the expected text has the newest three, latest first.
  for (const char* stamp : {"20260101-000000", "20260102-000000", "20260103-000000",
                            "20260104-000000"}) {
    write(crash / ("last-session-" + std::string(stamp) + ".txt"), std::string(stamp) + "\n");
  }
  std::string crashes;
  for (int i = 1; i <= 25; ++i) crashes += "line " + std::to_string(i) + "\n";
  write(crash / "crashes.txt", crashes);
  write(crash / "dusklanterns-20260104-000000.dmp", "x");
  std::string expected =
      "-- last-session-20260104-000000.txt --\n20260104-000000\n"
      "-- last-session-20260103-000000.txt --\n20260103-000000\n"
      "-- last-session-20260102-000000.txt --\n20260102-000000\n"
      "-- crashes.txt --\n";
  // Of 25 lines the last ten remain, 16 to 25.
  for (int i = 16; i <= 25; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "dump: " + (crash / "dusklanterns-20260104-000000.dmp").string() + "\n";
  EXPECT_EQ(collect_crash_section(logs), expected);
}

TEST(DiagnosticsBundle, IsAGzipOfTheWholeReportWithoutSecrets) {
  testing::TempDir dir("dl-diag");
  const fs::path data = dir.path() / "data";
  // Mixes Windows line ends, an indented key and a bare value. The bare value is not valid TOML,
  // so the masking has no parsed settings to go by here.
  write(data / "config.toml",
        "language = \"de\"\r\nauth_token = \"tok-SECRET-1\"\n[cloud]\n  refresh_token = "
        "\"tok-SECRET-2\"\nservice_password=hunter2-SECRET\n");
  // Three candidates by name; the newest of the two app logs is used.
  std::string big(2 * 1024 * 1024, 'a');
  // 819200 is 800 * 1024, the length of the log tail. START is placed to be the first text kept,
  // so a cut that is off by one byte breaks the comparison.
  big.replace(big.size() - 819200, 5, "START");
  write(data / "logs" / "app.log", big);
  write(data / "logs" / "app.log.2026-01-01", "older log\n");
  write(data / "logs" / "other.txt", "not a log\n");
  fs::last_write_time(data / "logs" / "app.log.2026-01-01",
                      fs::file_time_type::clock::now() - 1h);
  // The file that is not a log is made the newest of all, so choosing by time without looking at
  // the name would pick it.
  fs::last_write_time(data / "logs" / "other.txt", fs::file_time_type::clock::now() + 1h);

  DiagnosticsFacts facts{"Debian GNU/Linux 12 (build 6.1.0)", std::nullopt, 8};
  auto bundle = build_diagnostics_bundle(data, facts);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->file_name, "diagnostics.log.gz");
  const std::string text = gunzip(bundle->bytes, dir.path());
  const std::string head =
      "==== DuskLanterns Diagnostics ====\napp_version: 0.1.25\n"
      "os: Debian GNU/Linux 12 (build 6.1.0)\ngpu: unknown\ncpu_cores: 8\n"
      "\n==== config.toml (secrets redacted) ====\n"
      "language = \"de\"\nauth_token = \"***\"\n[cloud]\n  refresh_token = \"***\"\n"
      // The settings' last line feed is not kept: the header's own follows.
      "service_password = \"***\"\n"
      "==== crashes (logs/crash) ====\n(keine)\n"
      "\n==== log (most recent, last 800 KB) ====\nSTART";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // head already ends with the five letters of START, which also open the tail, so they are taken
  // off once.
  EXPECT_EQ(text.size(), head.size() - 5 + 819200);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(DiagnosticsBundle, ReportsMissingAndUnreadableInputsInTheText) {
  testing::TempDir dir("dl-diag");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::string empty = diagnostics_text(data, {"x", "card (1234:5678)", 0});
  EXPECT_NE(empty.find("gpu: card (1234:5678)\ncpu_cores: 0\n"), std::string::npos);
  EXPECT_NE(empty.find("(could not read config.toml: No such file or directory)\n"),
            std::string::npos)
      << empty;
  EXPECT_TRUE(empty.ends_with("==== log (most recent, last 800 KB) ====\n(no log files found)\n"));

  // The byte ff never occurs in UTF-8. The settings are refused as a whole for it, while the log
  // is still shown.
  write(data / "config.toml", "language = \"\xff\"\n");
  write(data / "logs" / "app.log", "short log \xe2\x82");  // cut inside a character
  const std::string text = diagnostics_text(data, {"x", std::nullopt, 1});
  EXPECT_NE(text.find("(could not read config.toml: stream did not contain valid UTF-8)\n"),
            std::string::npos);
  // e2 82 are the first two bytes of a three-byte character; together they become one replacement
  // character, ef bf bd.
  EXPECT_TRUE(text.ends_with("short log \xef\xbf\xbd")) << text;
}

// The settings block of a report over `config`.
std::string settings_of(const fs::path& data, std::string_view config) {
  write(data / "config.toml", config);
  const std::string text = diagnostics_text(data, {"x", std::nullopt, 1});
  const std::string header = "==== config.toml (secrets redacted) ====\n";
  // Both headers must be in the text, since neither search is checked. The slice ends with the
  // line feed that opens the crash header.
  const std::size_t from = text.find(header) + header.size();
  return text.substr(from, text.find("==== crashes") - from);
}

TEST(DiagnosticsBundle, MasksSecretsWhereverTheParsedSettingsPlaceThem) {
  struct Case {
    const char* what;
    const char* config;
    const char* shown;  // the block, with the crash header's line feed before it
  };
  const Case cases[] = {
      {"multi-line basic string",
       "auth_token = \"\"\"\nline-SECRET-1\nline-SECRET-2\"\"\"\nfps = 60\n",
       "auth_token = \"***\"\nfps = 60\n"},
      {"multi-line literal string", "auth_token = '''\nSECRET\n'''\n", "auth_token = \"***\"\n"},
      {"escaped key name", "\"auth_\\u0074oken\" = \"SECRET\"\n",
       "\"auth_\\u0074oken\" = \"***\"\n"},
      {"inline table", "recorder = { auth_token = \"SECRET\", fps = 60 }\n",
       "recorder = { auth_token = \"***\", fps = 60 }\n"},
      {"table named as a secret", "[client_secret]\nvalue = \"SECRET\"\nother = 1\n",
       "[client_secret] = \"***\"\nvalue = \"***\"\nother = \"***\"\n"},
      {"array under a secret key", "tokens = [\"SECRET-a\", \"SECRET-b\"]\n",
       "tokens = \"***\"\n"},
      {"unparsable text with a multi-line secret",
       "auth_token = \"\"\"\nSECRET\n\"\"\"\nbroken =\nfps = 60\n",
       "auth_token = \"***\"\nbroken =\nfps = 60\n"},
  };
  testing::TempDir dir("dl-diag");
  for (const Case& c : cases) {
    const std::string shown = settings_of(dir.path() / "data", c.config);
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << c.what << ":\n" << shown;
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

}  // namespace
}  // namespace dl::lifecycle
