/* jxmd5: MD5 digest (RFC 1321) of a buffer. */
#ifndef JXMD5_H
#define JXMD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the 16-byte digest of len bytes at data into digest; always returns 0.
   data may be anything when len is 0. Safe to call from several threads. */
int32_t Jx_md5(void* digest, const void* data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
