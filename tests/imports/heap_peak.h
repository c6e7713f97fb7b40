// The most heap memory this test program held at once since the last reset, counted by its own operator new.
#pragma once

#include <cstddef>

namespace testsupport::heap {

// Starts a new measurement from what is held now.
void reset_peak();
// Bytes held at the highest point since reset_peak, beyond what was held at the reset.
size_t peak_growth();

}  // namespace testsupport::heap
