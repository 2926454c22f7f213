// dlctl events LOG --out DIR [--fight N ...]: parses a combat log or slice
// (plain or gzip) and writes "<name>.events.parquet" and "<name>.meta.json"
// for the chosen fights (every fight when none is named); says how many lines
// had a time stamp that did not read, when any did.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/dlctl/commands.hpp"
#include "wcl-parser/lines.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/stream.hpp"

namespace fs = std::filesystem;

namespace {

// Whether the log opens for reading.
bool readable(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  gzclose(f);
  return true;
}

// "x.txt.gz" -> "x", "x.clog.gz" -> "x", "x.txt" -> "x".
std::string stem_of(const fs::path& path) {
  std::string name = path.filename().string();
  for (const char* ext : {".gz", ".txt", ".clog", ".log"})
    if (name.size() > std::string(ext).size() && name.ends_with(ext))
      name.resize(name.size() - std::string(ext).size());
  return name;
}

int run(const dlctl::Args& args) {
  std::string log, out_dir;
  std::vector<uint32_t> fights;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      out_dir = args[++i];
    } else if (args[i] == "--fight" && i + 1 < args.size()) {
      auto id = dl::wcl::parse_u32(args[++i]);
      if (!id) {
        std::fprintf(stderr, "events: not a fight id: %s\n", args[i].c_str());
        return 2;
      }
      fights.push_back(*id);
    } else if (log.empty() && !args[i].starts_with("--")) {
      log = args[i];
    } else {
      log.clear();
      break;
    }
  }
  if (log.empty() || out_dir.empty()) {
    std::fprintf(stderr, "usage: dlctl events LOG --out DIR [--fight N ...]\n");
    return 2;
  }
  if (!readable(log)) {
    std::fprintf(stderr, "events: cannot read %s\n", log.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const std::string stem = stem_of(log);
  const fs::path parquet = fs::path(out_dir) / (stem + ".events.parquet");
  const fs::path meta = fs::path(out_dir) / (stem + ".meta.json");
  std::optional<std::vector<uint32_t>> chosen;
  if (!fights.empty()) chosen = fights;
  auto result = dl::wcl::convert_log_file(log, chosen, parquet, meta);
  if (!result) {
    const dl::wcl::WclError& e = result.error();
    if (e.kind == dl::wcl::WclError::Kind::Io && e.message == "read")
      std::fprintf(stderr, "events: cannot read %s\n", log.c_str());
    else if (e.kind == dl::wcl::WclError::Kind::Io && e.message == "write")
      std::fprintf(stderr, "events: cannot write to %s\n", out_dir.c_str());
    else
      std::fprintf(stderr, "events: %s\n", e.display().c_str());
    return 1;
  }
  for (size_t i = 0; i < result->tables.fights.size(); ++i) {
    const dl::wcl::WclFight& f = result->tables.fights[i];
    const size_t rows = result->rows[i].second;
    std::string end = f.end_ms ? std::to_string(*f.end_ms - f.start_ms) + " ms" : "open";
    std::printf("fight %u\t%s\t%s\t%zu rows\t%s\n", f.fight_id,
                std::string(dl::wcl::fight_kind_text(f.kind)).c_str(),
                f.encounter_name.value_or("").c_str(), rows, end.c_str());
  }
  if (const uint64_t n = result->tables.unreadable_stamps; n > 0)
    std::printf("lines with an unreadable time stamp: %llu\n", static_cast<unsigned long long>(n));
  std::printf("wrote %s and %s\n", parquet.c_str(), meta.c_str());
  return 0;
}

const dlctl::Registrar kEvents{
    "events", "write the events table and side-table document of a combat log", run};

}  // namespace
