#include "config/config_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/random.hpp"
#include "config/auth_token_store.hpp"
#include "config/settings_file.hpp"
#include "log/log.hpp"

namespace dl::config {
namespace {

constexpr const char* kTarget = "dusklanterns::config";

std::atomic<std::uint64_t> g_revision{0};

struct BrokenMarker {
  std::filesystem::path path;
  std::filesystem::path backup;
};
std::mutex g_marker_mutex;
std::optional<BrokenMarker> g_marker;  // guarded by g_marker_mutex

// The last backup this process made. Keyed by the settings path as well as
// the content, so that a second settings file with the same broken text still
// gets its own copy.
struct LastBackup {
  std::filesystem::path path;
  std::uint64_t hash;
  std::filesystem::path backup;
  bool copied = false;
};
std::mutex g_backup_mutex;
std::optional<LastBackup> g_last_backup;  // guarded by g_backup_mutex

// Paths compared component by component: repeated separators, a trailing
// separator and "." after the first component do not count.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string errno_text(int error) { return std::system_category().message(error); }

enum class ReadOutcome { Read, Missing, Failed };

// A settings file is a few kilobytes; anything near this is no settings file
// (and would take long to read and parse).
constexpr std::size_t kMaxConfigBytes = 8u << 20;

// Reads only a regular file (a link to one too) of at most kMaxConfigBytes:
// a FIFO would block the start, a device or a huge file fill the memory.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& text,
                            std::string& error) {
  Result<std::string, FileReadError> bytes =
      read_file_bytes(path, {.kind = FileKind::Regular, .max_bytes = kMaxConfigBytes});
  if (!bytes) {
    const FileReadError& failure = bytes.error();
    if (failure.step == FileReadStep::Open && failure.error == ENOENT) return ReadOutcome::Missing;
    if (failure.step == FileReadStep::Open && failure.error == EINVAL) {
      error = "it is not a regular file";
    } else if (failure.step == FileReadStep::TooLarge) {
      error = "it is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB";
    } else {
      error = (failure.step == FileReadStep::Open ? "could not open the file: "
                                                  : "could not read the file: ") +
              errno_text(failure.error);
    }
    return ReadOutcome::Failed;
  }
  text.append(*bytes);
  return ReadOutcome::Read;
}

// The backup steps of a file that could not be read or parsed.
void set_aside(const std::filesystem::path& path, std::string_view text,
               const std::string& reason) {
  const std::uint64_t hash = fnv1a64(text);
  std::lock_guard backup_lock(g_backup_mutex);
  if (g_last_backup && g_last_backup->hash == hash && same_path(g_last_backup->path, path)) {
    note_config_broken(path, g_last_backup->backup);
    return;
  }
  // An earlier backup of the same second is kept: the new copy gets a suffix.
  const std::filesystem::path stamped = config_backup_path(path, std::time(nullptr));
  std::filesystem::path backup = stamped;
  std::error_code ec;
  for (int suffix = 1; std::filesystem::exists(backup, ec) && suffix < 1000; ++suffix) {
    backup = stamped;
    backup += "-" + std::to_string(suffix);
  }
  const bool copied = std::filesystem::copy_file(
                          path, backup, std::filesystem::copy_options::overwrite_existing, ec) &&
                      !ec;
  g_last_backup = LastBackup{path, hash, backup, copied};
  note_config_broken(path, backup);
  const std::string where = copied ? "copied to " + backup.string() : "NOT backed up";
  DL_ERROR(kTarget,
           "config.toml could not be parsed ({}); starting from defaults. The unreadable file "
           "was {} — settings are recoverable from there.",
           reason, where);
}

// Whether the broken file at `path` has its copy aside, so that writing over it
// loses nothing.
bool broken_file_backed_up(const std::filesystem::path& path) {
  std::lock_guard backup_lock(g_backup_mutex);
  if (!g_last_backup || !g_last_backup->copied || !same_path(g_last_backup->path, path)) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(g_last_backup->backup, ec);
}

void apply_loading_steps(AppConfig& config) {
  if (config.wow_log_dir) {
    std::filesystem::path legacy = std::move(*config.wow_log_dir);
    config.wow_log_dir.reset();
    if (config.games.empty()) {
      config.games.push_back(GameInstall{game_flavor_from_log_dir(legacy), legacy, true});
    }
  }
  RecorderConfig& recorder = config.recorder;
  if (recorder.upload_quiet_windows.empty() && recorder.upload_quiet_enabled &&
      !recorder.upload_quiet_start.empty() && !recorder.upload_quiet_end.empty()) {
    recorder.upload_quiet_windows.push_back(
        UploadQuietWindow{"", recorder.upload_quiet_start, recorder.upload_quiet_end, {}});
  }
  recorder.upload_quiet_start.clear();
  recorder.upload_quiet_end.clear();
  if (recorder.fps == 0) recorder.fps = 1;
  if (recorder.fps > 480) recorder.fps = 480;
  if (!recorder.auth_token.empty()) {
    recorder.live_token = recorder.auth_token;
  } else {
    recorder.live_token = auth_token_store()->get_cached_auth_token().value_or("");
  }
}

Result<void, ConfigError> write_all(int fd, std::string_view text,
                                    const std::filesystem::path& temp) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(
          ConfigError{fmt::format("failed to write {}: {}", temp.string(), errno_text(errno))});
    }
    if (n == 0) {
      return Err(ConfigError{
          fmt::format("failed to write {}: failed to write whole buffer", temp.string())});
    }
    written += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Makes the rename itself durable; a failure here leaves a correct file.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- token store ----

