#include "library/game_install.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/ascii.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kFlavours = {"_retail_", "_classic_", "_classic_era_",
                                                       "_ptr_",    "_xptr_",    "_beta_"};
constexpr std::array<std::string_view, 2> kUsualFolders = {"Program Files (x86)/World of Warcraft",
                                                           "Games/World of Warcraft"};

struct RegistryPlace {
  const char* file;  // system.reg: HKEY_LOCAL_MACHINE; user.reg: HKEY_CURRENT_USER
  const char* key;
  const char* value;
};
constexpr RegistryPlace kPlaces[] = {
    {"system.reg", "Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft",
     "InstallPath"},
    {"system.reg", "Software\\Blizzard Entertainment\\World of Warcraft", "InstallPath"},
    {"system.reg",
     "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft",
     "InstallLocation"},
    {"user.reg", "Software\\Blizzard Entertainment\\World of Warcraft", "InstallPath"},
};

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void add_once(std::vector<fs::path>& list, fs::path path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// A registry file's escapes: \\ and \" (and \n, \t), as Wine writes them.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<fs::path> sorted_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_dir(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_prefix(const fs::path& folder) {
  return is_dir(folder / "drive_c") || is_dir(folder / "dosdevices");
}

// The drive roots of a prefix, "a:" to "z:".
std::vector<fs::path> drive_roots(const fs::path& prefix) {
  std::vector<fs::path> out;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const fs::path drive = prefix / "dosdevices" / (std::string(1, letter) + ":");
    if (is_dir(drive)) {
      out.push_back(drive);
    } else if (letter == 'c' && is_dir(prefix / "drive_c")) {
      out.push_back(prefix / "drive_c");
    }
  }
  return out;
}

// The root that an install path names: its parent when it ends in a flavour
// folder.
std::optional<fs::path> install_root(fs::path path) {
  while (!path.empty() && path.filename().empty()) path = path.parent_path();
  const std::string last = path.filename().string();
  for (std::string_view flavour : kFlavours) {
    if (ascii_iequals(last, flavour)) {
      if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
      return path.parent_path();
    }
  }
  return path;
}

}  // namespace

bool is_flavour_folder_name(std::string_view name) {
  return name.size() >= 3 && name.front() == '_' && name.back() == '_';
}

std::optional<fs::path> game_folder_logs(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("WoWCombatLog") && name.ends_with(".txt")) return std::nullopt;
  }
  ec.clear();
  if (fs::is_directory(folder / "Logs", ec)) return folder / "Logs";
  for (std::string_view flavour : kFlavours) {
    const fs::path logs = folder / fs::path(flavour) / "Logs";
    if (fs::is_directory(logs, ec)) return logs;
  }
  return std::nullopt;
}

std::vector<fs::path> wine_prefixes(const GameInstallEnv& env) {
  std::vector<fs::path> candidates;
  if (env.wine_prefix && !env.wine_prefix->empty()) candidates.emplace_back(*env.wine_prefix);
  const fs::path& home = env.home;
  if (!home.empty()) {
    candidates.push_back(home / ".wine");
    // Lutris: the prefixes its game entries name, and its default games folder.
    std::vector<fs::path> yml;
    std::error_code ec;
    for (fs::directory_iterator it(home / ".config" / "lutris" / "games", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".yml") yml.push_back(it->path());
    }
    std::sort(yml.begin(), yml.end());
    for (const fs::path& file : yml) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        const std::string_view text = trim_ascii(line);
        if (!text.starts_with("prefix:")) continue;
        std::string value(trim_ascii(text.substr(7)));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
          value = value.substr(1, value.size() - 2);
        }
        if (value.starts_with("~/")) value = (home / value.substr(2)).string();
        if (!value.empty()) candidates.emplace_back(value);
      }
    }
    for (const fs::path& game : sorted_subfolders(home / "Games")) candidates.push_back(game);
    // Bottles, native and Flatpak.
    for (const fs::path& bottles :
         {home / ".local/share/bottles/bottles",
          home / ".var/app/com.usebottles.bottles/data/bottles/bottles"}) {
      for (const fs::path& bottle : sorted_subfolders(bottles)) candidates.push_back(bottle);
    }
    // Steam's Proton prefixes, native and Flatpak.
    for (const fs::path& steam :
         {home / ".steam/steam", home / ".local/share/Steam",
          home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
      for (const fs::path& app : sorted_subfolders(steam / "steamapps" / "compatdata")) {
        candidates.push_back(app / "pfx");
      }
    }
  }
  std::vector<fs::path> out;
  std::vector<fs::path> seen;  // canonical forms
  for (const fs::path& candidate : candidates) {
    if (!is_prefix(candidate)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) canonical = candidate;
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(canonical);
    out.push_back(candidate);
  }
  return out;
}

