#include "base/app_handle.hpp"

#include <atomic>
#include <mutex>

namespace dl {
namespace {
std::mutex g_set_mutex;
std::shared_ptr<AppHandle> g_owner;  // keeps the handle alive; guarded by g_set_mutex
std::atomic<AppHandle*> g_handle{nullptr};
}  // namespace

bool set_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(g_set_mutex);
  if (g_owner || !handle) return false;
  g_owner = std::move(handle);
  g_handle.store(g_owner.get(), std::memory_order_release);
  return true;
}

AppHandle* app_handle() noexcept { return g_handle.load(std::memory_order_acquire); }

}  // namespace dl
