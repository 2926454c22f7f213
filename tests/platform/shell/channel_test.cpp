// The loopback shell's command channel over real WebSocket connections: commands,
// events, plugin grants, the shell's routes and its port.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

TEST_F(LoopbackShellTest, WebSocketCarriesCommandsAndEvents) {
  asio::io_context io;
  auto ws = connect_ws(io, "/ipc?label=main", origin_);

  ws->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"get_recording","args":{}})")));
  json::Value answer = read_message(*ws);
  EXPECT_EQ(
      json::to_text(answer),
      R"({"error":"invalid args `id` for command `get_recording`: command get_recording missing required key id","id":1,"kind":"answer","ok":false})");

  ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":"b","cmd":"Get_recording"})")));
  answer = read_message(*ws);
  EXPECT_EQ(json::to_text(answer),
            R"({"error":"Command Get_recording not found","id":"b","kind":"answer","ok":false})");

  ws->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"ui_log","args":{"line":"hi"}})")));
  answer = read_message(*ws);
  EXPECT_EQ(json::to_text(answer), R"({"id":2,"kind":"answer","ok":true,"value":null})");

  // Raw bytes: a length-prefixed envelope, then the payload.
  const std::string envelope = R"({"kind":"invoke","id":5,"cmd":"ui_log"})";
  std::string frame = {0, 0, 0, static_cast<char>(envelope.size())};
  frame += envelope + "\x01\x02raw";
  ws->binary(true);
  ws->write(asio::buffer(frame));
  ws->text(true);
  EXPECT_EQ(
      json::to_text(read_message(*ws)),
      R"({"error":"invalid args `line` for command `ui_log`: command ui_log expected a value for key line but the IPC call used a bytes payload","id":5,"kind":"answer","ok":false})");

  ASSERT_TRUE(shell_->handle()->emit("disk-full", "0"));
  EXPECT_EQ(json::to_text(read_message(*ws)),
            R"({"event":"disk-full","kind":"event","payload":0})");
  EXPECT_FALSE(shell_->handle()->emit("bad", "{not json"));
}

// A page's string with a lone surrogate comes as an escape no text can hold:
// the invoke is answered with the reason instead of never; other messages
// with one are dropped as before, and the channel goes on.
TEST_F(LoopbackShellTest, AnInvokeWithALoneSurrogateIsAnsweredWithTheReason) {
  asio::io_context io;
  auto ws = connect_ws(io, "/ipc?label=main", origin_);
  ws->write(asio::buffer(std::string(
      R"({"kind":"window","event":"resized","minimized":"\udc00"})")));
  ws->write(asio::buffer(std::string(
      R"({"kind":"invoke","id":7,"cmd":"check_folder","args":{"kind":"recordings","path":"/tmp/a\ud800b"}})")));
  EXPECT_EQ(
      json::to_text(read_message(*ws)),
      R"x({"error":"unreadable invoke: a string holds a lone surrogate, which no text can carry (unexpected end of hex escape at line 1 column 94)","id":7,"kind":"answer","ok":false})x");
  ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":"s","cmd":"x\udfff"})")));
  EXPECT_EQ(
      json::to_text(read_message(*ws)),
      R"x({"error":"unreadable invoke: a string holds a lone surrogate, which no text can carry (lone leading surrogate in hex escape at line 1 column 40)","id":"s","kind":"answer","ok":false})x");
  ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":8,"cmd":"plugin:app|name"})")));
  EXPECT_EQ(json::to_text(read_message(*ws)),
            R"({"id":8,"kind":"answer","ok":true,"value":"DuskLanterns"})");
}

