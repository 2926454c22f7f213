#include "cloud/anonymous_requests.hpp"

#include <chrono>

#include "cloud/endpoint.hpp"
#include "json/envelope.hpp"
#include "json/record.hpp"
#include "log/log.hpp"

namespace dl::cloud {
namespace {

constexpr std::string_view kTarget = "dusklanterns::cloud::misc";
constexpr auto kFetchTimeout = std::chrono::seconds(8);
constexpr auto kDiagnosticsTimeout = std::chrono::seconds(30);

runtime::Task<Result<std::string, CloudError>> get_body(std::string path) {
  CloudClient client = anonymous_client();
  ApiRequest request = build_api_request(client, Method::Get, path);
  request.timeout(kFetchTimeout);
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  co_return co_await read_json_response(*answer);
}

}  // namespace

runtime::Task<std::vector<records::Announcement>> fetch_announcements(
    std::optional<std::string> lang) {
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("lang", lang && *lang == "en" ? "en" : "de");
  std::string path = build_api_url_with_query("/announcements", query);
  auto body = co_await get_body(std::move(path));
  if (!body) {
    DL_DEBUG(kTarget, "announcements: {}", display_cloud_error(body.error()));
    co_return std::vector<records::Announcement>{};
  }
  auto page = json::from_text<json::Page<records::Announcement>>(*body);
  if (!page) {
    DL_DEBUG(kTarget, "announcements: {}",
             display_cloud_error(CloudError::decode(page.error().text())));
    co_return std::vector<records::Announcement>{};
  }
  co_return std::move(page->data);
}

runtime::Task<std::optional<records::RemoteAppConfig>> fetch_app_config() {
  auto body = co_await get_body("/app-config");
  if (!body) {
    DL_DEBUG(kTarget, "app-config: {}", display_cloud_error(body.error()));
    co_return std::nullopt;
  }
  auto config = json::deserialize_envelope<records::RemoteAppConfig>(*body);
  if (!config) {
    DL_DEBUG(kTarget, "app-config: {}",
             display_cloud_error(CloudError::decode(config.error().text())));
    co_return std::nullopt;
  }
  co_return std::move(*config);
}

runtime::Task<Result<records::DiagnosticsReceipt, CloudError>> post_diagnostics(
    CloudClient client, std::string report_gz, std::string file_name) {
  ApiRequest request = build_api_request(client, Method::Post, "/diagnostics");
  request.timeout(kDiagnosticsTimeout);
  request.bytes(std::move(report_gz), "application/gzip");
  request.header("X-Filename", std::move(file_name));
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto receipt = json::deserialize_envelope<records::DiagnosticsReceipt>(*body);
  if (!receipt) co_return Err(CloudError::decode(receipt.error().text()));
  co_return std::move(*receipt);
}

}  // namespace dl::cloud
