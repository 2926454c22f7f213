// The command table of dlctl. Each group of commands lives in a .cpp file of
// its own in this folder and adds itself in register_commands().
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dlctl {

struct Command {
  std::string summary;
  // Gets the arguments after the command name; returns the exit code.
  std::function<int(const std::vector<std::string>&)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

void register_commands(CommandTable& commands);

}  // namespace dlctl
