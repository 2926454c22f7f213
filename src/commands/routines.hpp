// Small routines shared by several commands and the combat-log tailer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/command_error.hpp"
#include "json/record_fwd.hpp"
#include "records/arguments.hpp"

namespace dl::commands {

// One audio input of a clip or an export; no path stands for the video's
// own sound.
using records::AudioTrackInput;

// The list itself (even when empty), or, when absent, one entry without a
// path at volume 1.0.
std::vector<AudioTrackInput> default_audio_tracks(
    std::optional<std::vector<AudioTrackInput>> tracks);

// The Backend failure "Aufnahmedatei fehlt".
CommandError recording_file_missing_error();

// The value on success; on failure a Backend failure with the system error's
// display text.
template <typename T>
Result<T, CommandError> backend_failure_from_io(Result<T, std::error_code> result) {
  if (result) return std::move(*result);
  return Err(CommandError::backend(io_error_text(result.error())));
}

// "-" followed by the realm when there is one, else nothing.
std::optional<std::string> format_tailer_message(const std::optional<std::string>& realm);

}  // namespace dl::commands
