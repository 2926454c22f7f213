#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include "config/records.hpp"

namespace dl::state {
namespace {

TEST(SettingsCells, TakeTheirFirstValuesFromTheSettings) {
  config::AppConfig settings;
  settings.games = {{"retail", "/games/retail/Logs", true},
                    {"classic", "/games/classic/Logs", false},
                    {"ptr", "/games/ptr/Logs", true}};
  settings.recorder.upload_speed_limit_kbps = 800;
  settings.hide_to_tray = false;

  const SettingsCells cells = settings_cells(settings);
  {
    auto dirs = cells.log_dirs->lock();
    ASSERT_TRUE(dirs.ok());
    EXPECT_EQ(**dirs,
              (std::vector<std::filesystem::path>{"/games/retail/Logs", "/games/ptr/Logs"}));
  }
  {
    auto identity = cells.player_identity->lock();
    ASSERT_TRUE(identity.ok());
    EXPECT_FALSE(
        (**identity).has_value());  // no identity in the file: empty until the tailer sees one
  }
  EXPECT_EQ(cells.speed_limit_kbps->load(), 800u);
  EXPECT_FALSE(cells.hide_to_tray_flag->load());

  // A changed limit is seen at once through every copy of the cell.
  const auto shared = cells.speed_limit_kbps;
  cells.speed_limit_kbps->store(64);
  EXPECT_EQ(shared->load(), 64u);
}

}  // namespace
}  // namespace dl::state
