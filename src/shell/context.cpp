/*
 * Copies identifier, product name and version from base/app_info.hpp into owned strings.
 */
#include "shell/context.hpp"

#include "base/app_info.hpp"

namespace dl::shell {

AppContext generate_context() {
  return AppContext{std::string(kAppIdentifier), std::string(kProductName),
                    std::string(kAppVersion)};
}

}  // namespace dl::shell
