// The kernel in vector registers for the RRC variant with a rounding to nearest or away from zero
// (away, round, nearest, halfdown, halfzero, halfodd) in all three quantizers (the body is
// filter/register_kernel.hpp).
#define BROVATIL_REGISTER_VARIANT RRC
#define BROVATIL_REGISTER_SHAPE nearestOrAway
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/register_kernel_rrc_nearest_or_away.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "filter/register_kernel.hpp"
