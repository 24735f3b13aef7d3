#include "platform/linux/asset_http_server.hpp"

#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // not <netinet/tcp.h>, whose tcp_info lacks the bytes acknowledged
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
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
  // Ends the message's connection, outside libsoup's own writing.
  std::function<void(SoupServerMessage*)> cut;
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
    // The headers are out with the length promised: cutting the connection is
    // the only way left to tell the reader that the body is not whole. Without
    // a chunk to write libsoup pauses the message meanwhile.
    stream.next = stream.end;
    stream.cut(msg);
  }
}

// A finished answer lets its file go at once: its message may be kept a while
// as a handle on the connection.
void on_answer_finished(SoupServerMessage* msg, gpointer stream) {
  g_signal_handlers_disconnect_by_data(msg, stream);
  g_object_set_data(G_OBJECT(msg), kStreamKey, nullptr);
}

// Drops a reference from a later turn of the loop, outside the signal or
// libsoup call that is running now. Not at idle priority: a connection kept
// busy with pipelined requests would hold off idle sources, and they would
// pile up.
void unref_later(gpointer object) {
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, object, g_object_unref);
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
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

// Looks at the next byte come on the socket without taking it: 1 when there
// is one, 0 at the connection's end, -1 (errno set) for nothing yet or an error.
ssize_t peek_byte(GSocket* socket) {
  char byte;
  return ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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

// libsoup keeps a connection open after its answer only while the server has
// a listening socket of its own. It gets one that nothing can reach: a Unix
// socket whose name is removed as soon as it listens. Without it every answer
// would still come, each on a connection of its own.
void keep_connections_alive(SoupServer* server) {
  std::string dir = std::string(g_get_tmp_dir()) + "/kasmo-media-XXXXXX";
  if (!::mkdtemp(dir.data())) return;
  const std::string path = dir + "/s";
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool listening = false;
  if (fd && path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listening = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd.get(), 1) == 0;
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  if (!listening) return;
  GSocket* socket = g_socket_new_from_fd(fd.get(), nullptr);
  if (!socket) return;
  fd.release();
  soup_server_listen_socket(server, socket, static_cast<SoupServerListenOptions>(0), nullptr);
  g_object_unref(socket);
}

// No request here needs a body, and libsoup would keep a whole one in memory,
// as large as a local program cares to send: it is dropped as it is read.
void discard_request_body(SoupServer*, SoupServerMessage* msg, gpointer) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
}

