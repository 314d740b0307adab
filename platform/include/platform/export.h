#pragma once

// Everything built into libombrix_platform is hidden unless marked with this.
#define OMBRIX_PLATFORM_API __attribute__((visibility("default")))
