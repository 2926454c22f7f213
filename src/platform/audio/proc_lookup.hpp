// Process lookups through the process table (base/process_table), shared by the sound-server side and the
// process queries of the audio system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dl::platform::audio {

// The target of /proc/PID/exe; for a Wine loader, the program path the
// process was started with (its first argument, when that ends in ".exe").
std::optional<std::string> read_process_image_path(std::uint32_t pid);
// False when /proc has no such process or it is a zombie.
bool read_process_running(std::uint32_t pid);
// (pid, parent pid) of every process, ascending by pid.
std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents();
std::uint32_t read_own_pid();

}  // namespace dl::platform::audio
