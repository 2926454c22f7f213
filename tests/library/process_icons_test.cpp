// Names and icons of programs: Windows program files made by
// data/make_pe.py, a desktop-entry fixture for native programs; icons
// checked with ffprobe and libpng.
#include "library/process_icons.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "library/pe_resources.hpp"
#include "support/temp_dir.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

int run(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out) out->append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The icon's PNG decoded by libpng (32 x 32 asserted by the caller).
std::vector<std::uint8_t> pixels_of(const std::string& url, const fs::path& scratch) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  const auto png = unbase64(url.substr(prefix.size()));
  std::ofstream(scratch, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                 static_cast<std::streamsize>(png.size()));
  std::string probe;
  run("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 " + q(scratch),
      &probe);
  EXPECT_EQ(probe, "png,32,32,rgba\n");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  return pixels;
}

std::uint8_t alpha_at(const std::vector<std::uint8_t>& px, int x, int y) {
  return px.at((static_cast<std::size_t>(y) * 32 + x) * 4 + 3);
}

class ProcessIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    clear_process_icon_cache();
    set_desktop_data_dirs({dir_ / "share"});
  }
  void TearDown() override {
    set_desktop_data_dirs({});
    clear_process_icon_cache();
  }
  fs::path make_pe(const std::string& name, const std::string& options) {
    const fs::path out = dir_ / name;
    EXPECT_EQ(run("python3 " + q(fs::path(DL_TEST_DATA_DIR) / "data" / "make_pe.py") + " " + q(out) +
                  " " + options),
              0);
    return out;
  }
  dl::test::TempDir tmp_{"dl-icons"};
  fs::path dir_;
};

TEST(ProcessNames, SuffixAndBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {" Foo.EXE ", "Foo"}, {"foo.exe", "foo"}, {"foo.Exe", "foo.Exe"},
      {".exe", ""},        {"bar", "bar"},     {"a.exe.exe", "a.exe"},
  };
  for (const auto& [exe, name] : cases) EXPECT_EQ(process_name_from_exe(exe), name) << exe;
}

