// The end-to-end probe: with LIRVEX_E2E_PROBE set, once the page has loaded the window runs a fixed script in
// the page that calls commands through the bridge exactly as the front end does, receives one event, and writes
// what it saw as one "[e2e] ..." line on standard error.
#pragma once

namespace platform::gtk {

class WebWindow;

void attach_e2e_probe(WebWindow& window);

}  // namespace platform::gtk
