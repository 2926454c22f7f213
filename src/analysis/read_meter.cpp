// The meter events query and its memo.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "analysis/memo.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"
#include "analysis/rows.hpp"
#include "base/huge_pages.hpp"
#include "log/log.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::ActorInfo;
using detail::ActorInfos;

constexpr std::uint32_t kNoNpc = 0xFFFFFFFFu;

bool is_split_heal_spell(std::uint32_t spell) { return spell == 98021 || spell == 469704; }
bool is_cheat_death_heal(std::uint32_t spell) {
  return spell == 31230 || spell == 31850 || spell == 114556 || spell == 115069;
}

bool is_damage(std::string_view t) {
  return t == "SPELL_DAMAGE" || t == "RANGE_DAMAGE" || t == "SWING_DAMAGE" ||
         t == "SPELL_PERIODIC_DAMAGE" || t == "ENVIRONMENTAL_DAMAGE";
}
bool is_heal(std::string_view t) { return t == "SPELL_HEAL" || t == "SPELL_PERIODIC_HEAL"; }
bool is_miss(std::string_view t) {
  return t == "SPELL_MISSED" || t == "RANGE_MISSED" || t == "SWING_MISSED" ||
         t == "SPELL_PERIODIC_MISSED";
}

// The per-batch column views of the meter query.
struct MeterColumns {
  U32Column t_ms, source, dest;
  TextColumn event_type;
  U32Column spell_id, absorb_caster, shield_spell, extra_spell;
  I64Column amount, overhealing, absorbed, over_energize, raw_amount;
  I32Column overkill;
  BoolColumn critical;
  TextColumn miss_type;
};

enum class Ev : std::uint8_t {
  Other,
  Absorbed,
  Miss,
  Split,
  CastSuccess,
  Damage,
  Heal,
  Dispel,
  DispelFailed,
  Energize
};

Ev classify(std::string_view t) {
  if (is_damage(t)) return Ev::Damage;
  if (is_heal(t)) return Ev::Heal;
  if (t == "SPELL_ABSORBED") return Ev::Absorbed;
  if (is_miss(t)) return Ev::Miss;
  if (t == "DAMAGE_SPLIT") return Ev::Split;
  if (t == "SPELL_CAST_SUCCESS") return Ev::CastSuccess;
  if (t == "SPELL_DISPEL" || t == "SPELL_STOLEN") return Ev::Dispel;
  if (t == "SPELL_DISPEL_FAILED") return Ev::DispelFailed;
  if (t == "SPELL_ENERGIZE" || t == "SPELL_PERIODIC_ENERGIZE") return Ev::Energize;
  return Ev::Other;
}

class MeterScan {
 public:
  MeterScan(const ActorTable& actors, const ActorInfos& infos) : actors_(actors), infos_(infos) {}

