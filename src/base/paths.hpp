// Well-known folders of the application.
#pragma once

#include <filesystem>

namespace dl {

// The application data folder: "$APPDATA/DuskLanterns" when APPDATA is set
// to valid UTF-8, else "$XDG_DATA_HOME/DuskLanterns", else
// "~/.local/share/DuskLanterns" (the relative "DuskLanterns" when even HOME
// is missing). Never creates the folder.
std::filesystem::path data_dir();

// data_dir()/"logs"; the crash folder lies inside it.
std::filesystem::path logs_dir();

}  // namespace dl
