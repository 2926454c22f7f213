// The script run commands: one pull, several pulls (worker threads, result
// cache, progress events, cancel by run id) and a summary over gathered
// results. The script host itself is src/scripting.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "analysis/package.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "json/write.hpp"
#include "library/db_recordings.hpp"
#include "scripting/run.hpp"
#include "state/app_state.hpp"

#define DL_SCRIPT_ARG(var, type, call, key)                          \
  auto var##_arg = ::dl::commands::arg<type>(call, key);             \
  if (!var##_arg) co_return ::dl::Err(std::move(var##_arg).error()); \
  type var = std::move(*var##_arg)

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

// Run id -> cancel flag, while a multi-pull run's script phase lasts.
struct ScriptRunRegistry {
  std::mutex lock;  // guards runs
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> runs;
};
ScriptRunRegistry& script_run_registry() {
  static ScriptRunRegistry registry;
  return registry;
}

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> on_blocking_pool(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

Outcome answer(const Result<Result<scripting::ScriptResult, scripting::BackendError>, runtime::JoinError>& ran) {
  if (!ran) return encode(CommandError::backend(runtime::join_failure_text("script task", ran.error())));
  if (!*ran) return encode(CommandError::backend(ran->error().text));
  return scripting::serialize_script_result(**ran);
}

// A pull job {id, context} or [id, context].
Result<std::pair<std::string, json::Value>, std::string> read_pull_job(const json::Value& v) {
  const json::Value* id = nullptr;
  const json::Value* context = nullptr;
  if (v.is_object()) {
    id = v.find("id");
    context = v.find("context");
    if (id == nullptr) return Err(std::string("missing field `id`"));
    if (context == nullptr) return Err(std::string("missing field `context`"));
  } else if (v.is_array()) {
    if (v.as_array().size() != 2) {
      return Err("invalid length " + std::to_string(v.as_array().size()) +
                 ", expected struct ScriptPullJob with 2 elements");
    }
    id = &v.as_array()[0];
    context = &v.as_array()[1];
  } else {
    return Err(std::string("invalid type: expected struct ScriptPullJob"));
  }
  if (!id->is_string()) return Err("invalid type: " + json::to_text(*id) + ", expected a string");
  return std::pair(id->as_string(), *context);
}

}  // namespace

runtime::Task<Outcome> script_run_pull(Call call, const Row&) {
  DL_SCRIPT_ARG(id, std::string, call, "id");
  DL_SCRIPT_ARG(source, std::string, call, "source");
  DL_SCRIPT_ARG(params, json::Value, call, "params");
  DL_SCRIPT_ARG(context, json::Value, call, "context");
  auto video = co_await load_analysis_package(call.state, id);
  if (!video) co_return scripting::serialize_script_result(scripting::failed_result("no_package"));
  auto job = [video = *video, source, params, context] {
    return scripting::run_script_analyze(video, source, params, context);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  co_return answer(ran);
}

runtime::Task<Outcome> script_run_summary(Call call, const Row&) {
  DL_SCRIPT_ARG(source, std::string, call, "source");
  DL_SCRIPT_ARG(results, json::Value, call, "results");
  DL_SCRIPT_ARG(params, json::Value, call, "params");
  auto job = [source, results, params] { return scripting::run_script_summary(source, results, params); };
  auto ran = co_await on_blocking_pool(std::move(job));
  co_return answer(ran);
}

runtime::Task<Outcome> script_run_pulls(Call call, const Row&) {
  DL_SCRIPT_ARG(run_id, std::string, call, "runId");
  DL_SCRIPT_ARG(pulls, json::Value, call, "pulls");
  DL_SCRIPT_ARG(source, std::string, call, "source");
  DL_SCRIPT_ARG(params, json::Value, call, "params");
  if (!pulls.is_array()) {
    co_return Err(json_string(bad_arg_text(call.name, "pulls", "invalid type: expected a sequence")));
  }
  std::vector<std::pair<std::string, json::Value>> read;
  for (const json::Value& item : pulls.as_array()) {
    auto job = read_pull_job(item);
    if (!job) co_return Err(json_string(bad_arg_text(call.name, "pulls", job.error())));
    read.push_back(std::move(*job));
  }
  std::vector<scripting::ScriptPullJob> jobs;
  for (auto& [id, context] : read) {
    auto video = co_await load_analysis_package(call.state, id);
    jobs.push_back({video, std::move(context)});
  }
  const fs::path cache_dir = (call.state ? call.state->app_data_dir : fs::path()) / "script-cache";
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(script_run_registry().lock);
    script_run_registry().runs[run_id] = flag;
  }
  std::shared_ptr<AppHandle> app = call.app;
  auto job = [jobs = std::move(jobs), source, params, cache_dir, flag, app, run_id] {
    scripting::ScriptRunControl control{flag, std::chrono::steady_clock::now() + std::chrono::seconds(120)};
    return scripting::run_script_pulls(
        jobs, source, params, cache_dir, control, [&](std::uint64_t done, std::uint64_t total) {
          if (!app) return;
          json::Writer w;
          w.begin_object();
          w.key("run_id");
          w.string(run_id);
          w.key("done");
          w.u64(done);
          w.key("total");
          w.u64(total);
          w.end_object();
          auto text = std::move(w).finish();
          if (text) (void)app->emit("script-progress", std::move(*text));
        });
  };
  // Named first: g++ 12 frees a closure written inside co_await twice.
  auto ran = co_await on_blocking_pool(std::move(job));
  {
    std::lock_guard lock(script_run_registry().lock);
    auto it = script_run_registry().runs.find(run_id);
    if (it != script_run_registry().runs.end() && it->second == flag) script_run_registry().runs.erase(it);
  }
  if (!ran) co_return encode(CommandError::backend(runtime::join_failure_text("script task", ran.error())));
  co_return scripting::serialize_script_results(*ran);
}

Outcome script_cancel(Call& call, const Row&) {
  auto run_id = arg<std::string>(call, "runId");
  if (!run_id) return Err(std::move(run_id).error());
  std::lock_guard lock(script_run_registry().lock);
  auto it = script_run_registry().runs.find(*run_id);
  if (it != script_run_registry().runs.end()) it->second->store(true);
  return encode_null();
}

}  // namespace dl::commands