std::optional<std::string> MemoryAuthTokenStore::get_cached_auth_token() {
  std::lock_guard lock(mutex_);
  return token_;
}

bool MemoryAuthTokenStore::store_auth_token_cached(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
  return false;
}

namespace {
std::mutex g_store_mutex;
std::shared_ptr<AuthTokenStore> g_store;  // guarded by g_store_mutex
}  // namespace

void install_auth_token_store(std::shared_ptr<AuthTokenStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = store ? std::move(store) : std::make_shared<MemoryAuthTokenStore>();
}

std::shared_ptr<AuthTokenStore> auth_token_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = std::make_shared<MemoryAuthTokenStore>();
  return g_store;
}

// ---- lock, revision, marker ----

std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t config_revision() noexcept { return g_revision.load(); }
void bump_config_revision() noexcept { g_revision.fetch_add(1); }

std::filesystem::path config_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("toml.tmp");
  return temp;
}

std::filesystem::path config_backup_path(const std::filesystem::path& path,
                                         std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::filesystem::path backup = path;
  backup.replace_extension(std::string("toml.bak-") + stamp);
  return backup;
}

bool is_config_broken(const std::filesystem::path& path) {
  std::lock_guard lock(g_marker_mutex);
  return g_marker && same_path(g_marker->path, path);
}

void note_config_broken(const std::filesystem::path& path,
                        std::optional<std::filesystem::path> backup) {
  std::lock_guard lock(g_marker_mutex);
  if (backup) {
    g_marker = BrokenMarker{path, std::move(*backup)};
  } else if (g_marker && same_path(g_marker->path, path)) {
    g_marker.reset();
  }
}

std::optional<std::filesystem::path> config_broken_backup() {
  std::lock_guard lock(g_marker_mutex);
  if (!g_marker) return std::nullopt;
  return g_marker->backup;
}

// ---- load and save ----

AppConfig load_config(const std::filesystem::path& path) {
  std::string text;
  std::string read_error;
  switch (read_whole_file(path, text, read_error)) {
    case ReadOutcome::Missing:
      note_config_broken(path, std::nullopt);
      return default_app_config();
    case ReadOutcome::Failed:
      // An existing file we cannot read is protected like an unparsable one.
      set_aside(path, text, read_error);
      return default_app_config();
    case ReadOutcome::Read:
      break;
  }
  std::vector<FieldFault> faults;
  Result<AppConfig, ReadError> parsed = parse_app_config(text, &faults);
  if (!parsed) {
    set_aside(path, text, parsed.error().to_string());
    return default_app_config();
  }
  note_config_broken(path, std::nullopt);
  // The file itself keeps the faulty values until the next save writes the
  // defaults in their place.
  for (const FieldFault& fault : faults) {
    DL_WARN(kTarget,
            "config.toml holds a value that does not fit its setting ({}); using the default "
            "of `{}` and keeping every other setting",
            fault.fault.to_string(), fault.setting);
  }
  AppConfig config = std::move(*parsed);
  apply_loading_steps(config);
  return config;
}

Result<void, ConfigError> save_config(const AppConfig& config, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return Err(ConfigError{
          fmt::format("failed to create folder {}: {}", folder.string(), ec.message())});
    }
  }
  Result<std::string, std::string> text = serialize_app_config(config);
  if (!text) return Err(ConfigError{text.error()});

  const std::filesystem::path temp = config_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Err(
        ConfigError{fmt::format("failed to create {}: {}", temp.string(), errno_text(errno))});
  }
  if (Result<void, ConfigError> written = write_all(fd, *text, temp); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return Err(
        ConfigError{fmt::format("failed to flush {}: {}", temp.string(), errno_text(error))});
  }
  if (::close(fd) != 0) {
    return Err(
        ConfigError{fmt::format("failed to close {}: {}", temp.string(), errno_text(errno))});
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Err(ConfigError{fmt::format("failed to move {} to {}: {}", temp.string(), path.string(),
                                       errno_text(errno))});
  }
  sync_folder(folder);
  return Ok();
}

AppConfig read_config(const std::filesystem::path& path) {
  std::lock_guard lock(config_lock());
  return load_config(path);
}

