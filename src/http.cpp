#include "http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "logging.h"
#include "text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Worker threads kept alive when there is nothing to do.
constexpr size_t kReserveWorkers = 8;
// After an answer that ends the connection early (a refused body), what the
// client still sends is read and dropped, so that closing does not reset the
// connection before the client has read the answer: a reset makes many
// clients discard an answer they had already received. A client that sent
// a few megabytes of headers is still sending when it is refused.
constexpr size_t kDrainBytes = 16 << 20;
constexpr std::chrono::seconds kDrainTime{10};
// Body pieces up to this size are copied into the head's buffer.
constexpr size_t kCopyBehindHead = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

// A header value as it may go on the wire: line breaks would start a header
// of their own, so they never leave the process.
std::string headerSafe(const std::string& v) {
  if (v.find_first_of("\r\n") == std::string::npos) return v;
  std::string out = v;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Starts a thread whenever more jobs wait than idle workers can take, up to a
// cap, so a burst behind slow handlers (a model that hangs) never queues quick
// requests; workers beyond a small reserve leave after a minute without work.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(max) {}
  ~WorkerPool() { stop(); }

  void post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (stop_) return;
    jobs_.push_back(std::move(fn));
    // Idle workers that were woken but have not taken their job yet are
    // still counted in idle_, so compare with the queue, not with zero.
    if (jobs_.size() > idle_ && threads_ < max_) {
      threads_++;
      std::thread([this] { work(); }).detach();
      return;
    }
    cv_.notify_one();
  }

  void stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    jobs_.clear();
    cv_.notify_all();
    done_.wait(lock, [this] { return threads_ == 0; });
  }

  size_t waiting() const {
    std::lock_guard lock(mu_);
    return jobs_.size() > idle_ ? jobs_.size() - idle_ : 0;
  }
  size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty() && !stop_) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // what the job holds is let go outside the lock
        lock.lock();
        continue;
      }
      if (stop_) break;
      idle_++;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stop_ || !jobs_.empty(); });
      idle_--;
      if (!woke && threads_ > kReserveWorkers) break;
    }
    threads_--;
    done_.notify_all();
  }

  const size_t max_;
  mutable std::mutex mu_;  // guards jobs_, idle_, threads_, stop_
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0, threads_ = 0;
  bool stop_ = false;
};

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool Request::has_header(const std::string& key) const { return headers.find(key) != headers.end(); }

std::string Request::get_header_value(const std::string& key, size_t id) const {
  auto [from, to] = headers.equal_range(key);
  for (auto it = from; it != to; ++it, id--)
    if (id == 0) return it->second;
  return "";
}

size_t Request::get_header_value_count(const std::string& key) const { return headers.count(key); }

void Response::set_header(const std::string& key, const std::string& value) { headers.emplace(key, value); }

void Response::set_content(std::string text, const std::string& type) {
  body = std::move(text);
  source = nullptr;
  sourceLength = 0;
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

void Response::set_stream(size_t length, const std::string& type, BodySource src) {
  body.clear();
  source = std::move(src);
  sourceLength = length;
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

void Response::set_redirect(const std::string& url, int code) {
  headers.erase("Location");
  headers.emplace("Location", url);
  status = code >= 300 && code < 400 ? code : 302;
}

void parseQuery(std::string_view text, Params& out) {
  size_t from = 0;
  while (from <= text.size()) {
    size_t amp = text.find('&', from);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(from, amp - from);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace(percentDecode(k, true), percentDecode(v, true));
    }
    from = amp + 1;
  }
}

std::string decodePath(std::string_view s) { return percentDecode(s, false); }

struct HttpServer::Impl {
  Impl(std::vector<HttpRoute> r, HttpLimits l)
      : routes(std::move(r)),
        lim(l),
        pool(l.maxWorkers),
        loops(makeLoops(std::max(1, l.ioThreads))),
        acceptor(std::in_place, *loops[0]),
        retry(std::in_place, *loops[0]) {
    for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
  }
  // Connections still waiting in the event loops go with them; they count
  // themselves out of `connections`, so the loops are destroyed first.
  ~Impl() {
    acceptor.reset();
    retry.reset();
    guards.clear();
    loops.clear();
  }

  // One event loop per thread, each owning the connections it was given,
  // so a connection's steps never cross threads and need no strand.
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; i++) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  const HttpRoute* route(const std::string& path, size_t& index) const {
    const HttpRoute* fallback = nullptr;
    for (size_t i = 0; i < routes.size(); i++) {
      const HttpRoute& r = routes[i];
      if (r.path.empty()) {
        if (!fallback) fallback = &r, index = i;
        continue;
      }
      if (r.prefix ? hasPrefix(path, r.path) : path == r.path) {
        index = i;
        return &r;
      }
    }
    return fallback;
  }

  void accept();

  std::vector<HttpRoute> routes;
  HttpLimits lim;
  WorkerPool pool;
  std::atomic<size_t> connections{0};
  HttpObserver observer;  // set before serving, then only read
  std::vector<std::thread> threads;
  int port = 0;
  size_t nextLoop = 0;  // where the next connection goes; used by the accepting loop only
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;  // a pause after accept fails for want of descriptors
};

