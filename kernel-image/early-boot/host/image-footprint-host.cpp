/*
 * Keeps the one image footprint that a test sets and gives the code under test a copy.
 */
#include "early-boot/host/host-seams.h"
#include "early-boot/startup/image-footprint.h"

namespace early {
namespace {

image_footprint host_footprint;

}  // namespace

image_footprint current_image_footprint() { return host_footprint; }

void host::set_image_footprint(const image_footprint &footprint) { host_footprint = footprint; }

}  // namespace early
