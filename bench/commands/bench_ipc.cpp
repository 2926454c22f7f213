// Round trips of interface commands over the loopback shell's WebSocket:
// one inline command at a time (p50 and p99 in microseconds), and batches of
// 1,000 task commands in flight at once (commands per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "platform/shell/loopback_shell.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One shell with a dispatcher and one connected window for the whole run.
struct Server {
  // Starts the parts in the order they depend on each other and returns only after the WebSocket
  // handshake, so the benchmarks find an open connection.
  Server() {
    runtime = std::move(*dl::runtime::Runtime::start());
    dispatcher = std::make_unique<dl::commands::Dispatcher>(runtime->executor());
    auto state = std::make_shared<dl::state::AppState>();
    state->app_data_dir = std::filesystem::temp_directory_path() / "dl-bench-ipc";
    dispatcher->manage(state);
    shell = std::make_unique<dl::platform::LoopbackShell>(dl::platform::LoopbackOptions{
        .open_window = false, .announce = nullptr, .take_signals = false});
    // The shell runs on its own thread until the destructor calls exit(), which leaves the calling
    // thread free to act as the client.
    thread = std::thread([this] {
      dl::platform::AppSetup setup;
      setup.invoke = [this](dl::platform::InvokeRequest& r) {
        return dispatcher->invoke_handler(r);
      };
      shell->run(std::move(setup));
    });
    // Must come before port() and token() are read, since the shell is still starting on the other
    // thread.
    shell->wait_url();
    const std::string host = "127.0.0.1:" + std::to_string(shell->port());
    // The client uses only blocking calls, so nobody has to run this io_context.
    ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell->port()));
    // Adds the Origin header to the upgrade request, so it has to be set before the handshake.
    ws->set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + host);
    }));
    ws->handshake(host, "/ipc?label=main&token=" + shell->token());
  }
  // The client goes first, then the shell is told to exit. The join must come before the members
  // are destroyed, because destroying a joinable std::thread ends the process. The runtime stops
  // last, once the shell can no longer pass on commands.
  ~Server() {
    ws.reset();
    shell->exit(0);
    thread.join();
    runtime->shutdown();
  }

  void send(const std::string& text) { ws->write(asio::buffer(text)); }
  void read_one() {
    // read() appends to the buffer, so an uncleared one would grow with each answer.
    buffer.clear();
    ws->read(buffer);
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the runtime whose
  // executor it was given, and the socket before its io_context.
  std::unique_ptr<dl::runtime::Runtime> runtime;
  std::unique_ptr<dl::commands::Dispatcher> dispatcher;
  std::unique_ptr<dl::platform::LoopbackShell> shell;
  std::thread thread;
  asio::io_context io;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
};

Server& server() {
  // Built on first use and shared by both benchmarks, so startup falls outside their timed loops.
  static Server instance;
  return instance;
}

void BM_InlineRoundTrip(benchmark::State& state) {
  Server& s = server();
  const std::string message = R"({"kind":"invoke","id":1,"cmd":"analysis_convert_cancel"})";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.send(message);
    s.read_one();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs sorted samples and rounds the index down: with 20,000 samples, p99 is index 19,799.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_InlineRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ConcurrentTaskCommands(benchmark::State& state) {
  Server& s = server();
  constexpr int kInFlight = 1000;
  std::vector<std::string> messages;
  for (int i = 0; i < kInFlight; ++i) {
    // For i = 7 the arguments are {"id":"r7"}. Building the texts here keeps that work out of the
    // timing.
    messages.push_back(R"({"kind":"invoke","id":)" + std::to_string(i) +
                       R"(,"cmd":"get_recording","args":{"id":"r)" + std::to_string(i) + "\"}}");
  }
  for (auto _ : state) {
    for (const std::string& m : messages) s.send(m);
    // Counts answers without matching ids, so their order doesn't matter.
    for (int i = 0; i < kInFlight; ++i) s.read_one();
  }
  state.counters["commands_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kInFlight, benchmark::Counter::kIsRate);
}
// The work happens on other threads, so the rate needs wall time, not this thread's CPU time.
BENCHMARK(BM_ConcurrentTaskCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
