// LZ4 blocks for compressed swap: the library's fast encoder with its state in the
// workspace, and its safe decoder, both limited to the destination.
#include "compress_ws.h"

#include <asm/neon.h>
#include <ombri/lz4.h>

namespace {

int lz4_ws_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws)
{
	// The library uses FP/SIMD registers, which this context may not touch.
	if (!may_use_simd() || slen > INT_MAX || *dlen > INT_MAX)
		return -EINVAL;
	int out = LZ4_compress_fast_extState(ws, (const char *)src, (char *)dst, (int)slen, (int)*dlen,
					     LZ4_ACCELERATION_DEFAULT);
	if (!out)
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

int lz4_ws_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws)
{
	if (!may_use_simd() || slen > INT_MAX || *dlen > INT_MAX)
		return -EINVAL;
	int out = LZ4_decompress_safe((const char *)src, (char *)dst, (int)slen, (int)*dlen);
	if (out < 0)
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

constexpr ws_compressor lz4_compressor = {"lz4", "lz4-generic", "lz4-scomp", LZ4_MEM_COMPRESS, false,
					  lz4_ws_compress, lz4_ws_decompress};

} // namespace

int lz4_mod_init(void) { return ws_compressor_algs<lz4_compressor>::mod_init(); }
