// The icon cache as the shell's "dlicon" handler serves it: downloads go
// through the process's HTTP client to the service's or its content
// network's domain.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/window_handlers.hpp"
#include "library/icon_cache.hpp"

namespace dl::commands {

// The hosts an icon template may name: the service's and the content network's.
std::vector<std::string> icon_domains();

// The cache environment on `data_dir` with the shared HTTP client (15 s).
library::icons::IconCacheEnv icon_cache_env(std::filesystem::path data_dir);

// Serves requests from the cache in `data_dir`.
IconServer icon_cache_server(std::filesystem::path data_dir);

}  // namespace dl::commands
