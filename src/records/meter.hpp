// Meter rows (the results of "get_meter_events" and "analysis_interrupts") and the
// pretty-printed analysis-engine release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "json/write.hpp"

namespace dl::records {

// One damage or healing meter row. Written only; never read back.
struct DamageEvent {
  std::uint32_t t = 0;                // whole seconds
  std::optional<std::uint32_t> ms;    // left out when absent
  std::string source;
  std::uint32_t target = 0;
  std::uint32_t spell_id = 0;
  std::string kind;                   // "dmg", "heal", "taken", ...
  std::int64_t amount = 0;
  std::int64_t over = 0;
  bool pet = false;
  std::optional<std::string> pet_name;  // left out when absent
  bool crit = false;
  std::int64_t absorbed = 0;            // left out when 0
  std::optional<std::string> miss;      // left out when absent
  std::optional<std::int64_t> raw;      // left out when absent
  std::optional<std::string> victim;    // left out when absent
  bool shield = false;                  // left out when false
  bool operator==(const DamageEvent&) const = default;
};

// Appends the complete object ("{" ... "}") to out.
void write_damage_event_json(std::string& out, const DamageEvent& e);
// Writes the members, with the same omissions, into an object the caller opened
// and will close (the multi-pull rows add "n" after them).
void write_damage_event_members_json(json::Writer& w, const DamageEvent& e);
void write_damage_event(json::Writer& w, const DamageEvent& e);
// The command result: a JSON array of the rows in list order.
void encode_damage_events_result(std::string& out, const std::vector<DamageEvent>& rows);
// The same text, its rows written by up to `threads` threads at once (each
// taking at least `min_rows` rows; fewer rows stay on the calling thread).
void encode_damage_events_result_parallel(std::string& out, const std::vector<DamageEvent>& rows,
                                          unsigned threads, std::size_t min_rows = 100'000);

// A release of the analysis engine as "engine.json" holds it.
struct EngineRelease {
  std::string version;
  std::uint32_t api = 0;
  std::string url;
  std::string sha256;
  std::string signature;
  bool operator==(const EngineRelease&) const = default;
};
const json::RecordDesc& describe(const EngineRelease*);

// The whole content of "engine.json": pretty JSON, two blanks per level.
std::string write_engine_release_pretty_json(const EngineRelease& release);

}  // namespace dl::records

// DamageEvent inside other records: written by write_damage_event; never read.
template <>
struct dl::json::Codec<dl::records::DamageEvent> {
  static Result<void, Error> read(Source&, dl::records::DamageEvent&);  // never read
  static void write(Writer& w, const dl::records::DamageEvent& e) {
    dl::records::write_damage_event(w, e);
  }
  static Value to_value(const dl::records::DamageEvent& e);
};