TEST_F(LoopbackShellTest, PluginOperationsFollowTheWindowGrants) {
  asio::io_context io;
  struct Case {
    const char* label;
    const char* cmd;
    bool ok;
    const char* value_or_error;
  };
  const Case cases[] = {
      {"main", "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"replay", "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:updater|check", false, "Command plugin:updater|check not allowed by ACL"},
      {"main", "plugin:deep-link|get_current", false,
       "Command plugin:deep-link|get_current not allowed by ACL"},
      {"other", "plugin:app|name", false, "Command plugin:app|name not allowed by ACL"},
      {"replay", "plugin:app|name", true, "DuskLanterns"},
      {"main", "plugin:app|version", true, "0.1.25"},
      {"main", "plugin:window|exists", false, "Command plugin:window|exists not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto ws = connect_ws(io, std::string("/ipc?label=") + c.label, origin_);
    ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":")") + c.cmd + "\"}"));
    const json::Value answer = read_message(*ws);
    ASSERT_TRUE(answer.find("ok"));
    EXPECT_EQ(answer.find("ok")->as_bool(), c.ok);
    const json::Value* carried = answer.find(c.ok ? "value" : "error");
    ASSERT_TRUE(carried && carried->is_string());
    EXPECT_EQ(carried->as_string(), c.value_or_error);
  }
  auto main_ws = connect_ws(io, "/ipc?label=main", origin_);
  main_ws->write(asio::buffer(
      std::string(R"({"kind":"invoke","id":3,"cmd":"plugin:window|get_all_windows"})")));
  // Sockets of the cases above may still be closing: look for "main" only.
  const json::Value windows = read_message(*main_ws);
  ASSERT_TRUE(windows.find("value") && windows.find("value")->is_array());
  const json::Array& labels = windows.find("value")->as_array();
  EXPECT_NE(std::find(labels.begin(), labels.end(), json::Value("main")), labels.end());
  main_ws->write(asio::buffer(std::string(
      R"({"kind":"invoke","id":4,"cmd":"plugin:window|set_focus","args":{"label":"main"}})")));
  // A page in a browser of its own is asked to raise itself.
  EXPECT_EQ(json::to_text(read_message(*main_ws)), R"({"kind":"window","op":"show"})");
  EXPECT_EQ(json::to_text(read_message(*main_ws)),
            R"({"id":4,"kind":"answer","ok":true,"value":null})");
  // Application commands are not filtered by label.
  auto other = connect_ws(io, "/ipc?label=other", origin_);
  other->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"analysis_convert_cancel"})")));
  EXPECT_EQ(json::to_text(read_message(*other)),
            R"({"id":1,"kind":"answer","ok":true,"value":null})");
}

// A Node client using the `ws` package, as another program would connect.
TEST_F(LoopbackShellTest, NodeWebSocketClientGetsAnswersAndEvents) {
  const fs::path folder = fs::path(DL_TEST_DATA_DIR) / "node";
  if (!fs::exists(folder / "node_modules" / "ws")) GTEST_SKIP() << "npm ci not run in " << folder;
  const std::string command = "node " + (folder / "client.mjs").string() + " '" + url_ + "'";
  std::FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, child)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
    if (line == "connected") {
      ASSERT_TRUE(shell_->handle()->emit("reparse-phases", R"({"total":3})"));
    }
  }
  EXPECT_EQ(::pclose(child), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "connected");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), R"({"kind":"answer","id":1,"ok":true,"value":1})"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"kind":"event","event":"reparse-phases","payload":{"total":3}})"),
            lines.end());
}

