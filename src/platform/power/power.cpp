#include "platform/power/power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>

#include "log/log.hpp"
#include "platform/dbus/bus.hpp"

namespace dl::platform {
namespace {

constexpr const char* kTarget = "dusklanterns::shutdown";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class LogindWatch final : public PowerWatch {
 public:
  LogindWatch(PowerOptions options, PowerHandlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)) {}

  ~LogindWatch() override {
    if (!thread_) return;
    thread_->run([this] {
      if (connection_) {
        for (guint id : subscriptions_) {
          if (id) g_dbus_connection_signal_unsubscribe(connection_, id);
        }
        g_object_unref(connection_);
      }
      release();
    });
    thread_.reset();
  }

  bool inhibiting() const override { return fd_.load() >= 0; }

  Result<void, std::string> start() {
    auto thread = dbus::BusThread::start("power");
    if (!thread) return Err(thread.error());
    thread_ = std::move(*thread);
    const std::string address =
        options_.bus_address.empty() ? dbus::system_bus_address() : options_.bus_address;
    auto connection = dbus::connect(*thread_, address);
    if (!connection) return Err(connection.error());
    connection_ = *connection;
    thread_->run([this] {
      subscriptions_[0] = g_dbus_connection_signal_subscribe(
          connection_, kLogind, kManager, "PrepareForSleep", kPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &LogindWatch::on_signal, this, nullptr);
      subscriptions_[1] = g_dbus_connection_signal_subscribe(
          connection_, kLogind, kManager, "PrepareForShutdown", kPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &LogindWatch::on_signal, this, nullptr);
      inhibit();
    });
    return Ok{};
  }

 private:
  // On the bus thread.
  void inhibit() {
    if (fd_.load() >= 0) return;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, kLogind, kPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep:shutdown", options_.who.c_str(), options_.why.c_str(),
                      "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    if (!reply) {
      DL_WARN(kTarget, "no sleep inhibitor: {}", error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    fd_.store(fd);
  }

  void release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindWatch*>(data);
    gboolean starting = FALSE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &starting);
    const std::string signal = name;
    if (signal == "PrepareForSleep") {
      if (starting) {
        if (self->handlers_.before_sleep) self->handlers_.before_sleep();
        self->release();
      } else {
        if (self->handlers_.after_wake) self->handlers_.after_wake();
        self->inhibit();
      }
    } else if (signal == "PrepareForShutdown") {
      if (starting) {
        if (self->handlers_.before_shutdown) self->handlers_.before_shutdown();
        self->release();
      } else {
        // A cancelled shut-down: follow the next one too.
        self->inhibit();
      }
    }
  }

  PowerOptions options_;
  PowerHandlers handlers_;
  std::unique_ptr<dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  guint subscriptions_[2] = {0, 0};
  std::atomic<int> fd_{-1};
};

}  // namespace

Result<std::unique_ptr<PowerWatch>, std::string> watch_power(PowerOptions options,
                                                             PowerHandlers handlers) {
  auto watch = std::make_unique<LogindWatch>(std::move(options), std::move(handlers));
  if (auto started = watch->start(); !started) return Err(started.error());
  return std::unique_ptr<PowerWatch>(std::move(watch));
}

}  // namespace dl::platform
