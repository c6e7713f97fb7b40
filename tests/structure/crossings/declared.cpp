// The control case: indexer names db in DEPENDS and database.h is among db's headers.
#include "db/database.h"
#include "util/result.h"
