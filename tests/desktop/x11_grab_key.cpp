// Another X client for the shortcut's end-to-end test.
//   x11_grab_key hold    grabs Control+Shift+R on the root window, prints "held"
//                        and keeps it until it is ended (exit 1: taken already)
//   x11_grab_key probe   exit 0 when nobody holds Control+Shift+R, 1 when another client does
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int last_error = 0;

int remember_error(Display*, XErrorEvent* e) {
  last_error = e->error_code;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc == 2 && std::strcmp(argv[1], "hold") == 0;
  const bool probe = argc == 2 && std::strcmp(argv[1], "probe") == 0;
  if (!hold && !probe) {
    std::fprintf(stderr, "usage: x11_grab_key hold|probe\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_grab_key: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(remember_error);
  const Window root = DefaultRootWindow(display);
  const KeyCode r = XKeysymToKeycode(display, XK_r);
  const unsigned modifiers = ControlMask | ShiftMask;
  XGrabKey(display, r, modifiers, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (last_error != 0) return 1;  // BadAccess: another client has it
  if (probe) {
    XUngrabKey(display, r, modifiers, root);
    XCloseDisplay(display);
    return 0;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (true) pause();
}
