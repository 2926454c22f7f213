// The events table and the side-table document of fixed inputs, byte for
// byte: the fixture and generated untidy logs against the digests of the
// files the converter wrote before it read in chunks.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "messy_log.hpp"
#include "support/temp_dir.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"
#include "wcl-parser/stream.hpp"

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
  // Version lines that change the advanced block's length, or turn it off,
  // far into the file.
  MessyLogOptions versions;
  versions.seed = 6;
  versions.lines = 40'000;
  versions.fight_lines = 700;
  versions.versions = {9, 22, 17, 21, 8};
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
      {"other versions", messy_log(versions), {}, "1101983:8282adc6623e20fc",
       "801328:d4e18cee3d4380a6"},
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

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_log(const fs::path& path, const std::string& log, bool gzip) {
  if (!gzip) {
    std::ofstream(path, std::ios::binary) << log;
    return;
  }
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!log.empty()) {
    ASSERT_EQ(gzwrite(f, log.data(), unsigned(log.size())), int(log.size()));
  }
  gzclose(f);
}

using dl::test::TempDir;

// The calling thread limited to its first `count` processors while it lives
// (none: not limited; on one the conversion runs on that thread alone).
struct Processors {
  cpu_set_t before;
  bool pinned = false;
  explicit Processors(int count) {
    if (count == 0 || sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    pinned = sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~Processors() {
    if (pinned) sched_setaffinity(0, sizeof before, &before);
  }
};

// Read sizes that cut lines anywhere and blocks small enough that swings
// and steps back in time reach rows already written; on every processor, on
// a few (more threads than processors) and on one.
TEST(WclIdentity, FileInChunks) {
  struct Way {
    bool gzip;
    size_t read_bytes, block_rows;
    int processors = 0;  // 0: every one
  };
  const Way ways[] = {{false, size_t(4) << 20, 32768},
                      {true, 1000, 7},
                      {false, 65536, 300},
                      {true, 1, 50},
                      {false, 65536, 300, 1},
                      {true, 1000, 7, 1},
                      {false, 65536, 300, 2},
                      {true, 1000, 7, 4}};
  TempDir dir;
  const fs::path parquet = dir.path() / "out.parquet", document = dir.path() / "out.json";
  for (const Input& in : inputs()) {
    for (const Way& way : ways) {
      if (way.read_bytes == 1 && in.log.size() > 200'000) continue;  // slow, not more telling
      SCOPED_TRACE(std::string(in.name) + (way.gzip ? ", gzip" : ", plain") + ", reads of " +
                   std::to_string(way.read_bytes) + ", blocks of " +
                   std::to_string(way.block_rows) + ", processors " +
                   std::to_string(way.processors));
      const fs::path log = dir.path() / (way.gzip ? "log.txt.gz" : "log.txt");
      write_log(log, in.log, way.gzip);
      std::optional<std::vector<uint32_t>> fights;
      if (!in.fights.empty()) fights = in.fights;
      Processors pin(way.processors);
      ASSERT_EQ(pin.pinned, way.processors != 0);
      auto out = convert_log_file(log, fights, parquet, document,
                                  {.read_bytes = way.read_bytes, .block_rows = way.block_rows});
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(digest(read_file(parquet)), in.parquet);
      EXPECT_EQ(digest(read_file(document)), in.document);
      if (std::string_view(in.name) == "late swings" && way.block_rows == 7) {
        EXPECT_GT(out->passes, 1);  // the case the second pass is for
      }
      EXPECT_FALSE(fs::exists(parquet.string() + ".part"));
    }
  }
}

// Lines decoded while they are split, on a right and on a wrong guess of
// the advanced block (the parser decodes those lines again), in pieces that
// start anywhere in the log: the same bytes.
TEST(WclIdentity, DecodedAhead) {
  for (const Input& in : inputs()) {
    for (const uint8_t block : {uint8_t(16), uint8_t(19)}) {
      SCOPED_TRACE(std::string(in.name) + ", block " + std::to_string(block));
      SliceParser parser;
      SplitLines split;
      std::string_view rest = in.log;
      while (!rest.empty()) {
        size_t cut = rest.find('\n', std::min<size_t>(rest.size(), 20'000));
        cut = cut == std::string_view::npos ? rest.size() : cut + 1;
        split_lines(rest.substr(0, cut), false, split, {.on = true, .block = block});
        parser.split(split);
        if (cut == rest.size() && rest.back() != '\n') {
          const size_t tail = rest.rfind('\n') + 1;  // npos + 1: the whole piece
          split_lines(rest.substr(tail), true, split, {.on = true, .block = block});
          parser.split(split);
        }
        rest.remove_prefix(cut);
      }
      WclParser state = parser.finish("");
      auto out = parse_log_slice(state, every_fight(state, in.fights));
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(digest(out->first), in.parquet);
      EXPECT_EQ(digest(out->second), in.document);
    }
  }
}

// Rows written per fight match the table; a chosen fight without rows is
// listed with none.
TEST(WclStream, RowsPerFightAndSelection) {
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  write_log(log, read_fixture("raid_and_key.txt"), false);
  WclParser state = wcl_event_record_writer(read_fixture("raid_and_key.txt"), "");
  std::vector<std::pair<uint32_t, size_t>> expected;
  for (const WclFight& f : state.fights) {
    size_t n = 0;
    for (const WclEvent& e : state.events) n += e.fight_id == f.fight_id;
    expected.emplace_back(f.fight_id, n);
  }
  ASSERT_GE(expected.size(), 2u);
  auto all = convert_log_file(log, std::nullopt, dir.path() / "a.parquet", dir.path() / "a.json");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rows, expected);
  auto one = convert_log_file(log, std::vector<uint32_t>{2, 99}, dir.path() / "b.parquet",
                              dir.path() / "b.json");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->rows, (std::vector<std::pair<uint32_t, size_t>>{expected[1]}));
}

// A log that cannot be read and an output that cannot be written fail with
// their own errors and leave no files behind.
TEST(WclStream, ReadAndWriteErrors) {
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  write_log(log, read_fixture("raid_and_key.txt"), false);
  auto missing = convert_log_file(dir.path() / "absent.txt", std::nullopt, dir.path() / "a.parquet",
                                  dir.path() / "a.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "io: read");
  auto unwritable =
      convert_log_file(log, std::nullopt, dir.path() / "no" / "a.parquet", dir.path() / "a.json");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().display(), "io: write");
  // A directory where the document goes: the table is not left either.
  fs::create_directories(dir.path() / "b.json");
  auto document =
      convert_log_file(log, std::nullopt, dir.path() / "b.parquet", dir.path() / "b.json");
  ASSERT_FALSE(document.ok());
  EXPECT_FALSE(fs::exists(dir.path() / "b.parquet"));
  EXPECT_FALSE(fs::exists(dir.path() / "b.parquet.part"));
}

// A gzip log whose second half is damaged, so that reading fails after the
// first chunks, on one, two and every processor (reads of 1000 bytes: many
// chunks before the damage): the pass stops with "io: read" and leaves no
// files behind.
TEST(WclStream, DamagedLog) {
  TempDir dir;
  const fs::path whole = dir.path() / "whole.txt.gz", log = dir.path() / "log.txt.gz";
  write_log(whole, testing::messy_log({.seed = 5, .lines = 60'000}), true);
  std::string bytes = read_file(whole);
  for (size_t at = bytes.size() / 2; at < bytes.size() / 2 + 64; ++at) bytes[at] = char(0xFF);
  std::ofstream(log, std::ios::binary) << bytes;
  const fs::path parquet = dir.path() / "a.parquet", document = dir.path() / "a.json";
  for (const int processors : {1, 2, 0}) {
    SCOPED_TRACE("processors " + std::to_string(processors));
    Processors pin(processors);
    auto out = convert_log_file(log, std::nullopt, parquet, document, {.read_bytes = 1000});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "io: read");
    EXPECT_FALSE(fs::exists(parquet.string() + ".part"));
    EXPECT_FALSE(fs::exists(parquet));
    EXPECT_FALSE(fs::exists(document));
  }
}

// A table file that fills up while rows are still coming (a full disk) on
// one, two and every processor: the pass stops with "io: write" and leaves
// no files behind.
TEST(WclStream, TableFileFillsUp) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  write_log(log, testing::messy_log({.seed = 3, .lines = 60'000}), false);
  const fs::path parquet = dir.path() / "a.parquet", document = dir.path() / "a.json";
  for (const int processors : {1, 2, 0}) {
    SCOPED_TRACE("processors " + std::to_string(processors));
    fs::create_symlink("/dev/full", parquet.string() + ".part");
    Processors pin(processors);
    auto out = convert_log_file(log, std::nullopt, parquet, document, {.block_rows = 64});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "io: write");
    EXPECT_FALSE(fs::exists(fs::symlink_status(parquet.string() + ".part")));
    EXPECT_FALSE(fs::exists(parquet));
    EXPECT_FALSE(fs::exists(document));
  }
}

}  // namespace
}  // namespace dl::wcl
