// Recomputing the phase spans of stored recordings: through the analysis engine,
// else from the recording's combat-log slice ("<video>.clog.gz"), merged into the
// recording's spans and stamped with the phase rules and engine used. The refresh
// run redoes every recording whose stamp is out of date and sends the new spans of
// uploaded recordings to the service. Log lines: target "dusklanterns::phase_refresh".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.hpp"
#include "library/db_scans.hpp"
#include "orchestrator/encounter_db.hpp"
#include "orchestrator/engine_port.hpp"
#include "orchestrator/service_port.hpp"
#include "records/pull.hpp"
#include "runtime/cells.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator {

inline constexpr const char* kPhaseRefreshTarget = "dusklanterns::phase_refresh";

// The library handle: the connection behind its lock (poisoned: unusable).
using LibraryHandle = runtime::Locked<library::LibraryDb>;

// The stamp of spans computed with the encounter's phase rules and the engine of
// `engine_version`: bit 63 clear, bits 62..32 the FNV-1a 32-bit hash of the version
// text (top bit cleared), bits 31..0 the entry's phases_hash. None when the id is
// negative or above 4294967295, the encounter is unknown or has no phases_hash.
std::optional<std::int64_t> expected_phases_hash(std::int64_t encounter_id, const EncounterDb& db,
                                                 std::string_view engine_version);

// The engine's version text, or "" when it cannot be loaded (silently). Blocking.
std::string load_engine_context(EnginePort& engine, const std::filesystem::path& data_dir);

// The engine's phases for the recording, else (engine failure, logged as a warning
// "phase refresh: Engine scheiterte an {video}: {error}", or nothing to say) the
// slice's phases; none when the slice file does not exist. Blocking.
std::optional<records::PhaseResult> refresh_phases_with_engine(
    EnginePort& engine, const std::filesystem::path& data_dir,
    const std::filesystem::path& video_path, const EncounterDb& db);

// refresh_phases_with_engine, and with a result the engine version text to store
// (load_engine_context). The job the refresh runs on the blocking pool.
std::optional<EnginePhases> recompute_recording_phases(EnginePort& engine,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& video_path,
                                                       const EncounterDb& db);

struct StoredSpans {
  std::vector<records::TimelineSpan> spans;  // the whole list as stored
  bool had_phase_spans = false;              // the result held at least one "phase" span
};

// Stores `result` for recording `id`: when it has phase spans, the current list had
// some, or the curve is not empty, the current list's non-phase spans plus the new
// phase spans (stably sorted by start) are stored with the curve, pct, schema
// version and stamp (NULL when expected_phases_hash gives none) in one transaction,
// and returned. Otherwise only the stamp is written and none is returned; also none
// when the library lock is unusable (nothing written). Takes the library lock.
std::optional<StoredSpans> recompute_phase_spans(
    const LibraryHandle& library, const EncounterDb& db, std::string_view engine_version,
    std::string_view id, const std::vector<records::TimelineSpan>& current_spans,
    const records::PhaseResult& result);

// After the event tables of recording `id` were written: recomputes its phases
// through the engine only (no slice fallback) and stores them. An engine failure
// logs "Phasen nach dem Export: Engine scheiterte an {video}: {error}". When the
// row cannot be read back, nothing is stored (the row's other spans would be lost).
// Blocking: call on the export's own thread.
void refresh_phases_after_export(EnginePort& engine, const LibraryHandle& library,
                                 const EncounterDb& db, const std::filesystem::path& data_dir,
                                 std::string_view id, const std::filesystem::path& video_path);

// The candidates whose encounter is known with a phases_hash and whose stored stamp
// is NULL or differs from the expected one, in their order.
std::vector<library::PhaseRefreshRow> select_recordings_needing_phase_refresh(
    std::vector<library::PhaseRefreshRow> candidates, const EncounterDb& db,
    std::string_view engine_version);

// The span push body: {"boss_hp" (only with samples), "encounter_db_version",
// "hp_pct" (null without pct), "spans"}, keys in alphabetical order at every level.
std::string span_push_body(const std::vector<records::TimelineSpan>& spans,
                           const std::vector<records::HpSample>& curve,
                           const std::optional<records::FightPct>& pct,
                           std::uint32_t encounter_db_version);

// PATCH "/recordings/{cloud_record_id}/spans" with span_push_body; the answer must
// read as {"data": Recording}. Err: "invalid id" (nothing sent) or the failed step.
runtime::Task<Result<void, ServiceError>> push_recording_spans(
    ServicePort& service, ServiceSession session, std::string cloud_record_id,
    std::vector<records::TimelineSpan> spans, std::vector<records::HpSample> curve,
    std::optional<records::FightPct> pct, std::uint32_t encounter_db_version);

// What a refresh run works with. All referenced objects outlive the run.
struct PhaseRefreshContext {
  runtime::Runtime* runtime = nullptr;  // its blocking pool runs every blocking step
  runtime::Clock* clock = nullptr;      // the 150 ms pause after each recording
  LibraryHandle library;
  ServicePort* service = nullptr;
  EnginePort* engine = nullptr;
  std::filesystem::path data_dir;
};

// One refresh run over the library (see the file comment). Returns at once when a
// run is already in progress anywhere in the process. Every failure is logged or
// dropped. Ends with "phase refresh: {n} recording(s) recomputed after an encounter
// DB change" when recordings were selected.
runtime::Task<void> refresh_recording_phases(PhaseRefreshContext ctx, EncounterDbSnapshot snapshot);

// Whether a refresh run is in progress.
bool phase_refresh_running() noexcept;

}  // namespace dl::orchestrator
