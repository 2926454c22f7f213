// The meter query's rows kept as columns: one flat array per dense field,
// the rarely set fields (pet name, miss, victim, absorbed, raw) packed in row
// order beside them, and every text an index into one table. A row costs
// about 36 bytes here against a DamageEvent's 272 and its strings; a row is
// made into a DamageEvent (or a view of one) only where a caller asks.
// Every row has its milliseconds (t is ms / 1000).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/meter.hpp"

namespace dl::records {

// The kinds a meter row can have, in the order of kMeterKinds.
enum class MeterKind : std::uint8_t {
  Dmg,
  Heal,
  Taken,
  TakenAbsorb,
  TakenSplit,
  Miss,
  MissTaken,
  EnemyCast,
  Dispel,
  DispelFail,
  Resource,
};
inline constexpr std::array<std::string_view, 11> kMeterKinds = {
    "dmg",  "heal",     "taken",      "taken_absorb", "taken_split", "miss",
    "miss_taken", "enemy_cast", "dispel", "dispel_fail", "resource"};

// A row's fields, its texts viewing the list's table.
struct MeterEventView {
  std::uint32_t t = 0;
  std::optional<std::uint32_t> ms;
  std::string_view source;
  std::uint32_t target = 0;
  std::uint32_t spell_id = 0;
  std::string_view kind;
  std::int64_t amount = 0;
  std::int64_t over = 0;
  bool pet = false;
  std::optional<std::string_view> pet_name;
  bool crit = false;
  std::int64_t absorbed = 0;
  std::optional<std::string_view> miss;
  std::optional<std::int64_t> raw;
  std::optional<std::string_view> victim;
  bool shield = false;

  DamageEvent event() const;
};

class MeterEvents {
 public:
  // What one row is made of; texts are indexes into the table (text()).
  struct Fields {
    std::uint32_t t_ms = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t spell_id = 0;
    MeterKind kind = MeterKind::Dmg;
    std::int64_t amount = 0;
    std::int64_t over = 0;
    bool pet = false;
    bool crit = false;
    bool shield = false;
    std::int64_t absorbed = 0;  // 0: none
    std::optional<std::uint32_t> pet_name, miss, victim;
    std::optional<std::int64_t> raw;
  };

  // `texts`: the table's first entries (more are added by intern()).
  explicit MeterEvents(std::vector<std::string> texts = {});
  MeterEvents(MeterEvents&&) noexcept = default;
  MeterEvents& operator=(MeterEvents&&) noexcept = default;
  MeterEvents(const MeterEvents&) = delete;
  MeterEvents& operator=(const MeterEvents&) = delete;

  // Room for `rows` rows without moving the arrays (their pages are taken
  // only as they are written).
  void reserve(std::size_t rows);
  void push(const Fields& f);
  // The index of `text` in the table, added when new.
  std::uint32_t intern(std::string_view text);

  std::size_t size() const { return t_ms_.size(); }
  bool empty() const { return t_ms_.empty(); }
  const std::string& text(std::uint32_t index) const { return texts_[index]; }

  // Reads rows in order from `first`; the views stay valid while the list lives.
  class Reader {
   public:
    Reader(const MeterEvents& rows, std::size_t first);
    MeterEventView next();  // REQUIRES: fewer than size() rows read
    // The next row as its fields, its texts by index (text()). REQUIRES: as next().
    Fields next_fields();

   private:
    const MeterEvents* rows_;
    std::size_t at_;
    std::array<std::size_t, 5> side_;
  };
  Reader reader(std::size_t first = 0) const { return Reader(*this, first); }

  std::vector<DamageEvent> rows() const;

 private:
  enum Side : std::size_t { kPetName, kMiss, kVictim, kAbsorbed, kRaw };
  enum Flag : std::uint8_t {
    kPet = 1,
    kCrit = 2,
    kShield = 4,
    kHasPetName = 8,
    kHasMiss = 16,
    kHasVictim = 32,
    kHasAbsorbed = 64,
    kHasRaw = 128,
  };
  // Side entries before each stretch of kStretch rows, for a reader starting there.
  static constexpr std::size_t kStretch = 4096;

  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> text_index_;
  std::vector<std::uint32_t> t_ms_, source_, target_, spell_;
  std::vector<std::int64_t> amount_, over_;
  std::vector<std::uint8_t> kind_, flags_;
  std::vector<std::uint32_t> pet_name_, miss_, victim_;
  std::vector<std::int64_t> absorbed_, raw_;
  std::vector<std::array<std::uint32_t, 5>> stretch_starts_;
};

// A vector of rows read as a MeterEvents is (size(), reader(first).next()).
struct DamageEventRows {
  const std::vector<DamageEvent>& rows;
  std::size_t size() const { return rows.size(); }
  struct Reader {
    const DamageEvent* at;
    const DamageEvent& next() { return *at++; }
  };
  Reader reader(std::size_t first) const { return Reader{rows.data() + first}; }
};

bool operator==(const MeterEvents& a, const std::vector<DamageEvent>& b);

// The command's JSON text and column form of the list, as for a vector of the same rows.
void encode_damage_events_result(std::string& out, const MeterEvents& rows);
void encode_damage_events_result_parallel(std::string& out, const MeterEvents& rows,
                                          unsigned threads, std::size_t min_rows = 100'000);

}  // namespace dl::records
