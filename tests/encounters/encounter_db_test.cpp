#include "orchestrator/encounter_db.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "json/record.hpp"
#include "support.hpp"

namespace dl::orchestrator {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kTarget = "dusklanterns::encounter_db";

// A database that exercises every omission rule of the file form.
EncounterDb sample_db() {
  return *json::from_text<EncounterDb>(R"({
    "schema_version": 4, "generated_at": null, "current_encounter_ids": [9, 3],
    "current_raids": [{"id": 1, "name": "Nerub", "encounter_ids": [3]}],
    "raids": [{"id": 1, "name": "Nerub", "expansion": "tww", "current": true}],
    "boss_portraits": {"3": "p3.png", "x": "dropped"},
    "encounters": {"3": {"name": "Ulgrax", "season": "s1",
      "entities": [{"npc_id": 215657, "label": "Ulgrax", "primary": true, "icon": "u"},
                   {"npc_id": 7, "label": "Add"}],
      "phases": {"16": [
        {"label": "P1", "triggers": [{"type": "cast", "npc_id": 1, "spell_id": 2}]},
        {"label": "P2", "triggers": [{"type": "aura", "spell_id": 5, "state": "removed",
                                      "offset": -3}, {"type": "later", "x": 1}],
         "repeatable": true, "hp_npc_ids": [7], "share": 0.25}]},
      "phases_hash": "0x1A2B", "mechanics": [{"k": 1}]}},
    "mechanics_status": {"3": "done"}})");
}

TEST(EncounterDbFile, WritesThePrettyFormWithItsOmissions) {
  auto text = encounter_db_file_text(sample_db());
  ASSERT_TRUE(text) << text.error();
  const char* expected = R"({
  "schema_version": 4,
  "generated_at": "",
  "current_encounter_ids": [
    3,
    9
  ],
  "current_raids": [
    {
      "id": 1,
      "name": "Nerub",
      "encounter_ids": [
        3
      ]
    }
  ],
  "raids": [
    {
      "id": 1,
      "name": "Nerub",
      "expansion": "tww",
      "current": true,
      "encounter_ids": []
    }
  ],
  "boss_portraits": {
    "3": "p3.png"
  },
  "encounters": {
    "3": {
      "name": "Ulgrax",
      "season": "s1",
      "entities": [
        {
          "npc_id": 215657,
          "label": "Ulgrax",
          "primary": true,
          "icon": "u"
        },
        {
          "npc_id": 7,
          "label": "Add",
          "primary": false
        }
      ],
      "phases": {
        "16": [
          {
            "label": "P1",
            "triggers": [
              {
                "type": "cast",
                "npc_id": 1,
                "spell_id": 2,
                "state": "success"
              }
            ],
            "repeatable": false
          },
          {
            "label": "P2",
            "triggers": [
              {
                "type": "aura",
                "spell_id": 5,
                "state": "removed",
                "offset": -3
              },
              {
                "type": "Unknown"
              }
            ],
            "repeatable": true,
            "hp_npc_ids": [
              7
            ],
            "share": 0.25
          }
        ]
      },
      "phases_hash": 6699,
      "mechanics": [
        {
          "k": 1
        }
      ]
    }
  },
  "mechanics_status": {
    "3": "done"
  }
})";
  EXPECT_EQ(*text, expected);
  // The records' own writer gives the same form; the encounter data handed to
  // the analysis engine is made by it.
  auto record_form = json::write_text(sample_db(), json::Style::Pretty);
  ASSERT_TRUE(record_form);
  EXPECT_EQ(*record_form, expected);
}

TEST(EncounterDbFile, WrittenFileLoadsBackEqual) {
  TempDir dir;
  const auto path = dir.path() / kEncounterDbFileName;
  EncounterDb db = sample_db();
  db.engine = records::EngineRelease{"1.2.0", 3, "https://x/e.js", "ab", "cd"};
  db.encounters.at(3).phases.at(16).at(1).triggers.pop_back();  // Unknown loses its fields
  serialize_encounter_db(db, path);
  EXPECT_EQ(load_encounter_db(path), db);
  EXPECT_NE(read_file(path).find("\"engine\": {\n    \"version\": \"1.2.0\""), std::string::npos);
}

