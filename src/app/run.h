// Process entry: chooses between the MCP server mode ("--mcp") and the desktop application.
#pragma once

#include "db/database.h"

namespace app {

// Returns the process exit status. In MCP mode the process ends here once the server returns.
int run(int argc, char** argv);

// True when any argument, the program path included, is exactly "--mcp".
bool wants_mcp(int argc, char** argv);

// The database an MCP process serves for its whole life: the active account's when one is recorded in the
// meta database and opens, else the meta database itself; but an account database that is damaged is not
// passed over for another one: the error says so, in words for people.
util::Result<db::DatabasePtr> choose_served_database(db::DatabasePtr meta, const db::OpenOptions& options = {});

}  // namespace app
