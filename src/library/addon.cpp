#include "library/addon.hpp"

#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "log/log.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dusklanterns::library::addon";

// The table of contents the application carries (CR LF line ends).
constexpr std::string_view kToc =
    "## Interface: 120100\r\n"
    "## Title: DuskLanterns\r\n"
    "## Notes: Starts the combat log automatically for the activities you pick.\r\n"
    "## Notes-deDE: Startet das Kampflog automatisch f\xC3\xBCr die von dir gew\xC3\xA4hlten "
    "Aktivit\xC3\xA4ten.\r\n"
    "## Author: DuskLanterns\r\n"
    "## Version: 0.0.4\r\n"
    "## SavedVariables: DuskLanternsDB\r\n"
    "## AllowLoad: Game\r\n"
    "## Category: Combat\r\n"
    "## Category-deDE: Kampf\r\n"
    "\r\n"
    "Core.lua\r\n"
    "Options.lua\r\n"
    "Badge.lua\r\n";

struct AddonFile {
  std::string_view name;
  std::string_view text;
};

// The files written by an install, in order.
const AddonFile kFiles[] = {{"DuskLanterns.toc", kToc}};

std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool supported_flavour(std::string_view flavour) {
  return flavour == "retail" || flavour == "ptr" || flavour == "beta";
}

}  // namespace

const json::RecordDesc& describe(const AddonTarget*) {
  using T = AddonTarget;
  static const auto desc = json::Record<T>("AddonTarget")
                               .required("version", &T::version)
                               .required("log_dir", &T::log_dir)
                               .required("addons_dir", &T::addons_dir)
                               .required("addons_dir_exists", &T::addons_dir_exists)
                               .required("supported", &T::supported)
                               .optional("installed_version", &T::installed_version)
                               .required("up_to_date", &T::up_to_date)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const AddonStatus*) {
  using S = AddonStatus;
  static const auto desc = json::Record<S>("AddonStatus")
                               .required("bundled_version", &S::bundled_version)
                               .required("targets", &S::targets)
                               .done();
  return desc;
}

std::string bundled_addon_version() { return parse_toc_version(kToc).value_or("0"); }

std::optional<fs::path> addon_dir(const fs::path& log_dir) {
  const fs::path parent = log_dir.parent_path();
  if (parent.empty() || parent == log_dir) return std::nullopt;
  return parent / "Interface" / "AddOns";
}

std::optional<std::string> parse_toc_version(std::string_view toc) {
  constexpr std::string_view kKey = "## Version:";
  std::size_t start = 0;
  while (start <= toc.size()) {
    std::size_t end = toc.find('\n', start);
    if (end == std::string_view::npos) end = toc.size();
    std::string_view line = toc.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKey)) {
      std::string value = trim(line.substr(kKey.size()));
      if (value.empty()) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

AddonStatus read_addon_info(const std::vector<config::GameInstall>& installs) {
  AddonStatus status;
  status.bundled_version = bundled_addon_version();
  for (const config::GameInstall& install : installs) {
    AddonTarget target;
    target.version = install.version;
    target.log_dir = utf8_lossy(install.log_dir.string());
    target.supported = supported_flavour(install.version);
    if (auto dir = addon_dir(install.log_dir)) {
      target.addons_dir = utf8_lossy(dir->string());
      std::error_code ec;
      target.addons_dir_exists = fs::is_directory(*dir, ec);
      std::ifstream in(*dir / "DuskLanterns" / "DuskLanterns.toc", std::ios::binary);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (!in.bad()) target.installed_version = parse_toc_version(text.str());
      }
    }
    target.up_to_date = target.installed_version == status.bundled_version;
    status.targets.push_back(std::move(target));
  }
  return status;
}

Result<fs::path, BackendError> install_game_addon(const fs::path& log_dir) {
  auto dir = addon_dir(log_dir);
  if (!dir) return Err(BackendError::backend("Kein AddOns-Ordner neben " + log_dir.string()));
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) {
    return Err(BackendError::backend("AddOns-Ordner nicht gefunden: " + dir->string()));
  }
  const fs::path target = *dir / "DuskLanterns";
  fs::create_directories(target, ec);
  if (ec) return Err(BackendError::io_error(ec));
  for (const AddonFile& file : kFiles) {
    std::ofstream out(target / file.name, std::ios::binary | std::ios::trunc);
    out.write(file.text.data(), static_cast<std::streamsize>(file.text.size()));
    out.close();
    if (!out) return Err(BackendError::io_error(std::error_code(errno, std::system_category())));
  }
  DL_INFO(kTarget, "addon installed → {}", target.string());
  return target;
}

Result<void, BackendError> remove_game_addon(const fs::path& log_dir) {
  auto dir = addon_dir(log_dir);
  if (!dir) return Ok{};
  const fs::path target = *dir / "DuskLanterns";
  std::error_code ec;
  if (!fs::exists(target, ec)) return Ok{};
  fs::remove_all(target, ec);
  if (ec) return Err(BackendError::io_error(ec));
  DL_INFO(kTarget, "addon removed → {}", target.string());
  return Ok{};
}

}  // namespace dl::library
