// The end-to-end probe: with LIRVEX_E2E_PROBE set, once the page has loaded the window runs a fixed script in
// the page that calls commands through the bridge exactly as the front end does, receives one event, and writes
// what it saw as one "[e2e] ..." line on standard error. LIRVEX_E2E_PROBE=account runs the account journey
// instead (sign-in through the browser, vault folder, a file added and found, integrations), and
// LIRVEX_E2E_PROBE=restart reports the restored session and signs out.
#pragma once

#include "platform/dialogs.h"

#include <memory>

namespace platform::gtk {

class WebWindow;

void attach_e2e_probe(WebWindow& window);

// Under the probe, the folder picker answers LIRVEX_E2E_PICK_FOLDER and confirmations answer yes; otherwise
// `real` itself.
std::shared_ptr<platform::Dialogs> e2e_dialogs(std::shared_ptr<platform::Dialogs> real);

}  // namespace platform::gtk
