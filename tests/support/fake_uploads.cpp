#include "support/fake_uploads.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace dl::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct StoredPart {
  std::string bytes;
  std::uint64_t size = 0;
  std::string etag;
};

struct UploadState {
  std::string id;
  std::string recording_id;
  std::uint64_t total = 0;
  std::uint32_t part_count = 0;
  std::map<std::uint32_t, StoredPart> parts;
  bool completed = false;
  bool aborted = false;
  std::optional<std::string> sha;
};

}  // namespace

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) sha.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.hex();
}

class FakeUploads::Impl {
 public:
  Impl(const TestCa& ca, FakeService& service, FakeUploadOptions options)
      : service_(service), options_(options) {
    boost::system::error_code error;
    tls_.use_certificate_chain_file(ca.cert_file().string(), error);
    if (!error) tls_.use_private_key_file(ca.key_file().string(), ssl::context::pem, error);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (!error) acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return;
    origin_ = "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    service_.route("POST", "/api/v1/uploads",
                   [this](const FakeRequest& request) { return open_upload(request); });
  }

  ~Impl() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  void storage_fault(std::uint32_t n, StorageFault fault) {
    std::lock_guard lock(mutex_);
    faults_[n].push_back(std::move(fault));
  }
  void slow_storage(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    slow_ = pause;
  }
  void lose_part(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    lose_.push_back(n);
  }
  std::string last_upload_id() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::map<std::uint32_t, std::uint64_t> stored_parts(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::map<std::uint32_t, std::uint64_t> out;
    if (auto found = uploads_.find(id); found != uploads_.end()) {
      for (const auto& [n, part] : found->second.parts) out[n] = part.size;
    }
    return out;
  }
  std::optional<std::string> object_sha256(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return std::nullopt;
    return found->second.sha;
  }
  bool aborted(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    return found != uploads_.end() && found->second.aborted;
  }
  std::vector<std::string> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  bool wait_for_stored(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      auto found = uploads_.find(last_);
      return found != uploads_.end() && found->second.parts.size() >= count;
    });
  }
  std::uint64_t bytes_received() const { return received_.load(); }
  const std::string& storage_origin() const { return origin_; }
  std::optional<std::string> track_bytes(const std::string& recording_id,
                                         const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = tracks_.find("track-" + recording_id + "-" + name);
    if (found == tracks_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> object_bytes(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end() || !found->second.completed) return std::nullopt;
    std::string out;
    for (const auto& [n, part] : found->second.parts) out += part.bytes;
    return out;
  }
  std::vector<FakeUploads::StoredTrack> recording_tracks(const std::string& recording_id) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeUploads::StoredTrack> out;
    const std::string prefix = "track-" + recording_id + "-";
    for (const auto& [key, named] : track_names_) {
      auto bytes = tracks_.find(key);
      if (key.rfind(prefix, 0) != 0 || bytes == tracks_.end()) continue;
      out.push_back({named.first, named.second, bytes->second});
    }
    return out;
  }

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  std::string upload_json(const UploadState& up) const {
    json::Value upload = json::Value::object();
    upload["id"] = up.id;
    upload["recording_id"] = up.recording_id;
    upload["status"] = up.completed ? "completing" : "open";
    upload["part_size_bytes"] = options_.part_size;
    upload["part_count"] = up.part_count;
    upload["expires_at"] = "2030-01-01T00:00:00Z";
    json::Value parts = json::Value::array();
    for (const auto& [n, part] : up.parts) {
      json::Value item = json::Value::object();
      item["n"] = n;
      item["etag"] = part.etag;
      item["size_bytes"] = part.size;
      parts.push_back(std::move(item));
    }
    upload["uploaded_parts"] = std::move(parts);
    return json::to_text(upload);
  }

  static std::string recording_json(const std::string& id, const std::string& status) {
    return R"({"id":")" + id + R"(","status":")" + status +
           R"(","is_public":false,"content_type":"raid","game_version":"retail"})";
  }

  FakeReply open_upload(const FakeRequest& request) {
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return FakeReply::error(400, "bad_request", "no body");
    const json::Value* size = body->find("size_bytes");
    const json::Value* client_id = body->find("client_recording_id");
    UploadState up;
    {
      // Counted across every fake of the process, so that no two tests see
      // the same ids (the track keys of a recording last for the process).
      static std::atomic<std::uint64_t> counter{0};
      const std::uint64_t n = ++counter;
      up.id = "up-" + std::to_string(n);
      up.recording_id = "rec-" + std::to_string(n);
    }
    up.total = size && size->is_number() ? size->as_u64() : 0;
    up.part_count = static_cast<std::uint32_t>((up.total + options_.part_size - 1) / options_.part_size);
    (void)client_id;
    const std::string id = up.id;
    const std::string base = "/api/v1/uploads/" + id;
    service_.route("GET", base, [this, id](const FakeRequest&) {
      std::lock_guard lock(mutex_);
      return FakeReply::data(upload_json(uploads_.at(id)));
    });
    service_.route("POST", base + "/parts",
                   [this, id](const FakeRequest& r) { return part_urls(id, r); });
    service_.route("POST", base + "/complete",
                   [this, id](const FakeRequest& r) { return complete(id, r); });
    service_.route("POST", base + "/abort", [this, id](const FakeRequest&) {
      std::lock_guard lock(mutex_);
      uploads_.at(id).aborted = true;
      return FakeReply::json("", 204);
    });
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      last_ = id;
      answer = R"({"upload":)" + upload_json(up) + R"(,"recording":)" +
               recording_json(up.recording_id, "uploading") + "}";
      uploads_[id] = std::move(up);
      changed_.notify_all();
    }
    return FakeReply::data(answer, 201);
  }

  FakeReply part_urls(const std::string& id, const FakeRequest& request) {
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return FakeReply::error(400, "bad_request", "no body");
    const std::uint64_t from = body->find("from")->as_u64();
    const std::uint64_t to = body->find("to")->as_u64();
    json::Value parts = json::Value::array();
    for (std::uint64_t n = from; n <= to; ++n) {
      json::Value item = json::Value::object();
      item["n"] = n;
      item["url"] = origin_ + "/store/" + id + "/" + std::to_string(n) +
                    "?X-Amz-Signature=fake&X-Amz-Expires=900";
      item["expires_at"] = "2030-01-01T00:00:00Z";
      parts.push_back(std::move(item));
    }
    json::Value data = json::Value::object();
    data["parts"] = std::move(parts);
    return FakeReply::data(json::to_text(data));
  }

  FakeReply complete(const std::string& id, const FakeRequest& request) {
    auto body = json::parse(request.body);
    std::lock_guard lock(mutex_);
    UploadState& up = uploads_.at(id);
    for (std::uint32_t n : lose_) up.parts.erase(n);
    lose_.clear();
    std::vector<std::uint32_t> missing;
    for (std::uint32_t n = 1; n <= up.part_count; ++n) {
      if (up.parts.count(n) == 0) missing.push_back(n);
    }
    if (!missing.empty()) {
      json::Value list = json::Value::array();
      for (std::uint32_t n : missing) list.push_back(n);
      return FakeReply::json(R"({"error":"object_missing","message":"parts missing","details":{"missing":)" +
                             json::to_text(list) + "}}",
                             409);
    }
    if (body && body->is_object()) {
      if (const json::Value* parts = body->find("parts"); parts && parts->is_array()) {
        for (const json::Value& item : parts->as_array()) {
          const std::uint64_t n = item.find("n")->as_u64();
          auto part = up.parts.find(static_cast<std::uint32_t>(n));
          if (part == up.parts.end() || part->second.etag != item.find("etag")->as_string()) {
            return FakeReply::error(400, "validation_failed", "etag mismatch");
          }
        }
      }
    }
    if (!options_.discard) {
      Sha256 sha;
      for (const auto& [n, part] : up.parts) sha.add(part.bytes.data(), part.bytes.size());
      up.sha = sha.hex();
    }
    up.completed = true;
    add_track_routes(up.recording_id);
    return FakeReply::data(R"({"recording":)" + recording_json(up.recording_id, "processing") + "}");
  }

  // The track endpoints of a completed recording.
  void add_track_routes(const std::string& recording_id) {
    const std::string base = "/api/v1/recordings/" + recording_id + "/tracks";
    service_.route("POST", base, [this, recording_id, base](const FakeRequest& request) {
      auto body = json::parse(request.body);
      if (!body || !body->is_object()) return FakeReply::error(400, "bad_request", "no body");
      const std::string name = body->find("name")->as_string();
      const std::string kind = body->find("kind")->as_string();
      // Track ids are path ids of the service: letters, digits and "-".
      std::string track_id = "trk-" + name;
      std::replace(track_id.begin(), track_id.end(), '_', '-');
      const std::string key = "track-" + recording_id + "-" + name;
      {
        std::lock_guard lock(mutex_);
        track_names_[key] = {kind, name};
      }
      service_.route("POST", base + "/" + track_id + "/complete",
                     [this, key, name, kind, track_id](const FakeRequest&) {
                       std::lock_guard lock(mutex_);
                       auto found = tracks_.find(key);
                       const std::uint64_t size = found == tracks_.end() ? 0 : found->second.size();
                       return FakeReply::data(R"({"id":")" + track_id + R"(","kind":")" + kind +
                                              R"(","name":")" + name +
                                              R"(","content_type":"x","status":"ready","size_bytes":)" +
                                              std::to_string(size) + "}");
                     });
      return FakeReply::data(R"({"url":")" + origin_ + "/store/" + key +
                                 R"(/1?X-Amz-Signature=t","expires_at":"2030-01-01T00:00:00Z",)"
                                 R"("track":{"id":")" + track_id + R"(","kind":")" + kind +
                                 R"(","name":")" + name +
                                 R"(","content_type":"x","status":"pending","size_bytes":0}})",
                             201);
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
      if (error) co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    }
  }

  std::optional<StorageFault> take_fault(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    auto found = faults_.find(n);
    if (found == faults_.end() || found->second.empty()) {
      if (slow_.count() > 0) return StorageFault::slow(slow_);
      return std::nullopt;
    }
    StorageFault fault = std::move(found->second.front());
    found->second.pop_front();
    return fault;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    Stream stream(std::move(socket), tls_);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    std::vector<char> piece(1 << 16);
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (head_error) co_return;
      const std::string target(parser.get().target());
      const std::string path = target.substr(0, target.find('?'));
      // /store/{upload}/{n}
      std::string upload_id;
      std::uint32_t n = 0;
      if (path.rfind("/store/", 0) == 0) {
        const std::string rest = path.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash != std::string::npos) {
          upload_id = rest.substr(0, slash);
          n = static_cast<std::uint32_t>(std::stoul(rest.substr(slash + 1)));
        }
      }
      {
        std::lock_guard lock(mutex_);
        puts_.push_back(upload_id + "/" + std::to_string(n));
      }
      std::optional<StorageFault> fault = take_fault(n);
      const std::uint64_t expected = parser.content_length().value_or(0);
      std::string bytes;
      std::uint64_t got = 0;
      Sha256 sha;
      bool cut = false;
      while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error == http::error::need_buffer) read_error = {};
        if (read_error) co_return;
        const std::size_t size = piece.size() - parser.get().body().size;
        got += size;
        received_.fetch_add(size);
        if (!options_.discard) {
          bytes.append(piece.data(), size);
          sha.add(piece.data(), size);
        }
        if (fault && fault->kind == StorageFault::Kind::CutMidBody && got >= expected / 2) {
          cut = true;
          break;
        }
        if (fault && fault->kind == StorageFault::Kind::Slow) {
          asio::steady_timer wait(co_await asio::this_coro::executor, fault->pause);
          (void)co_await wait.async_wait(use_tuple);
        }
      }
      if (cut) {
        beast::get_lowest_layer(stream).socket().close();
        co_return;
      }
      http::response<http::string_body> response{http::status::ok, parser.get().version()};
      bool stored = false;
      if (fault && fault->kind == StorageFault::Kind::Status) {
        response.result(static_cast<http::status>(fault->status));
        response.set(http::field::content_type, "application/xml");
        response.body() = fault->body;
      } else if (n == 0 || upload_id.empty()) {
        response.result(http::status::not_found);
        response.body() = "<Error><Code>NoSuchKey</Code></Error>";
      } else {
        const std::string etag = options_.discard ? "p" + std::to_string(n) : sha.hex();
        if (!fault || fault->kind != StorageFault::Kind::NoEtag) {
          response.set(http::field::etag, "\"" + etag + "\"");
        }
        std::lock_guard lock(mutex_);
        auto found = uploads_.find(upload_id);
        if (found != uploads_.end()) {
          found->second.parts[n] = StoredPart{std::move(bytes), got, etag};
          stored = true;
        } else if (upload_id.rfind("track-", 0) == 0) {
          tracks_[upload_id] = std::move(bytes);
        }
        changed_.notify_all();
      }
      (void)stored;
      response.keep_alive(parser.get().keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
      if (write_error || !response.keep_alive()) co_return;
    }
  }

  FakeService& service_;
  FakeUploadOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, UploadState> uploads_;                  // guarded by mutex_
  std::map<std::uint32_t, std::deque<StorageFault>> faults_;    // guarded by mutex_
  std::chrono::milliseconds slow_{0};                           // guarded by mutex_
  std::vector<std::uint32_t> lose_;                             // guarded by mutex_
  std::vector<std::string> puts_;                               // guarded by mutex_
  std::string last_;                                            // guarded by mutex_
  std::map<std::string, std::string> tracks_;                   // guarded by mutex_
  std::map<std::string, std::pair<std::string, std::string>> track_names_;  // guarded by mutex_
  std::atomic<std::uint64_t> received_{0};

  ssl::context tls_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
  std::string origin_;
};