  void row(const MeterColumns& c, Ev ev, size_t i, std::vector<DamageEvent>& out) const {
    const std::uint32_t t_ms = c.t_ms.at(i);
    const std::uint32_t src = c.source.at(i);
    const std::uint32_t dst = c.dest.at(i);
    const std::optional<std::uint32_t> spell_opt = c.spell_id.get(i);
    const std::uint32_t spell = spell_opt.value_or(0);
    const ActorInfo& si = infos_.at(src);
    const std::uint32_t src_root = si.root;
    const bool src_root_player = si.root_player;
    const std::uint32_t npc_of_source = actors_.empty() || si.actor == nullptr ? kNoNpc : si.npc;
    const std::string* src_name = si.actor != nullptr ? &si.short_name : nullptr;
    const ActorInfo& di = infos_.at(dst);
    const std::uint32_t dst_root = di.root;
    const records::MetaActor* dst_actor = di.actor;
    const records::MetaActor* dst_root_actor = di.actor != nullptr ? di.root_actor : nullptr;
    const bool dst_root_player = di.root_player;
    const std::uint32_t npc_of_dest = di.npc;

    auto base = [&](const std::string& source, std::uint32_t target, const char* kind,
                    std::int64_t amount) -> DamageEvent& {
      // Built in place: the strings are constructed once, not assigned after.
      return out.emplace_back(t_ms / 1000, std::optional<std::uint32_t>(t_ms), source, target, spell,
                              kind, amount);
    };
    static const std::string kEmpty;
    // The player hit, when the row is damage taken by a player.
    auto victim = [&]() -> const std::string* {
      if (dst_root != dst || !di.player) return nullptr;
      if (src_root != dst && src_root_player) return nullptr;
      if (spell_opt && is_split_heal_spell(*spell_opt)) return nullptr;
      return &di.short_name;
    };
    auto root_name = [&](std::uint32_t id) -> const std::string& {
      const ActorInfo& info = infos_.at(id);
      return info.short_name;
    };
    auto pet_name = [&]() -> std::optional<std::string> {
      if (src == src_root || actors_.empty() || src_name == nullptr) return std::nullopt;
      return *src_name;
    };

    switch (ev) {
      case Ev::Absorbed: {
        const std::int64_t a = c.absorbed.get_or(i, 0);
        if (a != 0) {
          if (const std::string* v = victim()) base(*v, npc_of_source, "taken_absorb", a);
        }
        if (auto caster = c.absorb_caster.get(i)) {
          const ActorInfo& ci = infos_.at(*caster);
          if (ci.root_player && a != 0) {
            const std::uint32_t root = ci.root;
            DamageEvent& e = base(root_name(root), 0, "heal", a);
            e.spell_id = c.shield_spell.get(i).value_or(spell);
            e.shield = true;
          }
        }
        return;
      }
      case Ev::Miss: {
        const std::optional<std::string_view> m = c.miss_type.get(i);
        if (m && *m == "ABSORB") {
          if (const std::string* v = victim()) {
            base(*v, npc_of_source, "taken", 0).raw = c.raw_amount.get(i);
          }
          return;
        }
        if (!actors_.empty() && src_root_player && !dst_root_player) {
          DamageEvent& e = base(root_name(src_root), npc_of_dest, "miss", 1);
          e.pet = src != src_root;
          e.pet_name = pet_name();
          if (m) e.miss = std::string(*m);
        }
        if (const std::string* v = victim()) {
          DamageEvent& e = base(*v, npc_of_source, "miss_taken", 1);
          if (m) e.miss = std::string(*m);
        }
        return;
      }
      case Ev::Split: {
        const std::int64_t total = c.amount.get_or(i, 0) + c.absorbed.get_or(i, 0);
        if (total == 0) return;
        if (src_root_player) base(root_name(src_root), 0, "taken_split", total);
        if (dst_root == dst && di.player) {
          base(di.short_name, 0, "taken_split", total);
        }
        return;
      }
      case Ev::CastSuccess: {
        if (!actors_.empty() && src_root_player) return;
        const std::string* name = &kEmpty;
        if (c.dest.has(i) && !actors_.empty() && dst_actor != nullptr) {
          if (!di.player) return;
          name = &di.short_name;
        }
        base(*name, npc_of_source, "enemy_cast", 1);
        return;
      }
      default:
        break;
    }

    if (ev == Ev::Damage) {
      if (const std::string* v = victim()) {
        DamageEvent& e = base(*v, npc_of_source, "taken", c.amount.get_or(i, 0));
        e.over = c.overkill.has(i) ? c.overkill.at(i) : 0;
        e.crit = c.critical.get_or(i, 0) != 0;
        e.raw = c.raw_amount.get(i);
      }
    }
    if (actors_.empty() || !src_root_player) return;
    const std::string& source = root_name(src_root);
    switch (ev) {
      case Ev::Dispel:
      case Ev::DispelFailed: {
        DamageEvent& e = base(source, c.extra_spell.get_or(i, 0),
                              ev == Ev::DispelFailed ? "dispel_fail" : "dispel", 1);
        if (dst_root_actor != nullptr) e.victim = root_name(dst_root);
        return;
      }
      case Ev::Energize: {
        const std::int64_t amount = c.amount.get_or(i, 0);
        if (amount == 0) return;
        base(source, 0, "resource", amount).over = c.over_energize.get_or(i, 0);
        return;
      }
      case Ev::Heal:
      case Ev::Damage:
        break;
      default:
        return;
    }
    std::int64_t amount = 0;
    std::int64_t over = 0;
    const char* kind = "heal";
    if (ev == Ev::Heal) {
      if (is_cheat_death_heal(spell)) return;
      over = c.overhealing.get_or(i, 0);
      amount = c.amount.get_or(i, 0) - over;
    } else {
      amount = c.amount.get_or(i, 0);
      over = c.overkill.has(i) ? c.overkill.at(i) : 0;
      if (dst_root_player) {
        if (!is_split_heal_spell(spell)) return;
        amount = -amount;
      } else {
        kind = "dmg";
      }
    }
    if (amount == 0) return;
    DamageEvent& e = base(source, dst_root_player ? 0 : npc_of_dest, kind, amount);
    e.over = over;
    e.pet = src != src_root;
    e.pet_name = pet_name();
    e.crit = c.critical.get_or(i, 0) != 0;
    e.absorbed = kind[0] == 'd' ? c.absorbed.get_or(i, 0) : 0;
  }

 private:
  const ActorTable& actors_;
  const ActorInfos& infos_;
};

