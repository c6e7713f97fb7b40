#include "auth/secure_store.h"
#include "auth/service_settings.h"
#include "config/context.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The built-in addresses appear wherever the configuration names the service and the auth provider.
TEST(ServiceSettings, OneSetOfAddressesEverywhere) {
  util::Json conf = util::Json::parse(testsupport::read_file(std::string(LIRVEX_SOURCE_DIR) + "/config/lirvex.conf.json"));
  std::string connect;
  for (const auto& directive : conf["app"]["security"]["csp"]) {
    if (directive[0] == "connect-src") connect = directive.dump();
  }
  EXPECT_NE(connect.find(std::string("\"") + auth::settings::kApiBase + "\""), std::string::npos) << connect;
  // The provider's project address matches the policy's wildcard for the provider's hosts.
  const std::string provider = auth::settings::kAuthProviderUrl;
  const std::string suffix = ".supabase.co";
  ASSERT_GT(provider.size(), suffix.size());
  EXPECT_EQ(provider.substr(provider.size() - suffix.size()), suffix);
  EXPECT_EQ(provider.rfind("https://", 0), 0u);
  EXPECT_NE(connect.find("https://*.supabase.co"), std::string::npos);
  std::string endpoint = conf["plugins"]["updater"]["endpoints"][0];
  EXPECT_EQ(endpoint.rfind(std::string(auth::settings::kApiBase) + "/", 0), 0u) << endpoint;
  EXPECT_STREQ(auth::secure_store::kService, config::kIdentifier);
  EXPECT_EQ(conf["identifier"], config::kIdentifier);
}

}  // namespace
