// Verified downloads of helper files from a fake host on 127.0.0.1.
#include "indexer/media/tools.h"
#include "media/media_fixtures.h"
#include "support/fake_server.h"
#include "support/media_machine.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The /file handler reads body when a request arrives, so a test may replace the body after
// construction. The handler captures this, so a Host must stay where it was built. Only /file
// raises hits; a followed /moved request is counted there once.
struct Host {
  testsupport::FakeServer fake;
  std::string body = std::string(300'000, 'w') + "end";
  int hits = 0;
  Host() {
    fake.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(body, "application/octet-stream");
    });
    fake.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  }
  // The digest is computed from the body at the time of the call, so any change to body must come
  // before it.
  tools::DownloadSource source(const std::string& path, const std::string& label = "yt-dlp") {
    return {label, fake.base() + path, mediafix::sha256_hex(body)};
  }
};

}  // namespace

// Only the last extension is replaced: "ggml-base.en.bin" keeps its ".en", and a name without an
// extension simply gains ".download".
TEST(Downloads, TemporaryNameReplacesTheLastExtension) {
  EXPECT_EQ(tools::temporary_download_path("/b/ffmpeg"), fs::path("/b/ffmpeg.download"));
  EXPECT_EQ(tools::temporary_download_path("/m/ggml-base.en.bin"), fs::path("/m/ggml-base.en.download"));
  EXPECT_EQ(tools::temporary_download_path("/b/whisper-cli-linux-x86_64.zip"),
            fs::path("/b/whisper-cli-linux-x86_64.download"));
}

TEST(Downloads, VerifiedFileIsRenamedIntoPlaceAfterFollowingRedirects) {
  testsupport::MediaMachine m;
  Host host;
  const fs::path dest = m.models() / "ggml-base.en.bin";
  ASSERT_TRUE(tools::ensure_file(dest, host.source("/moved"))) << "download";
  EXPECT_EQ(read_file(dest), host.body);
  EXPECT_FALSE(fs::exists(m.models() / "ggml-base.en.download"));
}

TEST(Downloads, SizeAboveOneMillionBytesIsTrustedWithoutNetwork) {
  testsupport::MediaMachine m;
  Host host;
  const fs::path dest = m.models() / "model.bin";
  // This content does not match the digest, yet it is accepted without a request because its size
  // is above 1,000,000 bytes. At exactly 1,000,000 the file is fetched and replaced by the
  // 300,003-byte body.
  write_file(dest, std::string(1'000'001, 'k'));
  ASSERT_TRUE(tools::ensure_file(dest, host.source("/file")));
  EXPECT_EQ(host.hits, 0);
  write_file(dest, std::string(1'000'000, 'k'));  // exactly the limit: fetched again
  ASSERT_TRUE(tools::ensure_file(dest, host.source("/file")));
  EXPECT_EQ(host.hits, 1);
  EXPECT_EQ(read_file(dest), host.body);
}

TEST(Downloads, FailuresLeaveTheDestinationAlone) {
  testsupport::MediaMachine m;
  Host host;
  const fs::path dest = m.bin() / "yt-dlp";
  // Small enough to stay below the size limit, so every case really attempts a download instead of
  // accepting the existing file.
  write_file(dest, "old small file");
  struct Case {
    const char* name;
    tools::DownloadSource source;
    std::string error;
  };
  // Starts from a valid source and spoils only the digest: 64 zeros are well-formed but wrong,
  // whereas the cleared one below stands for no digest at all.
  auto wrong_digest = host.source("/file");
  wrong_digest.sha256 = std::string(64, '0');
  auto no_digest = host.source("/file");
  no_digest.sha256.clear();
  const Case cases[] = {
      {"404", host.source("/missing"), "Download failed (yt-dlp): HTTP 404 Not Found"},
      {"digest mismatch", wrong_digest,
       "Download failed (yt-dlp): the downloaded file did not match its expected checksum."},
      {"no digest configured", no_digest, "Download failed (yt-dlp): this build has no verified checksum for it."},
      {"refused connection", {"yt-dlp", "http://127.0.0.1:9/file", mediafix::sha256_hex(host.body)}, ""},
  };
  for (const auto& c : cases) {
    auto r = tools::ensure_file(dest, c.source);
    ASSERT_FALSE(r) << c.name;
    // An empty expected text means that only the prefix is checked, because the wording after it
    // depends on how the connection fails.
    if (!c.error.empty())
      EXPECT_EQ(r.error(), c.error) << c.name;
    else
      EXPECT_EQ(r.error().rfind("Download failed (yt-dlp): ", 0), 0u) << r.error();
    EXPECT_EQ(read_file(dest), "old small file") << c.name;
    EXPECT_FALSE(fs::exists(m.bin() / "yt-dlp.download")) << c.name;  // nothing unverified stays
  }
}

TEST(Downloads, YtDlpOnDemandIsMadeExecutable) {
  testsupport::MediaMachine m;
  Host host;
  // Set before source() is called, so that the digest covers this script.
  host.body = "#!/bin/sh\necho yt\n" + std::string(1000, '#') + "\n";
  m.tools.downloads[tools::Source::yt_dlp] = host.source("/file");
  auto found = tools::ensure_yt_dlp(m.tools);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, m.bin() / "yt-dlp");
  EXPECT_EQ(fs::status(*found).permissions(), fs::perms(0755));
}

TEST(HelperRuns, ProgramsInBinFindTheirLibrariesThere) {
  testsupport::MediaMachine m;
  const fs::path out = m.home / "env.txt";
  // The program writes the library path it was started with into a file. The redirect truncates,
  // so the second run replaces the first run's output.
  const std::string body = "#!/bin/sh\necho \"$LD_LIBRARY_PATH\" > '" + out.string() + "'\n";
  testsupport::make_program(m.bin() / "whisper-cli", body);
  testsupport::make_program(m.path_dir / "elsewhere", body);
  // A value set beforehand shows that the bin directory is put in front of it with a colon, and
  // that a program outside bin sees it unchanged.
  testsupport::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/libs");
  ASSERT_TRUE(tools::run_helper(m.tools, tools::Helper::whisper, {(m.bin() / "whisper-cli").string()}));
  EXPECT_EQ(read_file(out), m.bin().string() + ":/opt/libs\n");
  ASSERT_TRUE(tools::run_helper(m.tools, tools::Helper::whisper, {(m.path_dir / "elsewhere").string()}));
  EXPECT_EQ(read_file(out), "/opt/libs\n");
}
