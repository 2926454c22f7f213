/*
 * Turns run results into compact JSON and keeps one optional run control per thread. Both
 * serializers go through the same record writer, so a lone result and an array element have the
 * same shape, and an absent result or error is written as null instead of being left out. A
 * control set on one thread is not seen by another, and readers get a copy of it.
 */
#include "scripting/script.hpp"

#include "json/write.hpp"

namespace dl::scripting {

namespace {

thread_local std::optional<ScriptRunControl> t_control;

void write_result(json::Writer& w, const ScriptResult& r) {
  w.begin_object();
  w.key("ok");
  w.boolean(r.ok);
  w.key("result");
  if (r.result) {
    w.value(*r.result);
  } else {
    w.null();
  }
  w.key("error");
  if (r.error) {
    w.string(*r.error);
  } else {
    w.null();
  }
  w.key("logs");
  w.begin_array();
  for (const std::string& line : r.logs) w.string(line);
  w.end_array();
  w.key("ms");
  w.u64(r.ms);
  w.end_object();
}

std::string finish(json::Writer&& w) {
  auto text = std::move(w).finish();
  // Texts come from the engine's UTF-8 conversion and JSON values from the
  // reader, so the writer has nothing to refuse.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

std::string serialize_script_result(const ScriptResult& result) {
  json::Writer w;
  write_result(w, result);
  return finish(std::move(w));
}

std::string serialize_script_results(const std::vector<ScriptResult>& results) {
  json::Writer w;
  w.begin_array();
  for (const ScriptResult& r : results) write_result(w, r);
  w.end_array();
  return finish(std::move(w));
}

// Only the error is set; ok, ms and logs keep their defaults of false, 0 and empty.
ScriptResult failed_result(std::string text) {
  ScriptResult r;
  r.error = std::move(text);
  return r;
}

void set_thread_run_control(std::optional<ScriptRunControl> control) { t_control = std::move(control); }
std::optional<ScriptRunControl> thread_run_control() { return t_control; }

}  // namespace dl::scripting
