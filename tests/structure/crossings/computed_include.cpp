// A computed name is still looked up along the module's folders.
#define LIRVEX_HEADER(name) #name
#include LIRVEX_HEADER(db/vector_store.h)
