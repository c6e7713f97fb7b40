// db::detail::read_ahead_vfs: the SQLite file layer of a connection that reads a whole table once (the
// load of the search copy). It reads the database file in runs of 256 KiB and answers the engine's page
// reads from them, so that reading costs far fewer system calls than one per page.
#pragma once

namespace db::detail {

// The name to open such a connection with (registered at the first call, never as the default); null
// when it cannot be registered, and then the connection opens as any other.
const char* read_ahead_vfs();

}  // namespace db::detail
