#include "scripting/engine.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "analysis/frame.hpp"
#include "analysis/package.hpp"
#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "scripting/detail/vm.hpp"
#include "scripting/run.hpp"

namespace dl::scripting {

namespace fs = std::filesystem;
using detail::Vm;

// Public half of the release signing pair; the service keeps the other half.
const std::string_view kEngineReleaseKey = "+LUyV30wjMXBP1vZgWjOTsxIFdBgfnk8D0zp476vsCA=";

namespace {

constexpr const char* kTarget = "dusklanterns::scripting";
constexpr std::size_t kEngineHeapBytes = 1'073'741'824;
constexpr std::chrono::seconds kEngineTimeLimit{20};
constexpr std::size_t kReleaseLimit = 4'194'304;

constexpr std::string_view kConsoleSource = R"js(globalThis.console = (function () {
  "use strict";
  function text(v) {
    if (typeof v === "string") return v;
    var s = JSON.stringify(v);
    return s === undefined ? "" : s;
  }
  function out() {
    var parts = [];
    for (var i = 0; i < arguments.length; i++) parts.push(text(arguments[i]));
    __log(parts.join(" "));
  }
  return { log: out, info: out, warn: out, error: out };
})();
)js";

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = std::stoull(std::string(s));
  return true;
}

bool split_identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (pre && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = numeric(a[i]), bn = numeric(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

bool valid_utf8(std::string_view s) { return dl::is_valid_utf8(s); }

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!split_identifiers(rest.substr(plus + 1), false, v.build)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), true, v.pre)) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

std::optional<SemVer> engine_version_of(std::string_view text) {
  constexpr std::string_view kMarker = "VERSION = \"";
  std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + kMarker.size();
  std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_semver(text.substr(start, end - start));
}

bool engine_verify_signature(std::string_view bytes, std::string_view sha256, std::string_view signature,
                             std::string_view public_key) {
  if (sodium_init() < 0) return false;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  if (!ascii_iequals(sha256, std::string_view(hex, 64))) return false;
  auto decode = [](std::string_view b64, unsigned char* out, std::size_t max, std::size_t& len) {
    const char* end = nullptr;
    if (sodium_base642bin(out, max, b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return false;
    }
    return end == b64.data() + b64.size();
  };
  unsigned char key[64];
  unsigned char sig[128];
  std::size_t key_len = 0, sig_len = 0;
  if (!decode(public_key, key, sizeof key, key_len) || !decode(signature, sig, sizeof sig, sig_len)) return false;
  if (key_len != crypto_sign_PUBLICKEYBYTES || sig_len != crypto_sign_BYTES) return false;
  if (crypto_core_ed25519_is_valid_point(key) != 1) return false;
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                     key) == 0;
}

struct AnalysisEngine::Impl {
  std::unique_ptr<Vm> vm;
  std::string version;
  EngineOrigin origin = EngineOrigin::BuiltIn;
  fs::path local_path;
};

AnalysisEngine::AnalysisEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnalysisEngine::~AnalysisEngine() = default;
AnalysisEngine::AnalysisEngine(AnalysisEngine&&) noexcept = default;
AnalysisEngine& AnalysisEngine::operator=(AnalysisEngine&&) noexcept = default;
const std::string& AnalysisEngine::version() const { return impl_->version; }
EngineOrigin AnalysisEngine::origin() const { return impl_->origin; }
const fs::path& AnalysisEngine::local_path() const { return impl_->local_path; }
std::vector<std::string> AnalysisEngine::logs() const { return impl_->vm->logs().lines; }

