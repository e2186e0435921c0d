// A section to add: its name and its exact contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uki {

struct Payload {
  std::string name;
  std::vector<uint8_t> data;
};

}  // namespace uki
