// The bodies of the settings, storage, add-on, service-information,
// diagnostics and queue-label commands, for the command table.
#pragma once

#include "commands/call.hpp"

namespace dl::commands {

// update_commands.cpp
runtime::Task<Outcome> check_update(Call call, const Row& row);
runtime::Task<Outcome> install_update(Call call, const Row& row);
runtime::Task<Outcome> install_stable(Call call, const Row& row);
// settings_commands.cpp
runtime::Task<Outcome> set_defensives_cache(Call call, const Row& row);
runtime::Task<Outcome> save_settings(Call call, const Row& row);
runtime::Task<Outcome> get_encounter_db_info(Call call, const Row& row);
// storage_commands.cpp
runtime::Task<Outcome> get_storage_breakdown(Call call, const Row& row);
runtime::Task<Outcome> preview_storage_cleanup(Call call, const Row& row);
runtime::Task<Outcome> run_cleanup_now(Call call, const Row& row);
Outcome disk_status(Call& call, const Row& row);
runtime::Task<Outcome> pick_recordings_dir(Call call, const Row& row);
runtime::Task<Outcome> check_folder(Call call, const Row& row);
// addon_commands.cpp
runtime::Task<Outcome> addon_status(Call call, const Row& row);
runtime::Task<Outcome> addon_install(Call call, const Row& row);
runtime::Task<Outcome> addon_uninstall(Call call, const Row& row);
runtime::Task<Outcome> addon_open_folder(Call call, const Row& row);
runtime::Task<Outcome> detect_log_dir(Call call, const Row& row);
runtime::Task<Outcome> pick_log_dir(Call call, const Row& row);
// service_commands.cpp
runtime::Task<Outcome> fetch_announcements(Call call, const Row& row);
runtime::Task<Outcome> fetch_app_config(Call call, const Row& row);
runtime::Task<Outcome> upload_diagnostics(Call call, const Row& row);
Outcome system_support(Call& call, const Row& row);
// Whether the desktop shows the tray icon (true before the state exists).
Outcome tray_shown(Call& call, const Row& row);
// queue_commands.cpp
Outcome cloud_upload_activities(Call& call, const Row& row);

}  // namespace dl::commands
