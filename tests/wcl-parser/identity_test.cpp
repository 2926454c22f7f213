// The events table and the side-table document of fixed inputs, byte for
// byte: the fixture and generated untidy logs against the digests of the
// files the converter wrote before it read in chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "messy_log.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"

namespace dl::wcl {
namespace {

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(DL_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Size and FNV-1a of the bytes, as "size:hex".
std::string digest(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%zu:%016llx", bytes.size(), (unsigned long long)h);
  return buf;
}

struct Input {
  const char* name;
  std::string log;
  std::vector<uint32_t> fights;  // none: every fight
  const char* parquet;
  const char* document;
};

std::vector<Input> inputs() {
  using testing::messy_log;
  using testing::MessyLogOptions;
  const std::string fixture = read_fixture("raid_and_key.txt");
  MessyLogOptions big;
  big.seed = 3;
  big.lines = 150'000;
  big.fight_lines = 80'000;  // one fight passes a row group
  MessyLogOptions tidy;
  tidy.seed = 4;
  tidy.lines = 30'000;
  tidy.untidy = 0;
  tidy.backwards = false;
  tidy.crlf = false;
  tidy.final_newline = true;
  MessyLogOptions late;
  late.seed = 5;
  late.lines = 40'000;
  late.fight_lines = 20'000;
  late.late_swing = 3'000;
  return {
      {"fixture", fixture, {}, "15738:5e75352bfab88274", "5537:484be084f1b92e46"},
      {"fixture, second fight", fixture, {2}, "7891:1b1068d0408d6fe2", "3676:09891bf19e852a1c"},
      {"empty", "", {}, "4126:0d7928eff2907a36", "200:47f7a730b80c875a"},
      {"header only",
       "12/14 23:58:00.000  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1\n",
       {},
       "4126:0d7928eff2907a36",
       "200:249f4923e2d17b07"},
      {"untidy", messy_log({.seed = 1}), {}, "150541:339e6e966358ac84", "104869:5105e97879741e05"},
      {"untidy, two fights",
       messy_log({.seed = 2, .lines = 20'000}),
       {1, 3},
       "101183:43ed2a9c82654ade",
       "311803:d7c079a884578487"},
      {"long fight", messy_log(big), {}, "3731601:2448225813c88c7c", "2224954:3e96a4b3506b2c10"},
      {"tidy", messy_log(tidy), {}, "866906:fb06e017f10f8668", "588762:a9b97442fab7dae8"},
      {"late swings", messy_log(late), {}, "997070:c4ece120293d986b", "607780:14ae4a881d394425"},
  };
}

std::vector<uint32_t> every_fight(const WclParser& state, const std::vector<uint32_t>& fights) {
  if (!fights.empty()) return fights;
  std::vector<uint32_t> out;
  for (const WclFight& f : state.fights) out.push_back(f.fight_id);
  return out;
}

TEST(WclIdentity, WholeSliceInMemory) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    WclParser state = wcl_event_record_writer(in.log, "");
    auto out = parse_log_slice(state, every_fight(state, in.fights));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(digest(out->first), in.parquet);
    EXPECT_EQ(digest(out->second), in.document);
  }
}

}  // namespace
}  // namespace dl::wcl
