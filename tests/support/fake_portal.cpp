// The desktop portal's file chooser on a private bus, as a program for the
// interface's end-to-end checks: `fake_portal FOLDER` starts a bus, answers
// every dialog with FOLDER, prints "address ADDRESS" and then one line per
// request, and ends when its standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "support/bus_peers.hpp"
#include "support/private_bus.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_portal FOLDER\n");
    return 2;
  }
  dl::testing::PrivateBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "fake_portal: the bus did not start\n");
    return 1;
  }
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  dl::testing::ScriptedPortal portal(bus.address(), {.response = 0, .uri = uri ? uri : ""});
  g_free(uri);
  std::printf("address %s\n", bus.address().c_str());
  std::fflush(stdout);
  std::thread notes([&portal] {
    std::size_t seen = 0;
    for (;;) {
      if (!portal.requests.wait_count(seen + 1)) continue;
      std::printf("request %s\n", portal.requests.snapshot()[seen].c_str());
      std::fflush(stdout);
      ++seen;
    }
  });
  notes.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}
