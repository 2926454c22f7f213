// The screenshot and cover-picture commands through the dispatcher, with
// scripted file dialogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "helpers.hpp"
#include "json/write.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PictureCommands : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    manage();
    ::setenv("APPDATA", (data_ / "appdata").c_str(), 1);
    set_export_dialogs(dialogs_);
  }
  void TearDown() override {
    set_export_dialogs(nullptr);
    ::unsetenv("APPDATA");
    DispatcherFixture::TearDown();
  }
  std::shared_ptr<testing::ScriptedDialogs> dialogs_ = std::make_shared<testing::ScriptedDialogs>();
};

TEST(Base64Canonical, DecodesAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"", std::string(), ""},
      {"aGk=", std::string("hi"), ""},
      {"aGVsbG8=", std::string("hello"), ""},
      {"aGVsbG8h", std::string("hello!"), ""},
      {"aGk", std::nullopt, "Invalid padding"},
      {"aGk==", std::nullopt, "Invalid padding"},
      {"aG=k", std::nullopt, "Invalid symbol 61, offset 2."},
      {"aGk!", std::nullopt, "Invalid symbol 33, offset 3."},
      {"aGVsb", std::nullopt, "Invalid input length: 5."},
      {"aGl=", std::nullopt, "Invalid last symbol 108, offset 2."},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_canonical(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST_F(PictureCommands, AScreenshotIsWrittenWhereTheUserSaidWithOrWithoutTheDataPrefix) {
  const fs::path first = data_ / "one.png";
  const fs::path second = data_ / "two.png";
  dialogs_->answers = {first, second};
  EXPECT_EQ(call("save_screenshot", R"({"pngBase64":"data:image/png;base64,iVBORw0=","defaultName":"Wipe 3.png"})"),
            (Answer{true, "\"" + first.string() + "\""}));
  EXPECT_EQ(call("save_screenshot", R"({"pngBase64":"iVBORw0=","defaultName":"x.png"})"),
            (Answer{true, "\"" + second.string() + "\""}));
  EXPECT_EQ(read_file(first), std::string("\x89PNG\r", 5));
  EXPECT_EQ(read_file(first), read_file(second));
  ASSERT_EQ(dialogs_->seen.size(), 2u);
  EXPECT_EQ(dialogs_->seen[0].kind, platform::FileDialog::Kind::SaveFile);
  EXPECT_EQ(dialogs_->seen[0].title, "Screenshot speichern");
  EXPECT_EQ(dialogs_->seen[0].filter,
            std::make_optional(std::make_pair(std::string("PNG-Bild"), std::string("png"))));
  EXPECT_EQ(dialogs_->seen[0].suggested_name, "Wipe 3.png");
}

TEST_F(PictureCommands, BadBase64FailsBeforeAnyDialogAndACancelWritesNothing) {
  auto bad = call("save_screenshot", R"({"pngBase64":"not base64!","defaultName":"a.png"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->json.find("screenshot decode: "), std::string::npos) << bad->json;
  EXPECT_TRUE(dialogs_->seen.empty());

  EXPECT_EQ(call("save_screenshot", R"({"pngBase64":"aGk=","defaultName":"a.png"})"),
            (Answer{true, "null"}));
  EXPECT_EQ(dialogs_->seen.size(), 1u);

  dialogs_->answers = {data_ / "missing-folder" / "a.png"};
  auto unwritable = call("save_screenshot", R"({"pngBase64":"aGk=","defaultName":"a.png"})");
  ASSERT_TRUE(unwritable);
  EXPECT_FALSE(unwritable->ok);
  EXPECT_NE(unwritable->json.find("screenshot write: "), std::string::npos) << unwritable->json;
}

// Where no dialog exists the user types the path: it is taken without a
// dialog when it names a new PNG file in a folder of the user's that exists,
// outside the data folder; each refusal is said for the field and nothing is
// written.
TEST_F(PictureCommands, ATypedPathSavesWithoutADialogAndNeverReplacesAFile) {
  const std::string png = "iVBORw0KGgo=";         // the eight bytes every PNG starts with
  const std::string script = "IyEvYmluL3NoCg==";  // "#!/bin/sh\n"
  const auto typed = [&](const std::string& path, const std::string& body) {
    return call("save_screenshot", R"({"pngBase64":")" + body +
                                       R"(","defaultName":"a.png","typedPath":)" +
                                       json::to_text(json::Value(path)) + "}");
  };
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(typed((data_ / "typed.png").string(), png),
            (Answer{true, "\"" + (data_ / "typed.png").string() + "\""}));
  EXPECT_EQ(read_file(data_ / "typed.png"), signature);
  // The extension is added when missing.
  EXPECT_EQ(typed((data_ / "shot").string(), png),
            (Answer{true, "\"" + (data_ / "shot.png").string() + "\""}));
  EXPECT_TRUE(dialogs_->seen.empty());

  const fs::path app_data = data_ / "appdata" / "DuskLanterns";
  const fs::path recordings = data_ / "recordings";
  // A name no other program uses in the shared memory folder.
  const std::string shm_name = "/dev/shm/" + data_.filename().string() + "-shot.png";
  fs::create_directories(app_data / "views");
  fs::create_directories(recordings);
  fs::create_directories(data_ / "outside");
  std::ofstream(app_data / "config.toml") << "language = \"en\"\n";
  const std::pair<std::string, std::string> refused[] = {
      {"relative/a.png", "not an absolute path"},
      {(data_ / "missing" / "a.png").string(), "the folder does not exist"},
      {(data_ / "typed.png").string(), "a file of that name exists"},
      {(app_data / "views" / "evil.json").string(), "the name must end in .png"},
      {(app_data / "views" / "evil.png").string(), "the folder is the application's data folder"},
      {(app_data / "config.toml.new").string(), "the name must end in .png"},
      {(app_data / "config.png").string(), "the folder is the application's data folder"},
      {(data_ / "outside" / "evil.sh").string(), "the name must end in .png"},
      {(recordings / ".." / "outside" / "dd.png").string(), "the path steps up with .."},
      {shm_name, "the folder belongs to the system"},
      {(recordings / std::string("a\0b.png", 7)).string(), "the path holds a control character"},
      {(recordings / "a\x1b[2J.png").string(), "the path holds a control character"},
  };
  for (const auto& [path, reason] : refused) {
    auto answer = typed(path, png);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->json, json::to_text(json::Value("backend: screenshot: " + reason))) << path;
  }
  // A body that is no PNG picture is written nowhere.
  auto shell = typed((data_ / "outside" / "x.png").string(), script);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->json, R"("backend: screenshot: not a PNG picture")");

  EXPECT_EQ(read_file(data_ / "typed.png"), signature);
  EXPECT_EQ(read_file(app_data / "config.toml"), "language = \"en\"\n");
  std::vector<std::string> written;
  for (const fs::path& folder : {app_data, app_data / "views", recordings, data_ / "outside"}) {
    for (const auto& entry : fs::directory_iterator(folder))
      written.push_back(entry.path().string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{(app_data / "config.toml").string(),
                                               (app_data / "views").string()}));
  EXPECT_FALSE(fs::exists(shm_name));
}