TEST(EncounterDbFile, LoadFallsBackToTheEmptyDatabase) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool warns;
  };
  const Case cases[] = {
      {"missing file", nullptr, false},
      {"empty object", "{}", false},
      {"syntax error", "{\"schema_version\": 3,", true},
      {"torn write", "{\"schema_version\": 3, \"raids\": [{\"id\": 1", true},
      {"boolean phases_hash",
       R"({"schema_version": 2, "encounters": {"1": {"name": "B", "phases_hash": true}}})", true},
      {"envelope instead of the bare object", R"({"data": {"schema_version": 2}})", false},
      {"trailing text", "{} x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / kEncounterDbFileName;
    if (c.text) write_file(path, c.text);
    LogCapture logs;
    EXPECT_EQ(load_encounter_db(path), EncounterDb{});
    auto lines = logs.messages_of(kTarget);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("encounter_db: failed to parse " + path.string() + ": ", 0), 0u)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    if (c.text) {
      EXPECT_EQ(read_file(path), c.text);  // an unreadable file is left alone
    }
  }
}

TEST(EncounterDbFile, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / kEncounterDbFileName;
  std::filesystem::create_directory(path);  // a folder in the way: the rename fails
  write_file(path / "keep", "x");
  LogCapture logs;
  serialize_encounter_db(sample_db(), path);
  EXPECT_EQ(read_file(path / "keep"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "encounter_db.json.tmp"));
  auto lines = logs.messages_of(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("encounter_db: write failed " + path.string() + ": ", 0), 0u);
}

TEST(EncounterDbFile, WriteIntoAMissingFolderIsLoggedNotThrown) {
  TempDir dir;
  const auto path = dir.path() / "gone" / kEncounterDbFileName;
  LogCapture logs;
  serialize_encounter_db(sample_db(), path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs.messages_of(kTarget).size(), 1u);
}

// Two writers at once (refresh and reload) never leave a mixed or torn file, and no
// temporary file stays behind.
TEST(EncounterDbFile, ConcurrentWritesLeaveOneWholeFile) {
  TempDir dir;
  const auto path = dir.path() / kEncounterDbFileName;
  EncounterDb a = sample_db();
  EncounterDb b = sample_db();
  b.schema_version = 99;
  for (std::uint32_t id = 100; id < 2000; ++id) b.encounters[id].name = "E" + std::to_string(id);
  std::thread first([&] {
    for (int i = 0; i < 20; ++i) serialize_encounter_db(a, path);
  });
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) serialize_encounter_db(b, path);
  });
  for (int i = 0; i < 40; ++i) {
    if (!std::filesystem::exists(path)) continue;
    auto read = json::from_text<EncounterDb>(read_file(path));
    EXPECT_TRUE(read && (*read == a || *read == b));
  }
  first.join();
  second.join();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kEncounterDbFileName});
}

TEST(EncounterDbLookups, CurrentEncountersComeFromTheCurrentRaidsFirst) {
  EncounterDb db;
  db.current_encounter_ids = {1, 2};
  EXPECT_EQ(clone_encounter_id_map(db), (std::set<std::uint32_t>{1, 2}));
  db.current_raids = {{10, "A", {5, 6}}, {11, "B", {6, 7}}};
  EXPECT_EQ(clone_encounter_id_map(db), (std::set<std::uint32_t>{5, 6, 7}));
}

TEST(EncounterDbLookups, PhasesHashOfAnEntry) {
  EncounterDb db = sample_db();
  db.encounters[8].name = "No hash";
  EXPECT_EQ(lookup_encounter_entry(db, 3), 6699u);
  EXPECT_EQ(lookup_encounter_entry(db, 8), std::nullopt);
  EXPECT_EQ(lookup_encounter_entry(db, 4), std::nullopt);
}

TEST(EncounterDbLookups, EncountersUrlFollowsTheBase) {
  EXPECT_EQ(encounters_url("https://svc.test/api/v1"), "https://svc.test/api/v1/encounters");
}

TEST(HeldEncounterDb, SwapsWholeAndReportsAPoisonedLock) {
  HeldEncounterDb held = runtime::make_read_write(EncounterDb{});
  auto snapshot = snapshot_held_encounter_db(held);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(replace_held_encounter_db(held, sample_db()));
  EXPECT_EQ((*snapshot)->schema_version, 0u);  // a snapshot never sees a later swap
  EXPECT_EQ(copy_held_encounter_db(held)->schema_version, 4u);

  try {
    auto guard = held->write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(copy_held_encounter_db(held));
  EXPECT_EQ(copy_held_encounter_db(held).error(), "encounter_db lock");
  EXPECT_EQ(replace_held_encounter_db(held, EncounterDb{}).error(), "encounter_db lock");
}

}  // namespace
}  // namespace dl::orchestrator
