// A small world for the refresh and phase tests: a data folder with a library, a
// runtime, a virtual clock, the scripted service and engine, the held database.
#pragma once

#include <memory>
#include <string>

#include "library/db.hpp"
#include "orchestrator/encounter_db_refresh.hpp"
#include "orchestrator/testing/fake_engine.hpp"
#include "orchestrator/testing/fake_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace dl::orchestrator::testing {

struct Env {
  Env();
  ~Env();

  EncounterDbContext context();
  std::filesystem::path library_path() const { return dir.path() / "library.db"; }
  std::filesystem::path db_path() const { return dir.path() / kEncounterDbFileName; }
  // Runs one statement on the library's own connection (test set-up only).
  void exec(const std::string& sql);
  std::uint64_t library_revision();

  TempDir dir;
  runtime::VirtualClock clock;
  FakeService service;
  FakeEngine engine;
  LibraryHandle library;
  HeldEncounterDb held;
  std::unique_ptr<runtime::Runtime> rt;  // last: stopped before the fakes go
};

// The service's answer around `db_json`.
std::string envelope(const std::string& db_json);

}  // namespace dl::orchestrator::testing
