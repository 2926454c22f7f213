// dlctl cloud me | login-token TOKEN | time: the service client against the
// service, with the token in the desktop's credential store (login-token says
// on stderr when the keyring refused it and the sign-in lasts for the run only).
//
// Every dlctl command (invoke included) talks to the service named by
// DLCTL_SERVICE_ORIGIN ("https://host[:port]"; default the product's) and, when
// DLCTL_SERVICE_CA names a PEM file, trusts that authority alone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/paths.hpp"
#include "cloud/account.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/server_time.hpp"
#include "config/config_store.hpp"
#include "json/record.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

// Runs before main: the service and the credential store of every dlctl run.
[[maybe_unused]] const bool kServiceSet = [] {
  if (const char* origin = std::getenv("DLCTL_SERVICE_ORIGIN"); origin && *origin) {
    dl::cloud::set_service_origin(origin);
  }
  if (const char* ca = std::getenv("DLCTL_SERVICE_CA"); ca && *ca) {
    dl::net::set_http_settings({std::filesystem::path(ca), false});
  }
  dl::cloud::install_secret_service_store();
  return true;
}();

int print_error(const dl::cloud::CloudError& error) {
  std::printf("error: %s\n", dl::cloud::cloud_error_json(error).c_str());
  return 1;
}

template <typename T>
int print_record(const T& record) {
  auto text = dl::json::write_text(record);
  if (!text) {
    std::fprintf(stderr, "dlctl: %s\n", text.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}

template <typename T>
T run(dl::runtime::Task<T> task) {
  auto runtime = dl::runtime::Runtime::start({.worker_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "dlctl: cannot start the runtime\n");
    std::exit(1);
  }
  T out = (*runtime)->block_on(std::move(task));
  (*runtime)->shutdown();
  return out;
}

int cloud_me() {
  std::optional<dl::cloud::CloudClient> client =
      dl::cloud::load_rotation_token(dl::cloud::sign_in_generation());
  if (!client) return print_error(dl::cloud::CloudError::not_logged_in());
  auto account = run(dl::cloud::get_account(std::move(*client)));
  if (!account) return print_error(account.error());
  return print_record(*account);
}

int cloud_login_token(const std::string& given) {
  const std::string token = dl::cloud::trim_token(given);
  if (token.empty()) return print_error(dl::cloud::CloudError::not_logged_in());
  auto account = run(dl::cloud::get_account(dl::cloud::new_cloud_client_with_token(token)));
  if (!account) return print_error(account.error());
  dl::cloud::store_auth_token_cached(token);
  (void)dl::config::clear_token_metadata(dl::data_dir() / "config.toml");
  // Where the sign-in lives: a keyring that refused it leaves it to this run.
  const dl::cloud::TokenKeeping keeping = dl::cloud::token_keeping();
  if (keeping.memory_only) {
    std::fprintf(stderr,
                 "dlctl: the keyring did not take the token (%s); it lasts for this run only\n",
                 keeping.reason.c_str());
  }
  return print_record(*account);
}

int cloud_time() {
  auto failure = run(dl::cloud::sync_server_time(dl::runtime::system_clock()));
  if (failure) {
    std::printf("error: %s\n", failure->c_str());
    return 1;
  }
  std::printf("offset_ms %lld\nnow %s\n", static_cast<long long>(dl::cloud::server_clock_offset()),
              dl::cloud::cloud_server_now(dl::runtime::system_clock()).c_str());
  return 0;
}

int cloud_command(const dlctl::Args& args) {
  if (args.size() == 1 && args[0] == "me") return cloud_me();
  if (args.size() == 2 && args[0] == "login-token") return cloud_login_token(args[1]);
  if (args.size() == 1 && args[0] == "time") return cloud_time();
  std::fprintf(stderr,
               "usage: dlctl cloud me | login-token TOKEN | time\n"
               "  service: DLCTL_SERVICE_ORIGIN, trust: DLCTL_SERVICE_CA\n");
  return 2;
}

const dlctl::Registrar kCloud{"cloud", "the service client: me | login-token TOKEN | time",
                              cloud_command};

}  // namespace
