// Rendering of measured quantities for people.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin::hwscout {

// Bytes in GiB with at most two decimals and no trailing zeros, then " GB":
// 17179869184 -> "16 GB", 8053063680 -> "7.5 GB".
std::string formatGiB(uint64_t bytes);

}  // namespace kestrin::hwscout
