// The process table that the process lookups read (the game-process probe,
// game detection, the audio system's process queries): a folder laid out like
// /proc, one numeric folder per process with its cmdline, comm, environ, stat
// and exe link. The real /proc unless the start chose another, so that tests
// see only the processes they put there.
#pragma once

#include <filesystem>

namespace dl {

// The folder the process lookups read. Default "/proc".
std::filesystem::path process_table_root();

// Chooses the folder; called at start, before the lookups run (thread-safe).
void set_process_table_root(std::filesystem::path root);

// Chooses the folder DL_PROC_ROOT names when it is set and not empty.
void choose_process_table_from_environment();

}  // namespace dl
