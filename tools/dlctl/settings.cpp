// dlctl config normalize FILE, dlctl settings get, dlctl settings apply FILE.json
#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "base/file_read.hpp"
#include "config/config_store.hpp"
#include "config/user_settings.hpp"
#include "json/read.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

std::filesystem::path settings_path() { return dl::data_dir() / "config.toml"; }

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int print_user_settings(const dl::config::AppConfig& config) {
  dl::Result<std::string, std::string> text =
      dl::config::write_user_settings(dl::config::user_settings_from_config(config));
  if (!text) return fail(text.error());
  std::printf("%s\n", text->c_str());
  return 0;
}

int config_command(const dlctl::Args& args) {
  if (args.size() != 2 || args[0] != "normalize") {
    std::fprintf(stderr, "usage: dlctl config normalize FILE\n");
    return 2;
  }
  dl::Result<std::string, std::string> text = dl::config::normalize_config_file(args[1]);
  if (!text) return fail(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

int settings_apply(const std::string& file) {
  std::optional<std::string> body = dl::read_whole_file(file);
  if (!body) return fail("could not read " + file);
  dl::Result<dl::json::Value, dl::json::Error> value = dl::json::parse(*body);
  if (!value) return fail(value.error().text());
  dl::Result<dl::config::UserSettings, std::string> settings =
      dl::config::deserialize_user_settings(*value);
  if (!settings) return fail(settings.error());
  dl::Result<dl::config::AppConfig, dl::config::ConfigError> saved =
      dl::config::apply_user_settings(settings_path(), std::move(*settings));
  if (!saved) return fail(saved.error().message);
  return print_user_settings(*saved);
}

int settings_command(const dlctl::Args& args) {
  if (args.size() == 1 && args[0] == "get") {
    return print_user_settings(dl::config::read_config(settings_path()));
  }
  if (args.size() == 2 && args[0] == "apply") return settings_apply(args[1]);
  std::fprintf(stderr, "usage: dlctl settings get | dlctl settings apply FILE.json\n");
  return 2;
}

const dlctl::Registrar kConfig{
    "config", "normalize FILE: print config.toml as the writer writes it", config_command};
const dlctl::Registrar kSettings{
    "settings", "get | apply FILE.json: the interface's settings record of APPDATA's config.toml",
    settings_command};

}  // namespace
