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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "json/read.hpp"
#include "json/value.hpp"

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

  // ---- realtime ----
  struct Socket {
    std::deque<std::string> outbox;
    std::set<std::string> channels;
    std::unique_ptr<asio::steady_timer> wake;
    bool closed = false;
    bool writer_done = false;
  };

  void realtime_push(const std::string& channel, const std::string& event, const std::string& data) {
    const std::string frame = R"({"event":)" + json_text(event) + R"(,"channel":)" +
                              json_text(channel) + R"(,"data":)" + json_text(data) + "}";
    asio::post(io_, [this, channel, frame] { send_to(channel, frame, nullptr); });
  }

  std::vector<std::string> realtime_subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
  }

  bool wait_for_subscription(const std::string& channel, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::find(subscriptions_.begin(), subscriptions_.end(), channel) != subscriptions_.end();
    });
  }

  std::vector<std::string> realtime_received() const {
    std::lock_guard lock(mutex_);
    return realtime_log_;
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

  // On the io thread only.
  void send_to(const std::string& channel, const std::string& frame, Socket* except) {
    for (Socket* socket : sockets_) {
      if (socket == except || socket->closed || !socket->channels.count(channel)) continue;
      socket->outbox.push_back(frame);
      socket->wake->cancel();
    }
  }

  void note_subscriptions() {
    std::lock_guard lock(mutex_);
    subscriptions_.clear();
    for (Socket* socket : sockets_) {
      for (const std::string& channel : socket->channels) subscriptions_.push_back(channel);
    }
    changed_.notify_all();
  }

  static std::string string_field(const json::Value& object, std::string_view key) {
    const json::Value* found = object.find(key);
    return found && found->is_string() ? found->as_string() : std::string();
  }

  asio::awaitable<void> realtime_writer(beast::websocket::stream<Stream>& ws,
                                        std::shared_ptr<Socket> socket) {
    while (!socket->closed) {
      while (!socket->outbox.empty() && !socket->closed) {
        const std::string frame = std::move(socket->outbox.front());
        socket->outbox.pop_front();
        auto [error, written] = co_await ws.async_write(asio::buffer(frame), use_tuple);
        if (error) socket->closed = true;
      }
      if (socket->closed) break;
      socket->wake->expires_after(std::chrono::hours(1));
      (void)co_await socket->wake->async_wait(use_tuple);
    }
    socket->writer_done = true;
  }

  asio::awaitable<void> realtime(Stream stream, http::request<http::string_body> upgrade) {
    beast::websocket::stream<Stream> ws(std::move(stream));
    auto [accept_error] = co_await ws.async_accept(upgrade, use_tuple);
    if (accept_error) co_return;
    auto socket = std::make_shared<Socket>();
    socket->wake = std::make_unique<asio::steady_timer>(io_);
    sockets_.push_back(socket.get());
    const std::string socket_id = std::to_string(++socket_count_) + ".4242";
    socket->outbox.push_back(R"({"event":"pusher:connection_established","data":)" +
                             json_text(R"({"socket_id":")" + socket_id +
                                       R"(","activity_timeout":120})") +
                             "}");
    asio::co_spawn(io_, realtime_writer(ws, socket), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_error, read] = co_await ws.async_read(buffer, use_tuple);
      if (read_error) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex_);
        realtime_log_.push_back(text);
        changed_.notify_all();
      }
      auto message = json::parse(text);
      if (!message || !message->is_object()) continue;
      const std::string event = string_field(*message, "event");
      const json::Value* data = message->find("data");
      const json::Value empty = json::Value::object();
      if (!data || !data->is_object()) data = &empty;
      if (event == "pusher:ping") {
        socket->outbox.push_back(R"({"event":"pusher:pong","data":"{}"})");
      } else if (event == "pusher:subscribe") {
        const std::string channel = string_field(*data, "channel");
        if (channel.starts_with("private-") && string_field(*data, "auth").empty()) {
          socket->outbox.push_back(R"({"event":"pusher:error","data":{"code":4009,"message":"unauthorized"}})");
        } else {
          socket->channels.insert(channel);
          socket->outbox.push_back(R"({"event":"pusher_internal:subscription_succeeded","channel":)" +
                                   json_text(channel) + R"(,"data":"{}"})");
          note_subscriptions();
        }
      } else if (event == "pusher:unsubscribe") {
        socket->channels.erase(string_field(*data, "channel"));
        note_subscriptions();
      } else if (event.starts_with("client-")) {
        send_to(string_field(*message, "channel"), text, socket.get());
      }
      socket->wake->cancel();
    }
    socket->closed = true;
    socket->wake->cancel();
    std::erase(sockets_, socket.get());
    note_subscriptions();
    // The writer holds a reference to `ws`: it ends before `ws` does.
    beast::get_lowest_layer(ws).close();
    while (!socket->writer_done) {
      asio::steady_timer settle(io_, std::chrono::milliseconds(5));
      (void)co_await settle.async_wait(use_tuple);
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
      if (beast::websocket::is_upgrade(incoming) && request.path.starts_with("/app/")) {
        {
          std::lock_guard lock(mutex_);
          log_.push_back(request);
          changed_.notify_all();
        }
        co_await realtime(std::move(stream), std::move(incoming));
        co_return;
      }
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
      if (reply.stream || reply.cut_after) {
        if (!co_await send_streamed(stream, reply, incoming.keep_alive())) co_return;
        continue;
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

  // The head, then the body chunk by chunk (from `stream`, or `body`); false
  // when the connection is closed afterwards (a cut or a write failure).
  asio::awaitable<bool> send_streamed(Stream& stream, FakeReply& reply, bool keep_alive) {
    const std::uint64_t length = reply.stream ? reply.stream_length : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
      if (lower(name) == "content-type") has_type = true;
      head += name + ": " + value + "\r\n";
    }
    if (!has_type) head += "Content-Type: application/octet-stream\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    if (head_error) co_return false;
    const std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, length) : length;
    std::vector<char> chunk(1 << 18);
    for (std::uint64_t offset = 0; offset < limit;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - offset));
      if (reply.stream) {
        reply.stream(offset, chunk.data(), size);
      } else {
        std::copy_n(reply.body.data() + offset, size, chunk.data());
      }
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), size), use_tuple);
      if (error) co_return false;
      offset += size;
    }
    if (reply.cut_after && *reply.cut_after < length) {
      beast::get_lowest_layer(stream).socket().close();
      co_return false;
    }
    if (!keep_alive) {
      (void)co_await stream.async_shutdown(use_tuple);
      co_return false;
    }
    co_return true;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<RouteKey, FakeHandler> routes_;            // guarded by mutex_
  std::map<RouteKey, std::deque<FakeReply>> queued_;  // guarded by mutex_
  std::vector<FakeRequest> log_;                      // guarded by mutex_
  std::vector<std::string> subscriptions_;            // guarded by mutex_
  std::vector<std::string> realtime_log_;             // guarded by mutex_
  std::vector<Socket*> sockets_;                      // io thread only
  std::uint64_t socket_count_ = 0;                    // io thread only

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

void FakeService::realtime_push(const std::string& channel, const std::string& event,
                                const std::string& data_json) {
  impl_->realtime_push(channel, event, data_json);
}

std::vector<std::string> FakeService::realtime_subscriptions() const {
  return impl_->realtime_subscriptions();
}

bool FakeService::wait_for_subscription(const std::string& channel,
                                        std::chrono::milliseconds limit) const {
  return impl_->wait_for_subscription(channel, limit);
}

std::vector<std::string> FakeService::realtime_received() const {
  return impl_->realtime_received();
}

bool FakeService::wait_for_requests(const std::string& method, const std::string& path,
                                    std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait_for(method, path, count, limit);
}

}  // namespace dl::testing
