// A plug-in without its init entry point.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void SetParams(int32_t, const void*, int32_t) {}
// Without a start nothing answers: the answer stays as the host set it.
extern "C" __attribute__((visibility("default"))) void BeforeLogout(uint8_t*, uint8_t) {}
