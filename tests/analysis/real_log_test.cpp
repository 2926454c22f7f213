// The queries on a package built from a real game log (the shared set of
// public logs; skipped where it is absent), their sums and counts checked
// against DuckDB's SQL over the same Parquet file. The log has no encounter
// of its own: its lines are framed by one start and one end line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <numeric>
#include <set>
#include <sstream>

#include "analysis/convert.hpp"
#include "analysis/fixture.hpp"
#include "analysis/queries.hpp"
#include "json/read.hpp"
#include "records/meter_columns.hpp"
#include "support/child_process.hpp"
#include "support/meter_columns_reader.hpp"
#include "support/real_logs.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::PackageTest;

// Turns a real log into a package and compares what the queries return with independent answers
// from the same data. SetUp runs before each test: it unpacks the log, frames it as one encounter,
// saves it compressed, converts it, and gathers actor ids and an owner mapping from the document.
// The SQL test pastes those ids into queries that a Node child process runs over the events file.
// The column test needs no SQL and uses the JSON encoding of the same rows as its reference.
const fs::path kReaders = fs::path(DL_SOURCE_DIR) / "tests/columnar/readers";
const fs::path kScript = fs::path(DL_SOURCE_DIR) / "tests/analysis/duckdb_sql.mjs";

// A file that cannot be opened gives an empty string. gzread returns 0 at the end and a negative
// number on error; both end the loop, and the caller gets the bytes read so far.
std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

