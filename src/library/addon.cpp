#include "base/file_read.hpp"
#include "library/addon.hpp"

#include <cerrno>
#include <fstream>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "log/log.hpp"

namespace dl::library {

std::string_view embedded_addon_toc();
std::string_view embedded_addon_core();
std::string_view embedded_addon_options();
std::string_view embedded_addon_badge();

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::addon";
constexpr const char* kAddonName = "DuskLanterns";

// The files are kept with plain line ends; the game's files end lines in CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 20);
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool exists_any(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> addon_files() {
  return {{"DuskLanterns.toc", crlf(embedded_addon_toc())},
          {"Core.lua", crlf(embedded_addon_core())},
          {"Options.lua", crlf(embedded_addon_options())},
          {"Badge.lua", crlf(embedded_addon_badge())}};
}

std::string bundled_addon_version() {
  return parse_toc_version(embedded_addon_toc()).value_or("0");
}

std::optional<fs::path> addon_dir(const fs::path& log_dir) {
  if (!log_dir.has_parent_path() || log_dir.parent_path() == log_dir) return std::nullopt;
  return log_dir.parent_path() / "Interface" / "AddOns";
}

std::optional<std::string> parse_toc_version(std::string_view toc) {
  while (!toc.empty()) {
    const std::size_t end = toc.find('\n');
    std::string_view line = toc.substr(0, end);
    toc.remove_prefix(end == std::string_view::npos ? toc.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 11 && line.starts_with("## Version:")) {
      std::string value(trim_ascii(line.substr(11)));
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

const json::RecordDesc& describe(const AddonTarget*) {
  static const auto desc = json::Record<AddonTarget>("AddonTarget")
                               .required("version", &AddonTarget::version)
                               .required("log_dir", &AddonTarget::log_dir)
                               .required("addons_dir", &AddonTarget::addons_dir)
                               .required("addons_dir_exists", &AddonTarget::addons_dir_exists)
                               .required("supported", &AddonTarget::supported)
                               .optional("installed_version", &AddonTarget::installed_version)
                               .required("up_to_date", &AddonTarget::up_to_date)
                               .done();
  return desc;
}

const json::RecordDesc& describe(const AddonStatus*) {
  static const auto desc = json::Record<AddonStatus>("AddonStatus")
                               .required("bundled_version", &AddonStatus::bundled_version)
                               .required("targets", &AddonStatus::targets)
                               .done();
  return desc;
}

AddonStatus read_addon_info(const std::vector<config::GameInstall>& installs) {
  AddonStatus status;
  status.bundled_version = bundled_addon_version();
  for (const config::GameInstall& install : installs) {
    const std::string& flavour = install.version;
    const fs::path& log_dir = install.log_dir;
    AddonTarget target;
    target.version = flavour;
    target.log_dir = utf8_lossy(log_dir.string());
    target.supported = flavour == "retail" || flavour == "ptr" || flavour == "beta";
    if (auto dir = addon_dir(log_dir)) {
      target.addons_dir = utf8_lossy(dir->string());
      target.addons_dir_exists = exists_any(*dir);
      if (auto text = read_whole_file(*dir / kAddonName / "DuskLanterns.toc")) {
        target.installed_version = parse_toc_version(*text);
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
  if (!fs::exists(*dir, ec)) {
    return Err(BackendError::backend("AddOns-Ordner nicht gefunden: " + dir->string()));
  }
  const fs::path target = *dir / kAddonName;
  fs::create_directories(target, ec);
  if (ec) return Err(BackendError::io_error(ec));
  for (const auto& [name, text] : addon_files()) {
    errno = 0;
    std::ofstream out(target / name, std::ios::binary | std::ios::trunc);
    if (!out) {
      const int err = errno != 0 ? errno : EIO;
      return Err(BackendError::io_error(std::error_code(err, std::generic_category())));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return Err(BackendError::io_error(std::make_error_code(std::errc::io_error)));
  }
  DL_INFO(kTarget, "addon installed → {}", target.string());
  return target;
}

Result<void, BackendError> remove_game_addon(const fs::path& log_dir) {
  auto dir = addon_dir(log_dir);
  if (!dir) return Ok{};
  const fs::path target = *dir / kAddonName;
  if (!exists_any(target)) return Ok{};
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return Err(BackendError::io_error(ec));
  DL_INFO(kTarget, "addon removed → {}", target.string());
  return Ok{};
}

}  // namespace dl::library
