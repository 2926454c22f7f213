#include "cloud/endpoint.hpp"

#include <mutex>

#include "net/url.hpp"

namespace dl::cloud {
namespace {

struct Origin {
  std::mutex mutex;
  std::string value{kServiceOrigin};  // guarded by mutex
};

// Function-local, so that it is ready for callers that run before main.
Origin& origin_cell() {
  static Origin* cell = new Origin();
  return *cell;
}

}  // namespace

void set_service_origin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  Origin& cell = origin_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(origin);
}

std::string get_service_origin() {
  Origin& cell = origin_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

std::string api_base_url() { return get_service_origin() + "/api/v1"; }

std::string service_host() {
  auto url = net::parse_url(get_service_origin());
  return url ? url->host : std::string();
}

}  // namespace dl::cloud
