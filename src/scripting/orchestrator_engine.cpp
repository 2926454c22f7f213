#include "scripting/orchestrator_engine.hpp"

#include "net/http.hpp"
#include "scripting/engine.hpp"

namespace dl::scripting {

namespace {

std::string transport_text(const net::TransportError& error) {
  std::string out = net::describe_error_chain(error);
  return out.empty() ? std::string("request failed") : out;
}

runtime::Task<Result<EngineDownload, std::string>> download(std::string url) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(30);
  auto answer = co_await net::HttpClient::shared().send(std::move(request));
  if (!answer) co_return Err(transport_text(answer.error()));
  EngineDownload out;
  out.status = answer->status();
  if (out.status < 200 || out.status > 299) co_return out;
  auto body = co_await answer->read_all();
  if (!body) co_return Err(transport_text(body.error()));
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

void ScriptEngine::update_engine(const records::EngineRelease& release,
                                 const std::filesystem::path& data_dir) {
  EngineFetch fetch = [](const std::string& url) -> Result<EngineDownload, std::string> {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) return Err(std::string("no runtime for the download"));
    return rt->block_on(download(url));
  };
  scripting::update_engine(data_dir, release, fetch);
}

Result<std::string, orchestrator::EngineError> ScriptEngine::load_version(
    const std::filesystem::path& data_dir) {
  auto engine = engine_load(data_dir);
  if (!engine) return Err(orchestrator::EngineError{engine.error().display()});
  return engine->version();
}

Result<std::optional<orchestrator::EnginePhases>, orchestrator::EngineError> ScriptEngine::run_pull(
    const std::filesystem::path& data_dir, const std::filesystem::path& video_path,
    const records::EncounterDb& db) {
  std::string version;
  auto phases = engine_run_pull(data_dir, video_path, db, {}, &version);
  if (!phases) return Err(orchestrator::EngineError{phases.error().display()});
  if (!*phases) return std::optional<orchestrator::EnginePhases>{};
  return std::optional(orchestrator::EnginePhases{std::move(**phases), std::move(version)});
}

}  // namespace dl::scripting
