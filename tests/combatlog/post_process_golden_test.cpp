// Post-processing of small hand-written slices, one per kind of activity,
// checked against their expected JSON (DL_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "combatlog/post_process.hpp"
#include "support/golden.hpp"
#include "support/temp_dir.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PostProcessGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(PostProcessGolden, MatchesExpectedRecords) {
  const fs::path data = fs::path(DL_TEST_DATA_DIR) / "data" / "postprocess";
  const dl::test::TempDir tmp("dl-pp-golden-" + std::string(GetParam()));
  const fs::path work = tmp.path();
  const std::string text = read_text(data / (std::string(GetParam()) + ".txt"));
  const fs::path slice = work / "slice.clog.gz";
  gzFile f = gzopen(slice.c_str(), "wb6");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);

  auto db = parse_encounter_db_json(read_text(data / "encounter_db.json"));
  ASSERT_TRUE(db.ok()) << db.error();
  const std::string got =
      write_post_process_result_json(post_process_clog(slice, work, *db)) + "\n";

  const fs::path golden = data / (std::string(GetParam()) + ".json");
  testing::update_golden_file(golden, got);
  EXPECT_EQ(got, read_text(golden));
}

INSTANTIATE_TEST_SUITE_P(Slices, PostProcessGolden,
                         ::testing::Values("raid", "keystone", "shuffle", "battleground",
                                           "midnight"));

}  // namespace
}  // namespace dl::combatlog
