// dlctl storage usage|breakdown|cleanup|sweep DIR ...: the recordings-folder routines
// run on a real folder and library database.
#include "library/storage.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "commands/storage_commands.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_scans.hpp"
#include "library/sweep.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fprintf(
      stderr,
      "usage: dlctl storage usage DIR\n"
      "       dlctl storage breakdown DIR [--db FILE]\n"
      "       dlctl storage cleanup DIR [--cap GB] [--min-free GB] [--protect] [--db FILE]\n"
      "       dlctl storage sweep DIR [--db FILE]\n");
  return 2;
}

bool parse_u32(const std::string& text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v > 0xffffffffUL) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Whether the library holds any recording; nullopt when it cannot tell.
std::optional<bool> has_recordings(dl::library::LibraryDb& db) {
  auto n = dl::library::query_integer(db, "SELECT COUNT(*) FROM recordings");
  if (!n) return std::nullopt;
  return *n > 0;
}

int run(const dlctl::Args& args) {
  if (args.size() < 2) return usage();
  const std::string& verb = args[0];
  const fs::path dir = args[1];
  if (verb == "usage" && args.size() == 2) {
    std::printf("%llu\n", static_cast<unsigned long long>(dl::library::recordings_dir_usage(dir)));
    return 0;
  }
  dl::library::CleanupPolicy policy;
  fs::path db_path = dl::data_dir() / "library.db";
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--cap" && has_value) {
      if (!parse_u32(args[++i], policy.storage_cap_gb)) return usage();
    } else if (a == "--min-free" && has_value) {
      if (!parse_u32(args[++i], policy.min_free_gb)) return usage();
    } else if (a == "--protect") {
      policy.protect_unuploaded = true;
    } else if (a == "--db" && has_value) {
      db_path = args[++i];
    } else {
      return usage();
    }
  }
  if (verb != "cleanup" && verb != "sweep" && verb != "breakdown") return usage();
  auto db = dl::library::open_library_db(db_path);
  if (!db) {
    std::fprintf(stderr, "library: %s\n", db.error().message.c_str());
    return 1;
  }
  if (verb == "breakdown") {
    // The storage page's split of the folder, as the command answers it.
    const dl::library::UsageMap sizes = dl::library::scan_recordings_dir(dir);
    auto rows = dl::library::list_storage_breakdown_rows(**db);
    if (!rows) {
      std::fprintf(stderr, "breakdown query: %s\n", rows.error().message.c_str());
      return 1;
    }
    auto text = dl::json::write_text(dl::commands::storage_categories(sizes, *rows));
    if (!text) return 1;
    std::printf("%s\n", text->c_str());
    return 0;
  }
  if (verb == "cleanup") {
    const auto out = dl::library::cleanup_storage(**db, dir, policy);
    std::printf("deleted %u, freed %llu bytes%s\n", out.deleted,
                static_cast<unsigned long long>(out.freed_bytes),
                out.free_space_unreachable ? ", free-space floor unreachable" : "");
    return 0;
  }
  auto paths = dl::library::list_recording_paths(**db);
  const auto any = has_recordings(**db);
  if (!paths || !any) {
    std::fprintf(stderr, "library: could not read the recordings\n");
    return 1;
  }
  const auto report = dl::library::startup_sweep(dir, *paths, *any);
  std::printf("swept %u, quarantined %u%s\n", report.swept, report.quarantined,
              report.skipped ? ", skipped (empty library)" : "");
  return 0;
}

const dlctl::Registrar kStorage{"storage", "recordings folder usage, cleanup and start-up sweep",
                                run};

}  // namespace
