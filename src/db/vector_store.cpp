#include "db/vector_store.h"

#include "db/bus_guard.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

bool write_all(int fd, const void* bytes, size_t n, uint64_t offset) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t done = pwrite(fd, p, n, off_t(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done, n -= size_t(done), offset += uint64_t(done);
  }
  return true;
}

// An epoch no earlier load of any store had: the tables a process keeps per epoch are never taken for
// those of another load.
uint64_t fresh_epoch(uint64_t old) {
  uint64_t e = 0;
  while (e == 0 || e == old) {
    if (getrandom(&e, sizeof e, 0) != sizeof e) e = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (old << 1);
  }
  return e;
}

// A blocking flock() with a bound: a timer of this thread's own interrupts the wait with a signal whose
// handler does nothing. The timer repeats after its first expiry, for a signal that came just before
// the call.
int wake_signal() { return SIGRTMIN + 5; }
void on_wake(int) {}

bool timed_flock(int fd, int op, std::chrono::milliseconds wait, const std::stop_token& stop) {
  if (flock(fd, op | LOCK_NB) == 0) return true;
  if ((errno != EWOULDBLOCK && errno != EINTR) || wait.count() <= 0 || stop.stop_requested()) return false;
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = on_wake;  // no SA_RESTART: the wait returns
    sigemptyset(&action.sa_mask);
    sigaction(wake_signal(), &action, nullptr);
  });
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = wake_signal();
  event._sigev_un._tid = gettid();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  constexpr long kAgainNs = 20'000'000;
  auto arm = [&](std::chrono::nanoseconds in) {
    struct itimerspec when {};
    when.it_value.tv_sec = time_t(in.count() / 1'000'000'000);
    when.it_value.tv_nsec = long(in.count() % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    when.it_interval.tv_nsec = kAgainNs;
    timer_settime(timer, 0, &when, nullptr);
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  arm(wait);
  bool held = false;
  {
    std::stop_callback on_stop(stop, [&] { arm(std::chrono::nanoseconds(0)); });
    for (;;) {
      if (flock(fd, op) == 0) {
        held = true;
        break;
      }
      if (errno != EINTR || stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  timer_delete(timer);
  return held;
}

}  // namespace

std::unique_ptr<VectorStore> VectorStore::open_shared(const std::filesystem::path& file, uint32_t format) {
  if (file.empty() || !local_file_system(file.has_parent_path() ? file.parent_path() : ".")) return nullptr;
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::unique_ptr<VectorStore> store(new VectorStore());
  store->fd_ = std::move(fd);
  store->format_ = format;
  return store;
}

std::unique_ptr<VectorStore> VectorStore::make_private(uint32_t format) {
  std::unique_ptr<VectorStore> store(new VectorStore());
  store->format_ = format;
  return store;
}

VectorStore::~VectorStore() { unmap(); }

void VectorStore::unmap() {
  if (!base_) return;
  if (shared()) unwatch_mapping(base_);
  munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
}

bool VectorStore::lock(bool exclusive, std::chrono::milliseconds wait, const std::stop_token& stop) {
  if (!shared()) return true;
  return timed_flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH, wait, stop);
}

void VectorStore::unlock() {
  if (shared()) (void)flock(fd_.get(), LOCK_UN);
}

// A shared store is mapped read-only and shared, or, while written, privately (changes stay in this
// process until written into the file); a private store is anonymous memory.
bool VectorStore::map(uint64_t size) {
  if (!shared()) {
    if (base_ && size <= mapped_) return true;
    void* p = base_ ? mremap(base_, mapped_, size, MREMAP_MAYMOVE)
                    : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<std::byte*>(p);
    mapped_ = size;
    return true;
  }
  // An address range on a huge-page boundary, then the store over its start; the rest is given back.
  void* range = mmap(nullptr, size + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return false;
  const auto start = reinterpret_cast<uintptr_t>(range);
  auto* aligned = reinterpret_cast<std::byte*>((start + kHuge - 1) / kHuge * kHuge);
  const int prot = writing_ ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = mmap(aligned, size, prot, MAP_FIXED | (writing_ ? MAP_PRIVATE : MAP_SHARED), fd_.get(), 0);
  if (p == MAP_FAILED) {
    munmap(range, size + kHuge);
    return false;
  }
  const auto head = uint64_t(aligned - static_cast<std::byte*>(range));
  if (head) munmap(range, head);
  if (kHuge - head) munmap(aligned + size, kHuge - head);
  unmap();
  base_ = static_cast<std::byte*>(p);
  mapped_ = size;
  cut_.store(false, std::memory_order_release);
  (void)watch_mapping(base_, mapped_, &cut_);
  if (!writing_) (void)madvise(base_, mapped_, MADV_HUGEPAGE);  // advice only: without it the pages stay small
  return true;
}

bool VectorStore::refresh() {
  uint64_t size = mapped_;
  if (shared()) {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || uint64_t(st.st_size) < kPage) return false;
    size = uint64_t(st.st_size);
    // Anew whenever the size changed: a mapping past the end of a cut file faults when read. Pages that
    // read as zeros after a cut are dropped too.
    if ((size != mapped_ || cut()) && !map(size)) return false;
  }
  if (!base_ || size < kPage) return false;
  const Header& h = header();
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.format != format_ || h.size > size) return false;
  for (int s = 0; s < kSegments; ++s) {
    if (h.offset[s] % kPage || h.offset[s] < kHuge || h.offset[s] + h.capacity[s] > h.size ||
        h.offset[s] + h.capacity[s] < h.offset[s])
      return false;
  }
  return true;
}

// The pages of the private view this process changed (no longer the file's own page), written back.
bool VectorStore::write_changed(bool header_page) {
  if (cut()) return false;  // pages that stand in for a cut file's are not the copy
  const uint64_t pages = mapped_ / kPage;
  util::UniqueFd map_info(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  std::vector<uint64_t> entries(std::min<uint64_t>(pages, 8192));
  const uint64_t first_page = reinterpret_cast<uintptr_t>(base_) / kPage;
  uint64_t run_start = 0, run_end = 0;  // pages
  auto write_run = [&] {
    if (run_end > run_start && !write_all(fd_.get(), base_ + run_start * kPage, (run_end - run_start) * kPage,
                                          run_start * kPage))
      return false;
    run_start = run_end = 0;
    return true;
  };
  for (uint64_t at = header_page ? 0 : 1; at < pages;) {
    const uint64_t n = std::min<uint64_t>(entries.size(), pages - at);
    const bool known = map_info.valid() &&
                       pread(map_info.get(), entries.data(), n * 8, off_t((first_page + at) * 8)) == ssize_t(n * 8);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t e = entries[i];
      // Present and no longer the file's page, or swapped out: changed here. Unknown: written anyway.
      const bool changed = !known || ((e >> 63 & 1) && !(e >> 61 & 1)) || (e >> 62 & 1);
      if (!changed) continue;
      const uint64_t page = at + i;
      if (run_end != page && !write_run()) return false;
      if (run_end != page) run_start = page;
      run_end = page + 1;
    }
    at += n;
  }
  return write_run();
}

bool VectorStore::flush() {
  if (!shared() || !writing_) return true;
  // The view is mapped anew, so that what write_file() puts into the file shows through it.
  return write_changed(true) && map(mapped_);
}

bool VectorStore::move_in_file(uint64_t from, uint64_t to, uint64_t bytes) {
  // Upwards, from the end: no part is overwritten before it is read.
  std::vector<char> buffer(std::min<uint64_t>(bytes, uint64_t(4) << 20));
  while (bytes > 0) {
    const uint64_t n = std::min<uint64_t>(bytes, buffer.size());
    bytes -= n;
    if (pread(fd_.get(), buffer.data(), n, off_t(from + bytes)) != ssize_t(n)) return false;
    if (!write_all(fd_.get(), buffer.data(), n, to + bytes)) return false;
  }
  return true;
}

bool VectorStore::resize(uint64_t size) {
  if (shared()) {
    if (!write_changed(true)) return false;  // the file holds everything before it changes size
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return false;
    const auto current = uint64_t(st.st_size);
    if (size > current) {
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
    const uint64_t size = std::max<uint64_t>(kHuge, round_up(uint64_t(st.st_size)));
    if (uint64_t(st.st_size) < size && posix_fallocate(fd_.get(), st.st_size, off_t(size - uint64_t(st.st_size))) != 0)
      return false;
    writing_ = true;
    if (!map(size)) {
      writing_ = false;
      return false;
    }
    header().busy = 1;
    // In the file at once: a writer that dies from here on leaves it marked.
    if (!write_all(fd_.get(), base_, kPage, 0)) {
      writing_ = false;
      (void)map(size);
      return false;
    }
    return true;
  }
  if (!base_ && !map(kPage)) return false;
  header().busy = 1;
  return true;
}

bool VectorStore::end_write() {
  header().generation += 1;
  header().busy = 0;
  if (!shared()) return true;
  const bool written = write_changed(false) && !cut() && write_all(fd_.get(), base_, kPage, 0);
  writing_ = false;
  struct stat st {};
  if (fstat(fd_.get(), &st) == 0) (void)map(uint64_t(st.st_size));
  return written;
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
  for (int i = kSegments - 1; i > s; --i) {
    if (!shared()) {
      std::memmove(base_ + offset[i], base_ + h.offset[i], h.capacity[i]);
    } else if (!move_in_file(h.offset[i], offset[i], h.capacity[i])) {
      return false;
    }
  }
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
  const uint64_t epoch = fresh_epoch(h.epoch);
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = format_;
  h.busy = 1;
  h.epoch = epoch;
  std::memcpy(h.offset, offset, sizeof offset);
  std::memcpy(h.capacity, rounded, sizeof rounded);
  h.size = size;
  return true;
}

void VectorStore::prefault(Segment s, uint64_t bytes, const std::stop_token& stop) {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
  if (!base_) return;
  const uint64_t from = header().offset[s] / kPage * kPage;
  const uint64_t to = std::min({mapped_, header().size, header().offset[s] + std::min(bytes, header().capacity[s])});
  if (to <= from) return;
  std::byte* base = base_;
  // Setting up the entries is work per page that parts of a large copy can do side by side.
  constexpr uint64_t kPart = uint64_t(64) << 20;
  auto touch = [base, stop](uint64_t begin, uint64_t end) {
    // A piece at a time: a cold file reads slowly, and a closing database does not wait for the rest.
    for (uint64_t piece = begin; piece < end && !stop.stop_requested(); piece += kPart) {
      const uint64_t piece_end = std::min(end, piece + kPart);
      // Older kernels refuse the advice: the touch below then faults the pages in. Any other refusal (a
      // file cut short meanwhile) leaves the pages to the scan, whose reads are guarded; a cut after the
      // advice reads zeros here and marks the mapping cut.
      if (madvise(base + piece, piece_end - piece, MADV_POPULATE_READ) != 0 && errno != EINVAL) return;
      // Where a hypervisor keeps page tables of its own, those are set up only at a page's first touch.
      unsigned char sum = 0;
      for (uint64_t at = piece; at < piece_end; at += kPage)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(base[at]));
      volatile unsigned char sink = sum;
      (void)sink;
    }
  };
  const uint64_t parts = std::clamp<uint64_t>((to - from) / kPart, 1, std::max(1u, std::thread::hardware_concurrency()));
  const uint64_t per = ((to - from) / parts + kHuge - 1) / kHuge * kHuge;
  std::vector<std::thread> helpers;
  for (uint64_t p = 1; p < parts && from + p * per < to; ++p) {
    const uint64_t begin = from + p * per, end = std::min(to, begin + per);
    try {
      helpers.emplace_back(touch, begin, end);
    } catch (const std::system_error&) {
      touch(begin, end);  // no thread to spare: done here
    }
  }
  touch(from, std::min(to, from + per));
  for (auto& h : helpers) h.join();
}

bool VectorStore::write_file(uint64_t offset, const void* bytes, size_t n) {
  return shared() && write_all(fd_.get(), bytes, n, offset);
}

}  // namespace db::detail
