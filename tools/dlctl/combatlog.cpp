// dlctl classify FILE, dlctl tail DIR, dlctl postprocess SLICE.clog.gz [--encounter-db FILE]
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/paths.hpp"
#include "base/file_read.hpp"
#include "combatlog/event.hpp"
#include "combatlog/post_process.hpp"
#include "combatlog/tailer.hpp"
#include "runtime/runtime.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace cl = dl::combatlog;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int classify_command(const dlctl::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: dlctl classify FILE\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return fail("cannot open " + args[0]);
  std::string line;
  cl::FieldList fields;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto event = cl::classify_log_line(line, fields))
      std::printf("%s\n", cl::write_log_event_json(*event).c_str());
  }
  return 0;
}

int tail_command(const dlctl::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: dlctl tail DIR\n");
    return 2;
  }
  auto rt = dl::runtime::Runtime::start({.worker_threads = 2});
  if (!rt) return fail("cannot start the runtime");
  cl::WatchedLogDirs dirs;
  dirs.set({std::filesystem::path(args[0])});
  cl::DetectedIdentity identity;
  std::atomic<bool> flush{false};
  auto [tx, rx] = dl::runtime::mpsc::channel<cl::LogEvent>(1024);
  (*rt)->spawn(cl::run_combat_log_tailer(
      cl::TailerContext{dirs, std::move(tx), identity, flush, dl::runtime::system_clock(), {}}));
  // Prints until the process is interrupted.
  auto print_all = [](dl::runtime::mpsc::Receiver<cl::LogEvent> events) -> dl::runtime::Task<void> {
    while (auto event = co_await events.recv()) {
      std::printf("%s\n", cl::write_log_event_json(*event).c_str());
      std::fflush(stdout);
    }
  };
  (*rt)->block_on(print_all(std::move(rx)));
  return 0;
}

int postprocess_command(const dlctl::Args& args) {
  std::string slice;
  std::string db_path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--encounter-db" && i + 1 < args.size()) {
      db_path = args[++i];
    } else if (slice.empty() && !args[i].starts_with("--")) {
      slice = args[i];
    } else {
      slice.clear();
      break;
    }
  }
  if (slice.empty()) {
    std::fprintf(stderr, "usage: dlctl postprocess SLICE.clog.gz [--encounter-db FILE]\n");
    return 2;
  }
  cl::EncounterDb db;
  if (!db_path.empty()) {
    std::optional<std::string> text = dl::read_whole_file(db_path);
    if (!text) return fail("cannot open " + db_path);
    auto parsed = cl::parse_encounter_db_json(*text);
    if (!parsed) return fail(db_path + ": " + parsed.error());
    db = std::move(*parsed);
  }
  const auto result = cl::post_process_clog(slice, dl::data_dir(), db);
  std::printf("%s\n", cl::write_post_process_result_json(result).c_str());
  return 0;
}

const dlctl::Registrar kClassify{"classify", "print each classified line of a combat log as JSON",
                                 classify_command};
const dlctl::Registrar kTail{"tail", "follow the newest combat log of DIR and print its events",
                             tail_command};
const dlctl::Registrar kPostprocess{
    "postprocess", "print the pull records of a saved slice as JSON", postprocess_command};

}  // namespace
