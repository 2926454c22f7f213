// The icon cache with a scripted downloader on the virtual clock.
#include "library/icon_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace dl::library::icons {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDomains = {"dusklanterns.app", "cdn.dusklanterns.net"};
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kJpeg = "\xFF\xD8\xFF rest";

TEST(IconRequests, PathsAndNames) {
  struct Case {
    std::string path;
    std::optional<IconRequest> request;
  };
  const Case cases[] = {
      {"/36/abc", IconRequest{36, "abc"}},
      {"//36/abc", IconRequest{36, "abc"}},
      {"36/abc", IconRequest{36, "abc"}},
      {"/036/abc", IconRequest{36, "abc"}},
      {"/+36/abc", IconRequest{36, "abc"}},
      {"/18/spell_fire_(x)_it's-1.jpg", IconRequest{18, "spell_fire_(x)_it's-1.jpg"}},
      {"/56/a%41b", IconRequest{56, "a%41b"}},
      {"/64/abc", std::nullopt},
      {"/0/abc", std::nullopt},
      {"/65536/abc", std::nullopt},
      {"/++36/abc", std::nullopt},
      {"/-36/abc", std::nullopt},
      {"/36", std::nullopt},
      {"/36/", std::nullopt},
      {"/36/" + std::string(161, 'a'), std::nullopt},
      {"/36/.hidden", std::nullopt},
      {"/36/a..b", std::nullopt},
      {"/36/Abc", std::nullopt},
      {"/36/a b", std::nullopt},
      {"/36/a/b", std::nullopt},
      {"/36/a:b", std::nullopt},
      {"/36/a%2eb", std::nullopt},
      {"/36/a%2Fb", std::nullopt},
      {"/36/a%5cb", std::nullopt},
      {"/36/a%0Ab", std::nullopt},
      {"/36/a%4", std::nullopt},
      {"/36/a%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_icon_request(c.path), c.request);
  }
  EXPECT_TRUE(parse_icon_request("/36/" + std::string(160, 'a')));
}

TEST(IconRequests, Templates) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cdn.dusklanterns.net/icons/{size}/{icon}", true},
      {"https://x.y.cdn.dusklanterns.net/{size}/{icon}.jpg", true},
      {"https://DUSKLANTERNS.APP/i/{size}/{icon}", true},
      {"https://dusklanterns.app:8443/{icon}?s={size}", true},
      {"http://dusklanterns.app/{size}/{icon}", false},
      {"https://dusklanterns.app/{size}/", false},
      {"https://evildusklanterns.app/{size}/{icon}", false},
      {"https://dusklanterns.app.evil.org/{size}/{icon}", false},
      {"https://dusklanterns.app@evil.org/{size}/{icon}", false},
      {"https://{icon}.example.org/{size}", false},
  };
  for (const auto& [base, allowed] : cases) EXPECT_EQ(is_allowed_icon_base(base, kDomains), allowed) << base;
}

class IconCache : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_icon_state();
    auto started = runtime::Runtime::start({.worker_threads = 1});
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    dir_ = tmp_.path();
  }
  void TearDown() override {
    runtime_->shutdown();
    reset_icon_state();
  }

  IconResponse serve(const std::string& path) {
    IconCacheEnv env;
    env.data_dir = dir_;
    env.domains = kDomains;
    env.clock = &clock_;
    env.download = [this](std::string url) -> runtime::Task<Result<Download, std::string>> {
      urls_.push_back(url);
      if (!reply_) co_return Err(std::string("connection refused"));
      co_return *reply_;
    };
    auto done = runtime_->block_on(serve_icon_request(path, std::move(env)));
    return done;
  }
  fs::path cache_file(const std::string& size, const std::string& name) {
    return dir_ / "icon-cache" / size / name;
  }
  void age(const fs::path& file, std::chrono::seconds by) {
    const auto now = std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.wall_now()));
    fs::last_write_time(file, now - by);
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  // An hour ahead of the files written now, which are thus an hour old.
  runtime::VirtualClock clock_{std::chrono::system_clock::now() + std::chrono::hours(1)};
  dl::test::TempDir tmp_{"dl-icon-cache"};
  fs::path dir_;
  std::optional<Download> reply_;
  std::vector<std::string> urls_;
};

TEST_F(IconCache, NeverServesThroughASymbolicLink) {
  // An image elsewhere, reached by a linked file and by a linked size folder.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "36");
  std::ofstream(outside / "secret.png", std::ios::binary) << kPng;
  std::ofstream(outside / "36" / "b", std::ios::binary) << kPng;
  fs::create_directories(cache_file("36", "x").parent_path());
  fs::create_symlink(outside / "secret.png", cache_file("36", "a"));
  fs::create_symlink(outside / "36", cache_file("56", "x").parent_path());
  for (const char* path : {"/36/a", "/56/b"}) {
    EXPECT_EQ(serve(path).status, 404) << path;
  }
}

