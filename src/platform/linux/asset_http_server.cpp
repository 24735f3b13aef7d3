#include "platform/linux/asset_http_server.hpp"

#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // not <netinet/tcp.h>, whose tcp_info lacks the bytes acknowledged
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "platform/linux/accept_watch.hpp"

namespace kasmo {
namespace {

// What one read of the file hands to the socket: small enough that a stream
// costs little memory, large enough that a second of audio is a few reads.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kTokenBytes = 32;
// Connects beyond the cap wait here until a connection is let go.
constexpr int kBacklog = 128;
// How long accepting rests after a failure such as running out of descriptors.
constexpr std::chrono::milliseconds kAcceptRest{200};
// How many times in each stall time an answer's reader is looked at: it is cut
// between one and one and a quarter stall times after it last took a byte.
constexpr int kStallLooks = 4;

Result<std::string> random_token() {
  std::array<unsigned char, kTokenBytes> bytes;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::wrap("cannot make the media address's token", errno_error(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  std::string token;
  for (auto b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// Compares in a time that does not depend on where the texts differ, so that
// the token cannot be found a character at a time.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The part of a body still to go out, from the open file.
struct Stream {
  AssetFile file;
  std::uint64_t next;  // the next byte to send
  std::uint64_t end;   // one past the last
};

constexpr const char* kStreamKey = "kasmo-asset-stream";

// Appends the next chunk to the answer, if any remains. Called first by the
// handler and then each time a chunk has been written, so that only one chunk
// of a stream is held at a time.
Result<void> append_next_chunk(SoupServerMessage* msg, Stream& stream) {
  if (stream.next >= stream.end) return {};
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, stream.end - stream.next));
  auto* buffer = static_cast<char*>(g_malloc(size));
  if (auto r = stream.file.read_into(stream.next, {buffer, size}); !r) {
    g_free(buffer);
    return r;
  }
  soup_message_body_append_take(soup_server_message_get_response_body(msg), reinterpret_cast<guchar*>(buffer), size);
  stream.next += size;
  return {};
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) {
  auto& stream = *static_cast<Stream*>(data);
  if (!append_next_chunk(msg, stream)) {
    // The headers are out with the length promised: a body that ends short,
    // on a connection that ends with it, is the only way left to tell the
    // reader that it is not whole.
    stream.next = stream.end;
    soup_message_body_complete(soup_server_message_get_response_body(msg));
  }
}

void drop_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(std::exchange(source, nullptr));
}

GSource* attach_timeout(std::chrono::milliseconds after, GSourceFunc callback, gpointer data) {
  GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  return source;
}

bool same_address(GSocketAddress* a, GSocketAddress* b) {
  if (a == b) return true;
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  auto* x = G_INET_SOCKET_ADDRESS(a);
  auto* y = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(x) == g_inet_socket_address_get_port(y) &&
         g_inet_address_equal(g_inet_socket_address_get_address(x), g_inet_socket_address_get_address(y));
}

// How many bytes of the connection the reader's side has acknowledged: the
// bytes it has taken into its socket, which takes more only as the reader
// reads. A socket that cannot tell counts as taking nothing.
std::uint64_t bytes_acked(GSocket* socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  return info.tcpi_bytes_acked;
}

// What has been written to the connection and not yet taken by the reader's
// side. A socket that cannot tell counts as holding something.
std::uint64_t bytes_unacked(GSocket* socket) {
  int bytes = 0;
  if (::ioctl(g_socket_get_fd(socket), SIOCOUTQ, &bytes) != 0) return 1;
  return static_cast<std::uint64_t>(bytes);
}

struct Listener {
  GSocket* socket;
  std::uint16_t port;
};

Result<Listener> listen_on_loopback() {
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
    g_socket_set_listen_backlog(socket, kBacklog);
    GSocketAddress* bound = nullptr;
    if (g_socket_bind(socket, any_port, FALSE, &error) && g_socket_listen(socket, &error))
      bound = g_socket_get_local_address(socket, &error);
    g_object_unref(any_port);
    g_object_unref(loopback);
    if (bound) {
      const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
      g_socket_set_blocking(socket, FALSE);
      return Listener{socket, port};
    }
    g_object_unref(socket);
  }
  AppError failure("cannot serve media on 127.0.0.1", {error->message});
  g_error_free(error);
  return fail(std::move(failure));
}

// Each message: no request here needs a body, and libsoup would keep a whole
// one in memory, as large as a local program cares to send, so it is dropped
// as it is read; and every answer is the last of its connection (Acceptor),
// libsoup's own answers to requests it cannot read included.
void prepare_message(SoupServer*, SoupServerMessage* msg, gpointer) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

// Takes the connections from our listening socket and hands them to libsoup,
// and keeps each in view until libsoup lets it go: libsoup's own listener
// stops for good after one failed accept and takes connections without end.
//
// A connection carries one request. Its answer says "Connection: close", and
// libsoup, which keeps a connection alive only for a server that listens on
// a socket of its own, closes it once the answer is written. A connection
// kept alive between requests is what libsoup 3.2 loses track of: when it
// ends before its next request is under way, libsoup keeps it open and
// counted for the server's life. On loopback a new connection costs next to
// nothing, and the media element opens one for each range it asks for anyway.
//
// A connection that waits too long for its request, or whose reader takes
// nothing of its answer, is shut down at its socket. libsoup then meets the
// end in its own reading or writing and lets the connection go as it lets go
// any that ends; nothing of libsoup's is touched from outside.
class Acceptor {
 public:
  Acceptor(SoupServer* server, GSocket* listener, const AssetServerLimits& limits)
      : server_(server),
        limits_(limits),
        accepting_(
            g_socket_get_fd(listener), nullptr, [this](UniqueFd fd) { admit(std::move(fd)); },
            [this] { return peers_.size() >= limits_.max_connections; }, kAcceptRest) {
    g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
  }
  ~Acceptor() {
    stop();
    g_signal_handlers_disconnect_by_data(server_, this);
    for (auto& peer : peers_) g_object_weak_unref(G_OBJECT(peer->connection), on_released, peer.get());
    peers_.clear();
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Takes no more connections; those taken go on until they are let go.
  void stop() { accepting_.stop(); }

 private:
  struct Peer {
    Acceptor* acceptor;
    GSocketConnection* connection;  // libsoup's; a weak reference tells when it goes
    GSocketAddress* remote;         // names the connection's message
    GSource* idle = nullptr;        // until its request is read
    GSource* stall = nullptr;       // from then on, until libsoup closes the connection
    std::uint64_t acked = 0;        // what it had taken at the last look
    int quiet_looks = 0;            // looks since it last took anything
    ~Peer() {
      drop_source(idle);
      drop_source(stall);
      g_object_unref(remote);
    }
    // The socket until libsoup closes it, then null: its descriptor's number
    // may name another file by then.
    GSocket* open_socket() const {
      GSocket* socket = g_socket_connection_get_socket(connection);
      return g_socket_is_closed(socket) ? nullptr : socket;
    }
  };

  void admit(UniqueFd fd) {
    GSocket* socket = g_socket_new_from_fd(fd.get(), nullptr);
    if (!socket) return;
    fd.release();
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    if (local && remote) {
      auto owned = std::make_unique<Peer>(this, connection, std::exchange(remote, nullptr));
      Peer* peer = owned.get();
      g_object_weak_ref(G_OBJECT(connection), on_released, peer);
      peers_.push_back(std::move(owned));
      peer->idle = attach_timeout(limits_.idle_timeout, on_idle, peer);
      // libsoup 3.2 refuses no stream; were one refused, our reference below
      // would be the last and the connection would go with it.
      soup_server_accept_iostream(server_, G_IO_STREAM(connection), local, peer->remote, nullptr);
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(connection);  // from here on libsoup's to keep or let go
  }

  static void on_released(gpointer data, GObject*) {
    auto* peer = static_cast<Peer*>(data);
    Acceptor* self = peer->acceptor;
    std::erase_if(self->peers_, [peer](const auto& p) { return p.get() == peer; });
    self->accepting_.update();
  }

  // libsoup 3.2 gives no socket for a connection handed to it as a stream; the
  // peer's address, ours to begin with, names the connection as well, since
  // our end is the same for all.
  Peer* find(SoupServerMessage* msg) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    if (!remote) return nullptr;
    for (auto& peer : peers_)
      if (same_address(remote, peer->remote)) return peer.get();
    return nullptr;
  }

  // The request is in: from here the answer goes out, however slowly it is
  // read, as long as it is read. A connection is cut when its reader takes
  // nothing of the answer for the stall time. An answer that fits in the
  // socket is done for libsoup, however long it lies there untaken, and
  // libsoup's signals of written data cannot tell either: a write waits until
  // the socket has much room free, and the reader's side asks for more only
  // once a whole segment's room is free in it. So the watch looks at what the
  // reader's side has acknowledged.
  static void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* acceptor = static_cast<Acceptor*>(self);
    Peer* peer = acceptor->find(msg);
    if (!peer || peer->stall) return;
    drop_source(peer->idle);
    GSocket* socket = peer->open_socket();
    if (!socket) return;
    peer->acked = bytes_acked(socket);
    peer->quiet_looks = 0;
    const auto look = std::max<std::chrono::milliseconds>(
        (acceptor->limits_.stall_timeout + std::chrono::milliseconds(kStallLooks - 1)) / kStallLooks,
        std::chrono::milliseconds(1));
    peer->stall = attach_timeout(look, on_stall_look, peer);
  }

