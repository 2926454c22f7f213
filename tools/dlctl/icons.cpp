// dlctl icon NAME [--size N] [--out FILE]: one icon through the icon cache of
// the data folder (downloaded when missing or old, like the interface's
// "dlicon" requests); prints the status, the type and the size.
// dlctl processes: the running programs with their display names and icons,
// as the audio-apps list names them (JSON, icons cut to their first bytes
// unless --full).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "base/paths.hpp"
#include "base/file_read.hpp"
#include "commands/icon_server.hpp"
#include "json/record.hpp"
#include "base/process_table.hpp"
#include "library/process_icons.hpp"
#include "records/audio.hpp"
#include "runtime/runtime.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace fs = std::filesystem;

int icon_command(const dlctl::Args& args) {
  std::string name;
  std::string size = "36";
  std::optional<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      size = args[++i];
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (name.empty()) {
      name = args[i];
    } else {
      name.clear();
      break;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: dlctl icon NAME [--size 18|36|56] [--out FILE]\n");
    return 2;
  }
  auto runtime = dl::runtime::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "dlctl: cannot start the runtime\n");
    return 1;
  }
  auto answer = (*runtime)->block_on(dl::library::icons::serve_icon_request(
      "/" + size + "/" + name, dl::commands::icon_cache_env(dl::data_dir())));
  (*runtime)->shutdown();
  std::printf("%d %s %zu bytes\n", answer.status,
              answer.content_type.empty() ? "-" : answer.content_type.c_str(), answer.body.size());
  if (out && answer.status == 200) {
    std::ofstream(*out, std::ios::binary) << answer.body;
  }
  return answer.status == 200 ? 0 : 1;
}

// A Windows path of a Wine process as a path of this machine: "Z:" is the
// root, other drives are the prefix's dosdevices links.
std::optional<fs::path> unix_path_of(const std::string& windows, const std::string& environ_text) {
  if (windows.size() < 3 || windows[1] != ':' || (windows[2] != '\\' && windows[2] != '/')) {
    return std::nullopt;
  }
  std::string rest = windows.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0])));
  if (drive == 'z') return fs::path("/") / rest;
  fs::path prefix;
  for (std::size_t at = 0; at < environ_text.size();) {
    const std::size_t end = environ_text.find('\0', at);
    const std::string_view entry(environ_text.data() + at,
                                 (end == std::string::npos ? environ_text.size() : end) - at);
    if (entry.starts_with("WINEPREFIX=")) prefix = std::string(entry.substr(11));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (prefix.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    prefix = fs::path(home) / ".wine";
  }
  return prefix / "dosdevices" / (std::string(1, drive) + ":") / rest;
}

int processes_command(const dlctl::Args& args) {
  const bool full = args.size() == 1 && args[0] == "--full";
  if (!args.empty() && !full) {
    std::fprintf(stderr, "usage: dlctl processes [--full]\n");
    return 2;
  }
  std::vector<dl::records::ProcessInfo> list;
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dl::process_table_root(), ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = dl::read_whole_file(entry.path() / "cmdline").value_or("");
    if (cmdline.empty()) continue;  // kernel threads
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    fs::path path;
    std::string exe;
    const bool windows = first.size() > 4 && (first.ends_with(".exe") || first.ends_with(".EXE"));
    if (windows) {
      auto mapped = unix_path_of(first, dl::read_whole_file(entry.path() / "environ").value_or(""));
      const std::size_t cut = first.find_last_of("\\/");
      exe = cut == std::string::npos ? first : first.substr(cut + 1);
      if (mapped) path = *mapped;
    } else {
      path = fs::read_symlink(entry.path() / "exe", ec);
      if (ec) continue;
      exe = path.filename().string();
    }
    if (exe.empty() || !seen.insert(exe).second) continue;
    auto [name, icon] = path.empty() ? dl::library::cached_process_list(exe)
                                     : dl::library::list_process_icons(exe, path.string());
    if (icon && !full && icon->size() > 48) *icon = icon->substr(0, 48) + "...";
    list.push_back({exe, std::move(name), std::move(icon), true});
  }
  auto text = dl::json::write_text(list);
  if (!text) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}

const dlctl::Registrar kIcon{"icon", "one icon through the icon cache: icon NAME [--size N]",
                             icon_command};
const dlctl::Registrar kProcesses{"processes",
                                  "running programs with display names and icons [--full]",
                                  processes_command};

}  // namespace
