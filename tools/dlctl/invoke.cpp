// dlctl invoke NAME [JSON] [--form FORM --out FILE]: runs one interface
// command in-process against the data folder, prints its answer ("ok: JSON"
// or "error: JSON") and then every event it emitted ("event NAME: JSON").
// With --form the command may answer in that form instead of JSON text (as a
// page that reads it): such an answer's body goes to FILE and the answer line
// says "ok (FORM): N bytes in FILE". Exit code 0 for ok, 1 for an error.
#include <cstdio>
#include <fstream>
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

int invoke(const dlctl::Args& all) {
  dlctl::Args args;
  std::string form;
  std::string out_file;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if ((all[i] == "--form" || all[i] == "--out") && i + 1 < all.size()) {
      (all[i] == "--form" ? form : out_file) = all[i + 1];
      ++i;
    } else {
      args.push_back(all[i]);
    }
  }
  if (args.empty() || args.size() > 2 || form.empty() != out_file.empty()) {
    std::fprintf(stderr, "usage: dlctl invoke NAME ['JSON arguments'] [--form FORM --out FILE]\n");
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

  struct Answered {
    bool ok = false;
    std::string text;
    std::string form;  // set: `text` is the body in that form
  };
  std::promise<Answered> answered;
  auto answer = answered.get_future();
  dl::platform::InvokeRequest request;
  request.command = args[0];
  request.payload = std::move(*payload);
  request.window_label = "main";
  request.app = handle;
  if (!form.empty()) request.forms.push_back(form);
  request.responder = dl::platform::Responder(
      [&answered](bool ok, std::string json_text) {
        answered.set_value({ok, std::move(json_text), {}});
      },
      [&answered](std::string in_form, std::string body) {
        answered.set_value({true, std::move(body), std::move(in_form)});
      });
  if (!dispatcher.invoke_handler(request)) {
    request.responder.answer(false, dl::commands::json_string("Command " + args[0] + " not found"));
  }
  const Answered got = answer.get();
  const bool ok = got.ok;
  (*runtime)->shutdown();
  if (!got.form.empty()) {
    std::ofstream file(out_file, std::ios::binary);
    file.write(got.text.data(), static_cast<std::streamsize>(got.text.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "dlctl: cannot write %s\n", out_file.c_str());
      return 1;
    }
    std::printf("ok (%s): %zu bytes in %s\n", got.form.c_str(), got.text.size(), out_file.c_str());
  } else {
    std::printf("%s: %s\n", ok ? "ok" : "error", got.text.c_str());
  }
  for (const auto& [event, event_payload] : handle->events()) {
    std::printf("event %s: %s\n", event.c_str(), event_payload.c_str());
  }
  return ok ? 0 : 1;
}

const dlctl::Registrar kInvoke{
    "invoke", "run one interface command: invoke NAME ['JSON'] [--form FORM --out FILE]", invoke};

}  // namespace
