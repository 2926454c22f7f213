// The meter events of one recorded pull, read from the package the loader
// yields on the blocking pool (the reader keeps the last pull's rows).
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/queries.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "records/meter.hpp"
#include "runtime/thread.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

runtime::Task<Outcome> get_meter_events(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const std::optional<std::filesystem::path> package = co_await load_analysis_package(*state, id);
  if (!package) co_return std::string("[]");
  auto job = [video = *package] { return analysis::get_meter_events_rows(video); };
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return encode(CommandError::backend("no runtime"));
  auto rows = co_await rt->spawn_blocking(std::move(job));
  if (!rows) {
    co_return encode(CommandError::backend(runtime::join_failure_text("Meter-Task", rows.error())));
  }
  if (!*rows) co_return encode(CommandError::backend(rows->error()));
  std::string out;
  records::encode_damage_events_result(out, **rows);
  co_return out;
}

}  // namespace dl::commands
