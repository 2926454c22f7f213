// A library made the way the application makes it: the scripted raid night
// (a wipe, a short reset and a kill) replayed through the orchestrator into the
// fixture's data folder, then opened as the commands' library. Read back with
// the sqlite3 command-line tool.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "config/config_store.hpp"
#include "library/db.hpp"
#include "orchestrator/replay.hpp"

namespace dl::commands::testing {

struct Shell {
  int status = -1;
  std::string out;
};

inline Shell run_shell(const std::string& command) {
  Shell result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class NightFixture : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    const auto data =
        std::filesystem::path(DL_TEST_DATA_DIR) / ".." / "orchestrator" / "data" / "raid_night";
    std::filesystem::path log;
    for (const auto& entry : std::filesystem::directory_iterator(data)) log = entry.path();
    auto replayed = orchestrator::replay_combat_log({log, data_}, [](const std::string&) {});
    ASSERT_TRUE(replayed) << replayed.error();
    // The settings name the folder the replay recorded into, as the
    // application's settings name its recordings folder.
    config::AppConfig settings = config::default_app_config();
    settings.recordings_dir = data_ / "recordings";
    {
      std::lock_guard lock(config::config_lock());
      ASSERT_TRUE(config::save_config(settings, data_ / "config.toml"));
    }
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    ids_ = lines(sql("SELECT id FROM recordings ORDER BY started_at DESC"));
    ASSERT_EQ(ids_.size(), 2u);
  }

  // sqlite3's list output of `query` on the library file.
  std::string sql(const std::string& query) {
    // Through a file, so the query needs no shell quoting.
    const auto file = data_ / "query.sql";
    std::ofstream(file, std::ios::trunc) << query << ";\n";
    const Shell shell = run_shell("sqlite3 " + quoted(data_ / "library.db") + " < " + quoted(file));
    EXPECT_EQ(shell.status, 0) << query;
    return shell.out;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::uint64_t revision() { return (*state_->db->lock())->revision.load(); }
  void poison() {
    try {
      auto guard = state_->db->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_->db->is_poisoned());
  }

  std::vector<std::string> ids_;  // newest first
};

}  // namespace dl::commands::testing
