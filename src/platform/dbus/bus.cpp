#include "platform/dbus/bus.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/panic.hpp"

namespace dl::platform::dbus {

struct BusThread::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::thread::id id;
};

BusThread::BusThread() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<BusThread>, std::string> BusThread::start(std::string name) {
  std::unique_ptr<BusThread> bus(new BusThread());
  Impl& impl = *bus->impl_;
  impl.context = g_main_context_new();
  impl.loop = g_main_loop_new(impl.context, FALSE);
  std::mutex mutex;
  std::condition_variable started;
  bool running = false;
  try {
    impl.thread = std::thread([&impl, &mutex, &started, &running, name] {
      log::set_thread_name(name);
      g_main_context_push_thread_default(impl.context);
      {
        std::lock_guard lock(mutex);
        running = true;
      }
      started.notify_all();
      g_main_loop_run(impl.loop);
      g_main_context_pop_thread_default(impl.context);
    });
  } catch (const std::exception& error) {
    return Err(std::string("bus thread: ") + error.what());
  }
  impl.id = impl.thread.get_id();
  std::unique_lock lock(mutex);
  started.wait(lock, [&] { return running; });
  return bus;
}

BusThread::~BusThread() {
  if (impl_->loop) {
    GMainLoop* loop = impl_->loop;
    g_main_context_invoke(
        impl_->context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Work queued after the loop ended (callbacks of closed connections) goes.
  while (g_main_context_pending(impl_->context)) g_main_context_iteration(impl_->context, FALSE);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
}

void BusThread::run(const std::function<void()>& work) {
  if (std::this_thread::get_id() == impl_->id) {
    work();
    return;
  }
  struct Call {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } call{&work};
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        {
          std::lock_guard lock(c->mutex);
          c->done = true;
        }
        c->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
}

GMainContext* BusThread::context() const { return impl_->context; }

std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? address : "";
}

std::string system_bus_address() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address && address[0] ? address : "unix:path=/var/run/dbus/system_bus_socket";
}

Result<GDBusConnection*, std::string> connect(BusThread& thread, const std::string& address) {
  if (address.empty()) return Err(std::string("no bus address"));
  GDBusConnection* connection = nullptr;
  std::string error_text;
  thread.run([&] {
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      error_text = error ? error->message : "could not connect";
      if (error) g_error_free(error);
    } else {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
  });
  if (!connection) return Err(error_text);
  return connection;
}

}  // namespace dl::platform::dbus
