// Another user's flood of connections to the loopback shell: a child acting
// as uid 65534 connects, waits for the close and connects again, as fast as
// it can. Reported: the process's CPU time per refused connection
// ("cpu_us_per_conn"), beside the same flood against a bare acceptor that
// closes each connection without a look (BM_BareAcceptor), the floor any
// refusal costs; and, in a run of its own, the page loads a child of this
// user makes during the flood (median, 99th percentile, slowest).
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/shell/loopback_shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kKnocks = 20'000;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A child as uid 65534 that knocks `kKnocks` times on `port`; its pid.
pid_t start_knocker(std::uint16_t port) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
  for (int i = 0; i < kKnocks; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) ::_exit(3);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (errno != ECONNRESET) ::_exit(5);
      ::close(fd);
      continue;
    }
    char byte = 0;
    (void)::recv(fd, &byte, 1, 0);
    ::close(fd);
  }
  ::_exit(0);
}

// A child of this user that loads the page with `cookie` over and over until
// `stop` becomes readable, then writes each load's milliseconds to `out`.
// Only system calls in the child (this process runs threads).
pid_t start_page_loader(std::uint16_t port, const std::string& cookie, int stop, int out) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
  std::vector<double> took(1'000'000);
  const pid_t child = ::fork();
  if (child != 0) return child;
  std::size_t count = 0;
  char buffer[4096];
  while (count < took.size()) {
    pollfd stopped{stop, POLLIN, 0};
    if (::poll(&stopped, 1, 0) > 0) break;
    timespec began{};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    timespec ended{};
    ::clock_gettime(CLOCK_MONOTONIC, &ended);
    took[count++] = static_cast<double>(ended.tv_sec - began.tv_sec) * 1e3 +
                    static_cast<double>(ended.tv_nsec - began.tv_nsec) / 1e6;
  }
  (void)::write(out, took.data(), count * sizeof(double));
  ::close(out);
  ::_exit(0);
}

std::vector<double> read_loads(int in) {
  std::vector<double> loads;
  double value = 0;
  while (::read(in, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    loads.push_back(value);
  }
  return loads;
}

// One flood on `port`: this process's CPU per refused connection.
void flood(benchmark::State& state, std::uint16_t port) {
  const double before = cpu_seconds();
  const pid_t knocker = start_knocker(port);
  int status = 0;
  ::waitpid(knocker, &status, 0);
  const double cpu = cpu_seconds() - before;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("the knocker failed: " + std::to_string(WEXITSTATUS(status))).c_str());
  }
  state.counters["cpu_us_per_conn"] = cpu * 1e6 / kKnocks;
}

// A shell serving a page, with the page's session cookie.
struct ServingShell {
  ServingShell() {
    std::filesystem::create_directories(ui);
    std::ofstream(ui / "index.html") << "<!doctype html><title>ui</title>";
    runner = std::thread([this] { shell.run(dl::platform::AppSetup{}); });
    shell.wait_url();
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, "/?token=" + shell.token(), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(shell.port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    const std::string set = std::string(res[http::field::set_cookie]);
    cookie = set.substr(0, set.find(';'));
  }
  ~ServingShell() {
    shell.exit(0);
    runner.join();
    std::filesystem::remove_all(ui);
  }
  const std::filesystem::path ui =
      std::filesystem::temp_directory_path() / ("dl-bench-refusals-" + std::to_string(::getpid()));
  dl::platform::LoopbackShell shell{dl::platform::LoopbackOptions{
      .ui_dir = ui, .open_window = false, .announce = nullptr, .take_signals = false}};
  std::thread runner;
  std::string cookie;
};

// The shell's CPU per refused connection, nothing else asked of it.
void BM_ShellRefusesAnotherUser(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to act as another user");
    return;
  }
  ServingShell serving;
  for (auto _ : state) flood(state, serving.shell.port());
}
BENCHMARK(BM_ShellRefusesAnotherUser)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Page loads of the user's own while another user floods: how long each takes.
void BM_PageLoadsDuringAFlood(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to act as another user");
    return;
  }
  ServingShell serving;
  for (auto _ : state) {
    int stop[2];
    int results[2];
    if (::pipe(stop) != 0 || ::pipe(results) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t pages = start_page_loader(serving.shell.port(), serving.cookie, stop[0], results[1]);
    ::close(results[1]);
    const pid_t knocker = start_knocker(serving.shell.port());
    int status = 0;
    ::waitpid(knocker, &status, 0);
    (void)::write(stop[1], "x", 1);
    std::vector<double> loads = read_loads(results[0]);
    ::waitpid(pages, nullptr, 0);
    for (int fd : {stop[0], stop[1], results[0]}) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the knocker failed: " + std::to_string(WEXITSTATUS(status))).c_str());
    }
    std::sort(loads.begin(), loads.end());
    if (!loads.empty()) {
      state.counters["page_ms_median"] = loads[loads.size() / 2];
      state.counters["page_ms_p99"] = loads[loads.size() * 99 / 100];
      state.counters["page_ms_max"] = loads.back();
      state.counters["pages"] = static_cast<double>(loads.size());
    }
  }
}
BENCHMARK(BM_PageLoadsDuringAFlood)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: an acceptor on one thread that closes what it accepts.
void BM_BareAcceptor(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to act as another user");
    return;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::function<void()> next = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.close();
      next();
    });
  };
  next();
  std::thread loop([&] { io.run(); });
  for (auto _ : state) flood(state, acceptor.local_endpoint().port());
  io.stop();
  loop.join();
}
BENCHMARK(BM_BareAcceptor)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
