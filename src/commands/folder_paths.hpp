// Folder comparison by path components: the separator style and a trailing
// separator do not matter, letter case does.
#pragma once

#include <filesystem>

namespace dl::commands {

// `path` rebuilt from its non-empty components ("a//b/" gives "a/b").
std::filesystem::path folder_key(const std::filesystem::path& path);
// Equal component by component.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// `folder` is `root` or lies below it, component by component.
bool folder_inside(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace dl::commands
