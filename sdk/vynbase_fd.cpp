// The deliverable's own symbol: the build-label marker. Nothing calls it; its
// name carries the label. Everything else comes from the components.
#include "sdk/build_label.h"
#include "vynbase_fd.h"

extern "C" VYN_API int VYN_BUILD_MARKER(void) { return 1; }