TEST(LoopbackShellRoutes, IconsWindowEventsAndTheBrowser) {
  const dl::test::TempDir tmp("dl-loopback-routes");
  const fs::path root = tmp.path();
  // A stand-in for Chromium that records its arguments.
  write_file(root / "bin" / "chromium",
             "#!/bin/sh\necho \"$@\" > \"" + (root / "args.tmp").string() + "\" && /bin/mv \"" +
                 (root / "args.tmp").string() + "\" \"" + (root / "args").string() + "\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "bin").c_str(), 1);

  std::vector<std::string> icon_uris;
  std::vector<std::pair<std::string, bool>> window_events;  // label, close request
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "no-ui",
                                      .open_window = true,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] {
    AppSetup setup;
    setup.icon = [&](IconRequest request) {
      icon_uris.push_back(request.uri);
      request.respond(200, "image/jpeg", "JPEG");
    };
    setup.window_event = [&](WindowEvent& event) {
      window_events.emplace_back(event.window->label(),
                                 event.kind == WindowEvent::Kind::CloseRequested);
      if (event.kind == WindowEvent::Kind::Resized && *event.window->is_minimized()) {
        (void)shell.handle()->emit("window-hidden", "null");
      }
      if (event.kind == WindowEvent::Kind::CloseRequested && event.window->label() == "main") {
        event.close_prevented = true;
      }
    };
    shell.run(std::move(setup));
  });
  const std::string url = shell.wait_url();
  ::setenv("PATH", old_path.c_str(), 1);
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());

  const std::string session = exchange_launch_token(shell.port(), shell.token());
  asio::io_context io;
  auto request = [&](const std::string& target) {
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::cookie, session);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  const auto icon = request("/dlicon/56/spell_fire.jpg?v=2");
  EXPECT_EQ(icon.result_int(), 200u);
  EXPECT_EQ(icon.body(), "JPEG");
  EXPECT_EQ(icon[http::field::content_type], "image/jpeg");
  EXPECT_EQ(icon_uris, (std::vector<std::string>{"http://dlicon.localhost/56/spell_fire.jpg?v=2"}));

  // Without a built interface the page says so.
  const auto page = request("/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("has not been built"), std::string::npos);

  auto open_ws = [&](const std::string& label) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    ws->set_option(websocket::stream_base::decorator([host, session](websocket::request_type& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::cookie, session);
    }));
    ws->handshake(host, "/ipc?label=" + label);
    return ws;
  };
  auto read_text = [](websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  auto main_ws = open_ws("main");
  auto replay_ws = open_ws("replay");
  replay_ws->write(
      asio::buffer(std::string(R"({"kind":"window","event":"resized","minimized":true})")));
  EXPECT_EQ(read_text(*main_ws), R"({"kind":"event","event":"window-hidden","payload":null})");
  EXPECT_EQ(read_text(*replay_ws), R"({"kind":"event","event":"window-hidden","payload":null})");
  replay_ws->write(asio::buffer(std::string(R"({"kind":"window","event":"close-requested"})")));
  EXPECT_EQ(read_text(*replay_ws), R"({"kind":"window","op":"close"})");
  // A cancelled close leaves the page alone: the next message is the answer.
  main_ws->write(asio::buffer(std::string(R"({"kind":"window","event":"close-requested"})")));
  main_ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":9,"cmd":"plugin:app|name"})")));
  EXPECT_EQ(read_text(*main_ws), R"({"kind":"answer","id":9,"ok":true,"value":"DuskLanterns"})");

  // The stand-in runs on its own: its arguments are written before the shell ends it.
  EXPECT_TRUE(dl::testing::wait_until([&] { return fs::exists(root / "args"); }));
  shell.exit(0);
  runner.join();
  const auto expected_events = std::vector<std::pair<std::string, bool>>{
      {"replay", false}, {"replay", true}, {"main", true}};
  EXPECT_EQ(window_events, expected_events);

  std::ifstream args_file(root / "args");
  std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
  // The window gets its address through a start page, never on the command line.
  EXPECT_NE(args.find("--app=file://" + (root / "profile").string() + "/start-"),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find(shell.token()), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir=" + (root / "profile").string()), std::string::npos);
}

// The port is remembered per data folder, so the pages' origin (and their
// local storage) survives a restart; a taken port gives way to a new one.
TEST(LoopbackShellPort, TheSamePortAcrossStartsWhileItIsFree) {
  const dl::test::TempDir tmp("dl-port");
  const fs::path root = tmp.path();
  const fs::path file = root / "shell-port";
  const auto answer = [](InvokeRequest&) { return false; };
  const auto remembered = [&] {
    std::ifstream in(file);
    unsigned value = 0;
    in >> value;
    return value;
  };
  std::uint16_t first = 0;
  {
    // A page connected when the shell ends: the shell's side of the
    // connection waits out its close on the port.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> page(io);
    {
      RunningShell shell(answer, file);
      first = shell.port();
      EXPECT_EQ(remembered(), first);
      shell.open(page);
    }
  }
  {
    RunningShell shell(answer, file);
    EXPECT_EQ(shell.port(), first);
  }
  // Another program holds the port now.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), first));
  {
    RunningShell shell(answer, file);
    EXPECT_NE(shell.port(), first);
    EXPECT_EQ(remembered(), shell.port());
  }
  // A file with no port in it is replaced.
  std::ofstream(file) << "not a port";
  {
    RunningShell shell(answer, file);
    EXPECT_EQ(remembered(), shell.port());
  }
}

}  // namespace
}  // namespace dl::platform
