// commands: the first-run questionnaire: sending the answers to the service and the per-account "done" mark.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace commands {

// True only when an account is signed in and its database holds "desktop_onboarding_done" = "1". Never fails.
util::Result<bool> get_desktop_onboarding_done(AppHandle& app);

// Sends the answers (needs an access token; the service's reply is not looked at), then stores the mark.
util::Result<std::nullptr_t> submit_desktop_onboarding(AppHandle& app, std::optional<std::string> reason,
                                                       std::optional<std::string> audience,
                                                       std::vector<std::string> ai_tools,
                                                       std::optional<std::string> referral_source, bool skipped);

// The answers object as sent: keys in ascending order, absent answers as null, "source" always "desktop".
std::string onboarding_answers_json(const std::optional<std::string>& reason,
                                    const std::optional<std::string>& audience,
                                    const std::vector<std::string>& ai_tools,
                                    const std::optional<std::string>& referral_source, bool skipped);

}  // namespace commands
