// The comparison of several pulls on one timeline: each pull's extraction
// (every per-pull query plus its deaths, length and cheat-death procs) runs
// on a thread of its own, then the pulls are laid end to end and merged.
// compute_multi_pull_view blocks until every pull's thread has finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/frame.hpp"
#include "records/analysis.hpp"

namespace dl::analysis {

using MultiPullView = records::MultiPullResult;

struct PullDeath {
  std::uint32_t t_ms = 0;
  std::string player;
  bool operator==(const PullDeath&) const = default;
};

struct CheatRow {
  std::string player;
  std::uint32_t t_ms = 0;
  std::uint32_t spell_id = 0;
  bool survived = false;
  bool operator==(const CheatRow&) const = default;
};

// A pull's meter events, read-only. The list the meter query hands out is
// shared, not copied (its memo may hold the same list); a death cutoff puts a
// list of the kept rows in its place.
class MeterRows {
 public:
  using List = std::vector<records::DamageEvent>;
  MeterRows() : rows_(std::make_shared<const List>()) {}
  MeterRows(std::shared_ptr<const List> rows) : rows_(std::move(rows)) {}  // REQUIRES: not null
  MeterRows(List rows) : rows_(std::make_shared<const List>(std::move(rows))) {}
  MeterRows(std::initializer_list<records::DamageEvent> rows) : MeterRows(List(rows)) {}

  const List& list() const { return *rows_; }
  size_t size() const { return rows_->size(); }
  bool empty() const { return rows_->empty(); }
  List::const_iterator begin() const { return rows_->begin(); }
  List::const_iterator end() const { return rows_->end(); }

 private:
  std::shared_ptr<const List> rows_;
};

struct PullExtract {
  MeterRows meter;
  std::vector<records::CastRow> casts;
  std::vector<records::AuraUptime> auras;
  std::vector<records::PlayerRow> players;
  std::vector<records::NpcRow> npcs;
  std::vector<records::SpellRow> spells;
  std::vector<records::DamageEvent> interrupts;
  std::vector<PullDeath> deaths;
  std::vector<CheatRow> cheat_rows;
  std::uint64_t cheat_count = 0;
  double duration = 0;
};

// Every query of one pull, one after the other. Err: the first failure.
QueryResult<PullExtract> run_all_analysis_queries(const std::filesystem::path& video, bool cheats);

// The extraction with the death cutoff applied; none when it failed.
std::optional<std::pair<std::string, PullExtract>> run_pull_worker(
    const std::string& id, const std::filesystem::path& video, bool cheats,
    std::optional<std::uint32_t> death_cutoff);

// Cuts the extract at its n-th death (n >= 1); nothing when it has fewer.
void apply_death_cutoff(PullExtract& extract, std::uint32_t n);

// Builds the cheat-death windows from the aura rows, and with `cheats` their
// rows and the changed deaths.
void apply_cheat_windows(PullExtract& extract, bool cheats);

struct MultiPullInput {
  std::string id;
  std::filesystem::path video;
};

// Err only when a pull's thread cannot be started.
QueryResult<MultiPullView> compute_multi_pull_view(
    const std::vector<MultiPullInput>& pulls, std::optional<std::uint32_t> death_cutoff,
    std::optional<std::pair<double, double>> window, bool cheats);

// The merge step alone, on extracts already made (in pull order).
MultiPullView merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                          std::optional<std::pair<double, double>> window);

}  // namespace dl::analysis
