// The talent re-read: brings a roster's specialisations, talents, stats and
// gear up to date from the COMBATANT_INFO lines of the recording's combat-log
// slice (the video path + ".clog.gz"). Streams the slice; touches no shared
// state, takes no lock, logs nothing. Blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "records/pull.hpp"

namespace dl::commands {

// True when at least one member changed. Never fails: a missing or
// unreadable slice (or an empty roster) changes nothing and gives false;
// damaged data ends the reading, the lines before it count.
bool reparse_talents_from_logs(const std::string& video_path,
                               std::vector<records::RosterMember>& roster);

}  // namespace dl::commands