FakeUploads::FakeUploads(const TestCa& ca, FakeService& service, FakeUploadOptions options)
    : impl_(std::make_unique<Impl>(ca, service, options)) {}
FakeUploads::~FakeUploads() = default;
void FakeUploads::storage_fault(std::uint32_t n, StorageFault fault) {
  impl_->storage_fault(n, std::move(fault));
}
void FakeUploads::slow_storage(std::chrono::milliseconds pause) { impl_->slow_storage(pause); }
void FakeUploads::lose_part_at_completion(std::uint32_t n) { impl_->lose_part(n); }
std::string FakeUploads::last_upload_id() const { return impl_->last_upload_id(); }
std::map<std::uint32_t, std::uint64_t> FakeUploads::stored_parts(const std::string& id) const {
  return impl_->stored_parts(id);
}
std::optional<std::string> FakeUploads::object_sha256(const std::string& id) const {
  return impl_->object_sha256(id);
}
bool FakeUploads::aborted(const std::string& id) const { return impl_->aborted(id); }
std::vector<std::string> FakeUploads::puts() const { return impl_->puts(); }
bool FakeUploads::wait_for_stored(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait_for_stored(count, limit);
}
std::uint64_t FakeUploads::bytes_received() const { return impl_->bytes_received(); }
std::string FakeUploads::storage_origin() const { return impl_->storage_origin(); }
std::optional<std::string> FakeUploads::track_bytes(const std::string& recording_id,
                                                    const std::string& name) const {
  return impl_->track_bytes(recording_id, name);
}
std::optional<std::string> FakeUploads::object_bytes(const std::string& upload_id) const {
  return impl_->object_bytes(upload_id);
}
std::vector<FakeUploads::StoredTrack> FakeUploads::recording_tracks(
    const std::string& recording_id) const {
  return impl_->recording_tracks(recording_id);
}

}  // namespace dl::testing
