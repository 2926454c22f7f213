// libFuzzer target for the line functions: none may crash, hang or break its
// invariants on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "combatlog/combatant_info.hpp"
#include "combatlog/event.hpp"
#include "combatlog/line.hpp"
#include "combatlog/readers.hpp"
#include "combatlog/units.hpp"

using namespace dl::combatlog;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (const auto split = split_log_line(line)) {
    check(split->time.size() + split->event.size() < size);
    if (const auto ms = parse_log_time_ms(split->time)) check(*ms < 86'400'000);
  }
  if (const auto ms = parse_log_time_ms(line)) check(*ms < 86'400'000);

  FieldList fields;
  fields.split(line);
  check(fields.size() >= 1);
  size_t total = 0;
  for (const auto field : fields.views()) total += field.size();
  check(total <= size);
  (void)split_log_fields(line);

  (void)parse_log_header(line);
  (void)line_name_and_fields(line);
  (void)trim(line);
  (void)parse_u32_trimmed(line);
  (void)parse_u64(line);
  (void)parse_i64_trimmed(line);
  (void)parse_f64_trimmed(line);
  (void)parse_flag(line);

  if (const auto event = classify_log_line(line, fields)) {
    check(event->ts_ms < 86'400'000);
    check(event->kind.index() <= 11);  // only classified kinds come from lines
    const std::string json = write_log_event_json(*event);
    check(json.size() >= 2 && json.front() == '{' && json.back() == '}');
  }
  (void)average_item_level(line);
  (void)parse_affix_ids(line);
  (void)split_top_level(line);

  if (const auto details = decode_combatant_info(line)) check(details->guid.starts_with("Player-"));
  if (const auto talents = split_combatant_info_lists(line)) {
    for (const auto& t : talents->talents) check(t.talent_id != 0);
  }
  (void)detect_local_player(line);
  check(collect_line_units(line).size() <= 2);
  (void)creature_npc_id(line);
  (void)is_local_player_flags(line);
  (void)split_unit_name(line);
  (void)short_unit_name(line);

  if (const auto sample = read_health_sample(line)) check(sample->max_hp > 0);
  (void)read_creature_cast(line);
  (void)read_creature_power(line);
  (void)read_player_aura(line);
  (void)read_aura_change(line);
  (void)read_player_cast(line);
  (void)read_summon(line);
  return 0;
}