// Builds the list for an SQL IN: {3, 7} becomes "(3,7)". An empty set gives "(NULL)", because "IN
// ()" is not valid SQL; with NULL neither IN nor NOT IN is true for a row.
std::string id_list(const std::set<std::uint32_t>& ids) {
  std::string out = "(";
  for (std::uint32_t id : ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
  return out.size() == 1 ? "(NULL)" : out + ")";
}

class RealLog : public PackageTest {
 protected:
  void SetUp() override {
    DL_REAL_LOG(log, "torghast-20201221-001_Full.txt.gz");
    // GTEST_SKIP returns from SetUp and the test body does not run, so this comes before the
    // costly unpacking and conversion.
    if (!fs::exists(kReaders / "node_modules" / "@duckdb" / "node-api")) {
      GTEST_SKIP() << "readers not installed: run npm ci --prefix tests/columnar/readers";
    }
    std::string text = gunzip(log);
    const std::string first_stamp = text.substr(0, text.find("  "));
    // The position just after the first MAP_CHANGE line, where the start line goes in. Without
    // such a line, npos + 1 wraps to 0 and the start line would go to the top.
    const size_t body = text.find('\n', text.find("MAP_CHANGE")) + 1;
    // The search starts at size - 2 to step over the final newline: in "a\nb\n" it finds the one
    // before b and yields "b\n". The line is copied, so the insertion below cannot disturb it.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const std::string last_stamp = last.substr(0, last.find("  "));
    text.insert(body, first_stamp + "  ENCOUNTER_START,9999,\"Torghast\",16,5,2453\n");
    text += last_stamp + "  ENCOUNTER_END,9999,\"Torghast\",16,5,1,9000000\n";
    write_video();
    gzFile f = gzopen(saved_slice_path(video()).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzwrite(f, text.data(), unsigned(text.size()));
    // Closing flushes the compressed data, so it has to happen before the package is built from
    // this file.
    gzclose(f);
    Recording recording;
    recording.id = "real";
    recording.file_path = video().string();
    auto built = build_package_from_saved_slice(recording);
    ASSERT_TRUE(built) << built.error().text();

    auto meta = read_analysis_meta(video());
    ASSERT_TRUE(meta) << meta.error();
    const ActorTable actors = build_actor_table(meta->actors);
    for (const records::MetaActor& a : meta->actors) {
      if (is_player(a)) players_.insert(a.actor_id);
      // Ownership is followed to its end, so a pet counts for the player behind it. find_actor can
      // give null, hence the check.
      const records::MetaActor* root = find_actor(actors, resolve_owner(actors, a.actor_id));
      if (root != nullptr && is_player(*root)) player_side_.insert(a.actor_id);
      const std::uint32_t root_id = resolve_owner(actors, a.actor_id);
      // Only owned units need a branch: unit 3 belonging to 1 adds " WHEN 3 THEN 1". Every other
      // id falls through to the ELSE added where the expression is used.
      if (root_id != a.actor_id) {
        source_root_ += " WHEN " + std::to_string(a.actor_id) + " THEN " + std::to_string(root_id);
      }
    }
    // With no players the lists would be "(NULL)" and match no row, and some comparisons could
    // then agree on zero.
    ASSERT_FALSE(players_.empty());
  }

  // The first row of DuckDB's answer over the events file ("{T}" in the SQL).
  std::vector<std::string> sql(std::string query) {
    std::string table = "read_parquet('" + events_path().string() + "')";
    // Each pass replaces one mark, until none is left; the inserted text must therefore not
    // contain "{T}" itself.
    for (size_t at; (at = query.find("{T}")) != std::string::npos;) query.replace(at, 3, table);
    auto run = dl::testing::run_and_capture({"node", kScript.string(), kReaders.string(), query});
    EXPECT_EQ(run.code, 0) << query;
    std::vector<std::string> cells;
    // Only the first output line is used, split at tabs into one cell per column. Empty output
    // gives no cells, so callers check the count before indexing.
    std::istringstream line(run.out.substr(0, run.out.find('\n')));
    for (std::string cell; std::getline(line, cell, '\t');) cells.push_back(cell);
    return cells;
  }
  std::uint64_t number(const std::string& query) {
    auto cells = sql(query);
    EXPECT_EQ(cells.size(), 1u) << query;
    // SQL gives null for a sum over no rows, which counts as 0 here. A missing cell also gives 0,
    // after the check above has recorded a failure.
    return cells.empty() || cells[0] == "null" ? 0 : std::stoull(cells[0]);
  }

  std::set<std::uint32_t> players_;                   // player actors
  std::set<std::uint32_t> player_side_;               // players and the units they own
  std::string source_root_ = "CASE source_actor_id";  // + " ELSE source_actor_id END"
};

// The pull's meter rows in the page's column form read as their JSON text.
TEST_F(RealLog, MeterRowsInColumnsReadAsTheirText) {
  auto meter = query_meter_events(video());
  ASSERT_TRUE(meter) << meter.error();
  // More than 1000 rows also ensures that the block size of 1000 below yields at least two blocks.
  ASSERT_GT(meter->size(), 1000u);
  std::string text;
  records::encode_damage_events_result(text, *meter);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  const auto want = dl::testing::meter_rows_of_json(*parsed);
  ASSERT_TRUE(want);
  // Small blocks too: a real pull's names and kinds come again in later ones.
  for (std::size_t block_rows : {records::kMeterColumnsBlockRows, std::size_t{1000}}) {
    auto read = dl::testing::read_meter_columns(records::encode_damage_events_columns(*meter, 4, block_rows));
    // The reader returns either the rows or an error text. The text is fetched only when the check
    // fails, which is when the variant holds it.
    ASSERT_TRUE(std::holds_alternative<dl::testing::MeterColumnsRead>(read)) << std::get<std::string>(read);
    EXPECT_TRUE(std::get<dl::testing::MeterColumnsRead>(read).rows == *want) << block_rows;
  }
}

TEST_F(RealLog, SumsAndCountsAgreeWithDuckDb) {
  const std::string players = id_list(players_);
  const std::string side = id_list(player_side_);

  auto meter = query_meter_events(video());
  ASSERT_TRUE(meter) << meter.error();
  std::int64_t dmg_sum = 0, dmg_count = 0, taken_count = 0;
  // The query returns damage done and damage taken in one list, told apart by kind, so one pass
  // gathers all three figures.
  for (const DamageEvent& e : *meter) {
    if (e.kind == "dmg") {
      dmg_sum += e.amount;
      ++dmg_count;
    }
    if (e.kind == "taken") ++taken_count;
  }
  // Two empty results would also be equal; this makes sure there is something to compare.
  EXPECT_GT(dmg_count, 0);
  const std::string damage =
      "event_type IN ('SPELL_DAMAGE','RANGE_DAMAGE','SWING_DAMAGE','SPELL_PERIODIC_DAMAGE',"
      "'ENVIRONMENTAL_DAMAGE')";
  // Damage done runs from the players' side to anything outside it, so a pet's hits count and hits
  // within the side do not. Rows with a null or zero amount are left out.
  auto dmg =
      sql("SELECT count(*), sum(amount) FROM {T} WHERE " + damage + " AND source_actor_id IN " +
          side + " AND dest_actor_id NOT IN " + side + " AND coalesce(amount, 0) <> 0");
  ASSERT_EQ(dmg.size(), 2u);
  EXPECT_EQ(std::to_string(dmg_count), dmg[0]);
  EXPECT_EQ(std::to_string(dmg_sum), dmg[1]);
  // Damage taken (whole absorbs included): a player hit by anything but another player's side.
  const std::string root = source_root_ + " ELSE source_actor_id END";
  // A hit counts if its source's root is the player hit or is no player. With players 1 and 2 and
  // pet 3 owned by 1, the pet hitting 1 counts, but the pet hitting 2 does not. A null spell_id is
  // read as 0 and so passes the exclusion of the two listed spells.
  EXPECT_EQ(std::uint64_t(taken_count),
            number("SELECT count(*) FROM {T} WHERE (" + damage +
                   " OR (event_type IN ('SPELL_MISSED','RANGE_MISSED','SWING_MISSED',"
                   "'SPELL_PERIODIC_MISSED') AND miss_type = 'ABSORB')) AND dest_actor_id IN " +
                   players + " AND (" + root + " = dest_actor_id OR " + root + " NOT IN " +
                   players + ") AND coalesce(spell_id, 0) NOT IN (98021, 469704)"));

  auto spells = query_spells(video());
  ASSERT_TRUE(spells) << spells.error();
  // The condition drops null as well as 0, so events without a spell add no entry.
  EXPECT_EQ(spells->size(), number("SELECT count(DISTINCT spell_id) FROM {T} WHERE spell_id > 0"));

  auto melee = query_melee_hits(video());
  ASSERT_TRUE(melee) << melee.error();
  EXPECT_GT(melee->size(), 0u);
  // The source is tested against the players alone, not their side, so a pet's swing at a player
  // counts here.
  EXPECT_EQ(melee->size(),
            number("SELECT count(*) FROM {T} WHERE event_type IN ('SWING_DAMAGE','SWING_MISSED',"
                   "'SWING_DAMAGE_LANDED') AND dest_actor_id IN " +
                   players + " AND source_actor_id NOT IN " + players));

  auto targets = read_cast_targets(video());
  ASSERT_TRUE(targets) << targets.error();
  // Casts that share source, spell and time count once, and those without a target are left out.
  EXPECT_EQ(targets->size(),
            number("SELECT count(*) FROM (SELECT DISTINCT source_actor_id, spell_id, t_ms FROM {T} "
                   "WHERE event_type = 'SPELL_CAST_SUCCESS' AND spell_id IS NOT NULL AND "
                   "dest_actor_id IS NOT NULL)"));

  // The spell with the most damage rows: its events and their amounts.
  const auto top =
      sql("SELECT spell_id FROM {T} WHERE event_type = 'SPELL_DAMAGE' GROUP BY 1 "
          "ORDER BY count(*) DESC, 1 LIMIT 1");
  // Equal counts are settled by the lower spell id, so the choice is the same on every run. One
  // cell must exist before it is read as a number.
  ASSERT_EQ(top.size(), 1u);
  const std::uint32_t spell = std::uint32_t(std::stoul(top[0]));
  auto events = query_spell_events(video(), {spell});
  ASSERT_TRUE(events) << events.error();
  std::int64_t amount_sum = 0;
  for (const SpellEventRow& r : *events) amount_sum += r.amount.value_or(0);
  // The amount is raw_amount, or amount plus absorbed where that is null: 900 and 100 give 1000.
  // The CASE has no ELSE, so the other event types count as rows but add nothing to the sum.
  auto expect =
      sql("SELECT count(*), sum(CASE WHEN event_type = 'SPELL_DAMAGE' THEN coalesce(raw_amount, "
          "amount + coalesce(absorbed, 0)) END) FROM {T} WHERE spell_id = " +
          std::to_string(spell) +
          " AND event_type IN ('SPELL_DAMAGE','SPELL_MISSED','SPELL_ABSORBED','SPELL_CAST_START',"
          "'SPELL_CAST_SUCCESS','SPELL_AURA_APPLIED','SPELL_AURA_REFRESH','SPELL_AURA_REMOVED',"
          "'SPELL_AURA_APPLIED_DOSE','SPELL_AURA_REMOVED_DOSE')");
  ASSERT_EQ(expect.size(), 2u);
  EXPECT_EQ(std::to_string(events->size()), expect[0]);
  EXPECT_EQ(std::to_string(amount_sum), expect[1]);

  // Every NPC's highest health, from the rows aimed at its actors.
  auto npcs = query_npcs(video());
  ASSERT_TRUE(npcs) << npcs.error();
  auto meta = read_meta_file(video());
  ASSERT_TRUE(meta);
  std::int64_t hp_sum = 0;
  for (const NpcRow& n : *npcs) hp_sum += n.max_hp;
  std::set<std::uint32_t> npc_actors;
  for (const auto& a : meta->actors) {
    // Pets and players are left out even if they carry an npc_id, and an id of 0 counts as none.
    if (a.unit_type != "pet" && a.unit_type != "player" && a.npc_id && *a.npc_id != 0) {
      npc_actors.insert(a.actor_id);
    }
  }
  // Maps each actor to its NPC id, since several actors can be the same NPC.
  std::string npc_of = "CASE dest_actor_id";
  for (const auto& a : meta->actors) {
    if (npc_actors.count(a.actor_id)) {
      npc_of += " WHEN " + std::to_string(a.actor_id) + " THEN " + std::to_string(*a.npc_id);
    }
  }
  npc_of += " END";
  // The highest health is taken per NPC, then summed. If two actors of one NPC show 50 and 80, it
  // adds 80 once. An NPC that no event was aimed at has no SQL row, so the query's own row for it
  // must add 0.
  EXPECT_EQ(std::uint64_t(hp_sum), number("SELECT sum(m) FROM (SELECT " + npc_of +
                                          " AS npc, max(coalesce(max_hp, 0)) AS m "
                                          "FROM {T} WHERE dest_actor_id IN " +
                                          id_list(npc_actors) + " GROUP BY 1)"));

  // Auras and casts answer on real data (no SQL twin: they read the document).
  auto auras = query_aura_uptimes(video());
  ASSERT_TRUE(auras) << auras.error();
  EXPECT_FALSE(auras->empty());
  auto casts = query_casts(video());
  ASSERT_TRUE(casts) << casts.error();
  EXPECT_FALSE(casts->empty());
}

}  // namespace
}  // namespace dl::analysis
