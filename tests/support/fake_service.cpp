#include "support/fake_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace dl::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> FakeRequest::query_value(const std::string& key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) == key) {
      return std::string(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeReply FakeReply::json(std::string body, unsigned status) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

FakeReply FakeReply::data(const std::string& data_json, unsigned status) {
  return json("{\"data\":" + data_json + "}", status);
}

FakeReply FakeReply::error(unsigned status, const std::string& code, const std::string& message) {
  return json("{\"error\":" + json_text(code) + ",\"message\":" + json_text(message) + "}", status);
}

FakeReply FakeReply::with_fault(Fault fault) {
  FakeReply reply;
  reply.fault = fault;
  return reply;
}

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeReply& FakeReply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

class FakeService::Impl {
 public:
  explicit Impl(const TestCa& ca) {
    boost::system::error_code error;
    tls_.use_certificate_chain_file(ca.cert_file().string(), error);
    if (!error) tls_.use_private_key_file(ca.key_file().string(), ssl::context::pem, error);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (!error) acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return;
    port_ = acceptor_.local_endpoint().port();
    origin_ = "https://127.0.0.1:" + std::to_string(port_);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& origin() const { return origin_; }
  std::uint16_t port() const { return port_; }

  void route(const std::string& method, const std::string& path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
  }

  void push(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    queued_[{method, path}].push_back(std::move(reply));
  }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> out;
    for (const FakeRequest& request : log_) {
      if (request.method == method && request.path == path) out.push_back(request);
    }
    return out;
  }

  bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const FakeRequest& request : log_) {
        if (request.method == method && request.path == path) ++seen;
      }
      return seen >= count;
    });
  }

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
      if (error) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  FakeReply answer_for(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(request);
      changed_.notify_all();
      const RouteKey key{request.method, request.path};
      if (auto queued = queued_.find(key); queued != queued_.end() && !queued->second.empty()) {
        FakeReply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
      }
      if (auto found = routes_.find(key); found != routes_.end()) handler = found->second;
    }
    if (!handler) return FakeReply::error(404, "not_found", "no such route");
    return handler(request);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    Stream stream(std::move(socket), tls_);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> incoming;
      auto [read_error, read] = co_await http::async_read(stream, buffer, incoming, use_tuple);
      if (read_error) co_return;
      FakeRequest request;
      request.method = std::string(incoming.method_string());
      request.target = std::string(incoming.target());
      const std::size_t question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      for (const auto& field : incoming) {
        request.headers.emplace_back(lower(std::string(field.name_string())),
                                     std::string(field.value()));
      }
      request.body = incoming.body();
      FakeReply reply = answer_for(request);

      if (reply.delay.count() > 0) {
        asio::steady_timer wait(io_, reply.delay);
        (void)co_await wait.async_wait(use_tuple);
      }
      switch (reply.fault) {
        case FakeReply::Fault::Cut:
          beast::get_lowest_layer(stream).socket().close();
          co_return;
        case FakeReply::Fault::Stall: {
          // Held until the client gives up and closes its side.
          http::request<http::string_body> more;
          (void)co_await http::async_read(stream, buffer, more, use_tuple);
          co_return;
        }
        case FakeReply::Fault::CutBody: {
          if (reply.body.empty()) reply.body = std::string(64, 'x');
          std::string raw = "HTTP/1.1 " + std::to_string(reply.status) +
                            " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\n\r\n" +
                            reply.body.substr(0, reply.body.size() / 2);
          (void)co_await asio::async_write(stream, asio::buffer(raw), use_tuple);
          beast::get_lowest_layer(stream).socket().close();
          co_return;
        }
        case FakeReply::Fault::None:
          break;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                 incoming.version()};
      bool has_type = false;
      for (const auto& [name, value] : reply.headers) {
        if (lower(name) == "content-type") has_type = true;
        response.insert(name, value);
      }
      if (!has_type) response.set(http::field::content_type, "application/json");
      response.body() = std::move(reply.body);
      response.keep_alive(incoming.keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
      if (write_error || !response.keep_alive()) {
        (void)co_await stream.async_shutdown(use_tuple);
        co_return;
      }
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<RouteKey, FakeHandler> routes_;            // guarded by mutex_
  std::map<RouteKey, std::deque<FakeReply>> queued_;  // guarded by mutex_
  std::vector<FakeRequest> log_;                      // guarded by mutex_

  ssl::context tls_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::string origin_;
  std::uint16_t port_ = 0;
};

FakeService::FakeService(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {}
FakeService::~FakeService() = default;

const std::string& FakeService::origin() const { return impl_->origin(); }
std::uint16_t FakeService::port() const { return impl_->port(); }

void FakeService::route(const std::string& method, const std::string& path, FakeHandler handler) {
  impl_->route(method, path, std::move(handler));
}

void FakeService::push(const std::string& method, const std::string& path, FakeReply reply) {
  impl_->push(method, path, std::move(reply));
}

std::vector<FakeRequest> FakeService::requests() const { return impl_->requests(); }

std::vector<FakeRequest> FakeService::requests_to(const std::string& method,
                                                  const std::string& path) const {
  return impl_->requests_to(method, path);
}

bool FakeService::wait_for_requests(const std::string& method, const std::string& path,
                                    std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait_for(method, path, count, limit);
}

}  // namespace dl::testing
