/*
 * Sends the first-run answers to the service and keeps a mark in the active database that they
 * were dealt with. Submitting needs an access token first, then posts the answers, then stores the
 * mark; the query reads the same key back. A skipped questionnaire takes the same path and is
 * marked done too.
 */
#include "commands/onboarding.h"

#include "util/http.h"
#include "util/json.h"
#include "util/log.h"


namespace commands {

namespace {

// Written and read under this one key; changing it would make accounts that have finished count as
// not done.
constexpr const char* kDoneKey = "desktop_onboarding_done";

util::Json optional_text(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

}  // namespace

std::string onboarding_answers_json(const std::optional<std::string>& reason,
                                    const std::optional<std::string>& audience,
                                    const std::vector<std::string>& ai_tools,
                                    const std::optional<std::string>& referral_source, bool skipped) {
  util::Json body = util::Json::object();
  // Set up as an array before the loop, so choosing no tools sends [] and not null.
  body["ai_tools"] = util::Json::array();
  for (const auto& tool : ai_tools) body["ai_tools"].push_back(tool);
  body["audience"] = optional_text(audience);
  body["reason"] = optional_text(reason);
  body["referral_source"] = optional_text(referral_source);
  body["skipped"] = skipped;
  body["source"] = "desktop";
  return util::json_dump(body);
}

util::Result<bool> get_desktop_onboarding_done(AppHandle& app) {
  if (!app.state->session->user_id()) return false;
  auto value = app.state->db()->get_setting(kDoneKey);
  // A failed read, an absent setting and any value but "1" all answer false, so a database error
  // looks like a questionnaire not yet done.
  return value.ok() && value.value() && *value.value() == "1";
}

util::Result<std::nullptr_t> submit_desktop_onboarding(AppHandle& app, std::optional<std::string> reason,
                                                       std::optional<std::string> audience,
                                                       std::vector<std::string> ai_tools,
                                                       std::optional<std::string> referral_source, bool skipped) {
  auto& state = *app.state;
  auto token = state.session->ensure_access_token();
  // Without a token the command ends here: nothing is sent and no mark is stored.
  if (!token.ok()) return std::move(token).take_error();
  util::http::ServiceClient client(state.session->api_base());
  // The answers are a courtesy to the service: whatever it says, the mark below is stored.
  util::log::write_if_failed("onboarding", "the answers could not be sent",
                             client.post_json("/api/onboarding",
                                              onboarding_answers_json(reason, audience, ai_tools, referral_source, skipped),
                                              token.value()));
  auto stored = state.db()->set_setting(kDoneKey, "1");
  // Unlike a failed send, which is only logged, a mark that cannot be stored is reported to the
  // caller.
  if (!stored.ok()) return std::move(stored).take_error();
  return nullptr;
}

}  // namespace commands
