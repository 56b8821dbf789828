/* Calling a library that was built for user space (the Dependencies: zlib, LZ4, ...).
 *
 * Those libraries use x18 as an ordinary register, while the kernel keeps its shadow call
 * stack there, and they use FP/SIMD registers. In the image every call therefore goes
 * through an assembly trampoline (arch/arm64/lib/libcall.S) that saves x18 around the call,
 * named libcall_<function>; the host build calls the library directly.
 *
 * Every call is a kernel-mode NEON section (kernel_neon_begin/kernel_neon_end, <asm/neon.h>):
 * the library may use any FP/SIMD register, so the user task's live registers are saved
 * first, and the callers run where kernel-mode NEON is allowed (not with interrupts off,
 * not in hard interrupt context). */
#ifndef LIB_LIBCALL_H
#define LIB_LIBCALL_H

#ifdef OMBRI_IMAGE
#define LIBCALL(fn) libcall_##fn
#else
#define LIBCALL(fn) fn
#endif

#include <asm/neon.h>

#ifdef OMBRI_IMAGE
#ifdef ZLIB_H
extern "C" {
int libcall_inflateInit2_(z_streamp strm, int windowBits, const char *version, int stream_size);
int libcall_inflate(z_streamp strm, int flush);
int libcall_inflateReset(z_streamp strm);
int libcall_inflateEnd(z_streamp strm);
}
#endif
#ifdef LZ4_H_2983827168210
extern "C" int libcall_LZ4_decompress_safe(const char *src, char *dst, int compressedSize, int dstCapacity);
#endif
#endif

#endif