TEST_F(PictureCommands, ACoverPictureIsCopiedIntoTheCoversFolderAndReplacedByName) {
  const fs::path covers = data_ / "appdata" / "DuskLanterns" / "covers";
  // A cancelled dialog creates nothing.
  EXPECT_EQ(call("pick_cover_image", "{}"), (Answer{true, "null"}));
  EXPECT_FALSE(fs::exists(covers));

  fs::create_directories(data_ / "a");
  fs::create_directories(data_ / "b");
  std::ofstream(data_ / "a" / "logo.webp") << "first";
  std::ofstream(data_ / "b" / "logo.webp") << "second";
  dialogs_->answers = {data_ / "a" / "logo.webp", data_ / "b" / "logo.webp", data_ / "gone.png"};
  const std::string stored = "\"" + (covers / "logo.webp").string() + "\"";
  EXPECT_EQ(call("pick_cover_image", "{}"), (Answer{true, stored}));
  EXPECT_EQ(read_file(covers / "logo.webp"), "first");
  EXPECT_EQ(call("pick_cover_image", "{}"), (Answer{true, stored}));
  EXPECT_EQ(read_file(covers / "logo.webp"), "second");
  // A file that cannot be copied answers null.
  EXPECT_EQ(call("pick_cover_image", "{}"), (Answer{true, "null"}));

  const auto& dialog = dialogs_->seen.back();
  EXPECT_EQ(dialog.kind, platform::FileDialog::Kind::OpenFile);
  EXPECT_EQ(dialog.title, "Cover-Bild wählen");
  EXPECT_EQ(dialog.filter, std::make_optional(std::make_pair(std::string("Bilder"), std::string("png"))));
  EXPECT_EQ(dialog.more_extensions,
            (std::vector<std::string>{"jpg", "jpeg", "gif", "apng", "webp"}));
}

}  // namespace
}  // namespace dl::commands
