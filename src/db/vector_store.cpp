#include "db/vector_store.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace db::detail {

namespace {

constexpr uint64_t kPage = 4096;
// The vectors start here, and the mapping starts on such a boundary too: a file written in whole runs of
// this size sits in the page cache in huge pages, which every process then maps with one entry per 2 MiB
// instead of 512. Setting up those entries is what a process's first scan would otherwise pay for, and
// it costs the most where page tables are expensive to change, as in virtual machines.
constexpr uint64_t kHuge = uint64_t(2) << 20;
constexpr char kMagic[8] = {'L', 'V', 'X', 'V', 'E', 'C', 'S', '\0'};
static_assert(sizeof(VectorStore::Header) <= kPage);

uint64_t round_up(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

// File systems whose pages one machine's processes share coherently, with working locks and holes.
// Network and user-space file systems are left out: there each process keeps its own copy.
bool local_file_system(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<VectorStore> VectorStore::open_shared(const std::filesystem::path& file) {
  if (file.empty() || !local_file_system(file.has_parent_path() ? file.parent_path() : ".")) return nullptr;
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::unique_ptr<VectorStore> store(new VectorStore());
  store->fd_ = std::move(fd);
  return store;
}

std::unique_ptr<VectorStore> VectorStore::make_private() { return std::unique_ptr<VectorStore>(new VectorStore()); }

VectorStore::~VectorStore() {
  if (base_) munmap(base_, mapped_);
}

bool VectorStore::lock(bool exclusive, bool wait) {
  if (!shared()) return true;
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  while ((rc = flock(fd_.get(), op)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void VectorStore::unlock() {
  if (shared()) (void)flock(fd_.get(), LOCK_UN);
}

bool VectorStore::map(uint64_t size) {
  if (base_ && size <= mapped_) return true;
  const int prot = PROT_READ | (writable_ || !shared() ? PROT_WRITE : 0);
  void* p;
  if (base_ && !shared()) {
    p = mremap(base_, mapped_, size, MREMAP_MAYMOVE);
  } else {
    // An address range on a huge-page boundary, then the store over its start; the rest is given back.
    void* range = mmap(nullptr, size + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    const auto start = reinterpret_cast<uintptr_t>(range);
    auto* aligned = reinterpret_cast<std::byte*>((start + kHuge - 1) / kHuge * kHuge);
    const int flags = MAP_FIXED | (shared() ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS);
    p = mmap(aligned, size, prot, flags, shared() ? fd_.get() : -1, 0);
    if (p == MAP_FAILED) {
      munmap(range, size + kHuge);
      return false;
    }
    const auto head = uint64_t(aligned - static_cast<std::byte*>(range));
    if (head) munmap(range, head);
    if (kHuge - head) munmap(aligned + size, kHuge - head);
    // A shared store that grows is mapped anew; the old mapping of the same file goes.
    if (base_) munmap(base_, mapped_);
  }
  if (p == MAP_FAILED) return false;
  base_ = static_cast<std::byte*>(p);
  mapped_ = size;
  (void)madvise(base_, mapped_, MADV_HUGEPAGE);  // advice only: without it the pages stay small
  return true;
}

bool VectorStore::refresh() {
  uint64_t size = mapped_;
  if (shared()) {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || uint64_t(st.st_size) < kPage) return false;
    size = uint64_t(st.st_size);
    if (!map(size)) return false;
  }
  if (!base_ || size < kPage) return false;
  const Header& h = header();
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.format != kFormat || h.size > size) return false;
  for (int s = 0; s < kSegments; ++s) {
    if (h.offset[s] % kPage || h.offset[s] + h.capacity[s] > h.size || h.offset[s] + h.capacity[s] < h.offset[s])
      return false;
  }
  return true;
}

void VectorStore::protect(bool writable) {
  writable_ = writable;
  if (shared() && base_) (void)mprotect(base_, mapped_, PROT_READ | (writable ? PROT_WRITE : 0));
}

bool VectorStore::resize(uint64_t size) {
  if (shared()) {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return false;
    const auto current = uint64_t(st.st_size);
    if (size > current) {
      // Blocks allocated before the mapping touches them: a full disk must fail here, not as a fault later.
      if (posix_fallocate(fd_.get(), off_t(current), off_t(size - current)) != 0) {
        (void)ftruncate(fd_.get(), off_t(current));
        return false;
      }
    } else if (size < current && ftruncate(fd_.get(), off_t(size)) != 0) {
      return false;
    }
  }
  return map(size);
}

bool VectorStore::begin_write() {
  if (shared()) {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return false;
    if (!resize(std::max<uint64_t>(kPage, uint64_t(st.st_size)))) return false;
  } else if (!base_ && !map(kPage)) {
    return false;
  }
  protect(true);
  header().busy = 1;
  return true;
}

void VectorStore::end_write() {
  header().generation += 1;
  header().busy = 0;
  protect(false);
}

bool VectorStore::reserve(Segment s, uint64_t bytes) {
  if (header().capacity[s] >= bytes) return true;
  uint64_t capacity[kSegments], offset[kSegments];
  std::memcpy(capacity, header().capacity, sizeof capacity);
  // An eighth more at least: the copy stays near the vectors' own size, and grows rarely.
  capacity[s] = round_up(std::max(bytes, capacity[s] + capacity[s] / 8));
  offset[0] = kHuge;
  for (int i = 1; i < kSegments; ++i) offset[i] = offset[i - 1] + capacity[i - 1];
  const uint64_t size = offset[kSegments - 1] + capacity[kSegments - 1];
  if (!resize(size)) return false;
  Header& h = header();
  // Later segments move up, the last first, so none overwrites one not yet moved.
  for (int i = kSegments - 1; i > s; --i) std::memmove(base_ + offset[i], base_ + h.offset[i], h.capacity[i]);
  std::memcpy(h.offset, offset, sizeof offset);
  std::memcpy(h.capacity, capacity, sizeof capacity);
  h.size = size;
  return true;
}

bool VectorStore::reset(const uint64_t (&capacity)[kSegments]) {
  uint64_t offset[kSegments], rounded[kSegments];
  for (int i = 0; i < kSegments; ++i) rounded[i] = round_up(capacity[i]);
  offset[0] = kHuge;
  for (int i = 1; i < kSegments; ++i) offset[i] = offset[i - 1] + rounded[i - 1];
  const uint64_t size = offset[kSegments - 1] + rounded[kSegments - 1];
  if (!resize(size)) return false;
  Header& h = header();
  const uint64_t epoch = h.epoch + 1;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = kFormat;
  h.busy = 1;
  h.epoch = epoch;
  std::memcpy(h.offset, offset, sizeof offset);
  std::memcpy(h.capacity, rounded, sizeof rounded);
  h.size = size;
  return true;
}

void VectorStore::prefault(Segment s, uint64_t bytes) {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
  if (!base_) return;
  const uint64_t from = header().offset[s] / kPage * kPage;
  const uint64_t to = std::min({mapped_, header().size, header().offset[s] + std::min(bytes, header().capacity[s])});
  if (to <= from) return;
  // Older kernels refuse the advice: the touch below then faults the pages in.
  (void)madvise(base_ + from, to - from, MADV_POPULATE_READ);
  // Where a hypervisor keeps page tables of its own, those are set up only at a page's first touch.
  unsigned char sum = 0;
  for (uint64_t at = from; at < to; at += kPage) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(base_[at]));
  volatile unsigned char sink = sum;
  (void)sink;
}

bool VectorStore::write_file(uint64_t offset, const void* bytes, size_t n) {
  if (!shared()) return false;
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t done = pwrite(fd_.get(), p, n, off_t(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;  // cannot happen on allocated blocks
    p += done, n -= size_t(done), offset += uint64_t(done);
  }
  return true;
}

void VectorStore::write(uint64_t offset, const void* bytes, size_t n) {
  // Through the file, for a shared store: that spares the page faults of writing a fresh mapping.
  if (write_file(offset, bytes, n)) return;
  std::memcpy(base_ + offset, bytes, n);
}

}  // namespace db::detail
