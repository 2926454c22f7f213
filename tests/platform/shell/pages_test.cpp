// Pages, their tokens and the asset route of the loopback shell over real HTTP.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

// The service's host reaches the pages' images and media as well as their
// requests; without a service nothing outside the machine does.
TEST(ContentSecurityPolicy, AdmitsTheServiceHostAndItsSubdomains) {
  auto directive = [](const std::string& policy, const std::string& name) {
    const std::size_t at = policy.find(name + " ");
    if (at == std::string::npos) return std::string("missing");
    return policy.substr(at, policy.find(';', at) - at);
  };
  struct Case {
    const char* origin;
    const char* img;
    const char* connect;
  };
  const Case cases[] = {
      {"", "img-src 'self' data: blob: http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 http://127.0.0.1:9788"},
      {"https://dusk.example:8443",
       "img-src 'self' data: blob: https://dusk.example:8443 https://*.dusk.example:8443 "
       "http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 https://dusk.example:8443 "
       "https://*.dusk.example:8443 wss://dusk.example:8443 wss://*.dusk.example:8443 "
       "http://127.0.0.1:9788"},
      {"https://127.0.0.1:4443", "img-src 'self' data: blob: https://127.0.0.1:4443 http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 https://127.0.0.1:4443 wss://127.0.0.1:4443 "
       "http://127.0.0.1:9788"},
      {"http://plain.example", "img-src 'self' data: blob: http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 http://127.0.0.1:9788"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string policy = content_security_policy("127.0.0.1:5000", c.origin);
    EXPECT_EQ(directive(policy, "img-src"), c.img);
    EXPECT_EQ(directive(policy, "connect-src"), c.connect);
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");
  }
}

// The media hosts show videos, images and embedded players and may be
// reached; the render host shows images and nothing else.
TEST(ContentSecurityPolicy, NamesTheMediaHostsTheRenderHostAndTheEmbedFrame) {
  auto directive = [](const std::string& policy, const std::string& name) {
    const std::size_t at = policy.find(name + " ");
    if (at == std::string::npos) return std::string("missing");
    return policy.substr(at, policy.find(';', at) - at);
  };
  const std::string policy = content_security_policy(
      "127.0.0.1:5000", "https://dusk.example",
      {"https://*.media.example", "https://*.cdn.example"}, "https://render.example");
  const std::string service = "https://dusk.example https://*.dusk.example";
  const std::string media = "https://*.media.example https://*.cdn.example";
  EXPECT_EQ(directive(policy, "media-src"), "media-src 'self' blob: " + service + " " + media);
  EXPECT_EQ(directive(policy, "frame-src"), "frame-src " + service + " " + media);
  EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data: blob: " + service + " " + media +
                                              " https://render.example http://127.0.0.1:9788");
  EXPECT_EQ(directive(policy, "connect-src"),
            "connect-src 'self' ws://127.0.0.1:5000 " + service +
                " wss://dusk.example wss://*.dusk.example " + media + " http://127.0.0.1:9788");
  EXPECT_EQ(directive(content_security_policy("127.0.0.1:5000", ""), "frame-src"),
            "frame-src 'none'");
}

TEST_F(LoopbackShellTest, ServesItsPagesOnlyWithTheToken) {
  EXPECT_EQ(url_, origin_ + "/?token=" + shell_->token());
  EXPECT_EQ(shell_->token().size(), 64u);

  const Reply page = get("/?token=" + shell_->token(), {}, false);
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.message.body(), "<!doctype html><title>ui</title>");
  EXPECT_NE(page.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  const std::string set_cookie(page.message[http::field::set_cookie]);
  ASSERT_TRUE(set_cookie.starts_with(cookie() + "=")) << set_cookie;
  EXPECT_TRUE(set_cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set_cookie;
  // The cookie carries a secret of its own, never the token of the address.
  const std::string secret = set_cookie.substr(cookie().size() + 1, 64);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, shell_->token());

  // The cookie the page got opens the later requests.
  const Reply script = get("/app.js", {{"Cookie", cookie() + "=" + secret}}, false);
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.message.body(), "console.log(1)");
  EXPECT_EQ(script.message[http::field::set_cookie], "");
  // A path that matches no file is a route of the interface: the main page.
  const Reply route = get("/missing.js", {{"Cookie", cookie() + "=" + secret}}, false);
  EXPECT_EQ(route.status, 200u);
  EXPECT_EQ(route.message.body(), "<!doctype html><title>ui</title>");
}