// Populates the pages of the rows' buffer on a helper thread a little ahead of
// the rows written, so that the kernel's zeroing of fresh pages runs beside
// the scan instead of inside it. Populating changes no byte, so it may run
// while the caller writes. Nothing happens where the kernel or the thread
// cannot be had.
class PageWarmer {
 public:
  PageWarmer(const void* data, size_t bytes) {
    begin_ = (reinterpret_cast<std::uintptr_t>(data) + kPage) & ~kPage;
    end_ = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~kPage;
    base_ = reinterpret_cast<std::uintptr_t>(data);
    if (end_ <= begin_) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;
  ~PageWarmer() { stop(); }

  // The caller has written up to `bytes` past the buffer's start.
  void written(size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      written_ = bytes;
    }
    wake_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kAhead = size_t(48) << 20;
  static constexpr std::uintptr_t kStep = std::uintptr_t(2) << 20;
  static constexpr std::uintptr_t kPage = 4095;  // mask of the offset within a page

  void run() {
    std::uintptr_t done = begin_;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Page-aligned bounds; steps end on huge-page boundaries.
      const std::uintptr_t target = std::min(end_, (base_ + written_ + kAhead) & ~kPage);
      if (done >= target) {
        wake_.wait(lock);
        continue;
      }
      lock.unlock();
      const std::uintptr_t step_end = std::min(target, (done & ~(kStep - 1)) + kStep);
      const bool ok =
          madvise(reinterpret_cast<void*>(done), step_end - done, MADV_POPULATE_WRITE) == 0;
      done = step_end;
      lock.lock();
      if (!ok) return;  // an older kernel: no populating
    }
  }

  std::uintptr_t base_ = 0, begin_ = 0, end_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t written_ = 0;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

QueryResult<std::vector<DamageEvent>> query_meter_events(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors);
  if (!meta) return Err(std::move(meta).error());
  const ActorTable actors = build_actor_table(meta->actors);
  auto table = EventsTable::open(
      video, {"t_ms", "source_actor_id", "dest_actor_id", "event_type", "spell_id", "amount",
              "overhealing", "absorbed", "overkill", "critical", "miss_type", "absorb_caster_id",
              "shield_spell_id", "extra_spell_id", "over_energize", "raw_amount"});
  if (!table) return Err(std::move(table).error());
  const ActorInfos infos(actors);
  const MeterScan scan(actors, infos);
  std::vector<DamageEvent> rows;
  rows.reserve(size_t(table->num_rows()));
  advise_huge_pages(rows.data(), rows.capacity() * sizeof(DamageEvent));
  const DamageEvent* const warmed = rows.data();
  PageWarmer warmer(warmed, rows.capacity() * sizeof(DamageEvent));
  for (;;) {
    auto batch = table->next();
    if (!batch) return Err(std::move(batch).error());
    if (!*batch) break;
    const columnar::RecordBatch& b = **batch;
    MeterColumns c{u32_column(b, "t_ms"),
                   u32_column(b, "source_actor_id"),
                   u32_column(b, "dest_actor_id"),
                   TextColumn(b, "event_type"),
                   u32_column(b, "spell_id"),
                   u32_column(b, "absorb_caster_id"),
                   u32_column(b, "shield_spell_id"),
                   u32_column(b, "extra_spell_id"),
                   i64_column(b, "amount"),
                   i64_column(b, "overhealing"),
                   i64_column(b, "absorbed"),
                   i64_column(b, "over_energize"),
                   i64_column(b, "raw_amount"),
                   i32_column(b, "overkill"),
                   bool_column(b, "critical"),
                   TextColumn(b, "miss_type")};
    if (!c.t_ms.present() || !c.source.present() || !c.dest.present()) {
      return Err(std::string(kMissingColumnsText));
    }
    if (!c.event_type.present()) return Err(std::string(kMissingEventTypeText));
    const TextClasses<Ev> events(c.event_type, classify);
    for (size_t i = 0; i < b.num_rows; ++i) {
      if (!c.t_ms.has(i) || !c.event_type.has(i)) continue;
      scan.row(c, events.at(i), i, rows);
    }
    if (rows.data() == warmed) {
      warmer.written(rows.size() * sizeof(DamageEvent));
    } else {
      warmer.stop();  // the list outgrew the buffer
    }
  }
  DL_INFO("dusklanterns::analysis::read", "analysis: {} meter events from {}", rows.size(),
          analysis_paths(video).events.string());
  return rows;
}

QueryResult<SharedMeterRows> get_meter_events_shared(const fs::path& video) {
  {
    auto guard = detail::meter_memo().lock();
    if (guard) {
      const std::optional<detail::MeterMemoEntry>& slot = **guard;
      if (slot && detail::same_video_path(slot->video, video)) return SharedMeterRows(slot->rows);
    }
  }
  auto rows = query_meter_events(video);
  if (!rows) return Err(std::move(rows).error());
  auto shared = std::make_shared<const std::vector<DamageEvent>>(std::move(*rows));
  std::optional<detail::MeterMemoEntry> entry = detail::MeterMemoEntry{video, shared};
  {
    auto guard = detail::meter_memo().lock();
    if (guard) std::swap(**guard, entry);
  }
  return shared;  // the previous entry is freed here, outside the lock
}

QueryResult<std::vector<DamageEvent>> get_meter_events_rows(const fs::path& video) {
  auto shared = get_meter_events_shared(video);
  if (!shared) return Err(std::move(shared).error());
  return std::vector<DamageEvent>(**shared);
}

}  // namespace dl::analysis
