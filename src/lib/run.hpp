#pragma once

namespace kasmo {

// Assembles the application and gives the main thread to the event loop; never returns.
[[noreturn]] void run();

}  // namespace kasmo