// A page is found by its name, its ".html" file or its folder's index; any
// other path gives the main page, and only without one is it not found.
TEST_F(LoopbackShellTest, PagesAreFoundByNameHtmlOrIndex) {
  write_file(root_ / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  write_file(root_ / "ui" / "help" / "index.html", "<!doctype html><title>help</title>");
  struct Case {
    const char* target;
    const char* body;
  };
  for (const Case& c : {Case{"/", "<!doctype html><title>ui</title>"},
                        Case{"/replay", "<!doctype html><title>replay</title>"},
                        Case{"/replay/", "<!doctype html><title>replay</title>"},
                        Case{"/replay.html", "<!doctype html><title>replay</title>"},
                        Case{"/help", "<!doctype html><title>help</title>"},
                        Case{"/library/run/7", "<!doctype html><title>ui</title>"}}) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.message.body(), c.body);
    EXPECT_TRUE(reply.message[http::field::content_type].starts_with("text/html"));
    EXPECT_NE(reply.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  }
  fs::remove(root_ / "ui" / "index.html");
  const Reply missing = get("/nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.message.body(), "asset not found: nothing");
}

// Once the page has loaded, the token of its address opens nothing, in the
// query or as the cookie.
TEST_F(LoopbackShellTest, LaunchTokenIsGoodForOnePageLoad) {
  asio::io_context io;
  // A WebSocket does not trade the token, and the token is still unused after it.
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + shell_->token(), origin_, false),
               beast::system_error);
  ASSERT_FALSE(session().empty());
  EXPECT_EQ(get("/?token=" + shell_->token(), {}, false).status, 403u);
  EXPECT_EQ(get("/app.js?token=" + shell_->token(), {}, false).status, 403u);
  EXPECT_EQ(get("/", {{"Cookie", cookie() + "=" + shell_->token()}}, false).status, 403u);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + shell_->token(), origin_, false),
               beast::system_error);
  // The page's own cookie goes on working, also for a reload of the address.
  EXPECT_EQ(get("/").status, 200u);
  const Reply reload = get("/?token=" + shell_->token());
  EXPECT_EQ(reload.status, 200u);
  EXPECT_EQ(reload.message[http::field::set_cookie], "");
  EXPECT_NO_THROW(connect_ws(io, "/ipc?label=main", origin_));
}

