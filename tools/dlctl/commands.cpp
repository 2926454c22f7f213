#include "tools/dlctl/commands.hpp"

namespace dlctl {

CommandTable& command_table() {
  static CommandTable table;
  return table;
}

Registrar::Registrar(std::string name, std::string summary, std::function<int(const Args&)> run) {
  command_table()[std::move(name)] = Command{std::move(summary), std::move(run)};
}

}  // namespace dlctl
