// The entry points of user scripts: an analysis run over one pull (the
// script's `analyze`), a summary run over gathered results (`summarize`), and
// a run over several pulls on 1 to 3 worker threads with a result cache in a
// folder. Each run creates its runtime on the calling (or worker) thread and
// drops it before returning. Blocking: call from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/value.hpp"
#include "scripting/script.hpp"

namespace dl::scripting {

// The fixed text every run evaluates before the user's script.
extern const std::string_view kScriptPrelude;
// Its first part alone: the standard library functions this engine lacks,
// which the analysis engine's contexts get too.
extern const std::string_view kScriptBuiltins;

// How many runs, in this process, have reached their entry function: past
// this point only the user's own code runs. Lets a caller tell a run inside
// the script from one still starting.
std::uint64_t entered_script_runs();

// Over the pull whose package lies beside `video`. Err (no result): the meta
// file cannot be read, the events table cannot be loaded, no runtime.
Result<ScriptResult, BackendError> run_script_analyze(const std::filesystem::path& video,
                                                      std::string_view source,
                                                      const json::Value& params,
                                                      const json::Value& context);

// Err: no runtime.
Result<ScriptResult, BackendError> run_script_summary(std::string_view source,
                                                      const json::Value& results,
                                                      const json::Value& params);

struct ScriptPullJob {
  std::optional<std::filesystem::path> video;  // none: the package could not be had
  json::Value context;
};

// Called once per finished pull, from the worker that finished it.
using ScriptProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One result per job, in job order; never fails as a whole. Workers carry
// `control`; the cache folder is created when missing and pruned to 3,000
// files afterwards.
std::vector<ScriptResult> run_script_pulls(const std::vector<ScriptPullJob>& jobs,
                                           std::string_view source, const json::Value& params,
                                           const std::filesystem::path& cache_dir,
                                           const ScriptRunControl& control,
                                           const ScriptProgressFn& progress);

// 16 lower-case hex digits; none when the events file's size or time cannot
// be read or the time lies before 1970.
std::optional<std::string> script_cache_key(std::string_view source, const json::Value& params,
                                            const json::Value& context,
                                            const std::filesystem::path& video);

// Workers for `jobs` pulls with `processors` usable processors (none: unknown).
unsigned script_worker_count(std::optional<unsigned> processors, std::size_t jobs);

inline constexpr std::size_t kScriptCacheLimit = 3000;
// Keeps the `limit` most recently written files of `dir`.
void prune_script_cache(const std::filesystem::path& dir, std::size_t limit = kScriptCacheLimit);

}  // namespace dl::scripting
