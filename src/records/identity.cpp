#include "records/identity.hpp"

#include "json/write.hpp"

namespace dl::records {

void write_identity_json(std::string& out, const config::Identity& identity) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(identity.name);
  w.key("realm");
  if (identity.realm) {
    w.string(*identity.realm);
  } else {
    w.null();
  }
  w.key("guid");
  w.string(identity.guid);
  w.end_object();
  auto text = std::move(w).finish();
  if (text) out += *text;  // holds no path: always written
}

}  // namespace dl::records
