// dlctl: drives the real components on files and commands from a shell.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_info.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int usage(const std::map<std::string, dlctl::Command, std::less<>>& commands) {
  std::fprintf(stderr, "usage: dlctl COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& [name, command] : commands) {
    std::fprintf(stderr, "  %-12s %s\n", name.c_str(), command.summary.c_str());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, dlctl::Command, std::less<>> commands;
  commands["version"] = {"print the application version",
                         [](const std::vector<std::string>&) {
                           std::printf("%.*s\n", static_cast<int>(dl::kAppVersion.size()),
                                       dl::kAppVersion.data());
                           return 0;
                         }};
  dlctl::register_commands(commands);

  if (argc < 2) return usage(commands);
  const auto found = commands.find(std::string_view(argv[1]));
  if (found == commands.end()) {
    std::fprintf(stderr, "dlctl: unknown command '%s'\n", argv[1]);
    return usage(commands);
  }
  return found->second.run(std::vector<std::string>(argv + 2, argv + argc));
}
