/* Calling a library that was built for user space (the Dependencies: zlib, LZ4, ...).
 *
 * Those libraries use x18 as an ordinary register, while the kernel keeps its shadow call
 * stack there, and they use FP/SIMD registers. In the image every call therefore goes
 * through an assembly trampoline (arch/arm64/lib/libcall.S) that saves x18 around the call,
 * named libcall_<function>; the host build calls the library directly.
 *
 * LIBCALL_FPSIMD_SECTION() marks the scope of a library call: it is where kernel-mode NEON
 * (kernel_neon_begin/kernel_neon_end) goes once that exists. Until then FP/SIMD is simply
 * enabled at EL1 during boot and the section has nothing to do. */
#ifndef LIB_LIBCALL_H
#define LIB_LIBCALL_H

#ifdef OMBRI_IMAGE
#define LIBCALL(fn) libcall_##fn
#else
#define LIBCALL(fn) fn
#endif

#define LIBCALL_FPSIMD_SECTION() do { } while (0)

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
