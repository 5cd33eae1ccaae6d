#pragma once
// The disk checks hash with the bottom layer's stream, which fails closed: a failed OpenSSL
// call gives an error that no expected digest compares equal to.

#include "distribution/base.hpp"

namespace disk {

using Sha256 = distribution::Sha256Stream;

}  // namespace disk
