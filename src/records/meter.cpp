#include "records/meter.hpp"

#include <utility>

namespace dl::records {

void write_damage_event_members_json(json::Writer& w, const DamageEvent& e) {
  w.key("t");
  w.u64(e.t);
  if (e.ms) {
    w.key("ms");
    w.u64(*e.ms);
  }
  w.key("source");
  w.string(e.source);
  w.key("target");
  w.u64(e.target);
  w.key("spell_id");
  w.u64(e.spell_id);
  w.key("kind");
  w.string(e.kind);
  w.key("amount");
  w.i64(e.amount);
  w.key("over");
  w.i64(e.over);
  w.key("pet");
  w.boolean(e.pet);
  if (e.pet_name) {
    w.key("pet_name");
    w.string(*e.pet_name);
  }
  w.key("crit");
  w.boolean(e.crit);
  if (e.absorbed != 0) {
    w.key("absorbed");
    w.i64(e.absorbed);
  }
  if (e.miss) {
    w.key("miss");
    w.string(*e.miss);
  }
  if (e.raw) {
    w.key("raw");
    w.i64(*e.raw);
  }
  if (e.victim) {
    w.key("victim");
    w.string(*e.victim);
  }
  if (e.shield) {
    w.key("shield");
    w.boolean(true);
  }
}

void write_damage_event(json::Writer& w, const DamageEvent& e) {
  w.begin_object();
  write_damage_event_members_json(w, e);
  w.end_object();
}

void write_damage_event_json(std::string& out, const DamageEvent& e) {
  json::Writer w;
  write_damage_event(w, e);
  out += *std::move(w).finish();
}

void encode_damage_events_result(std::string& out, const std::vector<DamageEvent>& rows) {
  json::Writer w;
  w.begin_array();
  for (const DamageEvent& e : rows) write_damage_event(w, e);
  w.end_array();
  out += *std::move(w).finish();
}

const json::RecordDesc& describe(const EngineRelease*) {
  static const auto desc = json::Record<EngineRelease>("EngineRelease")
                               .required("version", &EngineRelease::version)
                               .required("api", &EngineRelease::api)
                               .required("url", &EngineRelease::url)
                               .required("sha256", &EngineRelease::sha256)
                               .required("signature", &EngineRelease::signature)
                               .done();
  return desc;
}

std::string write_engine_release_pretty_json(const EngineRelease& release) {
  return *json::write_text(release, json::Style::Pretty);
}

}  // namespace dl::records
