// A plug-in without its init entry point.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void SetParams(int32_t, const void*, int32_t) {}
