/*
 * Tests asset lookup first on small tables compressed on the spot, then on the embedded table, and
 * finally checks the context built from that table. A lookup turns a request path into a stored
 * file, falling back to the page shell, and returns the decompressed body with its content type.
 * The context tests pin the page policy, window settings, icons and updater key that the
 * application starts with. Tables only view their entries, so the storage behind them must live as
 * long as the lookups.
 */
#include "config/assets.h"
#include "config/context.h"
#include "config/version.h"
#include "util/minisign.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// Compresses one body the way lookup expects to find it. The size variable goes in as the buffer's
// capacity and comes back as the number of bytes written, so the final resize cuts off the unused
// tail.
std::string pack(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Keeps the plain files, their compressed streams and the entries together with the table that
// views them. Use it where it was built: a copy's table would still point at the entries of the
// source.
struct Table {
  using Files = std::vector<std::pair<std::string, std::string>>;
  Files files;
  std::vector<std::string> streams;
  std::vector<config::embedded::EmbeddedAsset> entries;
  config::AssetTable table;

  explicit Table(Files f) : files(std::move(f)) {
    streams.reserve(files.size());
    for (const auto& [path, body] : files) streams.push_back(pack(body));
    // A separate loop, run once streams has stopped growing, so the strings the entries are made
    // from no longer move. The last field is the size before compression: 2 for "js".
    for (size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, streams[i], files[i].second.size()});
    // Comes last because assets is a span; adding entries afterwards could move them and leave it
    // dangling.
    table.assets = entries;
  }
};