  static gboolean on_idle(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    g_source_unref(std::exchange(peer->idle, nullptr));
    if (GSocket* socket = peer->open_socket()) shut(socket);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_stall_look(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GSocket* socket = peer->open_socket();
    if (socket) {
      const std::uint64_t acked = bytes_acked(socket);
      if (acked != peer->acked || bytes_unacked(socket) == 0) {  // taking bytes, or all taken
        peer->acked = acked;
        peer->quiet_looks = 0;
        return G_SOURCE_CONTINUE;
      }
      if (++peer->quiet_looks < kStallLooks) return G_SOURCE_CONTINUE;
      // What the reader has not taken is dropped with a reset: ended gently,
      // the socket would outlive the connection, holding the unsent answer
      // for minutes while the reader still does not read.
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      shut(socket);
    }
    g_source_unref(std::exchange(peer->stall, nullptr));
    return G_SOURCE_REMOVE;
  }

  // Ends the connection at its socket, from a source of our own: libsoup's
  // read or write on it fails, and libsoup closes it as any that ends.
  static void shut(GSocket* socket) { ::shutdown(g_socket_get_fd(socket), SHUT_RDWR); }

  SoupServer* server_;
  AssetServerLimits limits_;
  std::vector<std::unique_ptr<Peer>> peers_;
  AcceptWatch accepting_;  // after the peers, which it counts
};

}  // namespace

struct AssetHttpServer::Callbacks {
  static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    static_cast<AssetHttpServer*>(self)->answer(msg);
  }
  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
};

AssetHttpServer::AssetHttpServer(Opener open, AssetServerLimits limits, std::string token)
    : open_(std::move(open)),
      limits_(limits),
      token_(std::move(token)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {}

Result<std::unique_ptr<AssetHttpServer>> AssetHttpServer::start(Opener open, AssetServerLimits limits) {
  auto token = random_token();
  if (!token) return fail(token.error());
  std::unique_ptr<AssetHttpServer> server(new AssetHttpServer(std::move(open), limits, std::move(*token)));
  std::promise<Result<std::uint16_t>> bound;
  auto port = bound.get_future();
  server->thread_ = std::thread([s = server.get(), bound = std::move(bound)]() mutable { s->serve(bound); });
  if (auto p = port.get(); !p) return fail(p.error());  // the thread has ended; the destructor joins it
  return server;
}

AssetHttpServer::~AssetHttpServer() {
  if (thread_.joinable()) {
    // An idle source, not g_main_loop_quit from here: it cannot come before the loop runs.
    g_main_context_invoke(context_, Callbacks::quit, loop_);
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::string AssetHttpServer::page_script() const {
  // "?\?" keeps the compiler from reading a trigraph.
  return "(window.__KASMO__ ?\?= {}).assetBase = " + to_json_text(Json(base_)) + ";";
}

void AssetHttpServer::serve(std::promise<Result<std::uint16_t>>& bound) {
  g_main_context_push_thread_default(context_);
  auto listener = listen_on_loopback();
  if (!listener) {
    g_main_context_pop_thread_default(context_);
    bound.set_value(fail(listener.error()));
    return;
  }
  port_ = listener->port;
  host_ = fmt::format("127.0.0.1:{}", port_);
  origin_ = "http://" + host_;
  base_ = origin_ + "/" + token_ + "/";

  // Raw paths: the path after the token is decoded once, by the asset rules,
  // exactly as the asset protocol decodes its own.
  SoupServer* server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
  soup_server_add_handler(server, nullptr, Callbacks::handle, this, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(prepare_message), nullptr);
  {
    Acceptor acceptor(server, listener->socket, limits_);
    bound.set_value(port_);

    g_main_loop_run(loop_);

    acceptor.stop();
    g_socket_close(listener->socket, nullptr);
    soup_server_disconnect(server);
    // Let the closed connections' messages go, and their open files with them.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  g_object_unref(listener->socket);
  g_object_unref(server);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void AssetHttpServer::answer(SoupServerMessage* msg) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "Cache-Control", "no-store");
  // Again: an interim "100 Continue" clears what was set when the request began.
  soup_message_headers_replace(response, "Connection", "close");

  // Only our own host, and only under the token; anything else was never here.
  const char* host = soup_message_headers_get_list(request, "Host");
  std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
  const bool ours = host && host == host_ && path.size() > token_.size() + 1 && path[0] == '/' &&
                    path[token_.size() + 1] == '/' && same_secret(path.substr(1, token_.size()), token_);
  if (!ours) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  const char* method = soup_server_message_get_method(msg);
  const bool head = method == SOUP_METHOD_HEAD;
  if (method != SOUP_METHOD_GET && !head) {
    soup_message_headers_replace(response, "Allow", "GET, HEAD");
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }

  auto file = open_(path.substr(token_.size() + 2));
  if (!file) {
    const auto& refusal = file.error();
    soup_server_message_set_status(msg, static_cast<guint>(refusal.status), nullptr);
    if (!refusal.text.empty())
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, refusal.text.data(), refusal.text.size());
    return;
  }

  const std::uint64_t length = file->length();
  std::uint64_t first = 0, end = length;
  guint status = SOUP_STATUS_OK;
  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  if (const char* range = soup_message_headers_get_list(request, "Range")) {
    auto ranges = parse_byte_ranges(range, length);
    if (!ranges) {
      soup_message_headers_replace(response, "Content-Range", fmt::format("bytes */{}", length).c_str());
      soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
      return;
    }
    // The whole range goes out, however long: a cap would break seeking in
    // files whose index is at the end. Several ranges, which media players do
    // not ask for, get the whole file, as a server may answer them.
    if (ranges->size() == 1) {
      first = ranges->front().first;
      end = ranges->front().last + 1;
      status = SOUP_STATUS_PARTIAL_CONTENT;
    }
  }

  // Chunks go out one at a time and are dropped once written. The first is
  // read before anything is promised, so that a file that cannot be read
  // still gets an answer of its own.
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  auto stream = std::make_unique<Stream>(std::move(*file), first, head ? first : end);
  soup_message_body_set_accumulate(body, FALSE);
  if (auto r = append_next_chunk(msg, *stream); !r) {
    soup_message_body_set_accumulate(body, TRUE);
    const std::string text = r.error().text();
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
    return;
  }
  if (status == SOUP_STATUS_PARTIAL_CONTENT)
    soup_message_headers_set_content_range(response, static_cast<goffset>(first), static_cast<goffset>(end - 1),
                                           static_cast<goffset>(length));
  soup_message_headers_replace(response, "Content-Type", stream->file.content_type().c_str());
  soup_message_headers_set_content_length(response, static_cast<goffset>(end - first));
  soup_server_message_set_status(msg, status, nullptr);
  if (stream->next == stream->end) return;  // a HEAD, an empty file, or a body of one chunk

  auto* s = stream.release();
  g_object_set_data_full(G_OBJECT(msg), kStreamKey, s, [](gpointer p) { delete static_cast<Stream*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), s);
}

}  // namespace kasmo
