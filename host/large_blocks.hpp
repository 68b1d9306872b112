// Memory for large number arrays, from the host: it keeps a few released blocks to give to the
// next array of the same size, since writing memory the system hands out fresh costs many times
// more than writing memory already touched.
#pragma once

#include <cstddef>

#include "host/export.hpp"

// Blocks of this many bytes or more go through the host; smaller ones are the C++ heap's.
inline constexpr std::size_t kovLargeBlockBytes = std::size_t{4} << 20;

// A block of at least `bytes` bytes (kovLargeBlockBytes or more), aligned to 2 MiB and advised for
// huge pages; a kept block of the same rounded size when there is one, whose contents are then
// whatever its last user left. Throws std::bad_alloc when no memory can be had even after every
// kept block was freed, and the host's error when the reuse setting in the environment is invalid.
KOV_HOST_API void* kovTakeLargeBlock(std::size_t bytes);

// Gives back a block from kovTakeLargeBlock with the same `bytes`: kept for reuse within the
// host's bounds, else freed.
KOV_HOST_API void kovGiveBackLargeBlock(void* block, std::size_t bytes) noexcept;
