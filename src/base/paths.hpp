// Well-known folders of the application.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace dl {

// The application data folder: "$APPDATA/DuskLanterns" when APPDATA is set
// to valid UTF-8, else "$XDG_DATA_HOME/DuskLanterns", else
// "~/.local/share/DuskLanterns" (the relative "DuskLanterns" when even HOME
// is missing). Never creates the folder.
std::filesystem::path data_dir();

// data_dir()/"logs"; the crash folder lies inside it.
std::filesystem::path logs_dir();

// The folder of the installed resources (the licence notice) for the program
// at `executable`: <root>/share/dusklanterns when the program is
// <root>/bin/dusklanterns of an installed layout, else the program's folder
// (a build tree).
std::filesystem::path resource_dir_of(const std::filesystem::path& executable);

// The running program's file; Err: "cannot find the running program: <reason>".
Result<std::filesystem::path, std::string> own_executable();

}  // namespace dl
