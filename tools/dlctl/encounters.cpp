// dlctl encounters load DIR, dlctl probe-game [--proc ROOT]
#include <cstdio>
#include <string>

#include "json/record.hpp"
#include "base/file_read.hpp"
#include "orchestrator/encounter_db.hpp"
#include "orchestrator/process_probe.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Reads DIR/encounter_db.json as start-up does, but reports why a file is not taken.
int load_command(const std::string& dir) {
  using dl::orchestrator::EncounterDb;
  const auto path = std::filesystem::path(dir) / dl::orchestrator::kEncounterDbFileName;
  std::optional<std::string> text = dl::read_whole_file(path);
  if (!text)
    return fail("encounter_db: cannot read " + path.string() +
                " (start-up uses the empty database)");
  auto db = dl::json::from_text<EncounterDb>(*text);
  if (!db) return fail("encounter_db: failed to parse " + path.string() + ": " + db.error().text());
  std::size_t phase_lists = 0;
  for (const auto& [id, entry] : db->encounters) phase_lists += entry.phases.size();
  std::printf("schema_version %u\n", db->schema_version);
  std::printf("generated_at %s\n", db->generated_at.c_str());
  std::printf("encounters %zu\n", db->encounters.size());
  std::printf("phase lists %zu\n", phase_lists);
  std::printf("current encounters %zu\n", dl::orchestrator::clone_encounter_id_map(*db).size());
  std::printf("current raids %zu\n", db->current_raids.size());
  std::printf("raids %zu\n", db->raids.size());
  std::printf("engine %s\n", db->engine ? db->engine->version.c_str() : "none");
  return 0;
}

int encounters_command(const dlctl::Args& args) {
  if (args.size() == 2 && args[0] == "load") return load_command(args[1]);
  std::fprintf(stderr, "usage: dlctl encounters load DIR\n");
  return 2;
}

int probe_command(const dlctl::Args& args) {
  std::filesystem::path root = dl::process_table_root();
  if (args.size() == 2 && args[0] == "--proc") {
    root = args[1];
  } else if (!args.empty()) {
    std::fprintf(stderr, "usage: dlctl probe-game [--proc ROOT]\n");
    return 2;
  }
  auto path = dl::orchestrator::query_process_image_path(root);
  if (!path) return fail("game not running");
  std::printf("%s\n", path->c_str());
  return 0;
}

const dlctl::Registrar kEncounters{"encounters", "load DIR: summarise DIR/encounter_db.json",
                                   encounters_command};
const dlctl::Registrar kProbeGame{"probe-game", "print the running game's image path",
                                  probe_command};

}  // namespace