namespace {

// One client connection. Every step runs on the connection's event loop, except
// the handler of a slow route, which runs on a worker while the connection
// waits.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    srv_.connections++;
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
      remoteAddr_ = addr.to_string();
      remotePort_ = remote.port();
    }
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) localPort_ = local.port();
  }
  ~Conn() { srv_.connections--; }

  void start() { readHeader(); }
  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // A kept-alive connection waits for the first byte of its next request
  // without a header clock; the clock starts with that byte.
  void waitNext() {
    if (buf_.size() > 0) return readHeader();
    stream_.expires_after(srv_.lim.idleTimeout);
    auto self = shared_from_this();
    stream_.async_read_some(buf_.prepare(4096), [self](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.lim.maxHeaderBytes));
    parser_->body_limit(srv_.lim.maxBody);
    stream_.expires_after(srv_.lim.headerTimeout);
    auto self = shared_from_this();
    bhttp::async_read_header(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    auto& msg = parser_->get();
    size_t fields = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) fields++;
    if (fields > srv_.lim.maxHeaderFields) return refuse(431, "请求头太多了");
    std::string target(msg.target());
    std::string path = decodePath(std::string_view(target).substr(0, target.find('?')));
    route_ = srv_.route(path, routeIndex_);
    if (!route_) return refuse(404, "404 page not found");
    if (!parser_->is_done()) {
      // A body is coming: refuse what the route cannot read before reading it.
      auto length = parser_->content_length();
      if (length && *length > srv_.lim.maxBody) return refuse(413, "请求太大了");
      std::string type = asciiLower(std::string(msg[bhttp::field::content_type]));
      type = trimASCIISpace(type.substr(0, type.find(';')));
      bool readable = route_->body == BodyKind::kNone ||
                      (route_->body == BodyKind::kForm && type == "application/x-www-form-urlencoded") ||
                      (route_->body == BodyKind::kJSON && type == "application/json");
      bool empty = length && *length == 0;
      if (!readable && !empty) return refuse(415, "不支持这种请求内容");
      if (iequals(msg[bhttp::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto self = shared_from_this();
        stream_.expires_after(srv_.lim.writeStall);
        return net::async_write(stream_, net::buffer(kContinue), [self](beast::error_code ec, size_t) {
          if (ec) return self->close();
          self->readBody();
        });
      }
      return readBody();
    }
    dispatch();
  }

  void readBody() {
    stream_.expires_after(srv_.lim.bodyTimeout);
    auto self = shared_from_this();
    bhttp::async_read(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) return self->readFailed(ec);
      self->dispatch();
    });
  }

  void readFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // Say which part was too long: the request line alone, or the headers.
      std::string_view seen(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (seen.find('\n') == std::string_view::npos) return refuse(414, "请求地址太长了");
      return refuse(431, "请求头太大了");
    }
    if (ec == bhttp::error::body_limit) return refuse(413, "请求太大了");
    // Malformed requests are told so; a client that went away or fell
    // silent (the stream's timer closed it) is simply let go.
    bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) return refuse(400, "请求格式不对");
    close();
  }

  void dispatch() {
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    head_ = msg.method() == bhttp::verb::head;
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    size_t q = req_.target.find('?');
    req_.path = decodePath(std::string_view(req_.target).substr(0, q));
    if (q != std::string::npos) parseQuery(std::string_view(req_.target).substr(q + 1), req_.params);
    for (const auto& f : msg) req_.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req_.body = std::move(msg.body());
    if (route_->body == BodyKind::kForm) parseQuery(req_.body, req_.form);
    req_.remote_addr = remoteAddr_;
    req_.remote_port = remotePort_;
    req_.local_port = localPort_;
    req_.fd = stream_.socket().native_handle();
    res_ = Response{};
    started_ = std::chrono::steady_clock::now();
    if (route_->quick) {
      run();
      return write();
    }
    auto self = shared_from_this();
    srv_.pool.post([self] {
      self->run();
      net::post(self->stream_.get_executor(), [self] { self->write(); });
    });
  }

  void run() {
    try {
      route_->handler(req_, res_);
    } catch (const std::exception& e) {
      logLine("http: panic serving " + req_.remote_addr + ": " + e.what());
      res_ = Response{};
      res_.status = 500;
      res_.set_header("X-Content-Type-Options", "nosniff");
      res_.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
    }
  }

  // A refusal before any handler ran: the rest of the request is not read,
  // so the connection ends after the answer.
  void refuse(int status, const std::string& msg) {
    keepAlive_ = false;
    head_ = false;
    drain_ = true;
    res_ = Response{};
    res_.status = status;
    res_.set_header("X-Content-Type-Options", "nosniff");
    res_.set_content(msg + "\n", "text/plain; charset=utf-8");
    route_ = nullptr;
    started_ = std::chrono::steady_clock::now();
    write();
  }

  void write() {
    if (res_.headers.count("Connection") && iequals(res_.headers.find("Connection")->second, "close"))
      keepAlive_ = false;
    bool noBody = res_.status == 204 || res_.status == 304 || (res_.status >= 100 && res_.status < 200);
    size_t length = res_.source ? res_.sourceLength : res_.body.size();
    // A stream of unknown length goes out in chunks; an HTTP/1.0 client,
    // which knows no chunks, reads until the connection closes.
    chunked_ = res_.source && length == kUnknownLength && !noBody;
    if (chunked_ && http10_) keepAlive_ = false;
    head_text_ = "HTTP/1.1 " + std::to_string(res_.status) + " ";
    head_text_ += std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res_.status))));
    head_text_ += "\r\n";
    for (const auto& [k, v] : res_.headers) {
      if (iequals(k, "Content-Length") || iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
      head_text_ += k;
      head_text_ += ": ";
      head_text_ += headerSafe(v);
      head_text_ += "\r\n";
    }
    if (chunked_ && !http10_)
      head_text_ += "Transfer-Encoding: chunked\r\n";
    else if (!noBody && !chunked_)
      head_text_ += "Content-Length: " + std::to_string(length) + "\r\n";
    if (chunked_ && http10_) chunked_ = false, close10_ = true;
    if (!keepAlive_)
      head_text_ += "Connection: close\r\n";
    else if (http10_)
      head_text_ += "Connection: keep-alive\r\n";
    head_text_ += "\r\n";
    toSend_ = noBody || head_ ? 0 : length;
    sent_ = 0;
    // The head and the start of the body leave in one write: small pieces are
    // copied behind the head, and the first large one goes beside it. Sent
    // apart, each would cost a system call and a packet of its own.
    std::string_view first;
    if (toSend_ > 0 && !res_.source) {
      first = res_.body;
    } else if (toSend_ > 0 && !chunked_ && !close10_) {
      while (sent_ < toSend_) {
        std::string_view piece = res_.source(sent_);
        if (piece.empty()) break;  // writeMore finds it again and ends the connection
        piece = piece.substr(0, toSend_ - sent_);
        if (piece.size() > kCopyBehindHead) {
          first = piece;
          break;
        }
        head_text_.append(piece);
        sent_ += piece.size();
      }
    }
    if (first.size() <= kCopyBehindHead) {
      head_text_.append(first);
      first = {};
    }
    std::vector<net::const_buffer> bufs{net::buffer(head_text_)};
    if (!first.empty()) bufs.push_back(net::buffer(first.data(), first.size()));
    stream_.expires_after(srv_.lim.writeStall);
    auto self = shared_from_this();
    size_t firstBytes = res_.source ? first.size() : 0;
    net::async_write(stream_, bufs, [self, firstBytes](beast::error_code ec, size_t) {
      if (ec) return self->finish(false);
      self->sent_ += firstBytes;
      bool streamed = self->res_.source && !self->head_ && (self->toSend_ > 0 || self->chunked_ || self->close10_);
      if (!streamed) return self->finish(true);
      self->writeMore();
    });
  }

  // Sends the streamed body piece by piece; the stall clock restarts with
  // every piece, so a slow reader may take long but a stuck one is let go.
  void writeMore() {
    bool open = chunked_ || close10_;  // the stream itself says where the body ends
    if (!open && sent_ >= toSend_) return finish(true);
    std::string_view piece = res_.source(sent_);
    if (piece.empty()) {
      if (!open) return finish(false);
      if (close10_) return finish(true);
      static const std::string kLast = "0\r\n\r\n";
      return writePiece({net::buffer(kLast)}, 0, true);
    }
    if (!open && piece.size() > toSend_ - sent_) piece = piece.substr(0, toSend_ - sent_);
    if (!chunked_) return writePiece({net::buffer(piece.data(), piece.size())}, piece.size(), false);
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunkHead_.assign(size, static_cast<size_t>(n));
    static const std::string kCRLF = "\r\n";
    writePiece({net::buffer(chunkHead_), net::buffer(piece.data(), piece.size()), net::buffer(kCRLF)}, piece.size(),
               false);
  }

  void writePiece(std::vector<net::const_buffer> bufs, size_t bodyBytes, bool last) {
    stream_.expires_after(srv_.lim.writeStall);
    auto self = shared_from_this();
    net::async_write(stream_, bufs, [self, bodyBytes, last](beast::error_code ec, size_t) {
      if (ec) return self->finish(false);
      if (last) return self->finish(true);
      self->sent_ += bodyBytes;
      self->writeMore();
    });
  }

  void finish(bool ok) {
    if (close10_) keepAlive_ = false;
    chunked_ = close10_ = false;
    auto took = std::chrono::steady_clock::now() - started_;
    if (srv_.observer) srv_.observer(route_ ? routeIndex_ : SIZE_MAX, ok ? res_.status : 499, took);
    // Bodies and requests can be large; nothing of this one outlives it.
    res_ = Response{};
    req_ = Request{};
    if (!ok) return close();
    if (drain_) return drain();
    if (!keepAlive_) return shutdown();
    waitNext();
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buf_.clear();
    stream_.expires_after(kDrainTime);
    drained_ = 0;
    drainMore();
  }

  void drainMore() {
    // What is dropped needs no buffer of its own: one per event-loop thread,
    // where every read of it runs.
    thread_local std::array<char, 64 * 1024> dropped;
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(dropped), [self](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close();
      self->drainMore();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  HttpServer::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  const HttpRoute* route_ = nullptr;
  size_t routeIndex_ = 0;
  Request req_;
  Response res_;
  std::string head_text_;
  size_t toSend_ = 0, sent_ = 0;
  bool chunked_ = false, close10_ = false;
  std::string chunkHead_;
  bool keepAlive_ = false, http10_ = false, head_ = false, drain_ = false;
  size_t drained_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::string remoteAddr_;
  int remotePort_ = 0, localPort_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
  auto& loop = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(loop, [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors (or memory): pause instead of spinning; the
      // connection waits in the backlog meanwhile.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        retry->expires_after(std::chrono::milliseconds(50));
        retry->async_wait([this](beast::error_code) { accept(); });
        return;
      }
      return accept();
    }
    beast::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    net::post(conn->executor(), [conn] { conn->start(); });
    accept();
  });
}