// Takes the connections from our listening socket and hands them to libsoup,
// and keeps each in view until libsoup lets it go: libsoup's own listener
// stops for good after one failed accept and takes connections without end.
//
// It also ends every connection that libsoup 3.2 would keep for good. After
// an answer on a kept-alive connection, libsoup waits for the next request
// with a message that nobody has heard of yet; when the connection ends
// before a byte of that request comes (the client's close, or a cut of ours),
// libsoup drops that message and keeps the connection, open and counted, for
// the server's life. So while a connection waits after an answer, a watch of
// ours that runs before libsoup's sees the end first, and the connection is
// taken from libsoup and closed. The same is done for every connection we
// cut: libsoup then lets it go in every state it can be in.
class Acceptor {
 public:
  Acceptor(SoupServer* server, GSocket* listener, const AssetServerLimits& limits)
      : server_(server),
        limits_(limits),
        accepting_(
            g_socket_get_fd(listener), nullptr, [this](UniqueFd fd) { admit(std::move(fd)); },
            [this] { return peers_.size() >= limits_.max_connections; }, kAcceptRest) {
    g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
    g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
    g_signal_connect(server_, "request-finished", G_CALLBACK(on_request_finished), this);
    // An answer that failed ends as one that did not (libsoup keeps the
    // connection of a 500 it was asked to send), unless libsoup closes it now.
    g_signal_connect(server_, "request-aborted", G_CALLBACK(on_request_finished), this);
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

  // Ends the connection of `msg` from a later turn of the loop, outside
  // libsoup's own work on it.
  void cut_later(SoupServerMessage* msg) {
    Peer* peer = find(msg);
    if (!peer || peer->over || peer->cut) return;
    peer->cut = g_idle_source_new();
    g_source_set_priority(peer->cut, G_PRIORITY_DEFAULT);
    g_source_set_callback(peer->cut, on_cut, peer, nullptr);
    g_source_attach(peer->cut, g_main_context_get_thread_default());
  }

 private:
  struct Peer {
    Acceptor* acceptor;
    GSocketConnection* connection;  // libsoup's; a weak reference tells when it goes
    GSocketAddress* remote;         // names the connection's messages
    // The connection's first message, a handle on it for taking it back from
    // libsoup (any message of the connection serves); held until libsoup lets
    // the connection go.
    SoupServerMessage* message = nullptr;
    GSource* idle = nullptr;   // while waiting for a request
    GSource* stall = nullptr;  // while the reader has something to take
    GSource* end = nullptr;    // while waiting for the request after an answer
    GSource* cut = nullptr;    // a cut asked for
    std::uint64_t acked = 0;   // what it had taken at the last look
    int quiet_looks = 0;       // looks since it last took anything
    bool answering = false;    // from a request read until its answer is written
    bool over = false;         // libsoup has let the connection go
    ~Peer() {
      drop_sources();
      release_message();
      g_object_unref(remote);
    }
    void drop_sources() {
      drop_source(idle);
      drop_source(stall);
      drop_source(end);
      drop_source(cut);
    }
    void hold(SoupServerMessage* msg) {
      if (message || over) return;
      message = SOUP_SERVER_MESSAGE(g_object_ref(msg));
      g_signal_connect(message, "disconnected", G_CALLBACK(on_disconnected), this);
    }
    void release_message() {
      if (!message) return;
      g_signal_handlers_disconnect_by_data(message, this);
      unref_later(std::exchange(message, nullptr));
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
      wait_for_request(*peer);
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

  // libsoup has closed the connection or given it up: nothing of ours may
  // look at its socket any more, and its place comes free once the last
  // reference goes.
  static void on_disconnected(SoupServerMessage*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->over = true;
    peer->drop_sources();
    peer->release_message();
  }

  // libsoup 3.2 gives no socket for a connection handed to it as a stream; the
  // peer's address, ours to begin with, names the connection as well, since
  // our end is the same for all.
  Peer* find(SoupServerMessage* msg) {
    GSocket* socket = soup_server_message_get_socket(msg);
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    for (auto& peer : peers_) {
      if ((socket && socket == g_socket_connection_get_socket(peer->connection)) ||
          (remote && same_address(remote, peer->remote)))
        return peer.get();
    }
    return nullptr;
  }

  void wait_for_request(Peer& peer) {
    drop_source(peer.idle);
    peer.idle = attach_timeout(limits_.idle_timeout, on_idle, &peer);
  }

  // After an answer: the first sign on the socket is either the next request
  // or the connection's end. The watch comes before libsoup's own, which
  // would keep an ended connection for good. Bytes of the next request that
  // have come already are a request for libsoup (pipelined requests on a busy
  // connection), and then no watch is needed: an end after them is heard.
  void watch_for_end(Peer& peer) {
    drop_source(peer.end);
    GSocket* socket = g_socket_connection_get_socket(peer.connection);
    if (peek_byte(socket) > 0) return;
    peer.end = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_priority(peer.end, G_PRIORITY_HIGH);
    g_source_set_callback(peer.end, G_SOURCE_FUNC(on_end_or_request), &peer, nullptr);
    g_source_attach(peer.end, g_main_context_get_thread_default());
  }

  // A connection is cut when its reader takes nothing of what is sent to it
  // for the stall time. The watch runs from a request read until the reader
  // has taken all the answers, across the requests it sends meanwhile: an
  // answer that fits in the socket is done for libsoup, however long it lies
  // there untaken. libsoup's signals of written data cannot tell either: a
  // write waits until the socket has much room free, and the reader's side
  // asks for more only once a whole segment's room is free in it. So the
  // watch looks at what the reader's side has acknowledged.
  void watch_reader(Peer& peer) {
    if (peer.stall) return;
    peer.acked = bytes_acked(g_socket_connection_get_socket(peer.connection));
    peer.quiet_looks = 0;
    const auto look = std::max<std::chrono::milliseconds>(
        (limits_.stall_timeout + std::chrono::milliseconds(kStallLooks - 1)) / kStallLooks,
        std::chrono::milliseconds(1));
    peer.stall = attach_timeout(look, on_stall_look, &peer);
  }

  // A new message waits for its request from the start.
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* acceptor = static_cast<Acceptor*>(self);
    if (Peer* peer = acceptor->find(msg)) {
      peer->hold(msg);
      peer->answering = false;
      drop_source(peer->end);
      acceptor->wait_for_request(*peer);
    }
  }

  // From here until the answer is done, however slowly it is read, as long as
  // it is read.
  static void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* acceptor = static_cast<Acceptor*>(self);
    if (Peer* peer = acceptor->find(msg)) {
      drop_source(peer->idle);
      peer->answering = true;
      acceptor->watch_reader(*peer);
    }
  }

  // The connection waits for its next request, unless libsoup closes it now.
  static void on_request_finished(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* acceptor = static_cast<Acceptor*>(self);
    if (Peer* peer = acceptor->find(msg); peer && !peer->over) {
      peer->answering = false;
      acceptor->wait_for_request(*peer);
      acceptor->watch_for_end(*peer);
    }
  }

  static gboolean on_end_or_request(GSocket* socket, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    const ssize_t n = peek_byte(socket);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
    g_source_unref(std::exchange(peer->end, nullptr));
    if (n <= 0) end(*peer);  // else a request comes, for libsoup to read
    return G_SOURCE_REMOVE;
  }

  static gboolean on_idle(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    g_source_unref(std::exchange(peer->idle, nullptr));
    end(*peer);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_cut(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    g_source_unref(std::exchange(peer->cut, nullptr));
    end(*peer);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_stall_look(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GSocket* socket = g_socket_connection_get_socket(peer->connection);
    if (!peer->answering && bytes_unacked(socket) == 0) {
      g_source_unref(std::exchange(peer->stall, nullptr));  // all taken
      return G_SOURCE_REMOVE;
    }
    const std::uint64_t acked = bytes_acked(socket);
    if (acked != peer->acked) {
      peer->acked = acked;
      peer->quiet_looks = 0;
      return G_SOURCE_CONTINUE;
    }
    if (++peer->quiet_looks < kStallLooks) return G_SOURCE_CONTINUE;
    g_source_unref(std::exchange(peer->stall, nullptr));
    // What the reader has not taken is dropped with a reset: ended gently, the
    // socket would outlive the connection, holding the unsent answers for
    // minutes while the reader still does not read.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    end(*peer);
    return G_SOURCE_REMOVE;
  }

  // Takes the connection from libsoup, which then lets it go whatever it was
  // doing with it, and closes it. Only from sources of our own: never inside
  // libsoup's work on the connection, and never once libsoup has let it go
  // (it would let it go twice). The peer may go with the connection's last
  // reference, at the end.
  static void end(Peer& peer) {
    if (peer.over) return;
    peer.drop_sources();
    GIOStream* connection = G_IO_STREAM(g_object_ref(peer.connection));
    if (peer.message)
      if (GIOStream* stolen = soup_server_message_steal_connection(peer.message)) g_object_unref(stolen);
    g_io_stream_close(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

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
  g_signal_connect(server, "request-started", G_CALLBACK(discard_request_body), nullptr);
  keep_connections_alive(server);
  {
    Acceptor acceptor(server, listener->socket, limits_);
    cut_ = [&acceptor](SoupServerMessage* msg) { acceptor.cut_later(msg); };
    bound.set_value(port_);

    g_main_loop_run(loop_);

    acceptor.stop();
    cut_ = nullptr;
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
  auto stream = std::make_unique<Stream>(std::move(*file), first, head ? first : end, cut_);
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
  g_signal_connect(msg, "finished", G_CALLBACK(on_answer_finished), s);
}

}  // namespace kasmo
