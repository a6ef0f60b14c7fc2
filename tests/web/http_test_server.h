// A small HTTP server on 127.0.0.1 with canned answers, for the web-service tests. Each
// connection gets the exact bytes set for its path (so tests can send broken lengths, short
// bodies, anything) and is then closed; every request is recorded for the tests to inspect.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::testing {

class TestHttpServer {
 public:
  struct Request {
    std::string method, path, query, version;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  TestHttpServer();  // listens on an ephemeral port of 127.0.0.1
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;

  // The raw reply (status line, headers, body) for a path; "404 Not Found" with no body else.
  void SetRaw(const std::string& path, std::string raw);
  // A reply with the status and body, and a Content-Length header unless withLength is false.
  void SetReply(const std::string& path, int status, const std::string& body, bool withLength = true);

  std::vector<Request> Requests() const;
  size_t CountFor(const std::string& path) const;

 private:
  void Serve();
  void Handle(int fd);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A TCP port of 127.0.0.1 on which nothing listens: connections to it are refused. It stays bound
// (never listening) while the object lives, so that no server of a test running beside this one
// is given it meanwhile; a port given back at once was, and answered.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kelvara::testing