TEST_F(LoopbackShellTest, AFurtherWindowGetsATokenOfItsOwnForOnePageLoad) {
  write_file(root_ / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // A stand-in for Chromium that records its arguments, one per line, with
  // shell builtins only (PATH holds nothing else), then marks them written.
  write_file(root_ / "bin" / "chromium",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (root_ / "args").string() + "\"\n" +
                 ": > \"" + (root_ / "args.done").string() + "\"\n");
  fs::permissions(root_ / "bin" / "chromium", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  ::setenv("PATH", (root_ / "none").c_str(), 1);
  WindowRequest request;
  request.label = "replay";
  request.page = "replay.html?id=rec-1&enc=2902";
  request.width = 1100;
  request.height = 760.4;
  request.x = 40;
  request.y = 50;
  request.browser_args = {"--lang=de"};
  auto missing = shell_->open_window(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no chromium on PATH");

  // A page a killed run left an hour ago goes with the next window; a page
  // just written, and other files, stay.
  fs::create_directories(root_ / "profile");
  const fs::path left = root_ / "profile" / "start-0123456789abcdef0123456789abcdef.html";
  const fs::path fresh = root_ / "profile" / "start-fresh.html";
  const fs::path other = root_ / "profile" / "Local State";
  for (const fs::path& file : {left, fresh, other}) std::ofstream(file) << "x";
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  auto opened = shell_->open_window(request);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(root_ / "args.done") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(root_ / "args");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  // The command line, which every local user can read, names only the start page.
  const StartPage start = read_start_page(args[0], root_ / "profile");
  ASSERT_FALSE(start.token.empty()) << args[0];
  EXPECT_EQ(start.address, origin_ + "/replay.html?id=rec-1&enc=2902&token=" + start.token);
  EXPECT_NE(start.token, shell_->token());
  for (const std::string& arg : args) EXPECT_EQ(arg.find(start.token), std::string::npos) << arg;
  for (const char* want : {"--window-size=1100,760", "--window-position=40,50", "--lang=de"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  }

  const std::string target = "/replay.html?id=rec-1&enc=2902&token=" + start.token;
  const Reply page = get(target, {}, false);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(std::string(page.message[http::field::set_cookie]).rfind(cookie() + "=", 0), 0u);
  EXPECT_FALSE(fs::exists(start.path)) << "the start page outlives its token";
  EXPECT_EQ(get(target, {}, false).status, 403u);
  EXPECT_FALSE(shell_->has_window("replay"));
}

// A browser keeps a few connections per origin, and the video player stops
// reading a range answer once it has buffered enough: an answer larger than
// what the browser's network side takes in without the player would hold its
// connection, and the player's icons would queue behind it. Every range
// answer ends within that much, so the connection asks the next request at
// once; and a range answer nobody reads holds up no other connection.
TEST_F(LoopbackShellTest, SmallFilesNeverWaitBehindVideoRanges) {
  std::string big(6 << 20, '\0');
  for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at * 7 % 26);
  std::ofstream(root_ / "scope" / "big.mp4", std::ios::binary) << big;
  const std::string video = "/asset" + (root_ / "scope").string() + "/big.mp4";
  const auto request = [&](const std::string& target, std::optional<std::string> range) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::cookie, session());
    if (range) req.set(http::field::range, *range);
    return req;
  };
  // What the browser's network side holds for a response the page does not read.
  constexpr std::size_t kBrowserBuffer = 512 * 1024;

  asio::io_context io;
  // A connection whose range answer nobody reads: the player has enough.
  beast::tcp_stream stalled(io);
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
  http::write(stalled, request(video, std::string("bytes=0-")));

  // The player's connection: its range answer is taken in whole by the
  // network side without the player reading it, then the icon goes the same way.
  beast::tcp_stream shared(io);
  shared.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
  beast::flat_buffer buffer;
  for (std::size_t round = 0; round < 3; ++round) {
    const std::size_t first = round * kBrowserBuffer;
    http::write(shared, request(video, "bytes=" + std::to_string(first) + "-"));
    http::response_parser<http::string_body> range;
    range.body_limit(kBrowserBuffer);
    beast::error_code ec;
    http::read(shared, buffer, range, ec);
    ASSERT_FALSE(ec) << "the range answer holds the connection past the browser's buffer: "
                     << ec.message();
    ASSERT_EQ(range.get().result_int(), 206u);
    const std::string& body = range.get().body();
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(body == big.substr(first, body.size()));
    EXPECT_EQ(range.get()[http::field::content_range],
              "bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) +
                  "/" + std::to_string(big.size()));

    http::write(shared, request("/app.js", std::nullopt));
    http::response<http::string_body> icon;
    http::read(shared, buffer, icon);
    EXPECT_EQ(icon.result_int(), 200u);
    EXPECT_EQ(icon.body(), "console.log(1)");
  }

  // The unread answer is still there, whole, for whoever reads it now.
  http::response_parser<http::string_body> late;
  late.body_limit(kBrowserBuffer);
  beast::flat_buffer late_buffer;
  http::read(stalled, late_buffer, late);
  EXPECT_EQ(late.get().result_int(), 206u);
  EXPECT_TRUE(late.get().body() == big.substr(0, late.get().body().size()));
}

TEST_F(LoopbackShellTest, AssetRouteServesOnlyTheScope) {
  const std::string scope = (root_ / "scope").string();
  const Reply video = get("/asset" + scope + "/video.mp4");
  ASSERT_EQ(video.status, 200u);
  EXPECT_EQ(video.message.body(), "0123456789");
  EXPECT_EQ(video.message[http::field::content_type], "video/mp4");

  const Reply part = get("/asset" + scope + "/video.mp4", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.message.body(), "234");
  EXPECT_EQ(part.message[http::field::content_range], "bytes 2-4/10");
  EXPECT_EQ(get("/asset" + scope + "/video.mp4", {{"Range", "bytes=20-"}}).status, 416u);
  // Open and suffix ranges of a file past the 256 KiB an answer carries: the
  // answer holds the bytes its Content-Range names, with the shared headers.
  {
    std::string big(9 << 20, '\0');
    for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at * 7 % 26);
    std::ofstream(root_ / "scope" / "big.mp4", std::ios::binary) << big;
    struct RangeCase {
      const char* range;
      std::size_t first;
      std::size_t last;
    };
    for (const RangeCase& c : {RangeCase{"bytes=3-", 3, 3 + (256u << 10) - 1},
                               RangeCase{"bytes=-5", big.size() - 5, big.size() - 1},
                               RangeCase{"bytes=100-199", 100, 199}}) {
      SCOPED_TRACE(c.range);
      const Reply big_part = get("/asset" + scope + "/big.mp4", {{"Range", c.range}});
      EXPECT_EQ(big_part.status, 206u);
      EXPECT_EQ(big_part.message[http::field::content_range],
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                    std::to_string(big.size()));
      EXPECT_TRUE(big_part.message.body() == big.substr(c.first, c.last - c.first + 1));
      EXPECT_EQ(big_part.message[http::field::cache_control], "no-store");
      EXPECT_EQ(big_part.message["X-Content-Type-Options"], "nosniff");
    }
  }

  // Encoded the way the interface encodes a path.
  std::string encoded;
  for (char c : scope + "/video.mp4") encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(get("/asset/" + encoded).status, 200u);

  struct Case {
    const char* what;
    std::string target;
  };
  const Case refused[] = {
      {"../ out of the scope", "/asset" + scope + "/../outside/secret.txt"},
      {"encoded ../", "/asset" + scope + "/%2e%2e/outside/secret.txt"},
      {"encoded slashes and dots", "/asset" + scope + "%2F%2E%2E%2Foutside%2Fsecret.txt"},
      {"symlink out of the scope", "/asset" + scope + "/link.txt"},
      {"a file outside any scope", "/asset" + (root_ / "outside" / "secret.txt").string()},
      {"a relative path", "/asset/scope/video.mp4"},
      {"an encoded NUL", "/asset" + scope + "/video.mp4%00.txt"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Reply reply = get(c.target);
    EXPECT_TRUE(reply.status == 403u || reply.status == 404u) << reply.status;
    EXPECT_EQ(reply.message.body().find("secret"), std::string::npos);
  }
  EXPECT_EQ(get("/asset" + scope + "/link.txt").status, 403u);
  EXPECT_EQ(get("/asset" + scope + "/../outside/secret.txt").status, 403u);
  // The interface's own files are no escape either.
  EXPECT_EQ(get("/../outside/secret.txt").status, 403u);
  EXPECT_EQ(get("/%2e%2e/outside/secret.txt").status, 403u);
}

// Outside the scope a path gets one answer whether a file lies there or not,
// so that the route tells nothing of what exists beyond it; inside the
// scope a missing file is not found.
TEST_F(LoopbackShellTest, AssetRouteAnswersAlikeForWhatIsAndIsNotOutsideTheScope) {
  const fs::path scope = root_ / "scope";
  fs::create_symlink(root_ / "outside" / "gone.txt", scope / "dangling.txt");
  fs::create_symlink(scope / "loop", scope / "loop");
  struct Case {
    const char* what;
    fs::path path;
    unsigned status;
  };
  const Case cases[] = {
      {"an existing file outside", root_ / "outside" / "secret.txt", 403},
      {"a missing file outside", root_ / "outside" / "none.txt", 403},
      {"a file in a missing folder outside", root_ / "nowhere" / "none.txt", 403},
      {"an existing folder outside", root_ / "outside", 403},
      {"a link in the scope to a missing file outside", scope / "dangling.txt", 403},
      {"a link in the scope to itself", scope / "loop", 403},
      {"a missing file in the scope", scope / "none.mp4", 404},
      {"a file in a missing folder of the scope", scope / "later" / "none.mp4", 404},
      {"a folder of the scope", scope, 404},
  };
  std::optional<std::string> refusal_body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = get("/asset" + c.path.string());
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      if (!refusal_body) refusal_body = reply.message.body();
      EXPECT_EQ(reply.message.body(), *refusal_body);
    }
  }
}

