#include "env.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace dl::orchestrator::testing {

Env::Env()
    : library(std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>()),
      held(runtime::make_read_write(EncounterDb{})) {
  auto opened = library::open_library_db(library_path());
  if (!opened) throw std::runtime_error(opened.error().message);
  (*library->lock())->connection = std::move((*opened)->connection);
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  auto started = runtime::Runtime::start(options);
  if (!started) throw std::runtime_error("runtime did not start");
  rt = std::move(started).value();
}

Env::~Env() {
  if (rt) rt->shutdown();
}

EncounterDbContext Env::context() {
  PhaseRefreshContext refresh;
  refresh.runtime = rt.get();
  refresh.clock = &clock;
  refresh.library = library;
  refresh.service = &service;
  refresh.engine = &engine;
  refresh.data_dir = dir.path();
  return EncounterDbContext{held, std::move(refresh)};
}

void Env::exec(const std::string& sql) {
  auto guard = library->lock();
  char* message = nullptr;
  if (sqlite3_exec((*guard)->connection.get(), sql.c_str(), nullptr, nullptr, &message) !=
      SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

std::uint64_t Env::library_revision() { return (*library->lock())->revision.load(); }

std::string envelope(const std::string& db_json) { return "{\"data\": " + db_json + "}"; }

}  // namespace dl::orchestrator::testing
