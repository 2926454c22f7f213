#include "commands/routines.hpp"

namespace dl::commands {

std::vector<AudioTrackInput> default_audio_tracks(
    std::optional<std::vector<AudioTrackInput>> tracks) {
  if (tracks) return std::move(*tracks);
  return {AudioTrackInput{std::nullopt, 1.0F}};
}

CommandError recording_file_missing_error() { return CommandError::backend("Aufnahmedatei fehlt"); }

std::optional<std::string> format_tailer_message(const std::optional<std::string>& realm) {
  if (!realm) return std::nullopt;
  return "-" + *realm;
}

}  // namespace dl::commands
