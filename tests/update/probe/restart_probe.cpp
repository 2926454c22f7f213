// Stands in for the installed program in the restart tests: the first run
// finds its own layout, installs the package named by DL_PROBE_PACKAGE (with
// DL_PROBE_SIGNATURE and DL_PROBE_KEY) when one is given, and restarts through
// the updater's platform; the run it restarts into (this probe again, or the
// installed package's program) reports its arguments and, as the probe,
// whether a descriptor of the first run reached it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "update/updater.hpp"

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? "|" : "") + argv[i];
  if (const char* fd = std::getenv("DL_PROBE_FD")) {
    const bool open = ::fcntl(std::atoi(fd), F_GETFD) != -1;
    std::printf("restarted %s (descriptor %s)\n", args.c_str(), open ? "inherited" : "closed");
    return 0;
  }
  auto platform = dl::update::update_platform();
  auto layout = platform->running_copy();
  if (!layout) {
    std::printf("refused: %s\n", layout.error().c_str());
    return 3;
  }
  std::printf("layout %s\n", layout->root.c_str());
  std::fflush(stdout);
  if (const char* package_path = std::getenv("DL_PROBE_PACKAGE")) {
    std::ifstream in(package_path, std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const char* signature = std::getenv("DL_PROBE_SIGNATURE");
    const char* key = std::getenv("DL_PROBE_KEY");
    auto installed =
        dl::update::install_package(package, signature ? signature : "", key ? key : "", *layout);
    if (!installed) {
      std::printf("refused: %s\n", installed.error().c_str());
      return 5;
    }
    std::printf("installed\n");
    std::fflush(stdout);
  }
  const int fd = ::open("/dev/null", O_RDONLY);
  ::setenv("DL_PROBE_FD", std::to_string(fd).c_str(), 1);
  auto restarted = platform->restart(*layout);
  std::printf("failed: %s\n", restarted ? "returned" : restarted.error().c_str());
  return 4;
}
