// inotify implementation of platform::FolderEvents: one watch per folder, kept in step with the tree.
#include "platform/folder_events.h"

#include "util/path_text.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Only changes: subscribing to reads or opens would make the indexer's own reads look like edits.
constexpr uint32_t kChangeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Compares whole path components, not characters: "/v/notes/a" is under "/v/notes", while
// "/v/notes2" is not. A folder counts as under itself, so drop_tree() also removes the entry of
// the folder it is given.
bool under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Owns both descriptors. The watch table and the ready queue have no lock, so watch() and next()
// must not run at the same time; interrupt() may, because it touches only the eventfd.
class InotifyFolderEvents final : public FolderEvents {
 public:
  InotifyFolderEvents(int fd, int wake_fd, SkipFolder skip) : fd_(fd), wake_fd_(wake_fd), skip_(std::move(skip)) {}
  ~InotifyFolderEvents() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  // The eventfd stays readable until read_some() drains it, so an interrupt sent while nobody
  // waits still ends the next poll at once.
  void interrupt() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);  // a full counter still wakes
  }

  // The skip rule is not asked about a root, and a root may be a symbolic link, unlike the folders
  // below it. Only a failure on the root itself is returned; failures further down arrive later as
  // Error items.
  util::Status watch(const fs::path& root) override {
    int wd = ::inotify_add_watch(fd_, root.c_str(), kChangeMask);
    if (wd < 0) return util::err(watch_error(errno));
    roots_.push_back(root);
    by_wd_[wd] = root;
    walk_children(root);
    return {};
  }

  FolderEvent next(std::chrono::milliseconds timeout) override {
    // One read can queue many items, so the kernel is asked again only when all of them have been
    // handed out. For the same reason Closed appears only after the last queued item.
    if (ready_.empty()) read_some(timeout);
    if (ready_.empty()) {
      FolderEvent none;
      none.kind = closed_ ? FolderEvent::Kind::Closed : FolderEvent::Kind::Timeout;
      return none;
    }
    FolderEvent ev = std::move(ready_.front());
    ready_.pop_front();
    return ev;
  }

 private:
  static std::string watch_error(int err) {
    // The plain system text for ENOSPC speaks of a full disk, while here it means the per-user
    // watch limit.
    if (err == ENOSPC) {
      return "inotify watch limit reached (raise fs.inotify.max_user_watches, or watch fewer folders)";
    }
    return std::strerror(err);
  }

  void push(FolderEvent::Kind kind, fs::path path, bool is_dir, uint32_t cookie = 0) {
    FolderEvent ev;
    ev.kind = kind;
    ev.paths.push_back(std::move(path));
    ev.is_dir = is_dir;
    ev.cookie = cookie;
    ready_.push_back(std::move(ev));
  }

  void push_error(std::string message) {
    FolderEvent ev;
    ev.kind = FolderEvent::Kind::Error;
    ev.error = std::move(message);
    ready_.push_back(std::move(ev));
  }

  // Adds a watch for one folder below a root; links are not followed, so the walk cannot loop through
  // them, and a folder already watched under another name (a bind mount) is not entered again.
  bool add_folder(const fs::path& folder) {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kChangeMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return false;  // gone again, or replaced by a file
      // Once the limit is hit, further folders tend to fail the same way, so it is reported once
      // per object; other errors are reported for each folder.
      if (err != ENOSPC || !limit_reported_) push_error("watch failed for " + util::path_to_text(folder) + ": " +
                                                        watch_error(err));
      if (err == ENOSPC) limit_reported_ = true;
      return false;
    }
    // The kernel returns the existing number for a folder it already watches, so a known number
    // with a different path means a second name for the same folder.
    auto it = by_wd_.find(wd);
    if (it != by_wd_.end() && it->second != folder) return false;
    by_wd_[wd] = folder;
    return true;
  }

  // Each folder is watched before it is listed, so a subfolder created in between shows up in the
  // listing, as an event, or both. The walk queues no Create items for what it finds.
  void walk_children(const fs::path& top) {
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // is_directory() follows links, so links to folders need the separate test.
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        const fs::path& child = it->path();
        if (!util::is_valid_utf8(child.filename().native()) || skip_(child)) continue;
        if (add_folder(child)) stack.push_back(child);
      }
    }
  }

  void add_tree(const fs::path& folder) {
    if (skip_(folder) || !util::is_valid_utf8(folder.filename().native())) return;
    if (add_folder(folder)) walk_children(folder);
  }

  // Drops the watches of a folder that left the tree; the kernel would keep reporting it under its old name.
  void drop_tree(const fs::path& folder) {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
      if (under(it->second, folder)) {
        ::inotify_rm_watch(fd_, it->first);
        // Removing a watch makes the kernel queue an IN_IGNORED for that number. With the entry
        // gone, handle() discards it together with older events still queued for the folder.
        it = by_wd_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool is_root(const fs::path& path) const {
    for (const auto& r : roots_)
      if (r == path) return true;
    return false;
  }

  // Lost events may have hidden new or deleted folders, so dead entries go first and the roots are
  // then walked again. Adding an existing watch returns the same number, which makes the repeat
  // harmless. Receivers get one Overflow item and must compare the files themselves.
  void rescan() {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
      std::error_code ec;
      if (!fs::is_directory(it->second, ec)) {
        ::inotify_rm_watch(fd_, it->first);
        it = by_wd_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& root : roots_) {
      int wd = ::inotify_add_watch(fd_, root.c_str(), kChangeMask);
      if (wd >= 0) {
        by_wd_[wd] = root;
        walk_children(root);
      }
    }
    FolderEvent ev;
    ev.kind = FolderEvent::Kind::Overflow;
    ev.paths = roots_;
    ev.is_dir = true;
    ev.error = "event queue overflowed; the watched folders are scanned again";
    ready_.push_back(std::move(ev));
  }

  void read_some(std::chrono::milliseconds timeout) {
    if (closed_) return;
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(pfd, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (n < 0) {
      // A signal only ends this wait, whereas any other poll failure closes the stream for good.
      if (errno != EINTR) closed_ = true;
      return;
    }
    // Reading resets the counter to zero, so several interrupts merge into one wake-up; left
    // unread, it would end every later wait immediately.
    if (pfd[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    if (!(pfd[0].revents & POLLIN)) return;
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len < 0) {
      if (errno != EAGAIN && errno != EINTR) push_error(std::strerror(errno));
      return;
    }
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in size: `len` covers the name and its padding, so a 16-byte header with
      // `len` 16 moves on by 32 bytes.
      p += sizeof(inotify_event) + ev->len;
      handle(*ev);
    }
  }

  void handle(const inotify_event& ev) {
    // An overflow event belongs to no watch, so it has to be handled before the lookup by number.
    if (ev.mask & IN_Q_OVERFLOW) {
      rescan();
      return;
    }
    auto it = by_wd_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != by_wd_.end()) by_wd_.erase(it);
      return;
    }
    if (it == by_wd_.end()) return;
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.len == 0 || ev.name[0] == '\0') {
      // Events about the watched folder itself matter only for a root; the parent reports the others.
      fs::path self = it->second;
      if (!is_root(self)) return;
      if (ev.mask & IN_DELETE_SELF) push(FolderEvent::Kind::Remove, self, true);
      if (ev.mask & IN_MOVE_SELF) {
        // This erases the entry `it` points to, which is why `self` is a copy. The moved root
        // would otherwise keep reporting under its old path.
        drop_tree(self);
        push(FolderEvent::Kind::Rename, self, true);
      }
      return;
    }
    fs::path path = it->second / ev.name;
    if (ev.mask & IN_MOVED_FROM) {
      if (is_dir) drop_tree(path);
      push(FolderEvent::Kind::Rename, path, is_dir, ev.cookie);
    } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Watches are in place before the Create is queued, so a receiver that then lists the folder
      // does not miss later changes. A folder moved in with its files gives one Create, for the
      // folder alone.
      if (is_dir) add_tree(path);
      // Moving a.md to b.md gives Rename for a.md and Create for b.md with the same cookie; a
      // plain creation carries 0.
      push(FolderEvent::Kind::Create, path, is_dir, (ev.mask & IN_MOVED_TO) ? ev.cookie : 0);
    } else if (ev.mask & IN_DELETE) {
      // No drop_tree() is needed here: the kernel ends the watch of a deleted folder itself, and
      // its IN_IGNORED clears the entry.
      push(FolderEvent::Kind::Remove, path, is_dir);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      push(FolderEvent::Kind::Modify, path, is_dir);
    }
  }

  int fd_;
  int wake_fd_;  // an eventfd that interrupt() writes to
  SkipFolder skip_;
  std::vector<fs::path> roots_;
  // Events carry only a watch number and a name; this table supplies the folder's path.
  std::unordered_map<int, fs::path> by_wd_;
  std::deque<FolderEvent> ready_;
  bool closed_ = false;
  bool limit_reported_ = false;
};

}  // namespace

util::Result<std::unique_ptr<FolderEvents>> open_folder_events(SkipFolder skip_folder) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE) return util::err("inotify instance limit reached (raise fs.inotify.max_user_instances)");
    return util::err(std::strerror(err));
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return util::err(std::strerror(err));
  }
  // Calling an empty std::function throws, so a missing rule becomes one that skips nothing.
  if (!skip_folder) skip_folder = [](const fs::path&) { return false; };
  return std::unique_ptr<FolderEvents>(new InotifyFolderEvents(fd, wake_fd, std::move(skip_folder)));
}

}  // namespace platform
