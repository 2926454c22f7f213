#include "scripting/run.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "analysis/frame.hpp"
#include "analysis/package.hpp"
#include "analysis/read.hpp"
#include "base/file_read.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/thread.hpp"
#include "scripting/detail/vm.hpp"

namespace dl::scripting {

namespace fs = std::filesystem;
using detail::Vm;
using Clock = std::chrono::steady_clock;
using detail::begin_background_teardown;
using detail::end_background_teardown;

// A run's thread: the engine's native stack quota and the prelude's frames
// below it, with room to spare.
constexpr std::size_t kRunStackBytes = 8 << 20;

namespace {

std::atomic<std::uint64_t> g_entered_runs{0};

std::uint64_t ms_since(Clock::time_point start) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string missing_entry_text(std::string_view name) {
  return "Das Script definiert keine Funktion `" + std::string(name) + "`.";
}

Result<std::unique_ptr<Vm>, BackendError> new_script_runtime() {
  detail::VmLimits limits;
  limits.control = thread_run_control();
  auto vm = Vm::create(limits);
  if (!vm) return Err(BackendError{std::move(vm).error()});
  return std::move(*vm);
}

// The stages shared by both runs up to the entry function; Err: the text.
Result<Vm::Ref, std::string> prepare(Vm& vm, std::string_view source, std::string_view entry) {
  if (auto r = vm.install_log(); !r) return Err(std::move(r).error());
  if (auto r = vm.eval(kScriptPrelude); !r) return Err("prelude: " + r.error());
  if (auto r = vm.eval(source); !r) return Err(std::move(r).error());
  auto fn = vm.global(entry);
  if (!fn || !vm.is_function(*fn)) return Err(missing_entry_text(entry));
  return *fn;
}

std::string backend_js(Vm& vm, const std::string& error) {
  if (vm.aborted()) return kAbortText;
  return "backend: js: " + error;
}

// The entry's value as the run's result.
Result<json::Value, std::string> result_of(Vm& vm, Vm::Ref value) {
  auto text = vm.stringify(value);
  if (!text) return Err(std::move(text).error());
  auto parsed = json::parse(*text ? **text : std::string("null"));
  if (!parsed) return Err("Ergebnis ist kein JSON: " + parsed.error().text());
  return std::move(*parsed);
}

ScriptResult finish(Vm& vm, Result<json::Value, std::string> outcome) {
  ScriptResult r;
  r.logs = vm.logs().lines;
  if (outcome) {
    r.ok = true;
    r.result = std::move(*outcome);
  } else {
    r.error = std::move(outcome).error();
  }
  return r;
}

Result<json::Value, std::string> analyze_stages(Vm& vm, std::string_view source,
                                                const std::string& meta_text,
                                                const json::Value& params,
                                                const json::Value& context,
                                                std::shared_ptr<const PullEventStore> store) {
  auto fn = prepare(vm, source, "analyze");
  if (!fn) return Err(std::move(fn).error());
  if (auto r = vm.install_event_natives(std::move(store)); !r) return Err(backend_js(vm, r.error()));
  auto meta = vm.json_parse(meta_text);
  if (!meta) return Err(backend_js(vm, detail::kExceptionText));
  auto ctx = vm.json_parse(json::to_text(context));
  if (!ctx) return Err(backend_js(vm, detail::kExceptionText));
  auto make = vm.global("__makePull");
  if (!make) return Err(backend_js(vm, detail::kExceptionText));
  if (!vm.is_function(*make)) return Err(backend_js(vm, "__makePull is not a function"));
  auto pull = vm.call(*make, std::nullopt, {*meta, *ctx});
  if (!pull) return Err(backend_js(vm, detail::kExceptionText));
  auto p = vm.json_parse(json::to_text(params));
  if (!p) return Err(std::move(p).error());
  g_entered_runs.fetch_add(1);
  auto value = vm.call(*fn, std::nullopt, {*pull, *p});
  if (!value) return Err(std::move(value).error());
  auto settled = vm.settle(*value);
  if (!settled) return Err(std::move(settled).error());
  return result_of(vm, *settled);
}

std::optional<std::uint32_t> death_limit_of(const json::Value& context) {
  const json::Value* limit = context.find("deathLimit");
  if (limit == nullptr || !limit->is_number() || limit->number_kind() != json::NumberKind::U64) {
    return std::nullopt;
  }
  const std::uint64_t n = limit->as_u64();
  if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
  return std::uint32_t(n);
}

std::optional<unsigned> usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return unsigned(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

void fnv(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= 0xFF;
  h *= 0x100000001b3ull;
}

}  // namespace

namespace {

// A finished run with what it leaves to drop: the runtime and the store.
struct AnalyzeRun {
  Result<ScriptResult, BackendError> result;
  std::unique_ptr<Vm> vm;
  std::shared_ptr<const PullEventStore> store;
};

AnalyzeRun analyze_run(const fs::path& video, std::string_view source, const json::Value& params,
                       const json::Value& context) {
  auto meta_text = analysis::read_meta_text(video);
  if (!meta_text) return {Err(BackendError{std::move(meta_text).error()}), nullptr, nullptr};
  const Clock::time_point load_start = Clock::now();
  std::optional<std::uint32_t> cut;
  json::Value script_context = context;
  if (context.is_object()) {
    if (auto n = death_limit_of(context)) {
      cut = analysis::nth_player_death_ms(video, *n);
      if (cut) script_context["deathCutoffMs"] = *cut;
    }
  }
  auto store = engine_pull_columns(video, cut);
  if (!store) return {Err(BackendError{std::move(store).error()}), nullptr, nullptr};
  auto shared = std::make_shared<const PullEventStore>(std::move(*store));
  const std::uint64_t load_ms = ms_since(load_start);

  const Clock::time_point run_start = Clock::now();
  auto vm = new_script_runtime();
  if (!vm) return {Err(std::move(vm).error()), nullptr, std::move(shared)};
  ScriptResult r = finish(**vm, analyze_stages(**vm, source, *meta_text, params, script_context, shared));
  r.ms = load_ms + ms_since(run_start);
  return {std::move(r), std::move(*vm), std::move(shared)};
}

}  // namespace

std::uint64_t entered_script_runs() { return g_entered_runs.load(); }

Result<ScriptResult, BackendError> run_script_analyze(const fs::path& video, std::string_view source,
                                                      const json::Value& params,
                                                      const json::Value& context) {
  // The run gets a thread of its own that answers first and then drops the
  // runtime and the store: their teardown (a last collection, hundreds of
  // megabytes given back) is not part of the wait.
  using Answer = Result<ScriptResult, BackendError>;
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = answer->get_future();
  const std::optional<ScriptRunControl> control = thread_run_control();
  auto body = [&video, source, &params, &context, control, answer] {
    set_thread_run_control(control);
    std::optional<AnalyzeRun> run;
    try {
      run.emplace(analyze_run(video, source, params, context));
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
    if (run) {
      answer->set_value(std::move(run->result));
      // From here on the caller may be gone: only what the run owns.
      run.reset();
    }
    end_background_teardown();
  };
  begin_background_teardown();
  auto thread = runtime::spawn_thread({.name = "script-run", .stack_size = kRunStackBytes}, body);
  if (!thread) {
    body();
  } else {
    thread->detach();
  }
  return future.get();
}

Result<ScriptResult, BackendError> run_script_summary(std::string_view source,
                                                      const json::Value& results,
                                                      const json::Value& params) {
  const Clock::time_point start = Clock::now();
  auto vm = new_script_runtime();
  if (!vm) return Err(std::move(vm).error());
  Vm& v = **vm;
  auto outcome = [&]() -> Result<json::Value, std::string> {
    auto fn = prepare(v, source, "summarize");
    if (!fn) return Err(std::move(fn).error());
    auto res = v.json_parse(json::to_text(results));
    if (!res) return Err(std::move(res).error());
    auto p = v.json_parse(json::to_text(params));
    if (!p) return Err(std::move(p).error());
    g_entered_runs.fetch_add(1);
    auto value = v.call(*fn, std::nullopt, {*res, *p});
    if (!value) return Err(std::move(value).error());
    auto settled = v.settle(*value);
    if (!settled) return Err(std::move(settled).error());
    return result_of(v, *settled);
  }();
  ScriptResult r = finish(v, std::move(outcome));
  vm->reset();
  r.ms = ms_since(start);
  return r;
}

unsigned script_worker_count(std::optional<unsigned> processors, std::size_t jobs) {
  const unsigned n = processors.value_or(2);
  unsigned workers = n <= 1 ? 1 : n <= 5 ? n / 2 : 3;
  if (workers > jobs) workers = unsigned(jobs);
  return std::max(workers, 1u);
}

std::optional<std::string> script_cache_key(std::string_view source, const json::Value& params,
                                            const json::Value& context, const fs::path& video) {
  const fs::path events = analysis::analysis_paths(video).events;
  std::error_code ec;
  const auto size = fs::file_size(events, ec);
  if (ec) return std::nullopt;
  const auto written = fs::last_write_time(events, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t h = 0xcbf29ce484222325ull;
  fnv(h, kScriptPrelude);
  fnv(h, source);
  fnv(h, json::to_text(params));
  fnv(h, json::to_text(context));
  fnv(h, events.string());
  fnv(h, std::to_string(size) + ":" + std::to_string(ms));
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex);
}

void prune_script_cache(const fs::path& dir, std::size_t limit) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e;
    auto t = fs::last_write_time(entry.path(), e);
    entries.emplace_back(e ? fs::file_time_type::min() : t, entry.path());
  }
  if (entries.size() <= limit) return;
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 0; i + limit < entries.size(); ++i) {
    std::error_code e;
    fs::remove(entries[i].second, e);
  }
}