TEST_F(ProcessIcons, WindowsProgramsByTheirResources) {
  struct Case {
    const char* options;
    const char* name;
    bool icon;
    // Alpha of (4, 16), (28, 16) and (8, 2): left/right half, top quarter.
    std::array<int, 3> alpha;
  };
  const Case cases[] = {
      {"--description 'Raid Voice Chat'", "Raid Voice Chat", true, {255, 0, 255}},
      {"--no-alpha", "Example Program", true, {255, 255, 255}},
      {"--depth 24", "Example Program", true, {255, 255, 0}},
      {"--depth 8", "Example Program", true, {255, 255, 0}},
      {"--depth png", "Example Program", true, {255, 255, 255}},
      {"--lang 0407 --codepage 04e4 --description 'Sprachchat ü'", "Sprachchat ü", true, {255, 0, 255}},
      {"--description '   '", "voice", true, {255, 0, 255}},
      {"--no-version", "voice", true, {255, 0, 255}},
      {"--no-icon", "Example Program", false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string exe = "voice" + std::string(n ? "" : "") + ".exe";
    clear_process_icon_cache();
    const fs::path file = make_pe("p" + std::to_string(n++) + ".exe", c.options);
    const auto [name, icon] = list_process_icons(exe, file.string());
    EXPECT_EQ(name, c.name);
    ASSERT_EQ(icon.has_value(), c.icon);
    if (!icon) continue;
    const auto px = pixels_of(*icon, dir_ / "icon.png");
    ASSERT_EQ(px.size(), 32u * 32 * 4);
    EXPECT_EQ(alpha_at(px, 4, 16), c.alpha[0]);
    EXPECT_EQ(alpha_at(px, 28, 16), c.alpha[1]);
    EXPECT_EQ(alpha_at(px, 8, 2), c.alpha[2]);
  }
}

TEST_F(ProcessIcons, OneEntryPerNameWhateverTheCase) {
  const fs::path first = make_pe("a.exe", "--description First");
  const fs::path second = make_pe("b.exe", "--description Second --no-icon");
  EXPECT_EQ(cached_process_list("Foo.exe"), (NameAndIcon{"Foo", std::nullopt}));
  const auto one = list_process_icons("Foo.exe", first.string());
  EXPECT_EQ(one.first, "First");
  EXPECT_EQ(list_process_icons("FOO.EXE", second.string()), one);
  EXPECT_EQ(cached_process_list("foo.exe"), one);
  // A file that is no program still gives a cached fallback.
  std::ofstream(dir_ / "junk.exe") << "MZ not really";
  EXPECT_EQ(list_process_icons("junk.exe", (dir_ / "junk.exe").string()),
            (NameAndIcon{"junk", std::nullopt}));
  fs::remove(dir_ / "junk.exe");
  // Without a name of its own the entry follows each caller's spelling.
  EXPECT_EQ(cached_process_list("JUNK.exe"), (NameAndIcon{"JUNK", std::nullopt}));
}

TEST_F(ProcessIcons, NativeProgramsByTheirDesktopEntry) {
  const fs::path share = dir_ / "share";
  fs::create_directories(share / "applications" / "sub");
  fs::create_directories(share / "icons" / "hicolor" / "48x48" / "apps");
  std::ofstream(share / "applications" / "sub" / "chat.desktop")
      << "[Desktop Entry]\nType=Application\nName=Team Chat\nExec=env A=1 /opt/chat/chat-bin %U\n"
         "Icon=team-chat\n[Desktop Action New]\nName=Other\nExec=other\n";
  std::ofstream(share / "applications" / "hidden.desktop")
      << "[Desktop Entry]\nName=Hidden\nExec=secret\nNoDisplay=true\n";
  std::ofstream(share / "applications" / "escape.desktop")
      << "[Desktop Entry]\nName=Escape\nExec=escape\nIcon=../../../../etc/x\n";
  ASSERT_EQ(run("ffmpeg -v error -f lavfi -i color=red:size=48x48 -frames:v 1 -pix_fmt rgba " +
                q(share / "icons" / "hicolor" / "48x48" / "apps" / "team-chat.png")),
            0);
  const auto [name, icon] = list_process_icons("chat-bin", "/opt/chat/chat-bin");
  EXPECT_EQ(name, "Team Chat");
  ASSERT_TRUE(icon);
  const auto px = pixels_of(*icon, dir_ / "icon.png");
  ASSERT_EQ(px.size(), 32u * 32 * 4);
  EXPECT_GT(px[0], 200);  // red
  EXPECT_EQ(alpha_at(px, 10, 10), 255);

  EXPECT_EQ(list_process_icons("secret", "/usr/bin/secret"), (NameAndIcon{"secret", std::nullopt}));
  EXPECT_EQ(list_process_icons("escape", "/usr/bin/escape"), (NameAndIcon{"Escape", std::nullopt}));
  EXPECT_EQ(list_process_icons("nothing", "/usr/bin/nothing"), (NameAndIcon{"nothing", std::nullopt}));
}

TEST(PeReader, TruncatedFilesGiveWhatIsThere) {
  // Every prefix of a real file is read without fault; the whole gives both.
  const fs::path file = fs::temp_directory_path() / ("dl-pe-" + std::to_string(::getpid()) + ".exe");
  ASSERT_EQ(run("python3 " + q(fs::path(DL_TEST_DATA_DIR) / "data" / "make_pe.py") + " " + q(file)), 0);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  const auto whole = pe::read_resources(bytes);
  EXPECT_EQ(whole.file_description, std::optional<std::string>("Example Program"));
  ASSERT_TRUE(whole.icon);
  EXPECT_EQ(whole.icon->width, 32u);
  for (std::size_t len = 0; len < bytes.size(); len += 7) {
    const auto part = pe::read_resources(std::span(bytes).first(len));
    if (part.icon) {
      EXPECT_EQ(part.icon->rgba.size(), 32u * 32 * 4);
    }
  }
}

}  // namespace
}  // namespace dl::library
