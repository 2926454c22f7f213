// The embedded application context: the configuration the shell is built
// from (identifier, product name, version). Built once at start-up on a
// thread with an 8 MiB stack.
#pragma once

#include <string>

namespace dl::shell {

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
};

// The context from the embedded tables.
AppContext generate_context();

}  // namespace dl::shell
