#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace kasmo {

void run() {
  std::fputs("Kasmo başlatılamadı: no window system backend in this build\n", stderr);
  std::exit(101);
}

}  // namespace kasmo
