#include <cstdio>

#include "base/app_info.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

const dlctl::Registrar kVersion{"version", "print the application version",
                                [](const dlctl::Args&) {
                                  std::printf("%.*s\n", static_cast<int>(dl::kAppVersion.size()),
                                              dl::kAppVersion.data());
                                  return 0;
                                }};

}  // namespace
