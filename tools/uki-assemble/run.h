// The whole tool short of printing: reads the stub and the payload files, assembles, writes.
#pragma once

#include "command-line.h"
#include "io/result.h"

namespace uki {

Status run_uki_assemble(const Options &options);

}  // namespace uki
