#include "imports/youtube.h"

#include "imports/character_references.h"
#include "imports/import_policy.h"
#include "indexer/media/tools.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "util/ascii_case.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/place_file.h"
#include "util/process.h"
#include "util/private_folder.h"
#include "util/text_pattern.h"
#include "util/unicode_text.h"
#include "util/uuid.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace fs = std::filesystem;

namespace imports::youtube {
namespace {

constexpr size_t kMaxIdBytes = 64;
constexpr std::chrono::seconds kTimeout{45};
constexpr size_t kMaxPageBytes = 32u << 20;
constexpr const char* kPageTooLarge = "This video page is larger than 32 MiB and was not imported.";
constexpr const char* kCaptionsTooLarge = "The captions of this video are larger than 32 MiB and were not imported.";
// Longest suffix any file of one import gets after its base name: "-" and a UUID, then ".captions.txt".
constexpr size_t kSuffixBudget = 37 + 13;
constexpr const char* kYtDlpOutputStem = "video";

bool is_id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at);
  s = std::move(out);
}

// One caption element's text appended to `out` as the five replacements in a row, line feeds to blanks and
// repeated markup removal would leave it, in one scan that writes each byte at most once:
// - "&amp;" is decoded first, and the "&" it gives may begin one of the other four ("&amp;lt;" is "<"); nothing
//   is decoded twice;
// - a span from a "<" through the first ">" after it goes; a "<" with no ">" after it stays, with the rest.
void append_caption_text(std::string_view in, std::string& out) {
  static constexpr std::pair<std::string_view, char> kAfterAmpersand[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"#39;", '\''}, {"quot;", '"'}};
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '\n'}) t[c] = true;
    return t;
  }();
  const size_t start = out.size();
  out.resize(start + in.size());  // decoding and removal only ever shorten the text
  char* const base = out.data();
  size_t w = start;
  std::optional<size_t> open;  // where an unmatched "<" was written
  for (size_t i = 0; i < in.size();) {
    size_t run = i;
    while (run < in.size() && !kSpecial[static_cast<unsigned char>(in[run])]) ++run;
    std::memcpy(base + w, in.data() + i, run - i);
    w += run - i;
    if (run == in.size()) break;
    char c = in[run];
    i = run + 1;
    if (c == '&') {
      if (in.substr(i, 4) == "amp;") i += 4;
      for (const auto& [name, decoded] : kAfterAmpersand) {
        if (in.substr(i, name.size()) == name) {
          c = decoded;
          i += name.size();
          break;
        }
      }
    } else if (c == '\n') {
      c = ' ';
    }
    base[w++] = c;
    if (c == '<' && !open) {
      open = w - 1;
    } else if (c == '>' && open) {
      w = *open;
      open.reset();
    }
  }
  out.resize(w);
}

util::http::Options client_options(const Settings& settings) {
  util::http::Options o;
  o.timeout = kTimeout;
  o.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
      "Safari/537.36";
  o.max_body_bytes = kMaxPageBytes;
  o.address_check = import_policy::address_check(settings);
  o.only_own_headers = true;
  return o;
}

struct Page {
  long status = 0;
  std::string text;
};

// `too_large` is the sentence for an answer over the size limit; other failures are `prefix` and a plain reason.
util::Result<Page> get_text(const std::string& url, const util::http::Options& client, const char* too_large,
                            const std::string& prefix) {
  util::http::Request r;
  r.url = url;
  r.options = client;
  auto response = util::http::send(r);
  if (!response.ok() && response.error_kind() == util::ErrorKind::too_large) return util::err(too_large);
  if (!response.ok() && response.error_kind() == util::ErrorKind::refused) {
    return util::err(import_policy::kLocalRefused, util::ErrorKind::refused);
  }
  if (!response.ok()) return import_policy::fetch_failure(prefix, std::move(response).take_error(), kTimeout);
  return Page{response->status, util::http::decode_body(response->body, response->content_type)};
}

std::string host_of_origin(const std::string& origin) {
  const size_t start = origin.find("://");
  if (start == std::string::npos) return "";
  std::string host = origin.substr(start + 3);
  if (host.empty() || host[0] == '[') return host;
  return host.substr(0, host.find(':'));
}

