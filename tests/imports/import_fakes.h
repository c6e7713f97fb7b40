// Fakes for link imports: the video site's watch pages and caption tracks on 127.0.0.1 (the one address
// the import policy of its settings lets through), and a yt-dlp that records its arguments.
#pragma once

#include "imports/settings.h"
#include "support/fake_server.h"
#include "support/media_machine.h"

#include <string>

namespace testsupport {

// Import settings under which the one fake at `base` ("http://127.0.0.1:40123") can be reached.
inline imports::Settings settings_reaching(const std::string& base) {
  imports::Settings settings;
  settings.reachable_local_address = base.substr(std::string("http://").size());
  return settings;
}

class FakeVideoSite {
 public:
  FakeServer& server() { return site_; }
  std::string base() const { return site_.base(); }
  // Settings that send the video site's pages here.
  imports::Settings settings() const {
    imports::Settings settings = settings_reaching(base());
    settings.video_site.web_origin = base();
    return settings;
  }

  // The watch page of `id` answers `html`; the caption track at `path` answers `xml`.
  void page(const std::string& id, std::string html) {
    site_.server().Get("/watch", [this, id, html](const httplib::Request& req, httplib::Response& res) {
      site_.record(req);
      if (req.get_param_value("v") != id) res.status = 404;
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  void captions(const std::string& path, std::string xml) {
    site_.server().Get(path, [this, xml](const httplib::Request& req, httplib::Response& res) {
      site_.record(req);
      res.set_content(xml, "text/xml");
    });
  }

 private:
  FakeServer site_;
};

// A watch page with a title and a caption track at `track` (absent: no caption data).
inline std::string watch_page(const std::string& title, const std::string& track_json = "") {
  std::string html = "<html><head><title>" + title + " - YouTube</title></head><body><script>var x = {";
  if (!track_json.empty()) html += "\"captionTracks\":" + track_json + ",";
  return html + "\"other\":1};</script></body></html>";
}

// A machine where the video tools are ready: fake ffmpeg (which writes its last argument) and whisper-cli,
// a model, and a yt-dlp that records its arguments in `args` and then acts out `scenario`:
// merged, fragments, other, unindexable, nothing or fail.
struct VideoMachine : MediaMachine {
  explicit VideoMachine(const std::string& scenario) {
    make_program(bin() / "ffmpeg", "#!/bin/sh\nfor a; do last=\"$a\"; done\n"
                                   "case \"$last\" in *.mp4) printf merged > \"$last\";; esac\nexit 0\n");
    make_program(bin() / "whisper-cli");
    write_file(model(), std::string(1'000'001, 'm'));
    make_program(bin() / "yt-dlp",
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args().string() +
                     "'\nprev=''\nfor a; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                     "dir=\"${out%/*}\"\ncase '" + scenario + "' in\n"
                     "merged) printf webm > \"$dir/video.webm\"; printf mp4 > \"$dir/video.mp4\";;\n"
                     "fragments) printf v > \"$dir/video.f137.mp4\"; printf a > \"$dir/video.f140.m4a\";;\n"
                     "other) printf o > \"$dir/unrelated.mkv\";;\n"
                     "unindexable) printf u > \"$dir/video.xyz\";;\n"
                     "fail) exit 1;;\n"
                     // Starts a download helper of its own, then never ends.
                     "hang) /bin/sleep 600 & echo $! > '" + child_pid().string() + "'; /bin/sleep 600;;\n"
                     "esac\nexit 0\n");
  }
  std::filesystem::path args() const { return home / "yt-dlp-args.txt"; }
  std::filesystem::path child_pid() const { return home / "yt-dlp-child.pid"; }
};

}  // namespace testsupport