// An exact file wins, then the path with ".html", then its index.html, and at last the shell.
// "/docs" finds "/docs.html", and "/guide" finds "/guide/index.html". The suffix is added once, so
// "never" must not appear. Escapes are decoded before the search, and the invalid "%zz" ends at
// the shell. The type follows the file served: a missing .js yields text/html.
TEST(AssetLookup, FollowsTheFallbackOrder) {
  Table t(Table::Files{{"/index.html", "<shell>"},
           {"/assets/app.js", "js"},
           {"/assets/a b.css", "css"},
           {"/docs.html", "docs page"},
           {"/guide/index.html", "guide page"},
           {"/guide.html.html", "never"}});
  struct Case {
    const char* request;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", "<shell>", "text/html"},
      {"", "<shell>", "text/html"},
      {"/index.html", "<shell>", "text/html"},
      {"/settings", "<shell>", "text/html"},
      {"/assets/app.js", "js", "text/javascript"},
      {"/assets/a%20b.css", "css", "text/css"},
      {"/docs", "docs page", "text/html"},
      {"/guide", "guide page", "text/html"},
      {"/assets/missing.js", "<shell>", "text/html"},
      {"/%zz", "<shell>", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = config::lookup_asset(t.table, c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
    EXPECT_EQ(r.value().body, c.body) << c.request;
    EXPECT_EQ(r.value().content_type, c.type) << c.request;
  }
}

// Without "/index.html" the last fallback is gone: exact matches still work, anything else must
// fail.
TEST(AssetLookup, NoPageShellIsAnErrorNotACrash) {
  Table t(Table::Files{{"/assets/app.js", "js"}});
  EXPECT_TRUE(config::lookup_asset(t.table, "/assets/app.js").ok());
  EXPECT_FALSE(config::lookup_asset(t.table, "/").ok());
  EXPECT_FALSE(config::lookup_asset(t.table, "/settings").ok());
}

// The entry itself is found, so the failure has to come from decompression and be returned as an
// error.
TEST(AssetLookup, CorruptStreamIsAnError) {
  std::string junk = "definitely not brotli";
  config::embedded::EmbeddedAsset entry{"/index.html", junk, 10};
  config::AssetTable table;
  table.assets = std::span<const config::embedded::EmbeddedAsset>(&entry, 1);
  EXPECT_FALSE(config::lookup_asset(table, "/").ok());
}

TEST(AssetLookup, EveryEmbeddedFileDecodesToItsSize) {
  auto made = config::embedded_asset_table();
  ASSERT_TRUE(made.ok()) << made.error();
  const config::AssetTable& table = *made;
  ASSERT_FALSE(table.assets.empty());
  bool has_index = false;
  for (const auto& asset : table.assets) {
    auto r = config::lookup_asset(table, asset.path);
    ASSERT_TRUE(r.ok()) << asset.path;
    // A missing file would also succeed by way of the shell; comparing paths proves that the entry
    // itself was served.
    EXPECT_EQ(r.value().path, asset.path);
    EXPECT_EQ(r.value().body.size(), asset.decoded_size) << asset.path;
    has_index = has_index || asset.path == "/index.html";
  }
  EXPECT_TRUE(has_index);
  EXPECT_EQ(config::lookup_asset(table, "/settings").value().path, "/index.html");
}

// A page's policy is the configured text followed by a script rule that lists 'self' and the one
// global digest.
TEST(Policy, PagesCarryTheConfiguredPolicyPlusTheBridgeDigest) {
  auto ctx = config::build_context(config::embedded_asset_table().value());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx.value().csp,
            "default-src 'self'; connect-src 'self' https://lirvex.app https://*.supabase.co; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' https://fonts.gstatic.com; "
            "img-src 'self' data: blob:");
  std::string page = ctx.value().page_csp("/index.html");
  EXPECT_EQ(page.rfind(ctx.value().csp, 0), 0u);
  ASSERT_EQ(ctx.value().assets.global_digests.size(), 1u);
  const std::string& digest = ctx.value().assets.global_digests[0];
  // 53 characters are two quotes, the 7 of "sha256-" and 44 of base64 for a 32-byte hash.
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_EQ(page, ctx.value().csp + "; script-src 'self' " + digest);
  EXPECT_EQ(config::script_digest("alert(1)").value(), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(Context, CarriesTheFixedValues) {
  auto built = config::build_context(config::embedded_asset_table().value());
  ASSERT_TRUE(built.ok()) << built.error();
  const auto& ctx = built.value();
  EXPECT_EQ(ctx.product_name, "Lirvex");
  EXPECT_EQ(ctx.version, config::version());
  EXPECT_EQ(ctx.identifier, config::kIdentifier);
  // These parts are literals, while the version text is compared with config::version(), so a new
  // version number means changing them here.
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 27u);
  EXPECT_EQ(ctx.package.package_name, "lirvex-desktop");
  EXPECT_EQ(ctx.package.description, "Lirvex Desktop: private local knowledge vault");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Lirvex");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(1200, 800));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(900, 600));
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(ctx.deep_link_schemes(), std::vector<std::string>{"lirvex"});
  EXPECT_EQ(ctx.default_window_icon.width, 32);
  EXPECT_EQ(ctx.default_window_icon.height, 32);
  EXPECT_EQ(ctx.icons.front(), "icons/32x32.png");
  const auto& updater = ctx.plugins["updater"];
  EXPECT_EQ(updater["endpoints"][0], "https://lirvex.app/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  // The shipped key must be one that update signatures can be checked against, not just a text of that size.
  auto key = util::minisign::parse_public_key(updater["pubkey"].get<std::string>());
  ASSERT_TRUE(key) << key.error();
  // A repeated initialisation returns 1 and a failure returns -1, so 0 or more is the right test.
  ASSERT_GE(::sodium_init(), 0);
  EXPECT_EQ(::crypto_core_ed25519_is_valid_point(key->key.data()), 1);
}

// Exactly three numeric parts without leading zeros are required; pre-release and build tags may
// follow.
TEST(Context, VersionTextsMustParse) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0.1.27", true}, {"1.2.3-beta.1+abc", true}, {"1.2", false},
                        {"1.2.3.4", false}, {"01.2.3", false},         {"a.b.c", false}};
  for (const auto& c : cases) EXPECT_EQ(config::parse_semver(c.text).ok(), c.ok) << c.text;
}

}  // namespace
