// Symbol visibility of the host library: the plug-in is built with hidden visibility, so every
// host symbol it reaches must be exported explicitly.
#pragma once

#define KOV_HOST_API __attribute__((visibility("default")))
