// A fake update service on 127.0.0.1: the manifest answers, the packages and their signatures, signed by a
// key pair made for the test.
#pragma once

#include "support/fake_server.h"
#include "support/minisign_keys.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// An empty package of `version`, named as the configuration names this application, as dpkg-deb builds it;
// `padding` bytes of payload, stored uncompressed, make it as large as a test needs.
inline std::string build_deb(const std::string& version, const std::string& name = "lirvex-desktop",
                             size_t padding = 0) {
  TempDir dir;
  write_file(dir / "root/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                              "\nArchitecture: amd64\nMaintainer: Tests <tests@example.com>\n"
                                              "Description: a package for the updater's tests\n");
  if (padding > 0) write_file(dir / "root/usr/share/lirvex-test/padding", std::string(padding, 'd'));
  auto tool = util::process::find_program("dpkg-deb");
  if (!tool) return {};
  auto built = util::process::run({tool->string(), "-Znone", "--build", "--root-owner-group",
                                   (dir / "root").string(), (dir / "p.deb").string()});
  return built.ok() && built->success() ? read_file(dir / "p.deb") : std::string();
}

// The release the service offers: this application's package of 0.2.0, over 300 KiB (built at first use).
inline const std::string& kPackage() {
  static const std::string package = build_deb("0.2.0", "lirvex-desktop", 300 * 1024);
  return package;
}

struct UpdateService {
  FakeServer fake;
  MinisignKeys keys;

  UpdateService() {
    auto& s = fake.server();
    s.Get("/dl/lirvex_0.2.0_amd64.deb", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.set_content(kPackage(), "application/vnd.debian.binary-package");
    });
    s.Get("/dl/lirvex_0.2.0_amd64.deb.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keys.sign(kPackage()), "text/plain");
    });
    // Signed by the right key, but over other bytes than those served.
    s.Get("/dl/tampered.deb", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.set_content(kPackage() + "!", "application/octet-stream");
    });
    s.Get("/dl/tampered.deb.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keys.sign(kPackage()), "text/plain");
    });
    // Announces the whole package, then the connection ends half-way.
    s.Get("/dl/truncated.deb", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.set_content_provider(kPackage().size(), "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= kPackage().size() / 2) return false;
                                 sink.write(kPackage().data(), kPackage().size() / 2);
                                 return true;
                               });
    });
    s.Get("/dl/truncated.deb.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keys.sign(kPackage()), "text/plain");
    });
    s.Get("/dl/unsigned.deb", [this](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.set_content(kPackage(), "application/octet-stream");
    });
    s.Get("/dl/gone.deb.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keys.sign(kPackage()), "text/plain");
    });
    s.Get("/dl/moved.deb", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/dl/lirvex_0.2.0_amd64.deb");
    });
    s.Get("/dl/moved.deb.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keys.sign(kPackage()), "text/plain");
    });
  }

  // Serves a real Debian package of `version` at `path` and answers its bytes.
  std::string serve_deb(const std::string& path, const std::string& version,
                        const std::string& name = "lirvex-desktop") {
    std::string deb = testsupport::build_deb(version, name);
    fake.server().Get(path, [this, deb](const httplib::Request& req, httplib::Response& res) {
      fake.record(req);
      res.set_content(deb, "application/vnd.debian.binary-package");
    });
    return deb;
  }

  std::string base() const { return fake.base(); }
  std::string url(const std::string& path) const { return fake.base() + path; }
  // Paths of the package requests that reached the service.
  std::vector<std::string> package_requests() {
    std::vector<std::string> out;
    for (const auto& s : fake.seen()) out.push_back(s.path);
    return out;
  }
};

// Names every entry left in a folder.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

}  // namespace testsupport
