// The prefault as it is built against system headers that predate MADV_POPULATE_WRITE: this
// object only has to compile (nothing links it), so a fallback that breaks fails the build here
// rather than on such a system.
#include <sys/mman.h>

#undef MADV_POPULATE_WRITE
#include "../src/prefault.cpp"