// Caption addresses come from the page: only the site's own hosts, and https unless it is the web origin.
bool caption_address_allowed(const std::string& url, const SiteHosts& hosts) {
  const std::string origin = util::http::origin_of(url);
  if (origin.empty()) return false;
  if (origin == util::http::origin_of(hosts.web_origin)) return true;
  if (origin.rfind("https://", 0) != 0) return false;
  const std::string host = host_of_origin(origin);
  const std::string main = util::ascii_lower(hosts.main_domain);
  return host == main || (host.size() > main.size() && host.compare(host.size() - main.size() - 1, std::string::npos,
                                                                    "." + main) == 0);
}

std::string count_words(const std::string& text) { return std::to_string(util::split_white_space(text).size()); }

std::string captions_document(const std::string& title, const std::string& watch, const std::string& captions,
                              const std::string& note) {
  std::string d;
  d += "# " + title + "\n\n";
  d += "Source: " + watch + "\n";
  d += "Imported: captions (network once) → stored locally for offline search.\n\n";
  d += "## What was said\n\n";
  d += "- Caption words: " + count_words(captions) + "\n";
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

int extension_rank(const fs::path& p) {
  const std::string ext = util::ascii_lower(util::path_to_text(p.extension()));
  if (ext == ".mp4") return 0;
  if (ext == ".mkv") return 1;
  if (ext == ".webm") return 2;
  return 3;
}

bool has_extension(const fs::path& p, std::initializer_list<const char*> list) {
  const std::string ext = util::ascii_lower(util::path_to_text(p.extension()));
  return std::any_of(list.begin(), list.end(), [&](const char* e) { return ext == std::string(".") + e; });
}

util::Error system_text(const std::error_code& ec) { return util::err(ec.message()); }

}  // namespace

std::optional<std::string> extract_video_id(const std::string& url, const SiteHosts& hosts) {
  const std::string lowered = util::ascii_lower(url);
  const std::string short_prefix = util::ascii_lower(hosts.short_domain) + "/";
  const std::string main_prefix = util::ascii_lower(hosts.main_domain) + "/";
  auto id_at = [&](size_t at) -> std::optional<std::string> {
    size_t end = at;
    while (end < url.size() && is_id_char(url[end])) ++end;
    if (end - at < 6) return std::nullopt;
    return url.substr(at, end - at);
  };
  for (size_t i = 0; i < lowered.size(); ++i) {
    if (lowered.compare(i, short_prefix.size(), short_prefix) == 0) {
      if (auto id = id_at(i + short_prefix.size())) return id;
    }
    if (lowered.compare(i, main_prefix.size(), main_prefix) == 0) {
      for (const char* kind : {"watch?v=", "embed/", "shorts/", "live/"}) {
        const size_t at = i + main_prefix.size();
        if (lowered.compare(at, std::char_traits<char>::length(kind), kind) != 0) continue;
        if (auto id = id_at(at + std::char_traits<char>::length(kind))) return id;
      }
    }
  }
  return std::nullopt;
}

std::string watch_url(const std::string& id, const SiteHosts& hosts) { return hosts.web_origin + "/watch?v=" + id; }

std::string plain_from_timedtext_xml(const std::string& xml) {
  // One scan: a hostile track of millions of references or tags must cost what reading it costs.
  const std::string_view all(xml);
  std::string result;
  for (size_t at = 0;;) {
    // "<text[^>]*>(.*?)</text>": when the first "<text" has no match, no later one has either.
    const size_t open = all.find("<text", at);
    if (open == std::string_view::npos) break;
    const size_t start = all.find('>', open + 5);
    if (start == std::string_view::npos) break;
    const size_t end = all.find("</text>", start + 1);
    if (end == std::string_view::npos) break;
    at = end + 7;

    const size_t before = result.size();
    if (before > 0) result += ' ';
    const size_t piece_at = result.size();
    append_caption_text(all.substr(start + 1, end - start - 1), result);
    const std::string_view piece = util::trim(std::string_view(result).substr(piece_at));
    if (piece.empty()) {
      result.resize(before);
      continue;
    }
    std::memmove(result.data() + piece_at, piece.data(), piece.size());
    result.resize(piece_at + piece.size());
  }
  return result;
}

