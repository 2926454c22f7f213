// The icon template command and the "dlicon" handler on the icon cache.
#include "cloud/endpoint.hpp"
#include "commands/call.hpp"
#include "commands/icon_server.hpp"
#include "net/http.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

std::vector<std::string> icon_domains() {
  return {cloud::service_host(), std::string(cloud::kMediaCdnDomains[1])};
}

library::icons::IconCacheEnv icon_cache_env(std::filesystem::path data_dir) {
  library::icons::IconCacheEnv env;
  env.data_dir = std::move(data_dir);
  env.domains = icon_domains();
  env.download = [](std::string url) -> runtime::Task<Result<library::icons::Download, std::string>> {
    net::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(15);
    auto answer = co_await net::HttpClient::shared().send(std::move(request));
    if (!answer) co_return Err(net::describe_error_chain(answer.error()));
    auto body = co_await answer->read_all();
    if (!body) co_return Err(net::describe_error_chain(body.error()));
    co_return library::icons::Download{answer->status(), std::move(*body)};
  };
  return env;
}

IconServer icon_cache_server(std::filesystem::path data_dir) {
  return [data_dir = std::move(data_dir)](std::string path,
                                          platform::IconRequest::Send respond) -> runtime::Task<void> {
    auto answer = co_await library::icons::serve_icon_request(std::move(path), icon_cache_env(data_dir));
    respond(answer.status, std::move(answer.content_type), std::move(answer.body));
  };
}

Outcome set_icon_base(Call& call, const Row&) {
  DL_ARG(base, std::string, call, "base");
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  const bool accepted = library::icons::set_icon_base(base, (*state)->app_data_dir, icon_domains());
  return std::string(accepted ? "true" : "false");
}

}  // namespace dl::commands
