// The kernel in vector registers for the RRR variant (the body is filter/register_kernel.hpp).
#define BROVATIL_REGISTER_VARIANT RRR
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/register_kernel_rrr.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "filter/register_kernel.hpp"