std::string sanitize_filename(const std::string& title) {
  std::string s = title;
  for (char& c : s) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
  }
  std::string out(util::first_chars(util::trim(s), 80));
  return out.empty() ? "youtube-import" : out;
}

std::string base_name(const std::string& title, const std::string& id) {
  // Control and format characters (a right-to-left override makes "x\u202Efdp.exe" read as an innocent name)
  // have no place in a file name; a leading dot would hide the file from the indexer.
  std::string stem = util::without_control_and_format(sanitize_filename(title));
  stem.erase(0, stem.find_first_not_of(". "));
  const std::string tail = " [" + id + "]";
  const size_t budget = 255 > kSuffixBudget + tail.size() ? 255 - kSuffixBudget - tail.size() : 0;
  stem = std::string(util::trim(util::first_bytes(stem, budget)));
  auto looks_like_fragment = [&](const std::string& s) {
    return indexer::processed::is_ytdlp_format_file(s + tail + ".mp4") || indexer::processed::is_ytdlp_format_file(s + tail + ".md");
  };
  // The fragment clean-up and the indexer pass over names like "x.f22.mp4...": keep the title's dots out.
  if (looks_like_fragment(stem)) std::replace(stem.begin(), stem.end(), '.', '-');
  if (stem.empty()) stem = "youtube-import";
  return stem + tail;
}

std::string page_title(const std::string& html, const std::string& id) {
  static const util::TextPattern title_element("<title>([^<]+)</title>");
  std::vector<std::string> groups;
  if (!title_element.find(html, &groups)) return "YouTube " + id;
  std::string_view t = util::trim(groups[0]);
  static constexpr std::string_view kSuffix = " - YouTube";
  while (t.ends_with(kSuffix)) t.remove_suffix(kSuffix.size());
  t = util::trim(t);
  // Decoding only shortens: the first kMaxTitleChars decoded characters lie within this many of the raw ones.
  t = util::first_chars(t, kMaxTitleChars * std::string_view("&amp;").size());
  static constexpr CharacterReference kRefs[] = {{"&amp;", "&"}, {"&#39;", "'"}};
  return std::string(util::trim(util::first_chars(decode_references(t, kRefs), kMaxTitleChars)));
}

util::Result<std::optional<std::string>> scrape_caption_tracks(const std::string& html,
                                                               const util::http::Options& client,
                                                               const SiteHosts& hosts) {
  static constexpr std::string_view kKey = "\"captionTracks\":";
  const size_t key = html.find(kKey);
  if (key != std::string::npos) {
    const std::string after = html.substr(key + kKey.size());
    const size_t close = after.find(']');
    if (close != std::string::npos && close != 0) {
      util::Json tracks;
      if (!util::json_parse(after.substr(0, close + 1), tracks)) tracks = nullptr;
      if (tracks.is_array() && !tracks.empty()) {
        for (const auto& track : tracks) {
          if (!track.is_object() || !track.contains("baseUrl") || !track["baseUrl"].is_string()) continue;
          const std::string url = track["baseUrl"].get<std::string>();
          if (!caption_address_allowed(url, hosts)) return std::optional<std::string>();
          auto body = get_text(url, client, kCaptionsTooLarge, "Could not fetch this video's captions: ");
          if (!body.ok()) return std::move(body).take_error();
          return std::optional<std::string>(plain_from_timedtext_xml(body->text));
        }
        return util::err("Could not read this video's captions: the page lists caption tracks without an address.");
      }
    }
  }
  // Fallback: the caption-track address as it stands escaped inside the page's script text.
  std::string escaped = hosts.web_origin + "/api/timedtext";
  replace_all(escaped, "/", "\\/");
  const size_t at = html.find(escaped);
  if (at == std::string::npos) return std::optional<std::string>();
  const size_t end = html.find('"', at + escaped.size());
  if (end == std::string::npos || end == at + escaped.size()) return std::optional<std::string>();
  std::string url = html.substr(at, end - at);
  replace_all(url, "\\/", "/");
  replace_all(url, "\\u0026", "&");
  auto body = get_text(url, client, kCaptionsTooLarge, "");
  if (!body.ok()) return std::optional<std::string>();
  return std::optional<std::string>(plain_from_timedtext_xml(body->text));
}

