/*
 * Builds the system version text and keeps small pieces of state in files: a JSON map of named
 * texts and two desktop entries. All writing goes through write_file, which replaces a file by
 * renaming a finished temporary over it. The entry functions take their folder as an argument, and
 * autostart_dir and applications_dir compute the usual ones from the environment. No state is held
 * in memory between calls, so each call reads the files anew.
 */
#include "platform/system/system.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace dl::platform::system {
namespace {

namespace fs = std::filesystem;

// os-release's white space: no \v or \f.
constexpr std::string_view kBlank = " \t\r\n";

// The value of `key` in os-release text (quotes removed).
std::string field(std::string_view text, std::string_view key) {
  // Takes one line off the front per round; the last line needs no line feed. The first match
  // wins, and a key that never occurs gives empty text.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The '=' must follow the key directly, so looking for NAME passes over a line such as
    // NAME_X=1, and PRETTY_NAME= fails at the prefix.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = trim_ascii(line.substr(key.size() + 1), kBlank);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

fs::path home_based(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  // The XDG rules call for absolute paths, so a relative or empty value counts as unset.
  if (set && set[0] == '/') return set;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / fallback;
}

Result<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err("create " + path.parent_path().string() + ": " + ec.message());
  // The temporary lies beside the target, which keeps both on one file system, as rename needs in
  // order to replace the file in one step.
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings write errors to light before the rename, so a failed write leaves the
    // old file in place. A stream that failed to open ends here too.
    if (!out.flush()) return Err("write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) return Err("rename " + path.string() + ": " + ec.message());
  return Ok{};
}

// Desktop-entry Exec quoting: the path in double quotes with \ " ` $ escaped.
std::string exec_quoted(const fs::path& exe) {
  // A path such as /opt/a$b/app becomes "/opt/a\$b/app", quotes included.
  std::string out = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// NAME="Foo", VERSION_ID=12 and kernel 6.1 give "Foo 12 (build 6.1)". Without NAME the text would
// begin with a space, which the trim removes.
std::string os_version_text(std::string_view os_release_text, std::string_view kernel_release) {
  const std::string text = field(os_release_text, "NAME") + " " +
                           field(os_release_text, "VERSION_ID") + " (build " +
                           std::string(kernel_release) + ")";
  return std::string(trim_ascii(text, kBlank));
}

std::string os_version_text(const fs::path& os_release) {
  const auto text = read_whole_file(os_release);
  if (!text) return "Linux (unknown)";
  struct utsname name {};
  // When uname fails the kernel part is empty, and the rest of the text is still returned.
  const std::string release = ::uname(&name) == 0 ? name.release : "";
  return os_version_text(*text, release);
}

std::string windows_version() { return os_version_text(); }

Result<std::string, int> read_registry_string(const fs::path& map_file, std::string_view name) {
  const auto text = read_whole_file(map_file);
  if (!text) return Err(kValueNotFound);
  auto map = json::parse(*text);
  // A file that does not parse, or whose top level is no object, answers like a missing value.
  if (!map || !map->is_object()) return Err(kValueNotFound);
  const json::Value* value = map->find(name);
  if (!value) return Err(kValueNotFound);
  if (value->is_string()) return value->as_string();
  if (!value->is_array()) return Err(kNotAText);
  std::string joined;
  for (const json::Value& part : value->as_array()) {
    // One element that is not text refuses the whole list; no partial text is returned.
    if (!part.is_string()) return Err(kNotAText);
    if (!joined.empty()) joined += '\n';
    joined += part.as_string();
  }
  return joined;
}

// Reads the whole map, changes one entry and writes everything back. No lock spans these steps, so
// callers must not write the same file at the same time.
Result<void, int> write_registry_string(const fs::path& map_file, std::string_view name,
                                        std::string_view text) {
  json::Value map = json::Value::object();
  if (const auto existing = read_whole_file(map_file)) {
    if (auto parsed = json::parse(*existing); parsed && parsed->is_object()) map = *parsed;
  }
  map[name] = json::Value(std::string(text));
  if (!write_file(map_file, json::to_pretty_text(map) + "\n")) return Err(kCannotWrite);
  return Ok{};
}

fs::path autostart_dir() { return home_based("XDG_CONFIG_HOME", ".config") / "autostart"; }

fs::path applications_dir() {
  return home_based("XDG_DATA_HOME", ".local/share") / "applications";
}

Result<void, std::string> set_autostart_entry(const fs::path& dir, const fs::path& exe,
                                              bool enabled) {
  const fs::path entry = dir / "dusklanterns.desktop";
  if (!enabled) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(entry, ec);
    if (ec) return Err("remove " + entry.string() + ": " + ec.message());
    return Ok{};
  }
  return write_file(entry, "[Desktop Entry]\nType=Application\nName=DuskLanterns\nExec=" +
                               exec_quoted(exe) +
                               " --minimized\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
}

Result<void, std::string> write_link_handler_entry(const fs::path& dir, const fs::path& exe) {
  const fs::path entry = dir / "dusklanterns.desktop";
  const std::string text = "[Desktop Entry]\nType=Application\nName=DuskLanterns\nExec=" +
                           exec_quoted(exe) +
                           " %u\nTerminal=false\nMimeType=x-scheme-handler/dusklanterns;\n"
                           "Categories=Game;Video;\n";
  // An entry that already matches is not rewritten and keeps its modification time; a missing one
  // does not match and is created.
  if (read_whole_file(entry) == text) return Ok{};
  return write_file(entry, text);
}

}  // namespace dl::platform::system
