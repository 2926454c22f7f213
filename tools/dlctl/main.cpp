// dlctl: drives the real components on files and commands from a shell.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/process_table.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: dlctl COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& [name, command] : dlctl::command_table()) {
    std::fprintf(stderr, "  %-16s %s\n", name.c_str(), command.summary.c_str());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is read further down, so a bare "dlctl" has to leave here.
  if (argc < 2) return usage();
  // Placed ahead of the lookup so that the choice is made before a command's code runs.
  dl::choose_process_table_from_environment();
  const auto& table = dlctl::command_table();
  const auto found = table.find(std::string_view(argv[1]));
  if (found == table.end()) {
    std::fprintf(stderr, "dlctl: unknown command '%s'\n", argv[1]);
    return usage();
  }
  // Drops the program and command names, so a command sees its first own word as args[0]. With
  // argc at 2 the range is empty, and the commands have to cope with that.
  return found->second.run(dlctl::Args(argv + 2, argv + argc));
}
