// dlctl commands: the interface's command names and how each runs.
#include <cstdio>

#include "commands/dispatcher.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

const dlctl::Registrar kCommands{
    "commands", "list the interface's commands with inline or task", [](const dlctl::Args&) {
      for (const auto& info : dl::commands::command_list()) {
        std::printf("%.*s %s\n", static_cast<int>(info.name.size()), info.name.data(),
                    info.mode == dl::commands::Mode::Inline ? "inline" : "task");
      }
      return 0;
    }};

}  // namespace
