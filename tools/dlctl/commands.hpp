// The command table of dlctl. Each group of commands lives in a .cpp file of
// its own in this folder and registers itself with a static Registrar:
//
//   static const dlctl::Registrar kVersion{"version", "print the application version",
//                                          [](const dlctl::Args& args) { ...; return 0; }};
//
// A command gets the arguments after its name and returns the exit code
// (0 success, 1 failure, 2 bad usage). Link the modules a group needs in
// tools/dlctl/CMakeLists.txt.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dlctl {

using Args = std::vector<std::string>;

struct Command {
  std::string summary;
  std::function<int(const Args&)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// The table every Registrar adds to.
CommandTable& command_table();

struct Registrar {
  Registrar(std::string name, std::string summary, std::function<int(const Args&)> run);
};

}  // namespace dlctl
