// dlctl library open DIR, dlctl library list DIR [--limit N]
#include "records/library.hpp"

#include <cstdio>
#include <string>

#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: dlctl library open DIR | dlctl library list DIR [--limit N]\n");
  return 2;
}

// Prints to stderr and hands back exit code 1, so a failed step can be reported and returned in
// one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Prints the schema version and then one line per table with its row count. The version goes out
// before the counts are read, so a failure in counting still leaves that first line on stdout.
int open_command(const std::string& dir) {
  auto db = dl::library::open_library_db(std::filesystem::path(dir) / "library.db");
  if (!db) return fail("library: " + db.error().message);
  auto version = dl::library::read_user_version((*db)->connection);
  if (!version) return fail("library: " + version.error().message);
  std::printf("schema version %lld\n", static_cast<long long>(*version));
  auto counts = dl::library::library_row_counts(**db);
  if (!counts) return fail("library: " + counts.error().message);
  for (const auto& [table, n] : *counts) {
    std::printf("%s %lld\n", table.c_str(), static_cast<long long>(n));
  }
  return 0;
}

int list_command(const std::string& dir, std::optional<std::size_t> limit) {
  auto db = dl::library::open_library_db(std::filesystem::path(dir) / "library.db");
  if (!db) return fail("library: " + db.error().message);
  auto rows = dl::library::list_recording_index_rows(**db);
  if (!rows) return fail("library: " + rows.error().message);
  // The limit is applied after the rows have been read, and it keeps the front of the list. With 5
  // rows, a limit of 2 keeps the first 2, 0 leaves none, and 9 changes nothing; the size test
  // stops resize from adding blank rows.
  if (limit && rows->size() > *limit) rows->resize(*limit);
  std::string out;
  dl::records::write_library_recording_list_json(out, *rows);
  std::printf("%s\n", out.c_str());
  return 0;
}

// Accepts "open DIR", "list DIR" and "list DIR --limit N". Three arguments, such as a --limit
// without its number, end in usage.
int library_command(const dlctl::Args& args) {
  if (args.size() == 2 && args[0] == "open") return open_command(args[1]);
  if (args.size() >= 2 && args[0] == "list") {
    std::optional<std::size_t> limit;
    if (args.size() == 4 && args[2] == "--limit") {
      try {
        std::size_t used = 0;
        const unsigned long long n = std::stoull(args[3], &used);
        // stoull stops at the first character it cannot use, so "12x" gives 12 with used at 2, and
        // the length test rejects it. It also accepts a leading minus and wraps the value, so "-1"
        // would become a huge limit without the second test. Empty or too large numbers throw and
        // reach the handler below.
        if (used != args[3].size() || args[3][0] == '-') return usage();
        limit = static_cast<std::size_t>(n);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (args.size() != 2) {
      return usage();
    }
    return list_command(args[1], limit);
  }
  return usage();
}

const dlctl::Registrar kLibrary{"library", "open a library folder or list its recordings",
                                library_command};

}  // namespace