std::vector<fs::path> list_download_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_regular_file(e) && !e) files.push_back(entry.path());
  }
  return files;
}

std::optional<fs::path> pick_merged_file(const std::vector<fs::path>& files, const std::string& base) {
  std::vector<fs::path> matches;
  for (const fs::path& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec) || indexer::processed::is_ytdlp_format_file(f)) continue;
    if (f.stem().native() == base) matches.push_back(f);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const fs::path& a, const fs::path& b) { return extension_rank(a) < extension_rank(b); });
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

void cleanup_ytdlp_fragments(const fs::path& vault, const std::string& id, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return;
  const std::string marker = "[" + id + "]";
  for (const auto& entry : it) {
    const std::string raw = entry.path().filename().native();
    const std::string name = util::is_valid_utf8(raw) ? raw : std::string();
    if (name.find(marker) == std::string::npos || !indexer::processed::is_ytdlp_format_file(entry.path())) continue;
    if (entry.path() == keep) continue;
    std::error_code e;
    fs::remove(entry.path(), e);
  }
}

fs::path unique_path(const fs::path& folder, const std::string& name) {
  auto taken = [&](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
  };
  if (!taken(folder / name)) return folder / name;
  const fs::path n(name);
  std::string stem = n.has_extension() ? n.stem().native() : name;
  std::string ext = n.has_extension() ? n.extension().native().substr(1) : std::string();
  if (!util::is_valid_utf8(stem)) stem = "file";
  if (ext.empty() || !util::is_valid_utf8(ext)) ext = "md";
  for (int i = 2; i <= 999; ++i) {
    fs::path candidate = folder / (stem + "-" + std::to_string(i) + "." + ext);
    if (!taken(candidate)) return candidate;
  }
  return folder / (stem + "-" + util::uuid_v4() + "." + ext);
}

void remove_stale_work_folders(const fs::path& temp) {
  util::remove_abandoned_private_folders(temp, kWorkFolderPrefix);
}

util::Result<fs::path> download_youtube_video(const fs::path& vault, const std::string& id, const std::string& base,
                                              const std::string& watch, const indexer::media::tools::Settings& tools) {
  auto yt_dlp = indexer::media::tools::ensure_yt_dlp(tools);
  if (!yt_dlp.ok()) return std::move(yt_dlp).take_error();

  // A fresh private folder: nobody else can plant files or links in it, and the title never reaches
  // yt-dlp's output template (which would expand "%(...)" fields in it).
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return system_text(ec);
  // Locked from its creation on: a download running in it is never taken for one an ended process left.
  remove_stale_work_folders(temp);
  auto work = util::PrivateFolder::create(std::string(kWorkFolderPrefix) + id + "-", temp);
  if (!work.ok()) return std::move(work).take_error();

  std::vector<std::string> argv = {yt_dlp->string(),
                                   "--no-playlist",
                                   "--no-mtime",
                                   "--no-part",
                                   "-f",
                                   "b[height<=720][ext=mp4]/b[ext=mp4]/b[height<=720]/bv*[height<=720]+ba/best",
                                   "--merge-output-format",
                                   "mp4",
                                   "-o",
                                   util::path_to_text(work->path() / (std::string(kYtDlpOutputStem) + ".%(ext)s")),
                                   watch};
  if (auto ffmpeg = indexer::media::tools::lookup_tool(tools, "ffmpeg", indexer::media::tools::kFfmpegCandidates)) {
    argv.push_back("--ffmpeg-location");
    argv.push_back(util::path_to_text(*ffmpeg));
  }
  util::process::Options run_options;
  run_options.pass_to_stderr = true;  // standard output belongs to the MCP mode
  auto run = util::process::run(argv, run_options);
  if (!run.ok()) return util::err("Could not run yt-dlp: " + run.error());
  if (!run->success()) return util::err("yt-dlp could not download this video");

  const std::vector<fs::path> files = list_download_files(work->path());
  std::optional<fs::path> keep = pick_merged_file(files, kYtDlpOutputStem);
  if (!keep) {
    auto first_fragment = [&](std::initializer_list<const char*> exts) -> std::optional<fs::path> {
      for (const fs::path& f : files) {
        if (indexer::processed::is_ytdlp_format_file(f) && has_extension(f, exts)) return f;
      }
      return std::nullopt;
    };
    auto video = first_fragment({"mp4", "mkv", "m4v", "webm"});
    auto audio = first_fragment({"m4a", "ogg", "mp3", "opus"});
    if (video && audio) {
      auto ffmpeg = indexer::media::tools::find_ffmpeg(tools);
      if (!ffmpeg.ok()) return std::move(ffmpeg).take_error();
      const fs::path out = work->path() / (std::string(kYtDlpOutputStem) + ".mp4");
      auto mux = indexer::media::tools::run_helper(tools, indexer::media::tools::Helper::ffmpeg,
                                                   {ffmpeg->string(), "-y", "-i", util::path_to_text(*video), "-i",
                                                    util::path_to_text(*audio), "-c", "copy", util::path_to_text(out)},
                                                   run_options);
      if (!mux.ok()) return util::err("Could not merge video and audio: " + mux.error());
      std::error_code e;
      if (!mux->success() || !fs::is_regular_file(out, e)) {
        return util::err("Could not merge the video and audio streams into one file");
      }
      keep = out;
    } else if (!files.empty()) {
      keep = files.front();
    } else {
      return util::err("Download finished but the video file was not found");
    }
  }

  std::string ext = keep->extension().native();
  ext = ext.size() > 1 && util::is_valid_utf8(ext) ? ext.substr(1) : "mp4";
  const std::string name = base + "." + ext;
  auto placed = util::write_new_file(vault, [&] { return unique_path(vault, name); }, util::write_copy_of(*keep));
  if (!placed.ok()) return std::move(placed).take_error();
  cleanup_ytdlp_fragments(vault, id, *placed);
  return *placed;
}