std::vector<ScriptResult> run_script_pulls(const std::vector<ScriptPullJob>& jobs,
                                           std::string_view source, const json::Value& params,
                                           const fs::path& cache_dir,
                                           const ScriptRunControl& control,
                                           const ScriptProgressFn& progress) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  struct Slot {
    std::mutex lock;
    std::optional<ScriptResult> result;
  };
  std::vector<Slot> slots(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  const std::uint64_t total = jobs.size();

  auto worker = [&] {
    set_thread_run_control(control);
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= jobs.size()) break;
      const ScriptPullJob& job = jobs[index];
      ScriptResult r;
      if (control.cancel->load() || Clock::now() > control.deadline) {
        r = failed_result("cancelled");
      } else if (!job.video) {
        r = failed_result("no_package");
      } else {
        auto key = script_cache_key(source, params, job.context, *job.video);
        std::optional<json::Value> cached;
        if (key) {
          if (auto text = read_whole_file(cache_dir / (*key + ".json"))) {
            if (auto v = json::parse(*text)) cached = std::move(*v);
          }
        }
        if (cached) {
          r.ok = true;
          r.result = std::move(cached);
        } else {
          try {
            auto run = run_script_analyze(*job.video, source, params, job.context);
            if (!run) {
              r = failed_result(run.error().display());
            } else {
              r = std::move(*run);
              if (key && r.ok) {
                std::ofstream out(cache_dir / (*key + ".json"), std::ios::binary | std::ios::trunc);
                out << json::to_text(*r.result);
              }
            }
          } catch (const std::exception& e) {
            r = failed_result(std::string("backend: script task: ") + e.what());
          }
        }
      }
      {
        std::lock_guard lock(slots[index].lock);
        slots[index].result = std::move(r);
      }
      const std::uint64_t now_done = done.fetch_add(1) + 1;
      if (progress) progress(now_done, total);
    }
    set_thread_run_control(std::nullopt);
  };

  const unsigned count = script_worker_count(usable_processors(), jobs.size());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  prune_script_cache(cache_dir);

  std::vector<ScriptResult> out;
  out.reserve(jobs.size());
  for (Slot& slot : slots) {
    std::lock_guard lock(slot.lock);
    out.push_back(slot.result ? std::move(*slot.result) : failed_result("cancelled"));
  }
  return out;
}

}  // namespace dl::scripting
