// A stand-in for the game client: an X11 window titled "World of Warcraft"
// whose _NET_WM_PID names this process, drawing moving frames at about 30
// per second until it is killed. The executable is named as the game's.
//
//   Wow.exe [WIDTH HEIGHT]      (DISPLAY names the server)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const int width = argc >= 3 ? std::atoi(argv[1]) : 640;
  const int height = argc >= 3 ? std::atoi(argv[2]) : 360;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                                      static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      0, BlackPixel(display, screen), BlackPixel(display, screen));
  XStoreName(display, window, "World of Warcraft");
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  std::printf("window 0x%lx\n", static_cast<unsigned long>(window));
  std::fflush(stdout);

  auto next = std::chrono::steady_clock::now();
  for (unsigned long frame = 0;; ++frame) {
    XSetForeground(display, gc, (frame * 0x030507) & 0xFFFFFF);
    XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XSetForeground(display, gc, 0xFFFFFF);
    const int bar = static_cast<int>((frame * 7) % static_cast<unsigned long>(width));
    XFillRectangle(display, window, gc, bar, 0, static_cast<unsigned>(width / 16 + 1),
                   static_cast<unsigned>(height));
    XSync(display, False);
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
  }
}
