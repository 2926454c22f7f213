// Storage commands that read the recordings folder.
#include "commands/call.hpp"
#include "config/config_store.hpp"
#include "library/storage.hpp"
#include "records/command_results.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

// Walks the recordings folder of the current settings; the library is not
// touched. An unreadable folder counts as empty, so this never fails.
runtime::Task<Outcome> get_storage_usage(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = config::read_config((*state)->app_data_dir / "config.toml");
  records::StorageUsage usage;
  usage.used_bytes = library::recordings_dir_usage(settings.recordings_dir);
  usage.cap_gb = settings.recorder.storage_cap_gb;
  co_return encode(usage);
}

}  // namespace dl::commands
