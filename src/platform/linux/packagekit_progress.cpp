#include "platform/linux/packagekit_progress.h"

#include <algorithm>

namespace platform::linux_packagekit {

namespace {

struct Band {
  int from, to;
};

}  // namespace

std::optional<InstallStep> ProgressBar::status(unsigned status) {
  // Only the lock means another install: every transaction is queued ("wait") for a moment even when nothing
  // else runs.
  if (status == kStatusWaitingForLock) {
    waiting_ = true;
    return show();
  }
  if (status == kStatusWait) return show();
  std::optional<Part> next;
  switch (status) {
    case kStatusRefreshCache: case 20: case 21: case 22: case 23: case 24: case kStatusDownloadUpdateinfo:
      next = Part::refresh;
      break;
    case 2: case 3: case 4: case 5: case 13: case 17: case 27: case 28: case 29:  // setting up, reading lists
      next = Part::prepare;
      break;
    case kStatusDownload:
      next = Part::download;
      break;
    case 6: case kStatusInstall: case kStatusUpdate: case kStatusCleanup: case 12: case 14: case 15: case 16:
    case 26: case 32: case 33: case 34: case 35: case 36:
      next = Part::install;
      break;
    default:  // unknown, asking the user, finished, cancelling: the bar stays
      break;
  }
  // While the lock is held the daemon turns to "running" and back to waiting every second: the wait ends only
  // when real work shows (a part past preparing, or the bar moving).
  if (next && *next != Part::prepare) waiting_ = false;
  // Parts only move forward; the package lists are refreshed before anything is downloaded.
  if (next && (static_cast<int>(*next) > static_cast<int>(part_) ||
               (*next == Part::refresh && part_ == Part::prepare)))
    part_ = *next;
  return show();
}

std::optional<InstallStep> ProgressBar::percentage(unsigned percent) {
  if (percent > 100) return std::nullopt;
  static constexpr Band kBands[] = {{0, 20}, {20, 30}, {30, 60}, {60, 99}};
  const Band band = kBands[static_cast<int>(part_)];
  const int now = band.from + static_cast<int>(percent) * (band.to - band.from) / 100;
  if (now > bar_) {
    bar_ = now;
    waiting_ = false;
  }
  return show();
}

std::optional<InstallStep> ProgressBar::done() {
  waiting_ = false;
  if (part_ != Part::install) part_ = Part::install;
  bar_ = 100;
  return show();
}

std::optional<InstallStep> ProgressBar::show() {
  InstallStep step;
  step.percent = bar_;
  if (waiting_) step.phase = InstallPhase::waiting;
  else if (part_ == Part::refresh) step.phase = InstallPhase::refreshing;
  else if (part_ == Part::download) step.phase = InstallPhase::downloading;
  else step.phase = InstallPhase::installing;
  if (shown_ && shown_->phase == step.phase && shown_->percent == step.percent) return std::nullopt;
  shown_ = step;
  return step;
}

}  // namespace platform::linux_packagekit
