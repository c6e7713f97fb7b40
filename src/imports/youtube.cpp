/*
 * Brings one video into the vault folder, as a downloaded file where possible and otherwise as a
 * Markdown note of its captions. import_youtube_to_vault takes the id from the link, reads title
 * and caption track from the watch page, and fetches the captions before it tries the download, so
 * they are at hand both as a file beside the video and as the fallback. base_name builds the one
 * stem that is handed to the download and used for the note. A failed download is logged and the
 * import carries on with the captions; without captions it ends in an error that fits the reason.
 */
#include "imports/youtube.h"

#include "imports/youtube_captions.h"
#include "imports/youtube_download.h"
#include "imports/youtube_page.h"
#include "indexer/media/tools.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/place_file.h"
#include "util/text_pattern.h"
#include "util/unicode_text.h"
#include "util/uuid.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace imports::youtube {
namespace {

// Also bounds the file name: an id of 64 bytes makes a tail of 67, which leaves 255 - 50 - 67 =
// 138 bytes for the title in base_name.
constexpr size_t kMaxIdBytes = 64;
constexpr const char* kPageTooLarge = "This video page is larger than 32 MiB and was not imported.";
// Longest suffix any file of one import gets after its base name: "-" and a UUID, then ".captions.txt".
constexpr size_t kSuffixBudget = 37 + 13;

// `note` closes the document and tells the reader why only captions were kept; the caller chooses
// it.
std::string captions_document(const std::string& title, const std::string& watch, const std::string& captions,
                              const std::string& note) {
  std::string d;
  d += "# " + title + "\n\n";
  d += "Source: " + watch + "\n";
  d += "Imported: captions (network once) → stored locally for offline search.\n\n";
  d += "## What was said\n\n";
  d += "- Caption words: " + std::to_string(util::count_words(captions)) + "\n";
  d += "- Characters: " + std::to_string(util::count_chars(captions)) + "\n\n";
  d += captions + "\n\n";
  d += "## Notes\n\n";
  d += note;
  d += "\n";
  return d;
}

// Worded as the Features screen words it.
constexpr const char* kNeedsYtDlp =
    "Video downloads also need yt-dlp: click Install on Video & audio in Features, or run `sudo apt install yt-dlp`, "
    "then import again for a full local transcript and visual journal.";

std::string quoted(const std::string& title) { return "“" + title + "”"; }

}  // namespace

std::string sanitize_filename(const std::string& title) {
  std::string s = title;
  for (char& c : s) {
    // One byte is exchanged for one byte, "AC/DC: Live?" becoming "AC-DC- Live-". The characters
    // replaced are ASCII, so no part of a longer UTF-8 character is touched.
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
  }
  // Trimmed before the cut so that outer blanks do not use up the 80. These are characters, which
  // can take up to 320 bytes in UTF-8, so base_name limits the bytes separately.
  std::string out(util::first_chars(util::trim(s), 80));
  return out.empty() ? "youtube-import" : out;
}

std::string base_name(const std::string& title, const std::string& id) {
  // Control and format characters (a right-to-left override makes "x\u202Efdp.exe" read as an innocent name)
  // have no place in a file name; a leading dot would hide the file from the indexer.
  std::string stem = util::without_control_and_format(sanitize_filename(title));
  // For a stem of nothing but dots and blanks the search gives npos, and erase then empties the
  // stem; the fallback further down fills it again.
  stem.erase(0, stem.find_first_not_of(". "));
  const std::string tail = " [" + id + "]";
  // An id of 11 bytes makes a tail of 14 and leaves 255 - 50 - 14 = 191 bytes. The comparison
  // comes first because the sizes are unsigned and a negative difference would wrap to a huge
  // budget.
  const size_t budget = 255 > kSuffixBudget + tail.size() ? 255 - kSuffixBudget - tail.size() : 0;
  // Trimmed again because the cut can fall right after a blank, and the tail brings its own.
  stem = std::string(util::trim(util::first_bytes(stem, budget)));
  auto looks_like_fragment = [&](const std::string& s) {
    return indexer::processed::is_ytdlp_format_file(s + tail + ".mp4") || indexer::processed::is_ytdlp_format_file(s + tail + ".md");
  };
  // The fragment clean-up and the indexer pass over names like "x.f22.mp4...": keep the title's dots out.
  if (looks_like_fragment(stem)) std::replace(stem.begin(), stem.end(), '.', '-');
  // sanitize_filename never returns an empty name, but the removals and the cut above can still
  // empty it.
  if (stem.empty()) stem = "youtube-import";
  return stem + tail;
}

fs::path unique_path(const fs::path& folder, const std::string& name) {
  auto taken = [&](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
  };
  if (!taken(folder / name)) return folder / name;
  const fs::path n(name);
  // Only the last extension is split off, so the number goes before it: "Talk [id].md" becomes
  // "Talk [id]-2.md".
  std::string stem = n.has_extension() ? n.stem().native() : name;
  std::string ext = n.has_extension() ? n.extension().native().substr(1) : std::string();
  if (!util::is_valid_utf8(stem)) stem = "file";
  if (ext.empty() || !util::is_valid_utf8(ext)) ext = "md";
  for (int i = 2; i <= 999; ++i) {
    fs::path candidate = folder / (stem + "-" + std::to_string(i) + "." + ext);
    if (!taken(candidate)) return candidate;
  }
  // Reached when the plain name and the numbers 2 to 999 are all taken. "-" and the UUID are the
  // 37 bytes that kSuffixBudget sets aside.
  return folder / (stem + "-" + util::uuid_v4() + "." + ext);
}

