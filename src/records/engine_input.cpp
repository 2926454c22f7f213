#include "base/file_read.hpp"
#include "records/engine_input.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8.hpp"
#include "json/record.hpp"

namespace dl::records {
namespace {

// The system's text of an I/O error: "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

const json::RecordDesc& describe(const EngineActor*) {
  using A = EngineActor;
  static const auto desc = json::Record<A>("EngineActor")
                               .required("actor", &A::actor)
                               .optional("npcId", &A::npc_id)
                               .required("kind", &A::kind)
                               .done();
  return desc;
}

std::vector<EngineActor> map_meta_for_engine(const std::vector<MetaActor>& actors) {
  std::vector<EngineActor> out;
  out.reserve(actors.size());
  for (const MetaActor& a : actors) out.push_back({a.actor_id, a.npc_id, a.unit_type});
  return out;
}

EnginePullInput engine_pull_input(const MetaFile& meta) {
  EnginePullInput in;
  in.actors = map_meta_for_engine(meta.actors);
  if (!meta.fights.empty()) {
    const MetaFight& first = meta.fights.front();
    in.encounter_id = first.encounter_id;
    in.difficulty = first.difficulty;
    if (first.end_ms) {
      in.has_duration = true;
      const std::int64_t length = *first.end_ms - first.start_ms;
      in.duration_ms = length <= 0 ? 0u : static_cast<std::uint32_t>(length);
    }
  }
  return in;
}

Result<MetaFile, std::string> read_analysis_meta(const std::filesystem::path& video) {
  std::filesystem::path meta_path = video;
  meta_path += ".meta.json";
  const std::string shown = meta_path.string();
  int read_error = 0;
  std::optional<std::string> read = read_whole_file(meta_path, &read_error);
  if (!read) return Err{shown + ": " + os_error_text(read_error)};
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return Err{shown + ": stream did not contain valid UTF-8"};
  auto meta = json::from_text<MetaFile>(text);
  if (!meta) return Err{shown + ": " + meta.error().text()};
  complete_aura_types(*meta);
  return std::move(*meta);
}

Result<EnginePullInput, std::string> build_engine_pull_input(const std::filesystem::path& video) {
  auto meta = read_analysis_meta(video);
  if (!meta) return Err{std::move(meta).error()};
  return engine_pull_input(*meta);
}

}  // namespace dl::records
