// A vault database on a btrfs file system that fills up. The engine writes the index of its write-ahead
// log through a mapping; on a copy-on-write file system such a write faults once the disk is full, which
// killed the process that wrote. Writes must fail with the engine's error and the process live on.
#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

// A small btrfs image mounted on a loop device for the test's lifetime; `skip` says why there is none.
class BtrfsImage {
 public:
  explicit BtrfsImage(const std::filesystem::path& dir) : mount_(dir / "mnt") {
    if (::geteuid() != 0) {
      skip = "mounting a file system image needs root";
      return;
    }
    if (!util::process::find_program("mkfs.btrfs")) {
      skip = "mkfs.btrfs (btrfs-progs) is not installed";
      return;
    }
    const auto image = dir / "disk.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 120 << 20);
    std::filesystem::create_directories(mount_);
    auto made = util::process::run({"mkfs.btrfs", "-q", image.string()});
    if (!made || !made->success()) {
      skip = "mkfs.btrfs failed: " + (made ? made->err : std::string(made.error()));
      return;
    }
    auto mounted = util::process::run({"mount", "-o", "loop", image.string(), mount_.string()});
    if (!mounted || !mounted->success()) {
      skip = "loop mounts are not possible here: " + (mounted ? mounted->err : std::string(mounted.error()));
      return;
    }
    mounted_ = true;
  }
  ~BtrfsImage() {
    if (mounted_) (void)util::process::run({"umount", mount_.string()});
  }
  BtrfsImage(const BtrfsImage&) = delete;
  BtrfsImage& operator=(const BtrfsImage&) = delete;

  const std::filesystem::path& path() const { return mount_; }
  std::string skip;

 private:
  std::filesystem::path mount_;
  bool mounted_ = false;
};

// Fills the database until the disk refuses 200 writes, deleting now and then as the watcher does, then
// closes it: 0 when the disk filled and the writes failed as errors, 2 when it never filled, 3 when nothing
// was stored, 4 when the database did not open.
int fill_and_close(const std::filesystem::path& file) {
  auto opened = db::Database::open(file, testsupport::db_options());
  if (!opened) return 4;
  db::DatabasePtr database = std::move(opened).value();
  std::mt19937 random(7);
  std::string content(20000, ' ');
  int refused = 0, stored = 0;
  for (int i = 0; refused < 200 && i < 20000; ++i) {
    for (char& c : content) c = char('a' + random() % 26);
    db::VaultFile row;
    row.id = "f" + std::to_string(i);
    row.path = "/vault/" + row.id + ".md";
    row.name = row.id + ".md";
    row.updated_at = 1;
    if (database->upsert_file(row) && database->replace_chunks(row.id, {{content, 0, std::nullopt, ""}})) {
      ++stored;
    } else {
      ++refused;
    }
    if (i % 7 == 0 && !database->delete_file("f" + std::to_string(i / 2))) ++refused;
  }
  database.reset();  // the last connection checkpoints as it closes
  return refused < 200 ? 2 : stored == 0 ? 3 : 0;
}

TEST(DatabaseFullBtrfs, WritesOnAFullDiskFailAndTheProcessLivesOn) {
  TempDir dir;
  BtrfsImage disk(dir.path());
  if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
  // A process of its own, so that a fault ends that one and is seen here.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(fill_and_close(disk.path() / "vault.db"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the writer died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a fault the sanitizer caught, 2: the disk never filled, 3: nothing stored, 4: no database";
}

}  // namespace
