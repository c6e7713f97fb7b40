/*
 * Fetches one http or https address, checks that the answer is text, and writes it as a Markdown
 * document into the vault folder. import_url_to_vault drives everything: it loads the pattern
 * library, sends the request, judges status, type and decoded text, and touches the disk only once
 * there is text to keep. For a page in HTML, extract_title and html_to_text each read the same
 * decoded body and pass what they find through decode_entities. The title then serves twice, as
 * the document's heading and, through sanitize_filename, as its file name.
 */
#include "imports/url_import.h"

#include "account/home.h"
#include "imports/character_references.h"
#include "imports/import_policy.h"
#include "imports/text_answer.h"
#include "util/ascii_case.h"
#include "util/http.h"
#include "util/place_file.h"
#include "util/text_pattern.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace imports::url_import {
namespace {

constexpr std::chrono::seconds kTimeout{20};

// The Content-Type counts only when every byte is visible ASCII or a tab.
std::string clean_content_type(const std::string& value) {
  // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers and fail the
  // 0x7E test. One bad byte drops the whole value, and the import then goes on as if no type had
  // been declared, which is_text_type accepts.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "";
  }
  return value;
}

// Sets `error` only when the address cannot be parsed. An address without a host gives "page", so
// the title that falls back on it is never empty.
std::optional<std::string> url_host(const std::string& url, std::string& error) {
  auto parts = util::http::url_parts(url);
  if (!parts) {
    error = parts.error();
    return std::nullopt;
  }
  return parts->host.empty() ? std::string("page") : parts->host;
}

}  // namespace

