// dlctl invoke NAME [JSON]: runs one interface command in-process against the
// data folder, prints its answer ("ok: JSON" or "error: JSON") and then every
// event it emitted ("event NAME: JSON"). Exit code 0 for ok, 1 for an error.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "cloud/orchestrator_service.hpp"
#include "cloud/transfer.hpp"
#include "commands/command_error.hpp"
#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "orchestrator/encounter_db.hpp"
#include "runtime/runtime.hpp"
#include "scripting/orchestrator_engine.hpp"
#include "state/app_state.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

class RecordingHandle final : public dl::AppHandle {
 public:
  dl::Result<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    return dl::Ok{};
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

int invoke(const dlctl::Args& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: dlctl invoke NAME ['JSON arguments']\n");
    return 2;
  }
  auto payload = dl::json::parse(args.size() == 2 ? args[1] : "{}");
  if (!payload) {
    std::fprintf(stderr, "dlctl: arguments: %s\n", payload.error().text().c_str());
    return 2;
  }
  auto runtime = dl::runtime::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "dlctl: cannot start the runtime\n");
    return 1;
  }
  auto state = std::make_shared<dl::state::AppState>();
  state->app_data_dir = dl::data_dir();
  state->hide_to_tray_flag = dl::runtime::make_atomic(false);
  state->upload_controls = dl::cloud::new_transfer_registry();
  state->download_controls = dl::cloud::new_transfer_registry();
  state->speed_limit_kbps = dl::runtime::make_atomic<std::uint32_t>(0);
  auto library = dl::commands::open_library_cell(state->app_data_dir / "library.db");
  if (!library) {
    std::fprintf(stderr, "dlctl: library: %s\n", library.error().c_str());
  } else {
    state->db = std::move(*library);
  }
  // The encounter database as the application loads it at start-up.
  state->encounter_db = dl::runtime::make_read_write(dl::orchestrator::load_encounter_db(
      state->app_data_dir / dl::orchestrator::kEncounterDbFileName));
  // The service client (kept until exit) and the analysis engine.
  state->service = std::shared_ptr<dl::orchestrator::ServicePort>(std::shared_ptr<void>(),
                                                                  &dl::cloud::service_port());
  state->engine = std::make_shared<dl::scripting::ScriptEngine>();
  dl::commands::Dispatcher dispatcher((*runtime)->executor());
  dispatcher.manage(state);
  auto handle = std::make_shared<RecordingHandle>();

  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  dl::platform::InvokeRequest request;
  request.command = args[0];
  request.payload = std::move(*payload);
  request.window_label = "main";
  request.app = handle;
  request.responder = dl::platform::Responder([&answered](bool ok, std::string json_text) {
    answered.set_value({ok, std::move(json_text)});
  });
  if (!dispatcher.invoke_handler(request)) {
    request.responder.answer(false, dl::commands::json_string("Command " + args[0] + " not found"));
  }
  const auto [ok, text] = answer.get();
  (*runtime)->shutdown();
  std::printf("%s: %s\n", ok ? "ok" : "error", text.c_str());
  for (const auto& [event, event_payload] : handle->events()) {
    std::printf("event %s: %s\n", event.c_str(), event_payload.c_str());
  }
  return ok ? 0 : 1;
}

const dlctl::Registrar kInvoke{"invoke", "run one interface command: invoke NAME ['JSON']", invoke};

}  // namespace
