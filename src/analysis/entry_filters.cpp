/*
 * Judges directory-listing items one at a time, by name and, for folders, by asking the file
 * system. An item that holds no entry is dropped, or leaves the fold's best as it was. The filters
 * share no state, so they can run in any order; only the fold carries a result from item to item.
 */
#include "analysis/entry_filters.hpp"

#include <system_error>

#include "base/utf8.hpp"
#include "records/log_files.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

fs::path full_path(const ListingEntry& entry) { return entry.folder / entry.name; }

// Rejects a name that is not UTF-8 instead of repairing it, unlike the utf8_lossy callers.
std::optional<std::string> exact_name(const std::string& name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<ListingEntry> keep_flavour_folder(const ListingItem& item) {
  if (!item) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(full_path(*item), ec) || ec) return std::nullopt;
  const std::string name = utf8_lossy(item->name);
  // At least one character must stand between the underscores: "_a_" passes, "__" does not.
  if (name.size() < 3 || name.front() != '_' || name.back() != '_') return std::nullopt;
  return *item;
}

std::optional<fs::path> keep_sidecar_audio_path(std::string_view prefix, const ListingItem& item) {
  if (!item) return std::nullopt;
  const fs::path path = full_path(*item);
  const auto name = exact_name(path.filename().string());
  if (!name) return std::nullopt;
  if (name->size() < prefix.size() || !std::string_view(*name).starts_with(prefix)) {
    return std::nullopt;
  }
  // Prefix and suffix may overlap: with prefix "a.m", "a.m4a" passes.
  if (name->size() < 4 || !std::string_view(*name).ends_with(".m4a")) return std::nullopt;
  return path;
}

std::optional<std::pair<std::int64_t, fs::path>> keep_crash_dump(const ListingItem& item) {
  if (!item) return std::nullopt;
  const fs::path path = full_path(*item);
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".dmp" is dropped while "a.b.dmp" is kept.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != "dmp") return std::nullopt;
  return std::make_pair(item->last_write, path);
}

std::optional<fs::path> keep_last_session_file(const ListingItem& item) {
  if (!item) return std::nullopt;
  const fs::path path = full_path(*item);
  const std::string name = utf8_lossy(path.filename().string());
  if (!std::string_view(name).starts_with("last-session-")) return std::nullopt;
  return path;
}

NewestLog newest_log_fold_step(NewestLog best, const ListingItem& item) {
  if (!item) return best;
  if (!records::is_app_log_file(utf8_lossy(item->name))) return best;
  // On equal write times the later item wins, so listing order decides ties.
  if (best.first > item->last_write) return best;
  return NewestLog{item->last_write, full_path(*item)};
}

}  // namespace dl::analysis
