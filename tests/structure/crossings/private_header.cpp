// indexer names db, but vector_store.h is not among db's headers.
#include "db/vector_store.h"
