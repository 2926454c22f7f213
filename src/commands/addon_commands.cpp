// Game add-on and combat-log folder commands: the add-on's state per
// configured install, installing, removing and opening it, and proposing the
// combat-log folder (found or picked).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "commands/folder_dialog.hpp"
#include "commands/folder_paths.hpp"
#include "commands/support_bodies.hpp"
#include "config/config_store.hpp"
#include "library/addon.hpp"
#include "library/game_install.hpp"
#include "log/log.hpp"
#include "orchestrator/process_probe.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dusklanterns::commands";

config::AppConfig settings_of(const Call& call) {
  // The settings file lives in the data folder of the shared state when one
  // is managed, else in the process's data folder.
  auto state = state_param(call);
  const fs::path dir = state ? (*state)->app_data_dir : fs::path();
  return config::read_config(dir / "config.toml");
}

Result<fs::path, CommandError> known_install_log_dir(const config::AppConfig& settings,
                                                     const std::string& folder) {
  for (const config::GameInstall& install : settings.games) {
    if (same_folder(install.log_dir, folder)) return fs::path(folder);
  }
  return Err(CommandError::backend("unknown game install"));
}

std::string failure_text(const library::BackendError& error) {
  if (error.kind == library::BackendError::Kind::Io && error.io) return io_error_text(error.io);
  return error.text();
}

CommandError command_error(const library::BackendError& error) {
  if (error.kind == library::BackendError::Kind::Io) {
    return error.io ? CommandError::io(error.io) : CommandError{CommandError::Kind::Io, error.message};
  }
  return CommandError::backend(error.message);
}

}  // namespace

runtime::Task<Outcome> addon_status(Call call, const Row&) {
  co_return encode(library::read_addon_info(settings_of(call).games));
}

runtime::Task<Outcome> addon_install(Call call, const Row&) {
  auto log_dir = arg<std::optional<std::string>>(call, "logDir");
  if (!log_dir) co_return Err(std::move(log_dir).error());
  const config::AppConfig settings = settings_of(call);
  std::vector<fs::path> targets;
  for (const config::GameInstall& install : settings.games) {
    const bool chosen = *log_dir ? same_folder(install.log_dir, **log_dir)
                                 : (install.version == "ptr" || install.version == "beta" ||
                                    install.version == "retail");
    if (chosen) targets.push_back(install.log_dir);
  }
  if (targets.empty()) {
    co_return encode(CommandError::backend("Kein passender WoW-Ordner konfiguriert"));
  }
  std::size_t installed = 0;
  std::vector<std::string> failures;
  for (const fs::path& target : targets) {
    auto done = library::install_game_addon(target);
    if (done) {
      ++installed;
    } else {
      failures.push_back(failure_text(done.error()));
    }
  }
  if (installed == 0) co_return encode(CommandError::backend(fmt::format("{}", fmt::join(failures, "; "))));
  if (!failures.empty()) {
    DL_WARN(kTarget, "addon install partially failed: {}", fmt::join(failures, "; "));
  }
  co_return encode(library::read_addon_info(settings.games));
}

runtime::Task<Outcome> addon_uninstall(Call call, const Row&) {
  auto log_dir = arg<std::string>(call, "logDir");
  if (!log_dir) co_return Err(std::move(log_dir).error());
  const config::AppConfig settings = settings_of(call);
  auto known = known_install_log_dir(settings, *log_dir);
  if (!known) co_return encode(known.error());
  auto removed = library::remove_game_addon(*known);
  if (!removed) co_return encode(command_error(removed.error()));
  co_return encode(library::read_addon_info(settings.games));
}

runtime::Task<Outcome> addon_open_folder(Call call, const Row&) {
  DL_CO_ARG(log_dir, std::string, call, "logDir");
  const config::AppConfig settings = settings_of(call);
  if (auto known = known_install_log_dir(settings, log_dir)) {
    if (auto dir = library::addon_dir(*known)) co_return co_await open_on_desktop(*dir);
  }
  co_return encode_null();
}

runtime::Task<Outcome> detect_log_dir(Call, const Row&) {
  library::GameInstallEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* prefix = std::getenv("WINEPREFIX")) env.wine_prefix = prefix;
  if (auto game = orchestrator::find_game_process()) {
    env.running = library::RunningGame{game->image_path, game->wine_prefix};
  }
  std::optional<std::string> found;
  if (auto dir = library::detect_game_install(env)) found = utf8_lossy(dir->string());
  co_return encode(found);
}

runtime::Task<Outcome> pick_log_dir(Call call, const Row&) {
  DL_CO_ARG(title, std::optional<std::string>, call, "title");
  FolderAnswer chosen = co_await pick_folder(title.value_or("WoW Logs-Ordner wählen"));
  if (!chosen.shown) co_return encode(no_dialog_error());
  co_return encode(chosen.folder);
}

}  // namespace dl::commands
