// db does not name indexer.
#include "indexer/file_kind.h"
