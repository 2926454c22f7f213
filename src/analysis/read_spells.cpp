// The spells: every spell of the table with its name and most frequent
// school, and the events of chosen spells.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "analysis/detail/event_scan.hpp"
#include "analysis/detail/meta_ahead.hpp"
#include "analysis/queries.hpp"
#include "base/utf8.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// Spell id -> index, open addressing over a power-of-two table (ids are
// never 0 here: the caller skips them).
class SpellIndex {
 public:
  SpellIndex() : keys_(1024, 0), values_(1024, 0) {}
  // The index of `id`, adding it with `fresh_index` when new.
  std::pair<std::uint32_t, bool> find_or_add(std::uint32_t id, std::uint32_t fresh_index) {
    size_t mask = keys_.size() - 1;
    for (size_t at = hash(id) & mask;; at = (at + 1) & mask) {
      if (keys_[at] == id) return {values_[at], false};
      if (keys_[at] == 0) {
        keys_[at] = id;
        values_[at] = fresh_index;
        if (++used_ * 2 > keys_.size()) grow();
        return {fresh_index, true};
      }
    }
  }

 private:
  static size_t hash(std::uint32_t id) {
    return size_t((std::uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  void grow() {
    std::vector<std::uint32_t> keys(keys_.size() * 2, 0), values(keys_.size() * 2, 0);
    const size_t mask = keys.size() - 1;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k] == 0) continue;
      size_t at = hash(keys_[k]) & mask;
      while (keys[at] != 0) at = (at + 1) & mask;
      keys[at] = keys_[k];
      values[at] = values_[k];
    }
    keys_.swap(keys);
    values_.swap(values);
  }
  std::vector<std::uint32_t> keys_, values_;
  size_t used_ = 0;
};

// Counts per (spell, school): a row of 256 counters per spell, found
// through a direct table for the usual ids and the index for larger ones.
class SchoolCounts {
 public:
  // False when the direct table could not be had.
  bool ready() const { return direct_ != nullptr; }
  // Counts rows [0, rows): spell ids[i] (0: none, not counted) in school
  // schools[i] (0 from row school_rows on).
  void add(const std::uint32_t* ids, size_t rows, const std::uint8_t* schools, size_t school_rows) {
    std::uint32_t* slots = direct_.get();
    for (size_t i = 0; i < rows; ++i) {
      const std::uint32_t id = ids[i];
      if (id == 0) continue;
      std::uint32_t index;
      if (id < kDirectIds && slots[id] != 0) {
        index = slots[id] - 1;
      } else {
        bool fresh = false;
        std::tie(index, fresh) = index_of_.find_or_add(id, std::uint32_t(spell_ids_.size()));
        if (fresh) {
          spell_ids_.push_back(id);
          counts_.resize(counts_.size() + 256, 0);
        }
        if (id < kDirectIds) slots[id] = index + 1;
      }
      ++counts_[size_t(index) * 256 + (i < school_rows ? schools[i] : 0)];
    }
  }
  // The spells counted, in first-seen order.
  const std::vector<std::uint32_t>& spell_ids() const { return spell_ids_; }
  // The count of the k-th spell in `school`.
  std::uint32_t of(size_t k, int school) const { return counts_[k * 256 + size_t(school)]; }

 private:
  static constexpr std::uint32_t kDirectIds = 1u << 20;
  SpellIndex index_of_;
  // Spell id -> its row + 1 (0: not seen); calloc'd, so that only the pages
  // of the ids seen are ever touched.
  std::unique_ptr<std::uint32_t, decltype(&std::free)> direct_{
      static_cast<std::uint32_t*>(std::calloc(kDirectIds, sizeof(std::uint32_t))), &std::free};
  std::vector<std::uint32_t> spell_ids_;
  std::vector<std::uint32_t> counts_;
};

// A table without spell_id gives no spells (its batches are still read);
// without school every row counts as school 0.
constexpr Need kSchoolColumns[] = {{field::kSpellId, IfLacking::kNoRows}, {field::kSchool}};

}  // namespace

