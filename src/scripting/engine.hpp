// The analysis engine host: which engine text runs (a developer override, the
// stored service release after its digest and Ed25519 signature are checked,
// or the built-in text), how one is opened in a runtime of its own (1 GiB,
// 20 s for its whole life), the two-step runs over a pull (the engine names
// the events it needs, the host selects them) and the release update.
//
// An engine is loaded afresh for every use and dropped afterwards; it stays
// on the thread that loaded it. Blocking: call from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/encounter_db.hpp"
#include "records/meta_file.hpp"
#include "records/meter.hpp"
#include "records/pull.hpp"
#include "scripting/script.hpp"
#include "scripting/store.hpp"

namespace dl::scripting {

extern const std::string_view BUILTIN_ENGINE;
// The release public key built into the program (standard base64).
extern const std::string_view kEngineReleaseKey;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
  std::string text() const;  // the normal form
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0; build parts decide last, an absent one lowest.
int compare_semver(const SemVer& a, const SemVer& b);

// The version a text declares after its first `VERSION = "`.
std::optional<SemVer> engine_version_of(std::string_view text);

// SHA-256 (hex, any case) and the strict Ed25519 signature over the bytes,
// checked with `public_key` (standard base64 of 32 bytes).
bool engine_verify_signature(std::string_view bytes, std::string_view sha256,
                             std::string_view signature,
                             std::string_view public_key = kEngineReleaseKey);

enum class EngineOrigin { Local, Server, BuiltIn };

class AnalysisEngine {
 public:
  ~AnalysisEngine();
  AnalysisEngine(AnalysisEngine&&) noexcept;
  AnalysisEngine& operator=(AnalysisEngine&&) noexcept;
  const std::string& version() const;
  EngineOrigin origin() const;
  const std::filesystem::path& local_path() const;  // for Local
  std::vector<std::string> logs() const;            // a copy

  struct Impl;
  explicit AnalysisEngine(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Err: "js: ..." or "Engine: {reason}" (a backend error's text).
Result<AnalysisEngine, BackendError> open_engine(std::string_view text, EngineOrigin origin,
                                                 const std::filesystem::path& local_path = {});

struct EngineOptions {
  std::string public_key = std::string(kEngineReleaseKey);
  // DL_LOCAL_OVERRIDES is exactly "1" (read from the environment by default).
  std::optional<bool> local_overrides;
};

// `base`/modules/engine.js (override), the verified `base`/modules/server
// release, else the built-in text.
Result<AnalysisEngine, BackendError> engine_load(const std::filesystem::path& base,
                                                 const EngineOptions& options = {});

// The JSON text of DLEngine[name](JSON.parse(input)).
Result<std::string, BackendError> call_engine_json(AnalysisEngine& engine, std::string_view name,
                                                   std::string_view input);
// phaseRequests, the selection of rows, then phases.
Result<std::string, BackendError> run_engine_phases(AnalysisEngine& engine, std::string_view input,
                                                    const PullEventStore& events);
// The replay answer's text, unparsed.
Result<std::string, BackendError> engine_evaluate_requests(AnalysisEngine& engine,
                                                           const PullEventStore& events,
                                                           std::string_view mechanics,
                                                           std::string_view tracks,
                                                           const std::vector<double>& phase_starts);

// The units' tracks of a pull as the engine reads them, JSON text: one
// object per advanced-log actor with position samples (a new one once 100 ms
// have passed), by ascending actor id: {actor, name, kind ("player", "npc"
// for creatures, which the engine takes for enemies, else the unit type),
// class, specId, npcId, maxHp, t, x, y, facing, hp (whole percent, rounded
// down), map}. "[]" when the
// table has no position columns; Err "Parquet mit unerwarteten
// Positionsspalten" when they have other types. `meta` may be null.
Result<std::string, BackendError> pull_tracks_json(const PullEventStore& events, const records::MetaFile* meta);
// The same read from `video`'s package.
Result<std::string, BackendError> pull_tracks_json(const std::filesystem::path& video);

// The phases of the pull recorded in `video`; none without analysis files, a
// fight or an encounter id.
Result<std::optional<records::PhaseResult>, BackendError> engine_run_pull(
    const std::filesystem::path& base, const std::filesystem::path& video,
    const records::EncounterDb& db, const EngineOptions& options = {}, std::string* version = nullptr);

// One download of a release text.
struct EngineDownload {
  std::uint16_t status = 0;
  std::string body;
};
// Err: the client's error text.
using EngineFetch = std::function<Result<EngineDownload, std::string>(const std::string& url)>;

// Checks, tries and installs `release` under `base`/modules/server; every
// outcome is a log line.
void update_engine(const std::filesystem::path& base, const records::EngineRelease& release,
                   const EngineFetch& fetch, const EngineOptions& options = {});

// "200 OK", "404 Not Found", ...
std::string http_status_text(std::uint16_t status);

}  // namespace dl::scripting
