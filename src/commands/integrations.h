// commands: the integrations of the service (connection status, staged package import).
#pragma once

#include "commands/app_handle.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>

namespace commands {

struct IntegrationProviderStatus {
  bool connected = false;
  std::optional<std::string> account_label;
};

struct IntegrationStatus {
  IntegrationProviderStatus google_drive;
  IntegrationProviderStatus github;
};

// {"google_drive":{"connected":..,"account_label":..},"github":{...}}, absent labels as null.
std::string to_json(const IntegrationStatus& status);
// Reads a service answer leniently: anything missing or mistyped is unconnected and unlabelled.
IntegrationStatus read_integration_status(const util::Json& answer);

util::Result<IntegrationStatus> get_integration_status(AppHandle& app);
// Trims the id, imports the package and answers its note.
util::Result<std::string> import_staged_package(AppHandle& app, std::string package_id);

}  // namespace commands
