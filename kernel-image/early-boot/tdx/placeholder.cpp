// Placeholder, not yet built: TDX guest support. Until it exists the image behaves as on a machine
// that is no TDX guest: the default port-I/O routines stay.
#include "early-boot/tdx/tdx.h"

namespace early {

void detect_tdx_guest() {}

}  // namespace early
