#include "commands/folder_paths.hpp"

#include <algorithm>
#include <string>

namespace dl::commands {

namespace fs = std::filesystem;

fs::path folder_key(const fs::path& path) {
  // Backslashes count as separators too, as the interface may send them.
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path key;
  for (const fs::path& part : fs::path(text)) {
    if (part.empty()) continue;
    if (part == "/" && !key.empty()) continue;
    key /= part;
  }
  return key;
}

bool same_folder(const fs::path& a, const fs::path& b) { return folder_key(a) == folder_key(b); }

bool folder_inside(const fs::path& folder, const fs::path& root) {
  const fs::path f = folder_key(folder);
  const fs::path r = folder_key(root);
  if (r.empty()) return false;
  auto fi = f.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
    if (fi == f.end() || *fi != *ri) return false;
  }
  return true;
}

}  // namespace dl::commands
