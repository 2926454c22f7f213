// dlctl replay-log LOG --data-dir DIR
#include "orchestrator/replay.hpp"

#include <cstdio>
#include <string>

#include "tools/dlctl/commands.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dlctl replay-log LOG --data-dir DIR\n"
               "  replays LOG through the tailer and the orchestrator with a placeholder\n"
               "  recorder; rows go to DIR/library.db, videos and slices to DIR/recordings\n");
  return 2;
}

int replay_command(const dlctl::Args& args) {
  // The order is fixed: args[0] is the log and args[2] the folder, so the option cannot come
  // before the log.
  if (args.size() != 3 || args[1] != "--data-dir") return usage();
  dl::orchestrator::ReplayOptions options{args[0], args[2]};
  auto done = dl::orchestrator::replay_combat_log(options, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    // stdout is usually block-buffered when it goes to a pipe or file. Flushing after each line
    // lets a reader follow the replay while it runs.
    std::fflush(stdout);
  });
  // Lines printed before the failure stay on stdout; the error goes to stderr with exit code 1.
  if (!done) {
    std::fprintf(stderr, "replay-log: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

const dlctl::Registrar kReplayLog{
    "replay-log", "replay a combat log through the orchestrator into a library", replay_command};

}  // namespace
