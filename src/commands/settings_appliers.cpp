#include "commands/settings_appliers.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

#include "base/file_read.hpp"
#include "base/paths.hpp"
#include "cloud/client.hpp"
#include "cloud/endpoint.hpp"
#include "commands/folder_paths.hpp"
#include "commands/folder_rules.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "library/db_scans.hpp"
#include "library/folder.hpp"
#include "log/log.hpp"
#include "net/url.hpp"
#include "platform/system/system.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dusklanterns::commands";

std::atomic<AssetScope*> g_scope{nullptr};

// The parent folders of every "src" text that names an absolute path, at any
// depth of `value`.
void collect_src_folders(const json::Value& value, std::vector<fs::path>& out) {
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) collect_src_folders(element, out);
    return;
  }
  if (!value.is_object()) return;
  if (const json::Value* src = value.find("src"); src && src->is_string()) {
    const fs::path path(src->as_string());
    if (path.is_absolute() && path.has_parent_path() && path.parent_path() != path) {
      out.push_back(path.parent_path());
    }
  }
  for (const auto& member : value.as_object()) collect_src_folders(member.second, out);
}

// The two name one folder once "." and ".." and links are resolved.
bool same_real_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path real_a = fs::weakly_canonical(a, ec);
  if (ec) return same_folder(a.lexically_normal(), b.lexically_normal());
  const fs::path real_b = fs::weakly_canonical(b, ec);
  if (ec) return same_folder(a.lexically_normal(), b.lexically_normal());
  return same_folder(real_a, real_b);
}

// Sorted by components without equal neighbours.
std::vector<fs::path> unique_folders(std::vector<fs::path> folders) {
  std::vector<fs::path> keyed;
  for (fs::path& folder : folders) keyed.push_back(folder_key(folder));
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  return keyed;
}

}  // namespace

std::vector<AssetGrant> asset_scope_grants(const config::AppConfig& settings,
                                           const fs::path& data_dir, library::LibraryDb* db) {
  std::vector<AssetGrant> grants;
  // A recordings folder that could never be saved (the root, a system
  // folder, the data folder itself or one above it) is not served, whatever
  // the file says; one below the data folder still is.
  const auto fault = recordings_path_fault(settings.recordings_dir, data_dir);
  if (!fault ||
      (*fault == FolderFault::InsideData && !same_real_folder(settings.recordings_dir, data_dir))) {
    grants.push_back({AssetGrant::Kind::Tree, settings.recordings_dir});
  }
  grants.push_back({AssetGrant::Kind::Entries, data_dir / "covers"});
  for (const config::CoverSlot& slot : settings.recorder.cover_slots) {
    if (const auto* image = std::get_if<config::CoverFill::Image>(&slot.fill.value)) {
      grants.push_back({AssetGrant::Kind::File, fs::path(image->path)});
    }
  }
  const char* overrides = std::getenv("DL_LOCAL_OVERRIDES");
  if (overrides != nullptr && std::string_view(overrides) == "1") {
    if (auto text = read_whole_file(data_dir / "mechanics.local.json")) {
      if (auto value = json::parse(*text)) {
        std::vector<fs::path> folders;
        collect_src_folders(*value, folders);
        for (fs::path& folder : unique_folders(std::move(folders))) {
          grants.push_back({AssetGrant::Kind::Entries, std::move(folder)});
        }
      }
    }
  }
  if (db != nullptr) {
    // A recording outside the recordings folder grants its own files only:
    // its video and the side files that share its stem, as they are now,
    // never through a symbolic link. A row widens nothing else. Each folder
    // is listed once, however many recordings it holds.
    if (auto paths = library::list_recording_paths(*db)) {
      std::map<fs::path, std::set<std::string>> stems_by_folder;
      for (const std::string& file : *paths) {
        const fs::path video(file);
        const fs::path parent = video.parent_path();
        if (parent.empty() || !video.is_absolute() || video.extension() != ".mp4") continue;
        if (folder_inside(parent, settings.recordings_dir)) continue;
        // The whole name before ".mp4": ".evil.mp4" owns ".evil.*", never
        // every dot file of its folder.
        std::string stem = library::lossy_file_name(video);
        stem.resize(stem.size() - 4);
        if (stem.empty()) continue;
        stems_by_folder[parent].insert(std::move(stem));
      }
      for (const auto& [folder, stems] : stems_by_folder) {
        std::vector<fs::path> own;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = library::lossy_file_name(it->path());
          bool owned = false;
          for (std::size_t dot = name.find('.'); !owned && dot != std::string::npos;
               dot = name.find('.', dot + 1)) {
            owned = dot > 0 && stems.count(name.substr(0, dot)) > 0;
          }
          if (!owned) continue;
          std::error_code kind_error;
          if (!fs::is_regular_file(it->symlink_status(kind_error))) continue;
          own.push_back(it->path());
        }
        std::sort(own.begin(), own.end());
        for (fs::path& member : own) grants.push_back({AssetGrant::Kind::File, std::move(member)});
      }
    }
  }
  return grants;
}

void update_asset_scopes(AssetScope& scope, const config::AppConfig& settings,
                         const fs::path& data_dir, library::LibraryDb* db) {
  scope.set_grants(asset_scope_grants(settings, data_dir, db));
}

void set_process_asset_scope(AssetScope* scope) { g_scope.store(scope); }

void update_asset_scopes_here(const config::AppConfig& settings, const fs::path& data_dir,
                              library::LibraryDb* db) {
  if (AssetScope* scope = g_scope.load()) update_asset_scopes(*scope, settings, data_dir, db);
}

fs::path default_autostart_dir() { return platform::system::autostart_dir(); }

void set_autostart(bool enabled, const fs::path& dir) {
  const auto exe = own_executable();
  if (!exe) return;
  (void)platform::system::set_autostart_entry(dir, *exe, enabled);
}

void clear_landed_update_attempt(const fs::path& config_path, const std::string& running_version) {
  bool landed = false;
  (void)config::commit_config(config_path, [&](config::AppConfig& settings) {
    landed = !settings.update_attempt_version.empty() &&
             settings.update_attempt_version == running_version;
    if (landed) {
      settings.update_attempt_version.clear();
      settings.update_attempt_count = 0;
    }
  });
  if (landed) {
    DL_INFO(kTarget, "update to {} landed — clearing the install-attempt guard", running_version);
  }
}

std::vector<std::string> update_endpoints(const std::optional<std::string>& channel) {
  std::vector<std::pair<std::string, std::string>> query;
  if (channel) query.emplace_back("channel", *channel);
  const std::string candidates[] = {
      cloud::api_base_url() + cloud::build_api_url_with_query("/releases/latest", query),
      cloud::get_service_origin() + "/recorder/version.json"};
  std::vector<std::string> endpoints;
  for (const std::string& text : candidates) {
    if (net::parse_url(text)) endpoints.push_back(text);
  }
  return endpoints;
}

std::uint32_t update_attempts_for_version(const fs::path& config_path,
                                          const std::string& version) {
  const config::AppConfig settings = config::read_config(config_path);
  return settings.update_attempt_version == version ? settings.update_attempt_count : 0;
}

}  // namespace dl::commands