std::string decode_entities(const std::string& text) {
  static constexpr CharacterReference kRefs[] = {{"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"}, {"&gt;", ">"},
                                                 {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
  return decode_references(text, kRefs);
}

std::string html_to_text(const std::string& html) {
  // The order matters. Script, style, nav, header, footer and aside go first, together with what
  // they enclose, because the last rule removes only the tags and would leave their contents as
  // text. Headings, line breaks, paragraph ends and list items must also become line feeds and "#"
  // marks before that last rule takes their tags away.
  static const std::pair<const char*, const char*> kSteps[] = {
      {"(?is)<script[^>]*>.*?</script>", " "}, {"(?is)<style[^>]*>.*?</style>", " "},
      {"(?is)<nav[^>]*>.*?</nav>", " "},       {"(?is)<header[^>]*>.*?</header>", " "},
      {"(?is)<footer[^>]*>.*?</footer>", " "}, {"(?is)<aside[^>]*>.*?</aside>", " "},
      {"(?i)<h1[^>]*>", "\n\n# "},             {"(?i)<h2[^>]*>", "\n\n## "},
      {"(?i)<h3[^>]*>", "\n\n### "},           {"(?i)<br\\s*/?>", "\n"},
      {"(?i)</p>", "\n\n"},                    {"(?i)</li>", "\n"},
      {"(?is)<[^>]+>", " "}};
  std::string text = html;
  for (const auto& [pattern, with] : kSteps) util::TextPattern(pattern).replace_all(text, with);
  // Decoded only after the tags are gone: "a &lt;b&gt; c" ends as "a <b> c", whereas decoding
  // first would turn it into a tag and lose it.
  text = decode_entities(text);

  // Line by line over the text itself: a page of millions of short lines must not become millions of strings.
  std::string out;
  auto ends_with = [&](std::string_view s) { return out.size() >= s.size() && out.compare(out.size() - s.size(), s.size(), s) == 0; };
  for (size_t start = 0; start < text.size();) {
    // Without a further line feed find gives npos, which min turns into the text's size; `start`
    // then moves past the size and the loop ends.
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim(line);
    // A run of blank lines adds at most two line feeds: "a\n\n\n\nb" becomes "a\n\nb". A text line
    // adds its own line feed only when the output does not already end in one.
    if (!line.empty()) {
      if (!out.empty() && !ends_with("\n")) out += '\n';
      out += line;
    } else if (!ends_with("\n\n")) {
      out += '\n';
    }
    start = end + 1;
  }
  return std::string(util::trim(out));
}

std::optional<std::string> extract_title(const std::string& html) {
  static const util::TextPattern title_re("(?is)<title[^>]*>(.*?)</title>");
  std::vector<std::string> groups;
  if (!title_re.find(html, &groups)) return std::nullopt;
  const std::string decoded = util::label_text(decode_entities(groups[0]));
  // Runs of white space (line feeds included) become one blank, read in place and only up to the cap: a title
  // of millions of words costs what reading it costs.
  std::string title;
  size_t chars = 0;
  bool blank_pending = false;
  for (size_t i = 0; i < decoded.size() && chars < kMaxTitleChars;) {
    const size_t at = i;
    if (util::is_white_space(util::next_code_point(decoded, i))) {
      // White space is only remembered here and written when a visible character follows, so
      // leading and trailing blanks never reach the title.
      blank_pending = !title.empty();
      continue;
    }
    if (blank_pending) {
      // The blank and the character after it need two places. At 298 characters both still fit and
      // make 300; at 299 the title ends there.
      if (chars + 1 >= kMaxTitleChars) break;  // a title never ends in the blank before a cut word
      title += ' ';
      ++chars;
      blank_pending = false;
    }
    // Copies all bytes of the code point that next_code_point stepped over, so a character of
    // several bytes counts once and is never cut.
    title.append(decoded, at, i - at);
    ++chars;
  }
  if (title.empty()) return std::nullopt;
  return title;
}

std::string sanitize_filename(const std::string& title) {
  std::string mapped = title;
  for (char& c : mapped) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Everything but ASCII letters, digits, "-" and "_" ends up separating words, path separators
    // and dots included: "a.b/c" gives "a-b-c". Each byte of a non-ASCII character becomes a
    // blank, so a title wholly in another script falls back to "imported-page".
    if (!(std::isalnum(u) && u < 0x80) && c != ' ' && c != '-' && c != '_') c = ' ';
  }
  std::string out;
  int words = 0;
  for (std::string_view word : util::split_white_space(mapped)) {
    if (words++ == 10) break;
    if (!out.empty()) out += '-';
    out += word;
  }
  if (out.empty()) return "imported-page";
  // Only ASCII is left at this point, so a cut at 80 bytes cannot split a character.
  return out.substr(0, 80);
}

util::Result<UrlImportResult> import_url_to_vault(const std::string& vault_text, const std::string& raw_url,
                                                  const std::string& site, const Settings& settings) {
  const std::string url(util::trim(raw_url));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return util::err("Enter an http or https URL");
  if (auto loaded = util::TextPattern::load(); !loaded) return util::err("Could not import the page: " + loaded.error());

  util::http::Request request;
  request.url = url;
  request.headers = {{"Accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8"}};
  request.options.timeout = kTimeout;
  request.options.max_redirects = 5;
  request.options.user_agent = "LirvexVaultBot/1.0 (+" + site + ")";
  request.options.max_body_bytes = kMaxPageBytes;
  request.options.address_check = import_policy::address_check(settings);
  request.options.only_own_headers = true;
  // The callback writes this local by reference, so a send that fails midway still leaves the
  // status known.
  std::optional<long> answered;  // the status, once an answer's headers are in
  request.on_response = [&](long status, std::optional<uint64_t>) { answered = status; };
  auto response = util::http::send(request);
  auto status_error = [](long status) { return util::err("Could not fetch URL (" + util::http::status_line(status) + ")"); };
  if (!response.ok()) {
    // The order of these tests decides the message. An answer of 404 whose body also breaks the
    // size limit is reported by its status, not as a page that is too large.
    if (response.error_kind() == util::ErrorKind::refused) return util::err(import_policy::kLocalRefused);
    if (answered && (*answered < 200 || *answered > 299)) return status_error(*answered);
    if (response.error_kind() == util::ErrorKind::too_large) return util::err(kPageTooLarge);
    return import_policy::fetch_failure("Could not fetch URL: ", std::move(response).take_error(), kTimeout);
  }
  if (!response->success()) return status_error(response->status);
  const std::string content_type = clean_content_type(response->content_type);
  const std::string type =
      util::ascii_lower(util::trim(std::string_view(content_type).substr(0, content_type.find(';'))));
  if (!text_answer::is_text_type(type)) return util::err(kNotAPage);
  // The limit is applied a second time because decoding can make the text longer than the bytes
  // that were received.
  auto read = text_answer::read(response->body, content_type, kMaxPageBytes);
  if (!read.ok() && read.error_kind() == util::ErrorKind::too_large) {
    return util::err(kPageTooLarge, util::ErrorKind::too_large);
  }
  if (!read.ok()) return util::err(kNotAPage, read.error_kind());
  const std::string body = std::move(*read);
  std::string().swap(response->body);  // the decoded text is all that is read from here on

  std::string parse_error;
  auto host = url_host(url, parse_error);
  if (!host) return util::err(parse_error);

  std::string title, text;
  if (content_type.find("text/plain") != std::string::npos || content_type.find("text/markdown") != std::string::npos) {
    // Plain text and Markdown skip html_to_text, whose tag rule would swallow text between "<" and
    // ">".
    title = *host;
    text = std::string(util::trim(body));
  } else {
    title = extract_title(body).value_or(*host);
    text = html_to_text(body);
  }
  // Tested before the folder is created, so a page without text leaves nothing on disk.
  if (util::trim(text).empty()) return util::err("No readable text found at this URL");

  const fs::path vault(vault_text);
  std::error_code ec;
  fs::create_directories(vault, ec);
  if (ec) return util::err(ec.message());
  const std::string document = "# " + title + "\n\nSource: " + import_policy::without_credentials(url) +
                               "\nImported: web page (network once) → stored locally for offline search.\n\n"
                               "## Content\n\n" + text + "\n";
  const std::string name = sanitize_filename(title) + ".md";
  // The callback settles the final path, so the result reports *placed rather than a path built
  // from `name`.
  auto placed = util::write_new_file(vault, [&] { return account::unique_dest_path(vault, name); },
                                     util::write_text(document));
  if (!placed.ok()) return std::move(placed).take_error();
  return UrlImportResult{*placed, title};
}

}  // namespace imports::url_import
