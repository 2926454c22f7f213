#include "platform/system/system.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/child_process.hpp"

namespace dl::platform::system {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(OsVersionText, JoinsNameVersionAndKernel) {
  struct Case {
    std::string os_release;
    std::string text;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (build 6.1.0-18-amd64)"},
      {"NAME=Fedora Linux\nVERSION_ID=40\n", "Fedora Linux 40 (build 6.1.0-18-amd64)"},
      // No version: the two blanks stay, only the ends are trimmed.
      {"NAME='Arch Linux'\nBUILD_ID=rolling\n", "Arch Linux  (build 6.1.0-18-amd64)"},
      {"", "(build 6.1.0-18-amd64)"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_version_text(c.os_release, "6.1.0-18-amd64"), c.text);
  EXPECT_EQ(os_version_text(fs::path("/nonexistent/os-release")), "Linux (unknown)");
}

TEST(RegistryMap, ReadsTextsAndRefusesOtherKinds) {
  testing::TempDir dir("dl-registry");
  const fs::path map = dir.path() / "registry.json";
  EXPECT_EQ(read_registry_string(map, "x").error(), kValueNotFound);
  ASSERT_TRUE(write_registry_string(map, "InstallPath", "C:\\Games\\WoW"));
  ASSERT_TRUE(write_registry_string(map, "Other", "ü"));
  ASSERT_TRUE(write_registry_string(map, "InstallPath", "/games/wow"));
  EXPECT_EQ(*read_registry_string(map, "InstallPath"), "/games/wow");
  EXPECT_EQ(*read_registry_string(map, "Other"), "ü");
  {
    std::ofstream(map) << R"({"Multi": ["a", "b"], "Count": 3, "Mixed": ["a", 1]})";
  }
  EXPECT_EQ(*read_registry_string(map, "Multi"), "a\nb");
  EXPECT_EQ(read_registry_string(map, "Count").error(), kNotAText);
  EXPECT_EQ(read_registry_string(map, "Mixed").error(), kNotAText);
  EXPECT_EQ(read_registry_string(map, "Missing").error(), kValueNotFound);
  // Writing keeps the other values.
  ASSERT_TRUE(write_registry_string(map, "New", "n"));
  EXPECT_EQ(*read_registry_string(map, "Multi"), "a\nb");
}

TEST(DesktopEntries, AutostartAndTheLinkSchemeEntry) {
  testing::TempDir dir("dl-entries");
  const fs::path exe = "/opt/Dusk Lanterns/bin/dusk\"lanterns";
  ASSERT_TRUE(set_autostart_entry(dir.path() / "autostart", exe, true));
  const std::string autostart = read(dir.path() / "autostart" / "dusklanterns.desktop");
  EXPECT_NE(autostart.find("Exec=\"/opt/Dusk Lanterns/bin/dusk\\\"lanterns\" --minimized\n"),
            std::string::npos)
      << autostart;
  ASSERT_TRUE(set_autostart_entry(dir.path() / "autostart", exe, false));
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "dusklanterns.desktop"));
  EXPECT_TRUE(set_autostart_entry(dir.path() / "autostart", exe, false));

  ASSERT_TRUE(write_link_handler_entry(dir.path() / "applications", exe));
  const fs::path entry = dir.path() / "applications" / "dusklanterns.desktop";
  const std::string text = read(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/dusklanterns;\n"), std::string::npos);
  EXPECT_NE(text.find(" %u\n"), std::string::npos);
  // The desktop's own validator accepts both entries where it is installed.
  if (testing::run_command({"sh", "-c", "command -v desktop-file-validate"}) == 0) {
    EXPECT_EQ(testing::run_command({"desktop-file-validate", entry.string()}), 0);
  }
}

}  // namespace
}  // namespace dl::platform::system
