// The kernel's Zstandard interface, and the only file that sees the library's header. Every
// call is a kernel-mode NEON section: the library uses FP/SIMD registers.
#include <ombri/zstd.h>

#define ZSTD_STATIC_LINKING_ONLY
#define ZSTD_DISABLE_DEPRECATE_WARNINGS
#include <zstd.h>
#include <zstd_errors.h>

#include "../libcall.h"

namespace {

// A level's parameters for any source size and no dictionary.
bool level_params(int level, ZSTD_parameters *params)
{
	if (level < 1 || level > 22)
		return false;
	kernel_neon_begin();
	params->cParams = LIBCALL(ZSTD_getCParams)(level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
	kernel_neon_end();
	params->fParams.contentSizeFlag = 1;
	params->fParams.checksumFlag = 0;
	params->fParams.noDictIDFlag = 1;
	return true;
}

} // namespace

size_t zstd_cctx_workspace_bound(int level)
{
	ZSTD_parameters params;
	if (!level_params(level, &params))
		return 0;
	kernel_neon_begin();
	size_t ret = LIBCALL(ZSTD_estimateCCtxSize_usingCParams)(params.cParams);
	kernel_neon_end();
	return ret;
}

size_t zstd_dctx_workspace_bound(void)
{
	kernel_neon_begin();
	size_t ret = LIBCALL(ZSTD_estimateDCtxSize)();
	kernel_neon_end();
	return ret;
}

ZSTD_CCtx *zstd_init_cctx(void *workspace, size_t size)
{
	kernel_neon_begin();
	ZSTD_CCtx *ret = LIBCALL(ZSTD_initStaticCCtx)(workspace, size);
	kernel_neon_end();
	return ret;
}

ZSTD_DCtx *zstd_init_dctx(void *workspace, size_t size)
{
	kernel_neon_begin();
	ZSTD_DCtx *ret = LIBCALL(ZSTD_initStaticDCtx)(workspace, size);
	kernel_neon_end();
	return ret;
}

size_t zstd_compress_cctx(ZSTD_CCtx *cctx, void *dst, size_t capacity, const void *src, size_t len, int level)
{
	ZSTD_parameters params;
	if (!level_params(level, &params))
		return (size_t)-ZSTD_error_parameter_outOfBound;
	kernel_neon_begin();
	size_t ret = LIBCALL(ZSTD_compress_advanced)(cctx, dst, capacity, src, len, nullptr, 0, params);
	kernel_neon_end();
	return ret;
}

size_t zstd_decompress_dctx(ZSTD_DCtx *dctx, void *dst, size_t capacity, const void *src, size_t len)
{
	kernel_neon_begin();
	size_t ret = LIBCALL(ZSTD_decompressDCtx)(dctx, dst, capacity, src, len);
	kernel_neon_end();
	return ret;
}

// The library's error codes are the top of the size range, as its header lays down.
bool zstd_is_error(size_t code)
{
	return code > (size_t)-ZSTD_error_maxCode;
}
