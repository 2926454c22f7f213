// The Secret Service through libsecret's simple password API. Entries carry two
// attributes, "target" (the entry's name) and "user"; the label is the target.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/secret/secret_store.hpp"

namespace dl::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.dusklanterns.desktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of `error` and gives its text.
SecretError take_error(GError* error, const char* fallback) {
  SecretError out{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>, SecretError> read(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "target",
                                                name.c_str(), nullptr);
    if (error) return Err(take_error(error, "secret lookup failed"));
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Result<void, SecretError> write(std::string_view target, std::string_view user,
                                  std::string_view secret) override {
    const std::string name(target);
    const std::string user_name(user);
    const std::string value(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value.c_str(), nullptr,
        &error, "target", name.c_str(), "user", user_name.c_str(), nullptr);
    if (error || !stored) return Err(take_error(error, "secret store refused the entry"));
    return Ok();
  }

  Result<void, SecretError> remove(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    // False without an error: there was no such entry.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", name.c_str(),
                               nullptr);
    if (error) return Err(take_error(error, "secret removal failed"));
    return Ok();
  }
};

}  // namespace

Result<std::shared_ptr<SecretStore>, SecretError> open_secret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return Err(take_error(error, "no secret service"));
  if (error) g_error_free(error);
  // libsecret keeps its own reference to the service it hands out.
  g_object_unref(service);
  return std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>());
}

}  // namespace dl::platform
