/* UTF-8 validation for kestrium.
 *
 * Two stateless, allocation-free C functions that test byte ranges for
 * well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no
 * UTF-16 surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Both read
 * exactly the `len` bytes at `data` and never past them.
 *
 * To validate a value split over several buffers, call utf8scan_ValidPrefix
 * on each piece but the last, carry the unconsumed tail (at most three bytes
 * of an incomplete sequence) in front of the next piece, and finish with
 * utf8scan_IsValid.
 */
#ifndef ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_H_
#define ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_H_

#include <stddef.h>

#if defined(_WIN32)
#define UTF8SCAN_EXPORT
#else
#define UTF8SCAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1 if the `len` bytes at `data` are well-formed UTF-8, 0 otherwise.
 * An empty range is valid. */
UTF8SCAN_EXPORT int utf8scan_IsValid(const char* data, size_t len);

/* Returns the length of the longest prefix of the `len` bytes at `data` that
 * consists only of complete, well-formed sequences (`len` when the whole range
 * is valid). */
UTF8SCAN_EXPORT size_t utf8scan_ValidPrefix(const char* data, size_t len);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* ORVANE_KESTRIUM_UTF8SCAN_UTF8SCAN_H_ */
