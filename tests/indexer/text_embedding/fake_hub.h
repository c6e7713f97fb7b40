// A model hub on 127.0.0.1 serving a model folder at /<repo>/resolve/<revision>/<file>, with switches for
// the failures a real hub or network shows.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

// The server runs on its own thread while the test changes the switches, so shared state is either
// atomic or guarded by mutex_. The constructor returns once the server is running, and the
// destructor stops it.
class FakeHub {
 public:
  enum class Mode { Serve, Status, Truncate, Stall };

  explicit FakeHub(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Requests here are neither counted nor subject to the mode, so a redirected model download
    // counts once.
    server_.Get("/cdn/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req.matches[1], res);
    });
    // The first group may contain slashes, as in "owner/name", and so may the file; the revision
    // may not.
    server_.Get(R"(/(.+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard<std::mutex> lock(mutex_);
      std::string file = req.matches[3];
      // Recorded under the name asked for and before any failure is chosen, so paths() also lists
      // files answered with 404.
      paths_.insert(std::string(req.matches[1]) + "@" + std::string(req.matches[2]) + ":" + file);
      if (file == "onnx/model.onnx") file = "model.onnx";
      // Tested after the renaming and before the mode: set_missing needs "model.onnx" without the
      // folder, and a missing file gives 404 in each mode.
      if (missing_.count(file)) {
        res.status = 404;
        return;
      }
      switch (mode_) {
        case Mode::Status:
          res.status = status_;
          return;
        case Mode::Truncate:
          // Promises 1 MiB but sends 1000 bytes; the next call has offset 1000 and returns false,
          // which ends the transfer short.
          res.set_content_provider(1 << 20, "application/octet-stream",
                                   [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection part-way
                                     std::string half(1000, 'x');
                                     sink.write(half.data(), half.size());
                                     return true;
                                   });
          return;
        case Mode::Stall:
          res.set_content_provider(1 << 20, "application/octet-stream",
                                   [this](size_t, size_t, httplib::DataSink&) {
                                     // Sends nothing for up to 5 seconds (50 times 100 ms), but
                                     // notices stopping_ within about 100 ms.
                                     for (int i = 0; i < 50 && !stopping_; ++i)
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     return false;
                                   });
          return;
        case Mode::Serve:
          break;
      }
      if (file == "model.onnx") {  // large files live elsewhere, as on the real hub
        res.set_redirect("/cdn/model.onnx");
        return;
      }
      serve_file(file, res);
    });
    // Binding before the thread starts means port_ is known and fixed by the time url() can be
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeHub() { stop(); }

  void stop() {
    // Set before the server stops, so a stalled transfer ends early instead of holding up the
    // join. A second call is harmless because the thread is then no longer joinable.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::set<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  void set_mode(Mode mode, int status = 500) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    status_ = status;
  }
  void set_missing(std::string file) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_.insert(std::move(file));
  }

 private:
  void serve_file(const std::string& name, httplib::Response& res) {
    std::ifstream in(folder_ / name, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(body, "application/octet-stream");
  }

  std::filesystem::path folder_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  // Guards mode_, status_, missing_ and paths_.
  std::mutex mutex_;
  Mode mode_ = Mode::Serve;
  int status_ = 500;
  std::set<std::string> missing_;
  std::set<std::string> paths_;
};

}  // namespace testsupport
