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
int libcall_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
			  const char *version, int stream_size);
int libcall_deflate(z_streamp strm, int flush);
int libcall_deflateReset(z_streamp strm);
int libcall_deflateEnd(z_streamp strm);
}
#endif
#ifdef LZ4_H_2983827168210
extern "C" int libcall_LZ4_decompress_safe(const char *src, char *dst, int compressedSize, int dstCapacity);
extern "C" int libcall_LZ4_decompress_safe_partial(const char *src, char *dst, int compressedSize,
						   int targetOutputSize, int dstCapacity);
extern "C" int libcall_LZ4_compress_fast_extState(void *state, const char *src, char *dst, int srcSize,
						  int dstCapacity, int acceleration);
#endif
#ifdef ZSTD_H_235446
extern "C" {
ZSTD_compressionParameters libcall_ZSTD_getCParams(int level, unsigned long long srcSize, size_t dictSize);
size_t libcall_ZSTD_estimateCCtxSize_usingCParams(ZSTD_compressionParameters cParams);
size_t libcall_ZSTD_estimateDCtxSize(void);
ZSTD_CCtx *libcall_ZSTD_initStaticCCtx(void *workspace, size_t workspaceSize);
ZSTD_DCtx *libcall_ZSTD_initStaticDCtx(void *workspace, size_t workspaceSize);
size_t libcall_ZSTD_compress_advanced(ZSTD_CCtx *cctx, void *dst, size_t dstCapacity, const void *src,
				      size_t srcSize, const void *dict, size_t dictSize, ZSTD_parameters params);
size_t libcall_ZSTD_decompressDCtx(ZSTD_DCtx *dctx, void *dst, size_t dstCapacity, const void *src,
				   size_t srcSize);
}
#endif
#ifdef __LZO1X_H_INCLUDED
extern "C" {
int libcall___lzo_init_v2(unsigned, int, int, int, int, int, int, int, int, int);
int libcall_lzo1x_1_compress(const lzo_bytep src, lzo_uint src_len, lzo_bytep dst, lzo_uintp dst_len,
			     lzo_voidp wrkmem);
int libcall_lzo1x_decompress_safe(const lzo_bytep src, lzo_uint src_len, lzo_bytep dst, lzo_uintp dst_len,
				  lzo_voidp wrkmem);
}
#endif
#endif

#endif