std::optional<fs::path> windows_path_in_prefix(const fs::path& prefix,
                                               std::string_view windows_path) {
  if (windows_path.size() < 2 || !std::isalpha(static_cast<unsigned char>(windows_path[0])) ||
      windows_path[1] != ':') {
    return std::nullopt;
  }
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
  fs::path out = prefix / "dosdevices" / (std::string(1, letter) + ":");
  if (!is_dir(out) && letter == 'c') out = prefix / "drive_c";
  std::string_view rest = windows_path.substr(2);
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::optional<std::string> read_wine_registry_value(const fs::path& reg_file, std::string_view key,
                                                    std::string_view value) {
  std::ifstream in(reg_file);
  std::string line;
  bool in_key = false;
  const std::string wanted_value = "\"" + std::string(value) + "\"=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      const std::size_t close = line.find(']');
      in_key = close != std::string::npos &&
               ascii_iequals(unescape(std::string_view(line).substr(1, close - 1)), key);
      continue;
    }
    if (!in_key || line.size() < wanted_value.size() ||
        !ascii_iequals(std::string_view(line).substr(0, wanted_value.size()), wanted_value)) {
      continue;
    }
    std::string_view data = std::string_view(line).substr(wanted_value.size());
    if (data.starts_with("str(2):")) data.remove_prefix(7);
    if (data.size() < 2 || data.front() != '"' || data.back() != '"') return std::nullopt;
    return unescape(data.substr(1, data.size() - 2));
  }
  return std::nullopt;
}

std::optional<fs::path> detect_game_install(const GameInstallEnv& env) {
  const std::vector<fs::path> prefixes = wine_prefixes(env);
  // 1. The running game's own folder.
  if (env.running && !env.running->image_path.empty()) {
    const std::string& image = env.running->image_path;
    std::optional<fs::path> exe;
    if (image.front() == '/') {
      exe = fs::path(image);
    } else {
      std::optional<fs::path> prefix;
      if (env.running->wine_prefix) {
        prefix = fs::path(*env.running->wine_prefix);
      } else if (!env.home.empty()) {
        prefix = env.home / ".wine";
      }
      if (prefix) exe = windows_path_in_prefix(*prefix, image);
    }
    if (exe && exe->has_parent_path()) return exe->parent_path() / "Logs";
  }
  // 2. Registry roots, then 3. drive roots.
  std::vector<fs::path> registry_roots;
  for (const fs::path& prefix : prefixes) {
    for (const RegistryPlace& place : kPlaces) {
      const auto text = read_wine_registry_value(prefix / place.file, place.key, place.value);
      if (!text) continue;
      const auto path = windows_path_in_prefix(prefix, trim_ascii(*text));
      if (!path) continue;
      const auto root = install_root(*path);
      if (root && is_dir(*root)) add_once(registry_roots, *root);
    }
  }
  std::vector<fs::path> drive_roots_found;
  for (const fs::path& prefix : prefixes) {
    for (const fs::path& drive : drive_roots(prefix)) {
      for (std::string_view folder : kUsualFolders) {
        const fs::path root = drive / fs::path(folder);
        if (is_dir(root)) add_once(drive_roots_found, root);
      }
    }
  }
  // 4. and 5. Candidates; 6. the first.
  std::vector<fs::path> roots = registry_roots;
  roots.insert(roots.end(), drive_roots_found.begin(), drive_roots_found.end());
  std::vector<fs::path> candidates;
  for (const fs::path& root : roots) {
    for (std::string_view flavour : kFlavours) {
      if (is_dir(root / fs::path(flavour))) add_once(candidates, root / fs::path(flavour) / "Logs");
    }
    std::vector<fs::path> listed;
    for (const fs::path& entry : sorted_subfolders(root)) {
      if (is_flavour_folder_name(entry.filename().string())) listed.push_back(entry / "Logs");
    }
    std::sort(listed.begin(), listed.end());
    for (fs::path& candidate : listed) add_once(candidates, std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

}  // namespace dl::library
