/*
 * Turns one audio or video file into a Markdown document by running local helpers and joining what
 * they return. transcribe_media probes the file, extracts its sound into a private work folder,
 * gets words from one of two speech engines, then samples stills for picture descriptions and text
 * recognition. Speech text keeps its SRT timings when there are any, so timed_lines and the plain
 * transcript are both made from the same string. The visual pass runs before the document is put
 * together, because the scene and on-screen sections stand ahead of the journal but are collected
 * along with it. A failed speech step ends the call for audio; for video it becomes a note, unless
 * sound and stills are both unreadable.
 */
#include "indexer/media/whisper.h"

#include "indexer/file_kind.h"
#include "indexer/media/ffmpeg.h"
#include "indexer/media/ocr.h"
#include "indexer/media/speech.h"
#include "indexer/media/tools.h"
#include "indexer/media/vision.h"
#include "indexer/media/vlm.h"
#include "indexer/notes/processed.h"
#include "util/path_text.h"
#include "util/private_folder.h"
#include "util/unicode_text.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace indexer::media::whisper {
namespace {

std::string trim(std::string_view s) { return std::string(util::trim(s)); }
size_t word_count(const std::string& s) { return util::split_white_space(s).size(); }
std::string first_chars(const std::string& s, size_t n) { return std::string(util::first_chars(s, n)); }

// Splits at '\n' and drops one '\r' before it. The loop also runs when start equals the size, so
// "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty line; callers skip blanks
// themselves.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Picks out the counter line that opens an SRT cue. An empty string is not digits, so callers test
// for blank lines separately.
bool only_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Gives the raw bytes without checking their encoding; each caller validates or repairs the UTF-8
// before the text reaches the document.
std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// At most one of text and note is filled: a branch that fails writes note and leaves text empty.
// Both can stay empty when an engine ran but produced no words.
struct Speech {
  std::string text;
  std::string note;
  std::string engine;  // what turned the sound into words, for the notes; empty when nothing did
};

// Letters (and letter numbers) of any script count as alphabetic.
bool has_alpha(const std::string& s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Invalid UTF-8 ends the scan, so only a letter found before the bad bytes counts. Stopping on
    // zero as well keeps the loop from standing still.
    if (n <= 0) return false;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
        return true;
      default:
        break;
    }
    p += n;
    left -= n;
  }
  return false;
}

// The first plain sentence of a picture-model section (not a heading, list, note, code or table line).
std::optional<std::string> scene_caption(const std::string& section) {
  for (const auto& raw : lines_of(section)) {
    std::string t = trim(raw);
    // The empty test must come first, since t[0] is read right after it.
    if (t.empty() || std::string("#-_`|").find(t[0]) != std::string::npos) continue;
    // The length is in bytes, and nine are needed: "Two cats" (8) is passed over, "A dog ran" (9)
    // is taken.
    if (!has_alpha(t) || t.size() <= 8) continue;
    return t;
  }
  return std::nullopt;
}