Result<AppConfig, ConfigError> commit_config(const std::filesystem::path& path,
                                             const std::function<void(AppConfig&)>& change,
                                             BrokenFile broken) {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config(path);
  if (is_config_broken(path)) {
    if (broken == BrokenFile::Refuse) return Err(ConfigError{kConfigUnreadable});
    if (!broken_file_backed_up(path)) return Err(ConfigError{kConfigNotBackedUp});
  }
  change(config);
  if (Result<void, ConfigError> saved = save_config(config, path); !saved) {
    return Err(std::move(saved).error());
  }
  note_config_broken(path, std::nullopt);
  bump_config_revision();
  return config;
}

// ---- focused writers ----

Result<AppConfig, ConfigError> store_token_metadata(const std::filesystem::path& path,
                                                    const std::optional<std::string>& expiry,
                                                    std::uint64_t token_id) {
  return commit_config(path, [&](AppConfig& config) {
    config.recorder.auth_token_expires_at = expiry.value_or("never");
    if (token_id != 0) config.recorder.auth_token_id = token_id;
  });
}

Result<AppConfig, ConfigError> clear_token_metadata(const std::filesystem::path& path) {
  return commit_config(path, [](AppConfig& config) {
    config.recorder.auth_token_expires_at.clear();
    config.recorder.auth_token_id = 0;
  });
}

Result<AppConfig, ConfigError> store_identity(const std::filesystem::path& path,
                                              const Identity& identity) {
  return commit_config(path, [&](AppConfig& config) { config.identity = identity; });
}

Result<AppConfig, ConfigError> assign_client_id(const std::filesystem::path& path) {
  return commit_config(path, [](AppConfig& config) { config.recorder.client_id = new_uuid_v4(); });
}

Result<AppConfig, ConfigError> record_update_attempt(const std::filesystem::path& path,
                                                     const std::string& version,
                                                     std::uint32_t previous_count) {
  return commit_config(path, [&](AppConfig& config) {
    config.update_attempt_version = version;
    config.update_attempt_count = previous_count + 1;
  });
}

void move_config_token_to_store(const std::filesystem::path& path) {
  std::string token;
  {
    std::lock_guard lock(config_lock());
    AppConfig config = load_config(path);
    if (is_config_broken(path)) return;
    token = std::move(config.recorder.auth_token);
  }
  if (token.empty()) return;
  // The credential store first: the file gives the token up only once the
  // store holds it.
  if (!auth_token_store()->store_auth_token_cached(token)) {
    DL_WARN(kTarget,
            "the credential manager could not take the cloud auth token; it stays in "
            "config.toml");
    return;
  }
  {
    std::lock_guard lock(config_lock());
    AppConfig config = load_config(path);
    // A file broken or changed meanwhile is left as it is.
    if (is_config_broken(path) || config.recorder.auth_token != token) return;
    config.recorder.auth_token.clear();
    if (save_config(config, path)) {
      note_config_broken(path, std::nullopt);
      bump_config_revision();
    }
  }
  DL_INFO(kTarget, "moved the cloud auth token from config.toml into the credential manager");
}

std::uint64_t count_combat_logs(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() >= 16 && name.rfind("WoWCombatLog", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".txt") == 0) {
      ++count;
    }
  }
  return count;
}

std::string game_flavor_of_install(const std::vector<GameInstall>& games,
                                   const std::filesystem::path& log_dir) {
  // "…/Logs/" names the same folder as "…/Logs".
  auto same_folder = [](std::filesystem::path a, std::filesystem::path b) {
    a = a.lexically_normal();
    b = b.lexically_normal();
    if (!a.has_filename()) a = a.parent_path();
    if (!b.has_filename()) b = b.parent_path();
    return a == b;
  };
  for (const GameInstall& game : games) {
    if (game.log_dir.empty() || !same_folder(game.log_dir, log_dir)) continue;
    const std::string version = ascii_lower(game.version);
    for (const char* known : {"retail", "ptr", "beta", "classic", "classic_era", "forever"}) {
      if (version == known) return version;
    }
    return {};
  }
  return {};
}

std::string game_flavor_from_log_dir(const std::filesystem::path& log_dir) {
  std::filesystem::path dir = log_dir;
  // "…/Logs/" names the same folder as "…/Logs".
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  const std::string name = ascii_lower(dir.parent_path().filename().string());
  if (name.find("forever") != std::string::npos) return "forever";
  const auto first = name.find_first_not_of('_');
  const std::string core =
      first == std::string::npos ? "" : name.substr(first, name.find_last_not_of('_') - first + 1);
  if (core == "retail") return "retail";
  if (core == "ptr" || core == "xptr" || core == "ptr2") return "ptr";
  if (core == "beta") return "beta";
  if (core == "classic") return "classic";
  if (core == "classic_era") return "classic_era";
  return "other";
}

Result<std::string, std::string> normalize_config_file(const std::filesystem::path& file) {
  std::string text;
  std::string error;
  switch (read_whole_file(file, text, error)) {
    case ReadOutcome::Missing:
      return Err(fmt::format("could not read {}: {}", file.string(), errno_text(ENOENT)));
    case ReadOutcome::Failed:
      return Err(fmt::format("could not read {}: {}", file.string(), error));
    case ReadOutcome::Read:
      break;
  }
  return normalize_config_text(text);
}

}  // namespace dl::config
