// The inline commands whose work exists so far.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/paths.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/process_slots.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dusklanterns::commands";
constexpr std::size_t kUiLogChars = 400;
constexpr std::size_t kMaxViewBytes = 1'048'576;

bool valid_view_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path views_dir(const state::AppState& state) { return state.app_data_dir / "views"; }

}  // namespace

Outcome ui_log(Call& call, const Row&) {
  DL_ARG(line, std::string, call, "line");
  DL_INFO("ui", "{}", utf8_first_chars(line, kUiLogChars));
  return encode_null();
}

Outcome take_shared_link(Call&, const Row&) {
  auto& slot = pending_shared_link();
  // A poisoned slot is used as it is.
  if (slot.is_poisoned()) slot.clear_poison();
  auto guard = slot.lock();
  if (!guard) return encode_null();
  std::optional<std::string> link = std::exchange(**guard, std::nullopt);
  return encode(link);
}

Outcome analysis_convert_cancel(Call&, const Row&) {
  conversion_cancel_flag().exchange(true, std::memory_order_seq_cst);
  return encode_null();
}

Outcome views_list(Call& call, const Row&) {
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  json::Value views = json::Value::array();
  std::error_code ec;
  for (fs::directory_iterator it(views_dir(**state), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    std::optional<std::string> text = read_whole_file(file);
    auto view = text ? json::parse(*text) : Err(json::Error{"unreadable", std::nullopt});
    if (!view) {
      DL_WARN(kTarget, "view unreadable: {}", file.string());
      continue;
    }
    views.push_back(std::move(*view));
  }
  return encode(views);
}

Outcome view_save(Call& call, const Row&) {
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  DL_ARG(view, json::Value, call, "view");
  const json::Value* id_value = view.find("id");
  const std::string id = id_value && id_value->is_string() ? id_value->as_string() : "";
  if (!valid_view_id(id)) return encode(CommandError::backend("invalid view id: " + id));
  const std::string text = json::to_pretty_text(view);
  if (text.size() > kMaxViewBytes) return encode(CommandError::backend("view too large"));
  const fs::path dir = views_dir(**state);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return encode(CommandError::backend("views dir: " + io_error_text(ec)));
  const fs::path file = dir / (id + ".json");
  std::FILE* out = std::fopen(file.c_str(), "wb");
  const bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int write_errno = errno;
  if (out && std::fclose(out) != 0 && written) {
    return encode(CommandError::backend(
        fmt::format("{}: {}", file.string(), io_error_text({errno, std::system_category()}))));
  }
  if (!written) {
    return encode(CommandError::backend(fmt::format(
        "{}: {}", file.string(), io_error_text({write_errno, std::system_category()}))));
  }
  return encode_null();
}

Outcome view_delete(Call& call, const Row&) {
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  DL_ARG(id, std::string, call, "id");
  if (!valid_view_id(id)) return encode(CommandError::backend("invalid view id: " + id));
  const fs::path file = views_dir(**state) / (id + ".json");
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return encode(CommandError::backend(fmt::format("{}: {}", file.string(), io_error_text(ec))));
  }
  return encode_null();
}

Outcome config_broken_backup(Call&, const Row&) {
  std::optional<std::filesystem::path> backup = config::config_broken_backup();
  if (!backup) return encode_null();
  return encode(utf8_lossy(backup->string()));
}

runtime::Task<Outcome> open_log_dir(Call, const Row&) {
  const fs::path logs = logs_dir();
  std::error_code ignored;
  fs::create_directories(logs, ignored);
  co_return co_await open_on_desktop(logs);
}

runtime::Task<Outcome> reveal_in_explorer(Call call, const Row&) {
  DL_CO_ARG(path, std::string, call, "path");
  // The file managers have no common "select this file": open the folder
  // that holds it.
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    co_return encode(CommandError::backend("not an existing local folder: " + folder.string()));
  }
  co_return co_await open_on_desktop(folder);
}

}  // namespace dl::commands
