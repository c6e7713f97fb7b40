// A fake of an outside web service on a loopback address (127.0.0.1 unless told otherwise) that records
// what reached it. Listening starts at
// construction; routes are added on server() before the first request is sent.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeServer {
 public:
  explicit FakeServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() { stop(); }
  // Ends listening and waits for every handler still running; an owner whose handlers use its other members
  // calls this first, before those members go.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return server_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }

  struct Seen {
    std::string method, path, authorization, content_type, body;
  };
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"), req.body});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport
