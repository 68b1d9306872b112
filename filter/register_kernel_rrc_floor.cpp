// The kernel in vector registers for the RRC variant with floor rules in all three quantizers (the
// body is filter/register_kernel.hpp).
#define BROVATIL_REGISTER_VARIANT RRC
#define BROVATIL_REGISTER_SHAPE floor
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/register_kernel_rrc_floor.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "filter/register_kernel.hpp"