util::Result<YoutubeImportResult> import_youtube_to_vault(const std::string& vault_text, const std::string& url,
                                                          const Settings& settings,
                                                          const indexer::media::tools::Settings& tools) {
  auto id = extract_video_id(url, settings.video_site);
  // The length is checked before the id goes into an address or a file name.
  if (!id || id->size() > kMaxIdBytes) return util::err("Not a valid YouTube URL");
  if (auto loaded = util::TextPattern::load(); !loaded) return util::err("Could not import the video: " + loaded.error());
  const util::http::Options client = client_options(settings);
  const std::string watch = watch_url(*id, settings.video_site);
  auto page = fetch_text(watch, client, kPageTooLarge, "Could not fetch the video page: ");
  if (!page.ok()) return std::move(page).take_error();
  // A missing or withdrawn video is said as such, before its error page is read for captions it cannot have.
  if (page->status == 404 || page->status == 410) {
    return util::err("This video could not be found (" + util::http::status_line(page->status) +
                         "). Check the link.",
                     util::ErrorKind::not_found);
  }
  if (page->status >= 400) {
    return util::err("Could not fetch the video page (" + util::http::status_line(page->status) + ")");
  }
  const std::string title = page_title(page->text, *id);
  auto track = caption_track(page->text, settings.video_site);
  if (!track.ok()) return std::move(track).take_error();
  std::string captions;
  // A page without a caption track is no error: `captions` stays empty and the download can still
  // succeed. Only a failure to read the track or fetch its text ends the import here.
  if (*track) {
    auto found = fetch_captions(**track, client);
    if (!found.ok()) return std::move(found).take_error();
    captions = found->value_or("");
  }
  // Captions of white space alone count as none, both for the file beside the video and for the
  // fallback note.
  const bool has_captions = !util::trim(captions).empty();

  const fs::path vault(vault_text);
  std::error_code ec;
  fs::create_directories(vault, ec);
  if (ec) return util::err(ec.message());
  const std::string base = base_name(title, *id);

  // Asked once and kept, because the messages after a failed download depend on the same answer.
  const bool video_ready = indexer::media::tools::video_ready(tools);
  if (video_ready) {
    auto video = download_youtube_video(vault, *id, base, watch, tools);
    // Success only for a file the indexer will take up.
    if (video.ok() && (indexer::processed::should_skip_path(*video) || !indexer::parsers::text::is_indexable_path(*video))) {
      // The path is still needed for the removal, so the file goes before `video` is overwritten
      // with the error. That error then takes the same way as a failed download, to the log and
      // the captions.
      fs::remove(*video, ec);
      video = util::err("the downloaded file type cannot be indexed");
    }
    if (video.ok()) {
      YoutubeImportResult result{*video, title, ""};
      if (has_captions) {
        // Named after the path the download returned, not after `base`, so that the two files
        // belong together.
        auto side = util::write_new_file(vault, [&] { return indexer::processed::captions_sidecar_path(*video); },
                                         util::write_text(captions));
        // Without it the video is imported all the same, only without its captions.
        util::log::write_if_failed("youtube", "the captions could not be kept beside the video", side);
        result.message = "Imported " + quoted(title) +
                         ". Processing now: speech, captions, and on-screen text. This can take a minute.";
      } else {
        result.message = "Imported " + quoted(title) + ". Processing now: speech and on-screen text. This can take a minute.";
      }
      return result;
    }
    util::log::write("youtube", "download failed, falling back to captions: " + video.error());
  }
  // A missing download helper is said as such: the link itself may be fine.
  const bool downloader_missing = video_ready && !indexer::media::tools::find_yt_dlp(tools).ok();

  if (!has_captions) {
    if (downloader_missing) return util::err(std::string("No captions for this video. ") + kNeedsYtDlp);
    if (video_ready) {
      return util::err(
          "Could not download this video and it has no captions. Try another link, or download the file yourself and "
          "Add files.");
    }
    return util::err(
        "No captions for this video. Install Video & audio in Features, then import again. We'll download the file and "
        "transcribe it on this computer.");
  }
  // downloader_missing has to be tested first: it implies video_ready, so the other order would
  // never show the yt-dlp hint.
  const char* note = downloader_missing ? kNeedsYtDlp
                     : video_ready      ? "Video download did not work for this link, so captions were saved instead."
                                        : "Captions only. Install Video & audio in Features, then import again for a "
                                          "full local transcript and visual journal.";
  // A second import of the same video whose note is still there gets a numbered name beside the
  // first.
  auto doc = util::write_new_file(vault, [&] { return unique_path(vault, base + ".md"); },
                                  util::write_text(captions_document(title, watch, captions, note)));
  if (!doc.ok()) return std::move(doc).take_error();
  return YoutubeImportResult{*doc, title, "Imported " + quoted(title) + " from captions. Search stays offline."};
}

}  // namespace imports::youtube