// Collects the lines below a text heading of a picture-model section. Nothing is kept before one
// of the two headings is seen, and the next "### " heading or a line starting with "-" ends the
// block.
std::vector<std::string> model_text_lines(const std::string& section) {
  std::vector<std::string> out;
  bool gathering = false;
  for (const auto& raw : lines_of(section)) {
    std::string t = trim(raw);
    if (!gathering) {
      // rfind with position 0 is a prefix test. The heading line itself is consumed here and does
      // not become a text line.
      gathering = t.rfind("### Text read from the picture", 0) == 0 || t.rfind("### Text Florence", 0) == 0;
      continue;
    }
    if (t.rfind("### ", 0) == 0 || t.rfind("-", 0) == 0) break;
    if (t.rfind("```", 0) == 0) continue;
    // Strips backquotes from both ends, so "`EXIT`" becomes "EXIT". A line of nothing but
    // backquotes finds no start and turns into an empty string, which the next test drops.
    size_t b = t.find_first_not_of('`'), e = t.find_last_not_of('`');
    t = b == std::string::npos ? "" : trim(t.substr(b, e - b + 1));
    if (t.empty() || !has_alpha(t)) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::string format_clock(float seconds) {
  // Must come before the rounding and the cast: NaN, infinity and negative values have no usable
  // unsigned form.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return "0:00";
  // Rounding to whole seconds happens before the split into units, so 59.6 becomes 60 and prints
  // "1:00", not "0:60"; 3599.5 likewise crosses into the hour form as "1:00:00".
  double r = std::round(static_cast<double>(seconds));
  // Converting a double beyond the range of uint32_t is undefined, so larger values are held at
  // the maximum. For example, 3725 splits into 1, 2 and 5 and prints "1:02:05".
  uint32_t t = r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r);
  uint32_t h = t / 3600, m = (t % 3600) / 60, s = t % 60;
  char buf[32];
  if (t < 3600)
    std::snprintf(buf, sizeof buf, "%u:%02u", m, s);
  else
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u", h, m, s);
  return buf;
}

std::string timed_lines(const std::string& speech) {
  std::string out;
  // The start time of the cue being read. The first text line after it uses it up, so further
  // lines of the same cue become plain bullets: a cue at 00:00:05,000 with "Hello" and "there"
  // gives "- **00:00:05**: Hello" and "- there". A cue without text has its time replaced by the
  // next one.
  std::optional<std::string> pending;
  for (const auto& raw : lines_of(speech)) {
    std::string t = trim(raw);
    if (t.empty() || only_digits(t)) continue;
    if (size_t arrow = t.find("-->"); arrow != std::string::npos) {
      std::string time = trim(t.substr(0, arrow));
      for (auto& c : time)
        if (c == ',') c = '.';
      // Eight characters keep "00:00:05" of "00:00:05.000", dropping the milliseconds.
      pending = first_chars(time, 8);
      continue;
    }
    if (pending) {
      out += "- **" + *pending + "**: " + t + "\n";
      pending.reset();
    } else {
      out += "- " + t + "\n";
    }
  }
  return out;
}

util::Result<std::string> transcribe_media(const tools::Settings& settings, const fs::path& path) {
  const std::string file_name = path.filename().native();
  const std::string name = util::is_valid_utf8(file_name) && !file_name.empty() ? file_name : "video";
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) return util::err(ec.message());
  if (bytes == 0) return util::err("This file is empty (0 bytes), so there is nothing to transcribe.", util::ErrorKind::damaged);
  const ffmpeg::MediaProbe probe = ffmpeg::probe_media(settings, path);
  const file_kind::FileKind* kind = file_kind::of_path(path);
  // A file of no known kind counts as not audio, so the picture steps run for it and speech
  // failures become notes.
  const bool audio_only = kind && kind->kind == file_kind::Kind::audio;

  // The sound, the transcripts and the stills all lie in this folder, so the guard has to stay in
  // scope until the last of them has been read.
  auto work = util::PrivateFolder::create(kWorkFolderPrefix);
  if (!work) return std::move(work).take_error();
  const fs::path dir = work->path();

  // ---- speech
  Speech speech;
  std::string audio_unread;  // why no sound could be read from the file
  // Skips the extraction only when the probe saw pictures but no sound. A probe that found neither
  // codec still goes on to the extraction, whose error then says what is wrong.
  if (probe.video_codec && !probe.audio_codec) {
    speech.note = "No audio track in this file.";
    audio_unread = "no audio track";
  } else {
    const std::string visual_tail = ". Visual journal below is still included.";
    const fs::path wav = dir / "audio.wav";
    // Each following else-if is reached only when the steps before it succeeded or did not apply,
    // so every branch below can rely on the extracted sound file. The names model and cli stay in
    // scope through the chain, which is how the last branch can use both.
    if (auto r = ffmpeg::extract_wav_16k_mono(settings, path, wav); !r) {
      // A hung ffmpeg is no missing feature: its time-out is said as it is.
      const bool timed_out = r.error_kind() == util::ErrorKind::timed_out;
      if (audio_only && r.error_kind() == util::ErrorKind::damaged) {
        return util::err("This audio file is damaged or not in a format this application reads (" + r.error() + ").",
                         util::ErrorKind::damaged);
      }
      if (audio_only) {
        return util::err(timed_out ? std::string(r.error())
                                   : r.error() + " Install the Video & audio feature, then use Reindex errors on the Upload screen.",
                         r.error_kind());
      }
      speech.note = "No usable audio track (" + r.error() + ")" + visual_tail;
      // Set only when the sound itself could not be had, not when recognition failed, because the
      // visual part uses it to decide whether the whole file is unreadable.
      audio_unread = r.error();
    } else if (!tools::whisper_cli_road(settings) && speech::model_present(settings.speech_model)) {
      // whisper-cli could not be had here: the same model family on the application's own runtime.
      auto srt = speech::transcribe_wav(speech::model_folder(settings.speech_model), wav);
      speech.engine = "Whisper tiny.en on ONNX Runtime";
      if (!srt) {
        if (audio_only) return util::err("Speech recognition failed: " + srt.error());
        speech.note = "Speech recognition failed: " + srt.error() + visual_tail;
      } else {
        speech.text = *srt;
      }
    } else if (auto model = ffmpeg::ensure_whisper_model(settings); !model) {
      if (audio_only)
        return util::err("Whisper model missing: " + model.error() +
                         ". Install Video & audio in Features (downloads ~140MB once).");
      speech.note = "Whisper model missing: " + model.error() + visual_tail;
    } else if (auto cli = tools::find_whisper_cli(settings); !cli) {
      if (audio_only) return std::move(cli).take_error();
      speech.note = cli.error();
    } else {
      // The value after -of is a path without extension, so whisper-cli writes out.srt and out.txt
      // into the work folder. Both forms are asked for because the timed one is preferred and the
      // plain one is the fallback.
      auto out = tools::run_helper(settings, tools::Helper::whisper,
                                   {cli->native(), "-m", util::lossy_utf8(model->native()), "-f",
                                    util::lossy_utf8(wav.native()), "-otxt", "-osrt", "-of",
                                    util::lossy_utf8((dir / "out").native()), "-np"});
      speech.engine = "Whisper.cpp";
      if (!out) {
        // A time-out is said as it is; a program that cannot start gets the Part's wording.
        const bool timed_out = out.error_kind() == util::ErrorKind::timed_out;
        const std::string what = timed_out ? std::string(out.error()) : "Could not run whisper-cli: " + out.error();
        if (audio_only) return util::err(what, out.error_kind());
        speech.note = what + visual_tail;
      } else if (!out->success()) {
        // Error output may hold any bytes, so it is repaired before it is shortened and shown.
        const std::string err = util::lossy_utf8(out->err);
        if (audio_only) return util::err("Whisper failed: " + trim(first_chars(err, 240)));
        speech.note = "Whisper failed: " + trim(first_chars(err, 200)) + visual_tail;
      } else if (auto srt = read_text(dir / "out.srt"); srt && util::is_valid_utf8(*srt) && !trim(*srt).empty()) {
        speech.text = *srt;
      } else if (std::error_code e2; fs::is_regular_file(dir / "out.txt", e2)) {
        speech.text = util::lossy_utf8(read_text(dir / "out.txt").value_or(""));
      }
    }
  }

  // ---- visual journal
  std::vector<std::string> scene_captions, on_screen;
  std::string journal;
  if (!audio_only) {
    auto frames = ffmpeg::extract_keyframes(settings, path, dir / "frames", 12);
    // A file with neither readable sound nor pictures (empty, damaged) is an error, not a note.
    if (!audio_unread.empty() && (!frames || frames->empty()))
      return util::err("Could not read this video: neither sound nor pictures could be extracted (" + audio_unread +
                       "; " + (frames ? std::string("no still frames") : std::string(frames.error())) + ").");
    if (!frames) {
      journal = "## Visual journal\n\nFrame extract failed: " + frames.error() + "\n\n";
    } else if (frames->empty()) {
      journal = "## Visual journal\n\nNo still frames could be sampled from this file.\n\n";
    } else {
      const size_t n = frames->size();
      std::string ocr_stopped;  // why the stills left are not read
      journal = "## Visual journal\n\nSampled " + std::to_string(n) + " keyframe" + (n == 1 ? "" : "s") +
                " (about one still every 2 seconds).\n\n";
      for (size_t k = 1; k <= n; ++k) {
        const fs::path& still = (*frames)[k - 1];
        // Stills are taken to be two seconds apart, so the first is at 0:00 and the fourth at
        // 0:06; the "~" marks the time as approximate.
        const std::string clock = format_clock(static_cast<float>((k - 1) * 2));
        journal += "\n### Scene " + std::to_string(k) + " (~" + clock + ")\n\n";
        auto profile = vision::analyze_image(still);
        // A still that cannot be analyzed is left out of the later steps too: the text section
        // needs the width and height from its profile.
        if (!profile) {
          journal += "Could not analyze still: " + profile.error() + "\n\n";
          continue;
        }
        journal += vision::render_visual_markdown(*profile);
        // Only the first three stills go to the picture model, so scene captions come from those
        // alone. A failure there leaves no trace in the journal.
        if (k <= 3) {
          if (auto section = vlm::describe_image(settings, still)) {
            if (auto caption = scene_caption(*section)) scene_captions.push_back("~" + clock + ": " + *caption);
            for (const auto& t : model_text_lines(*section)) on_screen.push_back("~" + clock + ": " + t);
            journal += *section;
          }
        }
        // One tesseract pass per still gives both the plain lines and the section. Once it runs out of time the
        // stills left are not tried: each would cost the whole limit again.
        if (!ocr_stopped.empty()) {
          journal += "_On-screen text not read: " + ocr_stopped + "._\n\n";
          continue;
        }
        const ocr::TesseractRead read = ocr::read_words(settings, still);
        if (read.outcome == ocr::TesseractRead::Outcome::timed_out) {
          ocr_stopped = tools::timed_out_text(settings, tools::Helper::tesseract) +
                        "; this video is read again at the next start";
          journal += "_On-screen text not read: " + ocr_stopped + "._\n\n";
        } else if (!read.words.empty()) {
          std::string text = trim(ocr::full_text(read.words));
          if (!text.empty()) on_screen.push_back("~" + clock + ": " + text);
          journal += ocr::render_ocr_section(read.words, profile->width, profile->height);
        } else if (read.outcome == ocr::TesseractRead::Outcome::read) {
          journal += "_No on-screen text detected in this still._\n\n";
        } else {
          journal += "_Install Text in images in Features to read on-screen text in each scene._\n\n";
        }
      }
    }
  }

  // ---- captions left beside the file by a video import
  std::string captions;
  if (auto text = read_text(processed::captions_sidecar_path(path))) captions = trim(util::lossy_utf8(*text));

  // Joins the speech into one running line, without cue counters and arrow lines, so that the word
  // counts below measure spoken words only.
  std::string spoken;
  for (const auto& raw : lines_of(speech.text)) {
    std::string t = trim(raw);
    if (t.empty() || only_digits(t) || t.find("-->") != std::string::npos) continue;
    if (!spoken.empty()) spoken += ' ';
    spoken += t;
  }
  const size_t sw = word_count(spoken), cw = word_count(captions);
  // Captions need at least 8 words, and either the speech has fewer than 8 or the captions have
  // more than twice as many. With 100 spoken words, 201 caption words are used and 200 are not;
  // with 5 spoken words, 8 are enough.
  const bool use_captions = cw >= 8 && (sw < 8 || cw > 2 * sw);

  std::string doc = "## What was said\n\n";
  // The same limit as sw < 8 above, so a real transcript is kept even when captions win, and they
  // are added below it.
  if (sw > 7) {
    doc += "- Spoken words: " + std::to_string(sw) + "\n\n";
    if (speech.text.find("-->") != std::string::npos) {
      std::string timed = timed_lines(speech.text);
      // Falls back to the raw text when no line survived the formatting, so the heading does not
      // stand over nothing.
      doc += "### Timed transcript\n\n" + (timed.empty() ? speech.text : timed) + "\n";
    }
    doc += "### Plain transcript\n\n" + trim(spoken) + "\n\n";
    if (use_captions) doc += "### YouTube captions\n\n" + captions + "\n\n";
  } else if (use_captions) {
    if (!speech.note.empty()) doc += speech.note + " Using YouTube captions instead.\n\n";
    doc += "- Caption words: " + std::to_string(cw) + "\n\n" + captions + "\n\n";
  } else if (!speech.note.empty()) {
    doc += speech.note + "\n\n";
  } else if (!trim(spoken).empty()) {
    doc += trim(spoken) + "\n\n";
  } else if (captions.empty()) {
    doc += "No speech or captions found for this video.\n\n";
  }

  doc += "## What's going on\n\n";
  if (audio_only) {
    doc += !trim(spoken).empty() || !trim(captions).empty() ? "Sound only: see What was said above.\n\n"
                                                           : "Sound only, and no speech was found in it.\n\n";
  } else if (!scene_captions.empty()) {
    doc += "Scene by scene:\n\n";
    for (const auto& c : scene_captions) doc += "- " + c + "\n";
    doc += "\n";
  } else if (!trim(spoken).empty() || !trim(captions).empty()) {
    doc += "See What was said above for the spoken content. Scene captions need What's in a photo in Features.\n\n";
  } else {
    doc += "No scene summary yet. Speech and captions are above when available. Color and object notes are in Visual "
           "journal below.\n\n";
  }

  doc += "## On-screen text\n\n";
  if (audio_only) {
    doc += "None: this file has sound only.\n\n";
  } else if (!on_screen.empty()) {
    doc += "Words visible in sampled scenes:\n\n";
    for (const auto& e : on_screen) doc += "- " + e + "\n";
    doc += "\n";
  } else if (tools::find_tesseract(settings)) {
    doc += "No readable words found on sampled stills.\n\n";
  } else {
    doc += "Install Text in images in Features to read words shown on screen (a video in a watch folder is read again "
           "at the next start).\n\n";
  }

  // A line break in the file name would split this list item, so the name is escaped onto one
  // line.
  doc += "## File\n\n- Name: `" + processed::name_on_one_line(name) + "`\n- Bytes: " + std::to_string(bytes) + "\n";
  if (probe.duration_secs) doc += "- Duration: " + format_clock(*probe.duration_secs) + "\n";
  if (probe.width && probe.height) {
    doc += "- Video: " + std::to_string(*probe.width) + "\u00d7" + std::to_string(*probe.height);
    if (probe.fps) doc += " @ " + vision::two_decimals(*probe.fps) + " fps";
    doc += "\n";
  }
  if (probe.video_codec) doc += "- Video codec: " + *probe.video_codec + "\n";
  if (probe.audio_codec) doc += "- Audio codec: " + *probe.audio_codec + "\n";
  if (probe.bitrate_kbps) doc += "- Bitrate: " + std::to_string(*probe.bitrate_kbps) + " kb/s\n";
  doc += "\n";
  // Empty for audio, so such a document has no journal heading.
  doc += journal;
  doc += "## Extract notes\n\n- Engine: local ffmpeg" + (speech.engine.empty() ? "" : " + " + speech.engine) +
         " (offline). Scene colors from pixels. On-screen type from Tesseract when installed.\n- This is not cloud Gemini visual understanding; it is a structured local "
         "journal of speech + sampled stills.\n";
  // The captions side file stays: it is archived with the original, so a re-extraction still has it.
  return doc;
}

}  // namespace indexer::media::whisper