Result<AnalysisEngine, BackendError> open_engine(std::string_view text, EngineOrigin origin,
                                                 const fs::path& local_path) {
  detail::VmLimits limits;
  limits.heap_bytes = kEngineHeapBytes;
  limits.time_limit = kEngineTimeLimit;
  auto vm = Vm::create(limits);
  if (!vm) return Err(BackendError{std::move(vm).error()});
  Vm& v = **vm;
  auto fail = [](std::string reason) { return Err(BackendError{"Engine: " + std::move(reason)}); };
  if (auto r = v.install_log(); !r) return fail(r.error());
  if (auto r = v.eval(kScriptBuiltins); !r) return fail(r.error());
  if (auto r = v.eval(kConsoleSource); !r) return fail(r.error());
  if (auto r = v.eval(text); !r) return fail(r.error());
  auto engine = v.global("DLEngine");
  if (!engine) return fail(engine.error());
  if (!v.is_object(*engine)) return fail("kein DLEngine");
  auto api = v.get(*engine, "API");
  if (!api) return fail(api.error());
  std::optional<std::int32_t> level = v.int32_of(*api);
  if (!level) return fail("kein API");
  if (*level != 1) return fail("API " + std::to_string(*level) + ", erwartet 1");
  auto version = v.get(*engine, "VERSION");
  if (!version) return fail(version.error());
  std::optional<std::string> version_text = v.text_of(*version);
  if (!version_text) return fail("kein VERSION");
  auto impl = std::make_unique<AnalysisEngine::Impl>();
  impl->vm = std::move(*vm);
  impl->version = std::move(*version_text);
  impl->origin = origin;
  impl->local_path = local_path;
  return AnalysisEngine(std::move(impl));
}

Result<AnalysisEngine, BackendError> engine_load(const fs::path& base, const EngineOptions& options) {
  bool overrides = false;
  if (options.local_overrides) {
    overrides = *options.local_overrides;
  } else {
    const char* env = std::getenv("DL_LOCAL_OVERRIDES");
    overrides = env != nullptr && std::string_view(env) == "1";
  }
  if (overrides) {
    const fs::path path = base / "modules" / "engine.js";
    if (auto text = read_whole_file(path); text && valid_utf8(*text)) {
      auto engine = open_engine(*text, EngineOrigin::Local, path);
      if (engine) return engine;
      DL_WARN(kTarget, "lokale Engine {} nicht geladen: {}", path.string(), engine.error().display());
    }
  }
  {
    const fs::path dir = base / "modules" / "server";
    auto record_text = read_whole_file(dir / "engine.json");
    auto release = record_text ? json::from_text<records::EngineRelease>(*record_text)
                               : Result<records::EngineRelease, json::Error>(Err(json::Error{}));
    auto bytes = release ? read_whole_file(dir / "engine.js") : std::nullopt;
    if (release && bytes && release->api == 1 &&
        engine_verify_signature(*bytes, release->sha256, release->signature, options.public_key) &&
        valid_utf8(*bytes)) {
      auto stored = engine_version_of(*bytes);
      auto builtin = engine_version_of(BUILTIN_ENGINE);
      if (stored && builtin && compare_semver(*stored, *builtin) > 0) {
        auto engine = open_engine(*bytes, EngineOrigin::Server);
        if (engine) return engine;
        DL_WARN(kTarget, "Engine vom Server nicht geladen, nehme die mitgebrachte: {}",
                engine.error().display());
      }
    }
  }
  return open_engine(BUILTIN_ENGINE, EngineOrigin::BuiltIn);
}

Result<std::string, BackendError> call_engine_json(AnalysisEngine& engine, std::string_view name,
                                                   std::string_view input) {
  Vm& v = *engine.impl().vm;
  const std::string n(name);
  auto dl_engine = v.global("DLEngine");
  if (!dl_engine || !v.is_object(*dl_engine)) {
    return Err(BackendError{"js: " + (dl_engine ? std::string("DLEngine is not an object") : dl_engine.error())});
  }
  auto fn = v.get(*dl_engine, name);
  if (!fn || !v.is_function(*fn)) return Err(BackendError{"Engine kennt " + n + " nicht"});
  auto arg = v.json_parse(input);
  if (!arg) return Err(BackendError{"Engine " + n + ": " + arg.error()});
  auto called = v.call(*fn, *dl_engine, {*arg});
  if (!called) return Err(BackendError{"Engine " + n + ": " + called.error()});
  auto out = v.settle(*called);
  if (!out) return Err(BackendError{"Engine " + n + ": " + out.error()});
  auto text = v.stringify(*out);
  if (!text) return Err(BackendError{"Engine " + n + ": " + text.error()});
  return *text ? std::move(**text) : std::string("null");
}

