#pragma once
// Blocks and files are hashed with the bottom layer's stream, which fails closed.

#include "distribution/base.hpp"
