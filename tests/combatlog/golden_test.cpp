#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "combatlog/event.hpp"
#include "support/golden.hpp"

namespace dl::combatlog {
namespace {

const std::filesystem::path kData = std::filesystem::path(DL_TEST_DATA_DIR) / "data";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One JSON line per classified line of the fixture, as `dlctl classify`
// prints them. DL_UPDATE_GOLDEN=1 rewrites the golden file.
TEST(ClassifyGolden, FixtureMatchesGolden) {
  std::ifstream fixture(kData / "classify_fixture.txt");
  ASSERT_TRUE(fixture);
  std::string actual;
  std::string line;
  while (std::getline(fixture, line)) {
    if (const auto event = classify_log_line(line)) actual += write_log_event_json(*event) + "\n";
  }
  const std::filesystem::path golden_path = kData / "classify_golden.jsonl";
  testing::update_golden_file(golden_path, actual);
  EXPECT_EQ(actual, read_file(golden_path));
}

// jq reads every golden line and writes it back unchanged: valid JSON with
// the keys in declaration order.
TEST(ClassifyGolden, GoldenIsJsonThatJqKeepsAsIs) {
  const std::filesystem::path golden_path = kData / "classify_golden.jsonl";
  const std::string command = "jq -c . '" + golden_path.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, read_file(golden_path));
}

}  // namespace
}  // namespace dl::combatlog
