#pragma once
// The disk checks use the bottom layer's descriptor owner.

#include "distribution/base.hpp"

namespace disk {

using distribution::UniqueFd;

}  // namespace disk
