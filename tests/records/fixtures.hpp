// Small pull records used by several test files.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "records/pull.hpp"

namespace dl::records::testing {

// The top-level keys of a JSON object text in their written order, read by jq.
inline std::string jq_keys(const std::string& text) {
  // Test cases run as parallel processes: each needs a file of its own.
  const std::string path =
      ::testing::TempDir() + "records_jq_input." + std::to_string(::getpid()) + ".json";
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    std::fwrite(text.data(), 1, text.size(), f.get());
  }
  const std::string cmd = "jq -c 'keys_unsorted' " + path + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool have_jq() { return std::system("jq --version >/dev/null 2>&1") == 0; }


inline DeathRecord full_death() {
  DeathRecord d;
  d.name = "Ana";
  d.time = 95;
  d.cause_id = 1234;
  d.cause = "Flamme \"heiß\"\t";
  d.recap.push_back(RecapEntry{1234, "Flamme", 7, "Boss", -5, "dmg", true, false, 0, 0, 812000, 0});
  DefensiveState ds;
  ds.spell_id = 48707;
  ds.name = "Antimagiehülle";
  ds.kind = "self";
  ds.status = "on_cooldown";
  ds.secs_ago = 12;
  ds.duration_secs = 5;
  d.defensives.push_back(ds);
  DefensiveState ext;
  ext.spell_id = 33206;
  ext.name = "Schmerzunterdrückung";
  ext.kind = "external";
  ext.status = "available";
  ext.caster = "Priest";
  ext.charges_total = 2;
  ext.charges_available = 1;
  ext.ready_ms = 3500;
  d.defensives.push_back(ext);
  return d;
}

inline RosterMember full_member() {
  RosterMember m;
  m.guid = "Player-1-0A";
  m.name = "Ana";
  m.realm = "Blackhand";
  m.class_name = "dk";
  m.spec = "Blood";
  m.role = "tank";
  m.faction = 1;
  m.spec_id = 250;
  m.item_level = 489;
  m.talents = {{1, 2, 3}, {0, 5, 1}};
  m.gear = {GearItem{1, 905, 489, 753, {103, 665}, {213}}, GearItem{2, 906, 480, 0, {}, {}}};
  m.stats = CombatantStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return m;
}

}  // namespace dl::records::testing