// A one-time token is spent only by the GET of an interface page that hands
// out the cookie; whatever else shows it leaves it live. (A path that matches
// no file is a route of the interface and gets the main page, so it is such a
// load.)
TEST_F(LoopbackShellTest, OnlyThePageLoadSpendsAOneTimeToken) {
  const std::string token = shell_->token();
  const std::string scope = (root_ / "scope").string();
  auto raw = [&](http::verb verb, const std::string& target, std::string host) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(verb == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.get();
  };
  struct Case {
    const char* what;
    http::verb verb;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"HEAD", http::verb::head, "/?token=" + token, host_},
      {"a path refused", http::verb::get, "/%2e%2e/x?token=" + token, host_},
      {"a script", http::verb::get, "/app.js?token=" + token, host_},
      {"an asset", http::verb::get, "/asset" + scope + "/video.mp4?token=" + token, host_},
      {"an icon", http::verb::get, "/dlicon/56/x.jpg?token=" + token, host_},
      {"a foreign Host", http::verb::get, "/?token=" + token, "evil.example:80"},
      {"POST", http::verb::post, "/?token=" + token, host_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = raw(c.verb, c.target, c.host);
    EXPECT_NE(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::set_cookie], "");
  }
  asio::io_context io;
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + token, origin_, false),
               beast::system_error);

  // Of loads at the same time, exactly one gets the cookie.
  std::vector<std::future<Reply>> loads;
  for (int i = 0; i < 4; ++i) {
    loads.push_back(std::async(std::launch::async, [&] { return get("/?token=" + token, {}, false); }));
  }
  int cookies = 0;
  for (auto& load : loads) {
    const Reply reply = load.get();
    if (reply.status == 200u) {
      ++cookies;
      EXPECT_EQ(std::string(reply.message[http::field::set_cookie]).rfind(cookie() + "=", 0), 0u);
    } else {
      EXPECT_EQ(reply.status, 403u);
    }
  }
  EXPECT_EQ(cookies, 1);
}

}  // namespace
}  // namespace dl::platform
