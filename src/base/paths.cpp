#include "base/paths.hpp"

#include <cstdlib>
#include <string_view>

#include "base/app_info.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace dl {
namespace {

// An environment value that can stand for a folder: set, non-empty, UTF-8.
const char* usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return nullptr;
  return value;
}

}  // namespace

std::filesystem::path data_dir() {
  const std::filesystem::path product{std::string(kProductName)};
  if (const char* appdata = usable_env("APPDATA")) return std::filesystem::path(appdata) / product;
  if (const char* xdg = usable_env("XDG_DATA_HOME")) return std::filesystem::path(xdg) / product;
  if (const char* home = usable_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / product;
  }
  return product;
}

std::filesystem::path logs_dir() { return data_dir() / "logs"; }

std::filesystem::path resource_dir_of(const std::filesystem::path& executable) {
  const std::filesystem::path bin = executable.parent_path();
  const std::filesystem::path share = bin.parent_path() / "share" / "dusklanterns";
  std::error_code ec;
  if (bin.filename() == "bin" && std::filesystem::is_directory(share, ec)) return share;
  return bin;
}

Result<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot find the running program: " + ec.message());
  return exe;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace dl
