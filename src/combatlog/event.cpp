#include "combatlog/event.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace dl::combatlog {
namespace {

constexpr std::string_view kKindNames[] = {
    "EncounterStart",  "EncounterEnd",   "ChallengeModeStart", "ChallengeModeEnd", "ZoneChange",
    "ArenaMatchStart", "ArenaMatchEnd",  "UnitDied",           "CombatantInfo",    "SpellInterrupt",
    "HasteBuff",       "Exhaustion",     "PullSlice",          "GameClosed",       "Tick",
    "Flavour",         "AdvancedLogging"};
static_assert(std::size(kKindNames) == std::variant_size_v<LogEventKind>);

class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  ~JsonObject() { out_.push_back('}'); }

  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(name);
    out_.push_back(':');
  }
  void member(std::string_view name, uint64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void member(std::string_view name, uint32_t value) { member(name, uint64_t{value}); }
  void member(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void member(std::string_view name, std::string_view value) {
    key(name);
    write_string(value);
  }
  void member(std::string_view name, const std::string& value) {
    member(name, std::string_view(value));
  }
  void member(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      write_string(*value);
    } else {
      out_ += "null";
    }
  }
  void member(std::string_view name, const std::optional<double>& value) {
    key(name);
    if (!value || !std::isfinite(*value)) {
      out_ += "null";
      return;
    }
    std::string number = fmt::format("{}", *value);
    // Floats keep a decimal point so that readers see their kind.
    if (number.find_first_of(".e") == std::string::npos) number += ".0";
    out_ += number;
  }
  void member(std::string_view name, const std::vector<uint32_t>& values) {
    key(name);
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      fmt::format_to(std::back_inserter(out_), "{}", values[i]);
    }
    out_.push_back(']');
  }

 private:
  void write_string(std::string_view text) {
    out_.push_back('"');
    for (const char c : text) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  std::string& out_;
  bool first_ = true;
};

struct PayloadWriter {
  JsonObject& o;
  void operator()(const EncounterStart& e) {
    o.member("encounter_id", e.encounter_id);
    o.member("encounter_name", e.encounter_name);
    o.member("difficulty_id", e.difficulty_id);
    o.member("group_size", e.group_size);
  }
  void operator()(const EncounterEnd& e) { o.member("success", e.success); }
  void operator()(const ChallengeModeStart& e) {
    o.member("zone_name", e.zone_name);
    o.member("instance_id", e.instance_id);
    o.member("keystone_level", e.keystone_level);
    o.member("affix_ids", e.affix_ids);
  }
  void operator()(const ChallengeModeEnd& e) {
    o.member("instance_id", e.instance_id);
    o.member("success", e.success);
    o.member("keystone_level", e.keystone_level);
    o.member("duration_ms", e.duration_ms);
    o.member("run_rio", e.run_rio);
    o.member("total_rio", e.total_rio);
  }
  void operator()(const ZoneChange& e) {
    o.member("zone_id", e.zone_id);
    o.member("zone_name", e.zone_name);
  }
  void operator()(const ArenaMatchStart& e) {
    o.member("instance_id", e.instance_id);
    o.member("match_type", e.match_type);
  }
  void operator()(const ArenaMatchEnd& e) {
    o.member("winner", e.winner);
    o.member("duration_secs", e.duration_secs);
    o.member("new_rating_set", e.new_rating_set);
  }
  void operator()(const UnitDied& e) {
    o.member("dest_guid", e.dest_guid);
    o.member("dest_name", e.dest_name);
  }
  void operator()(const CombatantInfo& e) {
    o.member("guid", e.guid);
    o.member("spec_id", e.spec_id);
    o.member("item_level", e.item_level);
    o.member("faction", e.faction);
  }
  void operator()(const SpellInterrupt& e) {
    o.member("source_name", e.source_name);
    o.member("spell_id", e.spell_id);
    o.member("spell_name", e.spell_name);
  }
  void operator()(const HasteBuff& e) { o.member("spell_id", e.spell_id); }
  void operator()(const Exhaustion& e) { o.member("spell_id", e.spell_id); }
  void operator()(const PullSlice& e) {
    o.member("slice_path", e.slice_path);
    o.member("log_path", e.log_path);
    o.member("log_pre", e.log_pre);
    o.member("log_start", e.log_start);
    o.member("log_end", e.log_end);
  }
  void operator()(const GameClosed&) {}
  void operator()(const Tick&) {}
  void operator()(const Flavour& e) { o.member("flavour", e.flavour); }
  void operator()(const AdvancedLogging& e) { o.member("enabled", e.enabled); }
};

}  // namespace

std::string_view log_event_kind_name(const LogEvent& event) {
  return kKindNames[event.kind.index()];
}

std::string write_log_event_json(const LogEvent& event) {
  std::string out;
  {
    JsonObject object(out);
    object.member("ts_ms", event.ts_ms);
    object.member("kind", log_event_kind_name(event));
    std::visit(PayloadWriter{object}, event.kind);
  }
  return out;
}

}  // namespace dl::combatlog
