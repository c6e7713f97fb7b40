// watcher names indexer, which uses account only inside: account stays out of watcher's reach.
#include "account/workspace.h"
