#include "commands/command_call.h"
#include "indexer/text_embedding/embedder.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;

std::string search(AppFixture& fx, const std::string& query, const std::string& mode, const std::string& top_k = "10") {
  return call(fx, "search_vault",
              R"({"query":)" + util::json_quote(query) + R"(,"mode":)" + util::json_quote(mode) + R"(,"topK":)" + top_k +
                  "}");
}

// The vault holds a note on pets and one on cars; the tiny sentence model is loaded.
void fill_vault(AppFixture& fx, const db::DatabasePtr& db) {
  fs::path vault = fx.home() / "Vault";
  ASSERT_TRUE(db->set_setting("vault_root", vault.string()).ok());
  ASSERT_TRUE(db->upsert_file(testsupport::row("pets", vault / "pets.md")).ok());
  ASSERT_TRUE(db->upsert_file(testsupport::row("cars", vault / "cars.md")).ok());
  ASSERT_TRUE(db->store_chunk_embeddings("pets", {"my dog has a fluffy tail"}, {}).ok());
  ASSERT_TRUE(db->store_chunk_embeddings("cars", {"fuel for the truck engine"}, {}).ok());
}

TEST(SearchCommand, KeywordOnlyForTheExactModeAndNothingSignedOut) {
  AppFixture fx;
  testsupport::install_tiny_model();
  testing::internal::CaptureStderr();
  ASSERT_NE(fx.state().indexer->embedder()->try_init(), nullptr);
  testing::internal::GetCapturedStderr();

  // Signed out: no hits, although the meta database has matching chunks.
  fill_vault(fx, fx.state().db());
  EXPECT_EQ(search(fx, "truck", "keyword"), "ok:[]");
  EXPECT_EQ(search(fx, "puppy", "semantic"), "ok:[]");

  testsupport::sign_in(fx, "user-1");
  fill_vault(fx, fx.state().db());
  const std::string keyword_hit =
      R"({"file_id":"cars","file_name":"cars.md","chunk_index":0,"content":"fuel for the truck engine","score":1.0,"heading_path":null})";
  EXPECT_EQ(search(fx, "truck", "keyword"), "ok:[" + keyword_hit + "]");
  // No word in common: the keyword search finds nothing, every other mode searches by meaning.
  EXPECT_EQ(search(fx, "puppy kitten", "keyword"), "ok:[]");
  for (const char* mode : {"semantic", "Keyword", "", "KEYWORD", "keyword "}) {
    std::string answer = search(fx, "puppy kitten", mode);
    EXPECT_EQ(answer.rfind(R"(ok:[{"file_id":"pets")", 0), 0u) << mode << ": " << answer;
  }
  EXPECT_EQ(search(fx, "puppy kitten", "semantic", "1").find("cars"), std::string::npos);
  EXPECT_EQ(search(fx, "truck", "semantic", "0"), "ok:[]");
  // The largest count the page could send is passed on without overflowing anything.
  std::string all = search(fx, "truck", "semantic", "18446744073709551615");
  EXPECT_EQ(all.rfind("ok:[" + keyword_hit + ",{\"file_id\":\"pets\"", 0), 0u) << all;
  EXPECT_EQ(search(fx, "truck", "keyword", "18446744073709551615"), "ok:[" + keyword_hit + "]");
}

}  // namespace
