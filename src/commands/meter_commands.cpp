// The meter events of one recorded pull, read from the package the loader
// yields, written on the blocking pool (the reader keeps the last pull's
// rows and shares them here without a copy; a long list is written by a few
// threads at once): as JSON text while it goes with the answer message, and
// for a caller that reads the column form, in columns once the text would
// be parked (one form per size class; a page that reads columns never
// reads a parked meter text).
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "analysis/queries.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "platform/shell/shell.hpp"
#include "records/meter.hpp"
#include "records/meter_columns.hpp"
#include "runtime/thread.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

// The shortest row's JSON text (every row has its "ms"; "dmg" is the
// shortest kind) and the comma after it: a list of n rows has at least n
// times this much text.
constexpr std::size_t kLeastRowBytes =
    std::string_view(
        R"({"t":0,"ms":0,"source":"","target":0,"spell_id":0,"kind":"dmg","amount":0,"over":0,"pet":false,"crit":false},)")
        .size();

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
    // A caller that reads columns gets them where the JSON text would be
    // parked: surely so for a list that long, else once the text is written.
    auto in_columns = [&] {
      return Answer::in_form(std::string(records::kMeterColumnsForm),
                             records::encode_damage_events_columns(**rows, threads));
    };
    if (columns && (*rows)->size() * kLeastRowBytes >= platform::kParkedAnswerBytes) {
      return in_columns();
    }
    std::string out;
    records::encode_damage_events_result_parallel(out, **rows, threads);
    if (columns && out.size() >= platform::kParkedAnswerBytes) return in_columns();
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