util::Result<YoutubeImportResult> import_youtube_to_vault(const std::string& vault_text, const std::string& url,
                                                          const Settings& settings,
                                                          const indexer::media::tools::Settings& tools) {
  auto id = extract_video_id(url, settings.video_site);
  if (!id || id->size() > kMaxIdBytes) return util::err("Not a valid YouTube URL");
  if (auto loaded = util::TextPattern::load(); !loaded) return util::err("Could not import the video: " + loaded.error());
  const util::http::Options client = client_options(settings);
  const std::string watch = watch_url(*id, settings.video_site);
  auto page = get_text(watch, client, kPageTooLarge, "Could not fetch the video page: ");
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
  auto captions_found = scrape_caption_tracks(page->text, client, settings.video_site);
  if (!captions_found.ok()) return std::move(captions_found).take_error();
  const std::string captions = captions_found->value_or("");
  const bool has_captions = !util::trim(captions).empty();

  const fs::path vault(vault_text);
  std::error_code ec;
  fs::create_directories(vault, ec);
  if (ec) return system_text(ec);
  const std::string base = base_name(title, *id);

  const bool video_ready = indexer::media::tools::video_ready(tools);
  if (video_ready) {
    auto video = download_youtube_video(vault, *id, base, watch, tools);
    // Success only for a file the indexer will take up.
    if (video.ok() && (indexer::processed::should_skip_path(*video) || !indexer::parsers::text::is_indexable_path(*video))) {
      fs::remove(*video, ec);
      video = util::err("the downloaded file type cannot be indexed");
    }
    if (video.ok()) {
      YoutubeImportResult result{*video, title, ""};
      if (has_captions) {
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
  const char* note = downloader_missing ? kNeedsYtDlp
                     : video_ready      ? "Video download did not work for this link, so captions were saved instead."
                                        : "Captions only. Install Video & audio in Features, then import again for a "
                                          "full local transcript and visual journal.";
  auto doc = util::write_new_file(vault, [&] { return unique_path(vault, base + ".md"); },
                                  util::write_text(captions_document(title, watch, captions, note)));
  if (!doc.ok()) return std::move(doc).take_error();
  return YoutubeImportResult{*doc, title, "Imported " + quoted(title) + " from captions. Search stays offline."};
}

}  // namespace imports::youtube