TEST_F(IconCache, DownloadsOnceAndServesFromDisk) {
  // No template: nothing is downloaded.
  EXPECT_EQ(serve("/36/abc").status, 404);
  EXPECT_TRUE(urls_.empty());
  EXPECT_FALSE(set_icon_base("https://evil.org/{size}/{icon}", dir_, kDomains));
  ASSERT_TRUE(set_icon_base("  https://cdn.dusklanterns.net/i/{size}/{icon}.png \n", dir_, kDomains));
  std::ifstream stored(dir_ / "icon-cache" / "icon_base.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}),
            "https://cdn.dusklanterns.net/i/{size}/{icon}.png");

  reply_ = Download{200, kPng};
  EXPECT_EQ(serve("/036/a%41b"), (IconResponse{200, "image/png", kPng}));
  EXPECT_EQ(urls_, std::vector<std::string>{"https://cdn.dusklanterns.net/i/36/a%41b.png"});
  EXPECT_TRUE(fs::exists(cache_file("36", "a%41b")));
  reply_.reset();
  EXPECT_EQ(serve("/36/a%41b"), (IconResponse{200, "image/png", kPng}));
  EXPECT_EQ(urls_.size(), 1u);

  // 400 for a refused path touches nothing.
  EXPECT_EQ(serve("/36/../x").status, 400);
  EXPECT_EQ(urls_.size(), 1u);
}

TEST_F(IconCache, FreshnessAndFallbacks) {
  ASSERT_TRUE(set_icon_base("https://dusklanterns.app/{size}/{icon}", dir_, kDomains));
  const fs::path file = cache_file("18", "old");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << kJpeg;
  age(file, std::chrono::seconds(2'591'999 - 5));
  EXPECT_EQ(serve("/18/old"), (IconResponse{200, "image/jpeg", kJpeg}));
  EXPECT_TRUE(urls_.empty());
  age(file, std::chrono::seconds(2'592'000));
  // Outdated and the download fails: the old copy still answers.
  EXPECT_EQ(serve("/18/old"), (IconResponse{200, "image/jpeg", kJpeg}));
  EXPECT_EQ(urls_.size(), 1u);
  // A download that is no image, or too large, is neither stored nor served.
  for (std::size_t size : {std::size_t{262'145}}) {
    reply_ = Download{200, kPng + std::string(size - kPng.size(), 'x')};
    EXPECT_EQ(serve("/18/old"), (IconResponse{200, "image/jpeg", kJpeg}));
  }
  reply_ = Download{200, "<html>error</html>"};
  EXPECT_EQ(serve("/18/old"), (IconResponse{200, "image/jpeg", kJpeg}));
  reply_ = Download{200, kPng + std::string(262'144 - kPng.size(), 'x')};
  EXPECT_EQ(serve("/18/old").body.size(), 262'144u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), 262'144u);

  // An HTML page in the cache counts as absent.
  const fs::path page = cache_file("56", "page");
  fs::create_directories(page.parent_path());
  std::ofstream(page) << "<html>not found</html>";
  reply_ = Download{500, ""};
  EXPECT_EQ(serve("/56/page").status, 404);
  reply_ = Download{200, kJpeg};
  EXPECT_EQ(serve("/56/page"), (IconResponse{200, "image/jpeg", kJpeg}));
}

TEST_F(IconCache, NotFoundIsNotAskedAgainForTenMinutes) {
  ASSERT_TRUE(set_icon_base("https://dusklanterns.app/{size}/{icon}", dir_, kDomains));
  reply_ = Download{404, "gone"};
  EXPECT_EQ(serve("/36/missing").status, 404);
  EXPECT_EQ(serve("/36/missing").status, 404);
  clock_.advance(std::chrono::seconds(599));
  EXPECT_EQ(serve("/36/missing").status, 404);
  EXPECT_EQ(urls_.size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(serve("/36/missing").status, 404);
  EXPECT_EQ(urls_.size(), 2u);
  // Another size of the same name is another icon.
  EXPECT_EQ(serve("/18/missing").status, 404);
  EXPECT_EQ(urls_.size(), 3u);
}

TEST_F(IconCache, TemplateIsReadBackFromItsFile) {
  fs::create_directories(dir_ / "icon-cache");
  std::ofstream(dir_ / "icon-cache" / "icon_base.txt") << " https://cdn.dusklanterns.net/{size}/{icon} \n";
  EXPECT_EQ(load_icon_base(dir_ / "icon-cache", kDomains),
            std::optional<std::string>("https://cdn.dusklanterns.net/{size}/{icon}"));
  reset_icon_state();
  std::ofstream(dir_ / "icon-cache" / "icon_base.txt", std::ios::trunc) << "https://evil.org/{size}/{icon}";
  EXPECT_EQ(load_icon_base(dir_ / "icon-cache", kDomains), std::nullopt);
}

}  // namespace
}  // namespace dl::library::icons
