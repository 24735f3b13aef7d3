#pragma once
// The asset protocol's files, also served over a loopback HTTP origin for the
// page's media element: WebKitGTK's media stack reads blob, data, file, http
// and https addresses only, never a custom scheme.
//
// An address is http://127.0.0.1:PORT/TOKEN/<percent-encoded absolute path>.
// The system picks the port and the token is random for each run, so other
// local programs cannot guess an address; a Host header other than our own is
// refused too, so that a web page whose host name resolves to 127.0.0.1 (DNS
// rebinding) cannot read through it either.
//
// The server runs on a thread of its own with its own main context: opening a
// file and reading its chunks then never holds up the window's main loop, on
// however slow a disk, and a busy window never stalls playback.
//
// Other local programs can reach the port, so what one can take is bounded:
// a set number of connections at a time (more wait in the backlog), none kept
// long without a request or with an answer its reader does not take, and no
// request body kept. Each connection carries one request: its answer says
// "Connection: close" and the connection ends with it. A connection gives its
// place and its descriptor back however it ends. A failed accept (out of
// descriptors, say) only pauses accepting for a moment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "platform/protocol.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _SoupServerMessage SoupServerMessage;

namespace kasmo {

struct AssetServerLimits {
  // Connections held at once; a page plays one or two files, each on a
  // connection or two.
  std::size_t max_connections = 32;
  // How long a connection may take to send its request, counted from its
  // accept. An answer being written, however slowly it is read, is not waiting.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // How long a connection may hold its answer, or part of it, of which its
  // reader takes nothing. A reader that takes bytes, however slowly, is not
  // stalled.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

class AssetHttpServer {
 public:
  // Opens the file that an address names by its path after the token (still
  // percent-encoded), under the asset scope's rules. Called on the server's thread.
  using Opener = std::function<AssetOpening(std::string_view encoded_path)>;

  // Binds 127.0.0.1 on a port the system chooses and starts serving.
  static Result<std::unique_ptr<AssetHttpServer>> start(Opener open, AssetServerLimits limits = {});
  ~AssetHttpServer();
  AssetHttpServer(const AssetHttpServer&) = delete;
  AssetHttpServer& operator=(const AssetHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", the origin the pages' policy admits as a media source.
  const std::string& origin() const { return origin_; }
  // The origin, "/", the token and "/": a file's address is this followed by
  // its absolute path encoded as a URI component.
  const std::string& base() const { return base_; }
  // The script that tells the page `base()` before any script of its own runs:
  // it sets window.__KASMO__.assetBase.
  std::string page_script() const;

 private:
  struct Callbacks;  // the GLib and libsoup callbacks, in the source file

  AssetHttpServer(Opener open, AssetServerLimits limits, std::string token);
  void serve(std::promise<Result<std::uint16_t>>& bound);
  void answer(SoupServerMessage* msg);

  Opener open_;
  AssetServerLimits limits_;
  std::string token_;
  std::string host_;  // "127.0.0.1:PORT", the only Host header answered
  std::string origin_;
  std::string base_;
  std::uint16_t port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace kasmo
