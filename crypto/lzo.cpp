// LZO1X for compressed swap: "lzo" with the library's LZO1X-1 encoder and "lzo-rle" with our
// own, which codes zero runs as matches; the one safe decoder restores both.
//
// The library's encoder takes no output limit: it writes up to its worst case whatever the
// destination holds. So it writes straight into a destination of at least that size, and
// otherwise into a worst-case scratch area behind the dictionary in the workspace, from which
// a result that fits is copied out. The scratch serves inputs up to the synchronous
// compressors' largest; a longer input with a smaller destination is refused.
#include "compress_ws.h"

#include <ombri/lzo.h>
#include <ombri/string.h>

namespace {

constexpr size_t lzo_scratch_input = SCOMP_SCRATCH_BYTES;
constexpr size_t lzo_scratch_bytes = lzo1x_worst_compress(lzo_scratch_input);

int lzo_ws_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws)
{
	size_t out = 0;
	size_t room = *dlen;
	if (room >= lzo1x_worst_compress((size_t)slen)) {
		if (lzo1x_1_compress_into(src, slen, dst, &out, ws) != LZO_E_OK)
			return -EINVAL;
	} else {
		if (slen > lzo_scratch_input)
			return -EINVAL;
		u8 *scratch = (u8 *)ws + LZO1X_1_MEM_COMPRESS;
		if (lzo1x_1_compress_into(src, slen, scratch, &out, ws) != LZO_E_OK || out > room)
			return -EINVAL;
		memcpy(dst, scratch, out);
	}
	*dlen = (unsigned int)out;
	return 0;
}

int lzorle_ws_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws)
{
	size_t out = *dlen;
	if (lzorle1x_1_compress(src, slen, dst, &out, ws) != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

int lzo_ws_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws)
{
	size_t out = *dlen;
	if (lzo1x_decompress_bounded(src, slen, dst, &out) != LZO_E_OK)
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

constexpr ws_compressor lzo_compressor = {"lzo", "lzo-generic", "lzo-scomp",
					  LZO1X_1_MEM_COMPRESS + lzo_scratch_bytes, true,
					  lzo_ws_compress, lzo_ws_decompress};
constexpr ws_compressor lzorle_compressor = {"lzo-rle", "lzo-rle-generic", "lzo-rle-scomp",
					     LZORLE1X_1_MEM_COMPRESS, true, lzorle_ws_compress,
					     lzo_ws_decompress};

} // namespace

int lzo_mod_init(void) { return ws_compressor_algs<lzo_compressor>::mod_init(); }
int lzorle_mod_init(void) { return ws_compressor_algs<lzorle_compressor>::mod_init(); }
