// The meter events of one recorded pull, read from the package the loader
// yields, written on the blocking pool (the reader keeps the last pull's
// rows and shares them here without a copy; a long list is written by a few
// threads at once): as JSON text, or for a caller that reads the column
// form and a long list, in columns.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "analysis/queries.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "records/meter.hpp"
#include "records/meter_columns.hpp"
#include "runtime/thread.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

// Rows of a list whose JSON text would be 2 to 4 MiB: from about here on the
// shell sends a JSON text by address (a row is 100 to 200 bytes of it).
constexpr std::size_t kColumnsFromRows = 20'000;

}  // namespace

runtime::Task<Outcome> get_meter_events(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const std::optional<std::filesystem::path> package = co_await load_analysis_package(*state, id);
  if (!package) co_return std::string("[]");
  // The text is written on the blocking pool too: hundreds of megabytes for a long pull.
  const bool columns = reads_form(call, records::kMeterColumnsForm);
  auto job = [video = *package, columns]() -> analysis::QueryResult<Answer> {
    auto rows = analysis::get_meter_events_shared(video);
    if (!rows) return Err(std::move(rows).error());
    // A long pull's answer is written by several threads at once.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // A caller that reads columns gets them once the JSON text would not
    // go with the answer message anyway.
    if (columns && (*rows)->size() >= kColumnsFromRows) {
      return Answer::in_form(std::string(records::kMeterColumnsForm),
                             records::encode_damage_events_columns(**rows, threads));
    }
    std::string out;
    records::encode_damage_events_result_parallel(out, **rows, threads);
    return Answer(std::move(out));
  };
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return encode(CommandError::backend("no runtime"));
  auto text = co_await rt->spawn_blocking(std::move(job));
  if (!text) {
    co_return encode(CommandError::backend(runtime::join_failure_text("Meter-Task", text.error())));
  }
  if (!*text) co_return encode(CommandError::backend(text->error()));
  co_return std::move(**text);
}

}  // namespace dl::commands
