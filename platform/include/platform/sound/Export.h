#pragma once

// The platform library is built with hidden visibility; its public API is marked.
#if defined(__GNUC__)
#define OMBRIX_SOUND_API __attribute__((visibility("default")))
#else
#define OMBRIX_SOUND_API
#endif
