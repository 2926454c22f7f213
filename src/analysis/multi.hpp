// The comparison of several pulls on one timeline: each pull's extraction
// (every per-pull query plus its deaths, length and cheat-death procs) runs
// on a thread of its own, the pulls taking turns in pull order, as many at
// a time as there are processors; the pulls are laid end to end and merged
// in pull order, each as soon as it and the pulls before it are done.
// compute_multi_pull_view blocks until every pull's thread has finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/frame.hpp"
#include "records/analysis.hpp"
#include "records/meter_events.hpp"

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

// A pull's meter events, read-only: the meter query's rows in their column
// form, shared with the query's memo and never copied, or a list of rows
// made by hand. A death cutoff keeps the indexes of the rows it leaves
// beside the shared columns.
class MeterRows {
 public:
  using List = std::vector<records::DamageEvent>;
  using Columns = records::MeterEvents;
  MeterRows() : list_(std::make_shared<const List>()) {}
  MeterRows(std::shared_ptr<const Columns> rows) : columns_(std::move(rows)) {}  // REQUIRES: not null
  // The rows of `rows` at `kept` alone. REQUIRES: not null; indexes ascending, below rows->size().
  MeterRows(std::shared_ptr<const Columns> rows, std::vector<std::uint32_t> kept);
  MeterRows(std::shared_ptr<const List> rows) : list_(std::move(rows)) {}  // REQUIRES: not null
  MeterRows(List rows) : list_(std::make_shared<const List>(std::move(rows))) {}
  MeterRows(std::initializer_list<records::DamageEvent> rows) : MeterRows(List(rows)) {}

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The rows whose milliseconds (whole seconds * 1000 without) are at most
  // `cut_ms`, in the same form; itself when that is every row.
  MeterRows up_to(std::uint32_t cut_ms) const;

  // The form: exactly one of columns() and list() is set. With columns(),
  // kept() is null when every row of them belongs to the pull.
  const Columns* columns() const { return columns_.get(); }
  const std::vector<std::uint32_t>* kept() const { return kept_.get(); }
  const List* list() const { return list_.get(); }

  // The rows in order, each made a DamageEvent as it is read.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = records::DamageEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = records::DamageEvent;
    Iterator(const MeterRows& rows, size_t at);
    records::DamageEvent operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    void read();  // the column form's row at at_ into current_
    const MeterRows* rows_;
    size_t at_;  // among the pull's rows
    std::optional<Columns::Reader> reader_;
    size_t next_ = 0;  // the row of the columns the reader gives next
    records::MeterEventView current_;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

 private:
  std::shared_ptr<const Columns> columns_;
  std::shared_ptr<const std::vector<std::uint32_t>> kept_;
  std::shared_ptr<const List> list_;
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

// Err when a pull's thread cannot be started or a thread of the merge
// fails (a pull whose own thread fails is left out).
QueryResult<MultiPullView> compute_multi_pull_view(
    const std::vector<MultiPullInput>& pulls, std::optional<std::uint32_t> death_cutoff,
    std::optional<std::pair<double, double>> window, bool cheats);

// The merge step alone, on extracts already made (in pull order). A
// failure of one of its threads is a panic of the caller.
MultiPullView merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                          std::optional<std::pair<double, double>> window);

namespace detail {

// The pieces of work the merge's threads take.
enum class MergeStep { kShare, kLane, kWrite };

// How the merge step runs, for tests: on `processors` threads (0: as many
// as the calling thread may use; the answer is the same for any number),
// and with `before_step`, when set, called on the thread about to take a
// piece of work. A throw there fails that thread.
struct MergeRun {
  unsigned processors = 0;
  std::function<void(MergeStep)> before_step;
};

}  // namespace detail

// The merge step run as `run` says. Err when a thread of the merge failed.
QueryResult<MultiPullView> merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                                       std::optional<std::pair<double, double>> window,
                                       const detail::MergeRun& run);

}  // namespace dl::analysis
