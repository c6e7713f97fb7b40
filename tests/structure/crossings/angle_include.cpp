// The angle form searches the same folders.
#include <commands/app_state.h>