namespace {

Result<PullEventStore::RowList, BackendError> select_rows(const PullEventStore& events, std::string_view requests) {
  auto filters = parse_filter_list(requests);
  if (!filters) return Err(BackendError{"json: " + filters.error()});
  PullEventStore::RowList rows;
  for (const Filter& f : *filters) {
    PullEventStore::RowList matched = events.filter(f, false);
    rows.insert(rows.end(), matched.begin(), matched.end());
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

Result<std::string, BackendError> run_engine_phases(AnalysisEngine& engine, std::string_view input,
                                                    const PullEventStore& events) {
  auto requests = call_engine_json(engine, "phaseRequests", input);
  if (!requests) return Err(std::move(requests).error());
  auto rows = select_rows(events, *requests);
  if (!rows) return Err(std::move(rows).error());
  Vm& v = *engine.impl().vm;
  auto object = v.json_parse(input);
  if (!object) return Err(BackendError{"Engine phases: " + object.error()});
  if (!v.is_object(*object)) return Err(BackendError{"Eingabe ist kein Objekt"});
  auto rows_value = v.row_objects(events, *rows);
  if (!rows_value) return Err(BackendError{"js: " + rows_value.error()});
  if (auto r = v.set(*object, "events", *rows_value); !r) return Err(BackendError{"js: " + r.error()});
  auto dl_engine = v.global("DLEngine");
  if (!dl_engine) return Err(BackendError{"js: " + dl_engine.error()});
  auto fn = v.get(*dl_engine, "phases");
  if (!fn || !v.is_function(*fn)) return Err(BackendError{"Engine kennt phases nicht"});
  auto called = v.call(*fn, *dl_engine, {*object});
  if (!called) return Err(BackendError{"Engine phases: " + called.error()});
  auto out = v.settle(*called);
  if (!out) return Err(BackendError{"Engine phases: " + out.error()});
  auto text = v.stringify(*out);
  if (!text) return Err(BackendError{"Engine phases: " + text.error()});
  return *text ? std::move(**text) : std::string("null");
}

Result<std::string, BackendError> engine_evaluate_requests(AnalysisEngine& engine, const PullEventStore& events,
                                                           std::string_view mechanics, std::string_view tracks,
                                                           const std::vector<double>& phase_starts) {
  auto requests = call_engine_json(engine, "requests", mechanics);
  if (!requests) return Err(std::move(requests).error());
  auto rows = select_rows(events, *requests);
  if (!rows) return Err(std::move(rows).error());
  Vm& v = *engine.impl().vm;
  auto object = v.new_object();
  if (!object) return Err(BackendError{"js: " + object.error()});
  auto m = v.json_parse(mechanics);
  if (!m) return Err(BackendError{"Engine replay: " + m.error()});
  auto t = v.json_parse(tracks);
  if (!t) return Err(BackendError{"Engine replay: " + t.error()});
  auto rows_value = v.row_objects(events, *rows);
  if (!rows_value) return Err(BackendError{"js: " + rows_value.error()});
  auto starts = v.number_array(phase_starts);
  if (!starts) return Err(BackendError{"js: " + starts.error()});
  for (auto [key, ref] : {std::pair{"mechanics", *m}, {"tracks", *t}, {"events", *rows_value}, {"phaseStarts", *starts}}) {
    if (auto r = v.set(*object, key, ref); !r) return Err(BackendError{"js: " + r.error()});
  }
  auto dl_engine = v.global("DLEngine");
  if (!dl_engine) return Err(BackendError{"js: " + dl_engine.error()});
  auto fn = v.get(*dl_engine, "replay");
  if (!fn) return Err(BackendError{"js: " + fn.error()});
  if (!v.is_function(*fn)) return Err(BackendError{"js: DLEngine.replay is not a function"});
  auto called = v.call(*fn, *dl_engine, {*object});
  if (!called) return Err(BackendError{"Engine replay: " + called.error()});
  auto out = v.settle(*called);
  if (!out) return Err(BackendError{"Engine replay: " + out.error()});
  auto text = v.stringify(*out);
  if (!text) return Err(BackendError{"Engine replay: " + text.error()});
  return *text ? std::move(**text) : std::string("null");
}

Result<std::string, BackendError> pull_tracks_json(const PullEventStore& events, const records::MetaFile* meta) {
  using columnar::Type;
  struct Want {
    const char* name;
    Type type;
  };
  const Want wanted[] = {{"adv_actor_id", Type::UInt32}, {"pos_x", Type::Float32}, {"pos_y", Type::Float32},
                         {"facing", Type::Float32},      {"current_hp", Type::Int64}, {"max_hp", Type::Int64},
                         {"ui_map_id", Type::UInt32}};
  const StoreColumn* cols[std::size(wanted)] = {};
  for (std::size_t k = 0; k < std::size(wanted); ++k) {
    const auto& names = events.column_names();
    const bool named = std::find(names.begin(), names.end(), wanted[k].name) != names.end();
    cols[k] = events.column(wanted[k].name, wanted[k].type);
    if (named && cols[k] == nullptr) return Err(BackendError{"Parquet mit unerwarteten Positionsspalten"});
  }
  if (cols[0] == nullptr || cols[1] == nullptr || cols[2] == nullptr) return std::string("[]");
  struct Track {
    std::vector<std::uint32_t> t, map;
    std::vector<float> x, y;
    std::vector<std::optional<float>> facing;
    std::vector<std::optional<std::int64_t>> hp;
    std::int64_t max_hp = 0;
  };
  std::map<std::uint32_t, Track> tracks;
  auto cell = [&](std::size_t k, const PullEventStore::Loc& l) -> const columnar::Array* {
    const columnar::Array* a = cols[k] ? cols[k]->per_batch[l.batch] : nullptr;
    return a != nullptr && !a->is_null(l.row) ? a : nullptr;
  };
  for (std::uint32_t row = 0; row < events.size(); ++row) {
    const PullEventStore::Loc& l = events.loc(row);
    const columnar::Array* actor = cell(0, l);
    const columnar::Array* x = cell(1, l);
    const columnar::Array* y = cell(2, l);
    if (actor == nullptr || x == nullptr || y == nullptr) continue;
    Track& tr = tracks[actor->values<std::uint32_t>()[l.row]];
    // A new sample once 100 ms have passed since the actor's previous one.
    if (!tr.t.empty() && events.time(row) < tr.t.back() + 100) continue;
    tr.t.push_back(events.time(row));
    tr.x.push_back(x->values<float>()[l.row]);
    tr.y.push_back(y->values<float>()[l.row]);
    const columnar::Array* f = cell(3, l);
    tr.facing.push_back(f ? std::optional<float>(f->values<float>()[l.row]) : std::nullopt);
    const columnar::Array* cur = cell(4, l);
    const columnar::Array* max = cell(5, l);
    // Whole percent, rounded down as the combat-log side reads health.
    std::optional<std::int64_t> hp;
    if (cur && max && max->values<std::int64_t>()[l.row] > 0) {
      const std::int64_t m = max->values<std::int64_t>()[l.row];
      tr.max_hp = std::max(tr.max_hp, m);
      hp = std::min<std::int64_t>(100, std::max<std::int64_t>(cur->values<std::int64_t>()[l.row], 0) * 100 / m);
    }
    tr.hp.push_back(hp);
    const columnar::Array* map = cell(6, l);
    tr.map.push_back(map ? map->values<std::uint32_t>()[l.row] : 0);
  }
  std::map<std::uint32_t, const records::MetaActor*> actors;
  if (meta != nullptr) {
    for (const records::MetaActor& a : meta->actors) actors.emplace(a.actor_id, &a);
  }
  // Positions and facings at their own (single) precision: the shortest text
  // of the float, which keeps the text of a long pull small.
  json::Writer w;
  w.begin_array();
  for (const auto& [id, tr] : tracks) {
    const records::MetaActor* a = actors.count(id) ? actors[id] : nullptr;
    w.begin_object();
    w.key("actor");
    w.u64(id);
    w.key("name");
    w.string(a == nullptr ? std::string() : a->name);
    w.key("kind");
    w.string(a == nullptr ? std::string() : a->unit_type == "creature" ? std::string("npc") : a->unit_type);
    w.key("class");
    if (a && a->class_name) w.string(*a->class_name); else w.null();
    w.key("specId");
    if (a && a->spec_id) w.u64(*a->spec_id); else w.null();
    w.key("npcId");
    if (a && a->npc_id) w.u64(*a->npc_id); else w.null();
    w.key("maxHp");
    w.i64(tr.max_hp);
    w.key("t");
    w.begin_array();
    for (auto v : tr.t) w.u64(v);
    w.end_array();
    w.key("x");
    w.begin_array();
    for (auto v : tr.x) w.f32(v);
    w.end_array();
    w.key("y");
    w.begin_array();
    for (auto v : tr.y) w.f32(v);
    w.end_array();
    w.key("facing");
    w.begin_array();
    for (auto v : tr.facing) {
      if (v) w.f32(*v); else w.null();
    }
    w.end_array();
    w.key("hp");
    w.begin_array();
    for (auto v : tr.hp) {
      if (v) w.i64(*v); else w.null();
    }
    w.end_array();
    w.key("map");
    w.begin_array();
    for (auto v : tr.map) w.u64(v);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  auto text = std::move(w).finish();
  if (!text) return Err(BackendError{"json: " + text.error().text()});
  return std::move(*text);
}

Result<std::string, BackendError> pull_tracks_json(const fs::path& video) {
  auto store = engine_pull_columns(video, std::nullopt);
  if (!store) return Err(BackendError{std::move(store).error()});
  auto meta = analysis::read_analysis_meta(video);
  return pull_tracks_json(*store, meta ? &*meta : nullptr);
}

Result<std::optional<records::PhaseResult>, BackendError> engine_run_pull(const fs::path& base, const fs::path& video,
                                                                          const records::EncounterDb& db,
                                                                          const EngineOptions& options,
                                                                          std::string* version) {
  if (!analysis::analysis_files_exist(video)) return std::optional<records::PhaseResult>{};
  auto meta = analysis::read_analysis_meta(video);
  if (!meta) return Err(BackendError{std::move(meta).error()});
  if (meta->fights.empty() || !meta->fights.front().encounter_id) return std::optional<records::PhaseResult>{};
  const records::MetaFight& fight = meta->fights.front();
  const std::uint32_t encounter_id = *fight.encounter_id;
  auto store = engine_pull_columns(video, std::nullopt);
  if (!store) return Err(BackendError{std::move(store).error()});

  json::Value input = json::Value::object();
  auto entry = db.encounters.find(encounter_id);
  if (entry == db.encounters.end()) {
    input["encounter"] = nullptr;
  } else {
    json::Value encounter = json::Value::object();
    encounter["entities"] = json::to_value(entry->second.entities);
    encounter["phases"] = json::to_value(entry->second.phases);
    input["encounter"] = std::move(encounter);
  }
  input["difficulty"] = fight.difficulty ? json::Value(*fight.difficulty) : json::Value();
  json::Value actors = json::Value::array();
  for (const records::MetaActor& a : meta->actors) {
    json::Value actor = json::Value::object();
    actor["actor"] = a.actor_id;
    actor["npcId"] = a.npc_id ? json::Value(*a.npc_id) : json::Value();
    actor["kind"] = a.unit_type;
    actors.push_back(std::move(actor));
  }
  input["actors"] = std::move(actors);
  auto tracks_text = pull_tracks_json(*store, &*meta);
  if (!tracks_text) return Err(std::move(tracks_text).error());
  auto tracks = json::parse(*tracks_text);
  if (!tracks || !tracks->is_array()) return Err(BackendError{"json: tracks are no list"});
  // Without an end time the fight lasts until the last sample of any track.
  std::int64_t length = 0;
  if (fight.end_ms) {
    length = std::max<std::int64_t>(0, *fight.end_ms - fight.start_ms);
  } else {
    for (const json::Value& track : tracks->as_array()) {
      const json::Value* t = track.find("t");
      if (t && t->is_array() && !t->as_array().empty() && t->as_array().back().is_number()) {
        length = std::max<std::int64_t>(length, static_cast<std::int64_t>(t->as_array().back().as_f64()));
      }
    }
  }
  input["tracks"] = std::move(*tracks);
  input["endMs"] = length;

  auto engine = engine_load(base, options);
  if (!engine) return Err(std::move(engine).error());
  auto text = run_engine_phases(*engine, json::to_text(input), *store);
  if (!text) return Err(std::move(text).error());
  for (const std::string& line : engine->logs()) DL_INFO(kTarget, "[engine {}] {}", engine->version(), line);
  auto result = json::from_text<records::PhaseResult>(*text);
  if (!result) return Err(BackendError{"json: " + result.error().text()});
  if (version != nullptr) *version = engine->version();
  return std::optional(std::move(*result));
}

std::string http_status_text(std::uint16_t status) {
  static const std::pair<std::uint16_t, const char*> kReasons[] = {
      {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

void update_engine(const fs::path& base, const records::EngineRelease& release, const EngineFetch& fetch,
                   const EngineOptions& options) {
  if (release.api != 1) return;
  auto offered = parse_semver(release.version);
  auto builtin = engine_version_of(BUILTIN_ENGINE);
  if (!offered || !builtin || compare_semver(*offered, *builtin) <= 0) return;
  const fs::path dir = base / "modules" / "server";
  std::optional<records::EngineRelease> stored;
  if (auto text = read_whole_file(dir / "engine.json")) {
    if (auto r = json::from_text<records::EngineRelease>(*text)) stored = std::move(*r);
  }
  if (stored && *stored == release) return;
  if (stored) {
    if (auto stored_version = parse_semver(stored->version);
        stored_version && compare_semver(*offered, *stored_version) <= 0) {
      DL_WARN(kTarget, "Engine {}: aelter als der vorhandene Stand {}, verworfen", release.version,
              stored_version->text());
      return;
    }
  }
  if (release.url.compare(0, 8, "https://") != 0) {
    DL_WARN(kTarget, "Engine {}: Adresse ohne https, verworfen", release.version);
    return;
  }
  auto got = fetch(release.url);
  if (!got) {
    DL_WARN(kTarget, "Engine {}: {}", release.version, got.error());
    return;
  }
  if (got->status < 200 || got->status > 299) {
    DL_WARN(kTarget, "Engine {}: HTTP {}", release.version, http_status_text(got->status));
    return;
  }
  const std::string& body = got->body;
  if (body.size() > kReleaseLimit ||
      !engine_verify_signature(body, release.sha256, release.signature, options.public_key)) {
    DL_WARN(kTarget, "Engine {}: Pruefung nicht bestanden, verworfen", release.version);
    return;
  }
  if (!valid_utf8(body)) return;
  {
    auto tried = open_engine(body, EngineOrigin::Server);
    if (!tried) {
      DL_WARN(kTarget, "Engine {}: laedt nicht: {}", release.version, tried.error().display());
      return;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path part = dir / "engine.js.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << body;
    if (!out.flush()) return;
  }
  fs::rename(part, dir / "engine.js", ec);
  if (ec) return;
  {
    std::ofstream out(dir / "engine.json", std::ios::binary | std::ios::trunc);
    if (out) out << records::write_engine_release_pretty_json(release);
  }
  DL_INFO(kTarget, "Engine {} vom Server uebernommen", release.version);
}

}  // namespace dl::scripting