QueryResult<std::vector<SpellRow>> query_spells(const fs::path& video) {
  auto meta_ahead = detail::meta_ahead_of(video, kMetaSpellNames);
  auto table = EventsTable::open(video, detail::column_names(kSchoolColumns), kLowerCaseFrameTexts);
  if (!table) return Err(meta_ahead.failure_before(std::move(table).error()));
  SchoolCounts counts;
  if (!counts.ready()) return Err(std::string("out of memory"));
  auto done = detail::for_each_batch(
      *table, detail::event_columns(*table, kSchoolColumns),
      [&counts](const detail::EventBatch& b) {
        const columnar::Array* spell = b.array(field::kSpellId);  // there: see kSchoolColumns
        const columnar::Array* school = b.array(field::kSchool);
        // Null rows hold 0 in both: no spell, school 0.
        counts.add(spell->values<std::uint32_t>(), std::min(b.num_rows(), spell->length()),
                   school != nullptr ? school->values<std::uint8_t>() : nullptr,
                   school != nullptr ? school->length() : 0);
      });
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  const std::vector<std::uint32_t>& spell_ids = counts.spell_ids();
  std::vector<std::pair<std::string, SpellRow>> keyed;
  keyed.reserve(spell_ids.size());
  for (size_t k = 0; k < spell_ids.size(); ++k) {
    const std::uint32_t id = spell_ids[k];
    SpellRow row;
    row.spell_id = id;
    auto name = meta->spell_names.find(id);
    row.name = name != meta->spell_names.end() ? name->second : "#" + std::to_string(id);
    std::uint32_t most = 0;
    for (int school = 0; school < 256; ++school) {
      if (counts.of(k, school) > most) {
        most = counts.of(k, school);
        row.school = std::uint8_t(school);
      }
    }
    keyed.emplace_back(utf8_lower(row.name), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SpellRow> rows;
  rows.reserve(keyed.size());
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

namespace {

constexpr Need kSpellEventColumns[] = {
    {field::kTMs, IfLacking::kFail, kMissingColumnsText},
    {field::kEventType, IfLacking::kFail, kMissingColumnsText},
    {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
    {field::kDestActorId, IfLacking::kFail, kMissingColumnsText},
    {field::kSpellId, IfLacking::kFail, kMissingColumnsText},
    {field::kAmount},
    {field::kRawAmount},
    {field::kAbsorbed},
    {field::kStacks}};

}  // namespace

QueryResult<std::vector<SpellEventRow>> query_spell_events(
    const fs::path& video, const std::vector<std::uint32_t>& spell_ids) {
  if (spell_ids.empty()) return std::vector<SpellEventRow>{};
  static constexpr std::string_view kAccepted[] = {
      "SPELL_DAMAGE",           "SPELL_MISSED",       "SPELL_ABSORBED",
      "SPELL_CAST_START",       "SPELL_CAST_SUCCESS", "SPELL_AURA_APPLIED",
      "SPELL_AURA_REFRESH",     "SPELL_AURA_REMOVED", "SPELL_AURA_APPLIED_DOSE",
      "SPELL_AURA_REMOVED_DOSE"};
  auto table = EventsTable::open(video, detail::column_names(kSpellEventColumns));
  if (!table) return Err(std::move(table).error());
  std::vector<SpellEventRow> rows;
  const auto accepts = [](std::string_view ty) {
    return std::find(std::begin(kAccepted), std::end(kAccepted), ty) != std::end(kAccepted);
  };
  const auto wanted_spell = [&](std::uint32_t id) {
    return std::find(spell_ids.begin(), spell_ids.end(), id) != spell_ids.end();
  };
  // A batch some row of which has a wanted spell and an accepted type.
  const auto wanted = [&](const detail::EventBatch& b) {
    const TextColumn type = b[field::kEventType];
    const U32Column spell = b[field::kSpellId];
    const TextClasses<bool> accepted(type, accepts);
    if (!accepted.any_other_than(false)) return false;
    for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
      if (spell.has(i) && type.has(i) && accepted.at(i) && wanted_spell(spell.at(i))) return true;
    }
    return false;
  };
  auto done = detail::for_each_wanted_batch(
      *table, detail::event_columns(*table, kSpellEventColumns), {"event_type", "spell_id"}, wanted,
      [&](const detail::EventBatch& b) {
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId], spell = b[field::kSpellId];
        const TextColumn type = b[field::kEventType];
        const I64Column amount = b[field::kAmount], raw = b[field::kRawAmount],
                        absorbed = b[field::kAbsorbed];
        const U32Column stacks = b[field::kStacks];
        const TextClasses<bool> accepted(type, accepts);
        if (!accepted.any_other_than(false)) return;
        for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
          if (!spell.has(i)) continue;
          const std::uint32_t id = spell.at(i);
          if (!wanted_spell(id)) continue;
          if (!type.has(i) || !accepted.at(i)) continue;
          const std::string_view ty = type.at(i);
          SpellEventRow row;
          row.t = t.get_or(i, 0);
          row.type = std::string(ty);
          row.src = src.get_or(i, 0);
          row.dst = dst.get_or(i, 0);
          row.spell = id;
          if (ty == "SPELL_DAMAGE") {
            if (raw.has(i)) {
              row.amount = raw.at(i);
            } else if (amount.has(i)) {
              row.amount = amount.at(i) + absorbed.get_or(i, 0);
            }
          }
          row.stacks = stacks.get(i);
          rows.push_back(std::move(row));
        }
      });
  if (!done) return Err(std::move(done).error());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpellEventRow& a, const SpellEventRow& b) { return a.t < b.t; });
  return rows;
}

}  // namespace dl::analysis
