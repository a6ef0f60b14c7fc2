/*
 * Serves canned replies on a loopback port from one background thread, which takes connections one
 * after another. Serve waits on the listening socket and on a pipe; Handle reads a request, looks
 * up the reply by path, records the request and sends the bytes. Replies and records are shared
 * with the test's thread under mutex_. The destructor writes to the pipe to end the thread, joins
 * it and then closes the descriptors.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace kelvara::testing {

namespace {
constexpr int kIoTimeoutMs = 5000;
constexpr size_t kMaxRequestBytes = 1 << 20;

// Also true on hang-up or error, which the caller's next read or send then reports. A poll
// interrupted by a signal starts again with the full timeout.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, kIoTimeoutMs);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}
}  // namespace

TestHttpServer::TestHttpServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one. If a step
  // fails, listenFd_ stays -1 and no thread starts, so Listening() is false.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  // The socket already listens here, so a client that connects before the thread runs waits in the
  // backlog.
  thread_ = std::thread([this] { Serve(); });
}

TestHttpServer::~TestHttpServer() {
  if (thread_.joinable()) {
    char c = 0;
    while (::write(stopPipe_[1], &c, 1) < 0 && errno == EINTR) {}
    // The thread must have ended before its descriptors are closed below. A request still being
    // handled is finished first, so this can take as long as its timeouts.
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::SetRaw(const std::string& path, std::string raw) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(raw);
}

void TestHttpServer::SetReply(const std::string& path, int status, const std::string& body, bool withLength) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  raw += "Content-Type: text/html\r\nConnection: close\r\n";
  // Without the length, the close of the connection is what marks the end of the body.
  if (withLength) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  SetRaw(path, std::move(raw));
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHttpServer::CountFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
}

void TestHttpServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is looked at first, so a connection that is also pending does not delay the
    // end.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void TestHttpServer::Handle(int fd) {
  std::string data;
  size_t headerEnd = std::string::npos;
  char chunk[8192];
  // A request may arrive in pieces, so the whole buffer is searched again after each read. The
  // last read can already hold the start of the body.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxRequestBytes || !WaitFor(fd, POLLIN)) return;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    data.append(chunk, static_cast<size_t>(n));
  }
  Request req;
  std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The first and last spaces bound the target: "GET /a?b=1 HTTP/1.1" gives path "/a" and query
  // "b=1". With fewer than two spaces the connection is dropped unrecorded.
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = requestLine.substr(0, sp1);
  std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = requestLine.substr(sp2 + 1);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  // pos stands on the line break before the next header, hence the 2 added to reach its start. A
  // request line without headers leaves pos at npos and skips the loop.
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  size_t bodyLength = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    bodyLength = std::min<size_t>(std::stoul(it->second), kMaxRequestBytes);
  // The 4 skips the blank line's "\r\n\r\n"; the loop below reads what is still lacking of the
  // announced length.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < bodyLength) {
    if (!WaitFor(fd, POLLIN)) return;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  {
    // Recording comes before sending, so a client that has its answer finds its request counted.
    // The lookup has to precede the move, which empties req.path.
    std::lock_guard lock(mutex_);
    if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
    requests_.push_back(std::move(req));
  }
  for (size_t done = 0; done < reply.size();) {
    if (!WaitFor(fd, POLLOUT)) return;
    // MSG_NOSIGNAL turns a client that has hung up into an error return; a SIGPIPE would end the
    // test process. A send may take part of the bytes, so done moves on by what was taken.
    ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close, so it never sees a reset.
  while (WaitFor(fd, POLLIN) && ::read(fd, chunk, sizeof chunk) > 0) {}
}

RefusingLoopbackPort::RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding without listen makes the kernel refuse connections. When a step fails, port_ stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvara::testing
