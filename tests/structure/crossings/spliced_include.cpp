// A directive broken by a comment and a spliced line reads as one include.
%:include /* */ \
"mcp/server.h"
