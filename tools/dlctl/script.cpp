// dlctl script run FILE.js VIDEO [--params JSON] [--context JSON]
#include <cstdio>
#include <string>

#include "json/read.hpp"
#include "base/file_read.hpp"
#include "scripting/run.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dlctl script run FILE.js VIDEO [--params JSON] [--context JSON]\n"
               "  runs the script's analyze over the analysis package beside VIDEO\n"
               "  (VIDEO.events.parquet, VIDEO.meta.json) and prints the result record\n");
  return 2;
}

int script_command(const dlctl::Args& args) {
  // The size test must come first: the sizes are unsigned, so subtracting 3 from a smaller one
  // would wrap. The even remainder guarantees that each option in the loop below has a value after
  // it.
  if (args.size() < 3 || args[0] != "run" || (args.size() - 3) % 2 != 0) return usage();
  std::optional<std::string> source = dl::read_whole_file(args[1]);
  if (!source) {
    std::fprintf(stderr, "script: cannot read %s\n", args[1].c_str());
    return 1;
  }
  // An option that is not given leaves its default-constructed value, which is passed to the
  // script as it is.
  dl::json::Value params;
  dl::json::Value context;
  for (std::size_t i = 3; i < args.size(); i += 2) {
    // The value is parsed before the option name is checked, so bad JSON after an unknown option
    // is reported as a JSON error.
    auto value = dl::json::parse(args[i + 1]);
    if (!value) {
      std::fprintf(stderr, "script: %s: %s\n", args[i].c_str(), value.error().text().c_str());
      return 2;
    }
    if (args[i] == "--params") {
      params = std::move(*value);
    } else if (args[i] == "--context") {
      context = std::move(*value);
    } else {
      return usage();
    }
  }
  auto result = dl::scripting::run_script_analyze(args[2], *source, params, context);
  if (!result) {
    std::fprintf(stderr, "script: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", dl::scripting::serialize_script_result(*result).c_str());
  // A script can fail in two ways. If no result comes back, only stderr gets text; if the result
  // itself is marked not ok, its record is still printed and the exit code alone is 1.
  return result->ok ? 0 : 1;
}

const dlctl::Registrar kScript{"script", "run a view script over a recording's analysis package",
                               script_command};

}  // namespace