HttpServer::HttpServer(std::vector<HttpRoute> routes, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

HttpServer::~HttpServer() { stop(); }

Outcome HttpServer::listen(const std::string& host, int port) {
  beast::error_code ec;
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  tcp::resolver resolver(*impl_->loops[0]);
  auto found = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Err("listen tcp " + where + ": lookup " + host + ": " + ec.message());
  tcp::endpoint ep = found.begin()->endpoint();
  auto& a = *impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return Err("listen tcp " + where + ": socket: " + ec.message());
  // SO_REUSEADDR lets a restart bind while old connections linger in
  // TIME_WAIT; it never lets two listeners share the port (SO_REUSEPORT would).
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return Err("listen tcp " + where + ": bind: " + ec.message());
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return Err("listen tcp " + where + ": listen: " + ec.message());
  }
  impl_->port = a.local_endpoint(ec).port();
  return {};
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
  impl_->accept();
  for (size_t i = 1; i < impl_->loops.size(); i++) impl_->threads.emplace_back([this, i] { impl_->loops[i]->run(); });
  impl_->loops[0]->run();
}

void HttpServer::start() {
  impl_->accept();
  for (size_t i = 0; i < impl_->loops.size(); i++) impl_->threads.emplace_back([this, i] { impl_->loops[i]->run(); });
}

void HttpServer::stop() {
  if (!impl_ || impl_->loops.empty()) return;
  // Handlers still running finish first; their answers are then dropped.
  impl_->pool.stop();
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  impl_->threads.clear();
  beast::error_code ec;
  impl_->acceptor->close(ec);
}

HttpLoad HttpServer::load() const {
  HttpLoad l;
  l.connections = impl_->connections.load();
  l.waiting = impl_->pool.waiting();
  l.workers = impl_->pool.threads();
  return l;
}

void HttpServer::setObserver(HttpObserver fn) { impl_->observer = std::move(fn); }

Outcome listenOn(HttpServer& srv, const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Err("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (portText.empty()) return Err("listen tcp: address " + addr + ": missing port in address");
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return Err("listen tcp: lookup port " + portText + ": unknown port");
    port = port * 10 + (c - '0');
    if (port > 65535) return Err("listen tcp: address " + portText + ": invalid port");
  }
  return srv.listen(host, port);
}
