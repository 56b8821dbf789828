// Deflate for IP payload compression and compressed swap, as a legacy compressor and as
// two synchronous compressors: raw DEFLATE with a 2 KiB window (what IPcomp peers expect)
// and the zlib format. Every call starts from a reset stream, so no history is shared
// between packets or pages.
#include "compress_ws.h"

#include <asm/neon.h>
#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <ombri/zlib.h>

namespace {

constexpr int deflate_def_level = Z_DEFAULT_COMPRESSION;
// Passed negated to the library, which then writes and expects bare DEFLATE data without header or
// checksum; 11 bits make a window of 2048 bytes. Both directions must use the same value, since a
// stream made with a larger window can refer back further than the inflater keeps.
constexpr int deflate_def_winbits = 11;
constexpr int deflate_def_memlevel = DEF_MEM_LEVEL;
// The zlib format favours speed: it serves compressed swap.
constexpr int zlib_deflate_level = 3;

// Both directions live in one context, each with its own workspace. A non-null workspace marks a
// stream as initialised, and deflate_streams_release goes by that, so setup clears the pointer
// wherever an init fails.
struct deflate_streams {
	struct z_stream_s deflate_stream;
	struct z_stream_s inflate_stream;
};

// Works on a half-built context and may run twice, because each pointer is cleared after its
// vfree. The End call comes first since the library's state lies inside the workspace.
void deflate_streams_release(struct deflate_streams *ctx)
{
	if (ctx->deflate_stream.workspace) {
		zlib_deflateEnd(&ctx->deflate_stream);
		vfree(ctx->deflate_stream.workspace);
		ctx->deflate_stream.workspace = nullptr;
	}
	if (ctx->inflate_stream.workspace) {
		zlib_inflateEnd(&ctx->inflate_stream);
		vfree(ctx->inflate_stream.workspace);
		ctx->inflate_stream.workspace = nullptr;
	}
}

int deflate_streams_setup(struct deflate_streams *ctx, bool zlib_format)
{
	struct z_stream_s *stream = &ctx->deflate_stream;
	// The size is asked for at the largest window and memory level, so it covers the 11-bit raw
	// stream as well as the zlib one.
	stream->workspace = vzalloc(zlib_deflate_workspacesize(MAX_WBITS, MAX_MEM_LEVEL));
	if (!stream->workspace)
		return -ENOMEM;
	int ret = zlib_format ? zlib_deflateInit2(stream, zlib_deflate_level, Z_DEFLATED, MAX_WBITS,
						  deflate_def_memlevel, Z_DEFAULT_STRATEGY)
			      : zlib_deflateInit2(stream, deflate_def_level, Z_DEFLATED, -deflate_def_winbits,
						  deflate_def_memlevel, Z_DEFAULT_STRATEGY);
	if (ret != Z_OK) {
		// Freed here and not through deflate_streams_release, which would call zlib_deflateEnd on
		// a stream that never initialised.
		vfree(stream->workspace);
		stream->workspace = nullptr;
		return -EINVAL;
	}

	stream = &ctx->inflate_stream;
	stream->workspace = vzalloc(zlib_inflate_workspacesize());
	if (!stream->workspace) {
		deflate_streams_release(ctx);
		return -ENOMEM;
	}
	ret = zlib_inflateInit2(stream, zlib_format ? MAX_WBITS : -deflate_def_winbits);
	if (ret != Z_OK) {
		vfree(stream->workspace);
		stream->workspace = nullptr;
		deflate_streams_release(ctx);
		return -EINVAL;
	}
	return 0;
}

int deflate_compress_streams(struct deflate_streams *ctx, const u8 *src, unsigned int slen, u8 *dst,
			     unsigned int *dlen)
{
	struct z_stream_s *stream = &ctx->deflate_stream;
	// The library uses FP/SIMD registers, which this context may not touch.
	if (!may_use_simd())
		return -EINVAL;
	// The reset drops the previous call's history and sets total_out back to zero, which the
	// length reported at the end relies on.
	if (zlib_deflateReset(stream) != Z_OK)
		return -EINVAL;
	stream->next_in = src;
	stream->avail_in = slen;
	stream->next_out = dst;
	// On entry *dlen is the room in dst, on success the bytes produced; on failure it is left as
	// it was.
	stream->avail_out = *dlen;
	int ret = zlib_deflate(stream, Z_FINISH);
	// The library reports a destination it filled exactly as unfinished; one more call with
	// a byte of room that it leaves unused tells a stream that fitted from one that did not.
	if (ret == Z_OK && !stream->avail_out) {
		u8 probe;
		// Say the stream needs exactly 100 bytes and *dlen is 100: the first call returns Z_OK
		// with no room left, this one returns Z_STREAM_END with the probe byte unused, and
		// total_out stays 100. A stream of 101 bytes would fill the probe and is refused.
		stream->next_out = &probe;
		stream->avail_out = 1;
		ret = zlib_deflate(stream, Z_FINISH);
		if (!stream->avail_out)
			return -EINVAL;
	}
	if (ret != Z_STREAM_END)
		return -EINVAL;
	*dlen = (unsigned int)stream->total_out;
	return 0;
}

int deflate_decompress_streams(struct deflate_streams *ctx, const u8 *src, unsigned int slen, u8 *dst,
			       unsigned int *dlen)
{
	struct z_stream_s *stream = &ctx->inflate_stream;
	if (!may_use_simd())
		return -EINVAL;
	if (zlib_inflateReset(stream) != Z_OK)
		return -EINVAL;
	stream->next_in = src;
	stream->avail_in = slen;
	stream->next_out = dst;
	stream->avail_out = *dlen;
	// Z_SYNC_FLUSH lets the inflater hand out as much as it can while the end of the stream is
	// still unseen. Z_STREAM_END is the sole result accepted below, so truncated input and a
	// destination that is too small both fail.
	int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
	// A raw stream may need one byte past its end before the inflater sees the end.
	if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
		static const u8 zero = 0;
		stream->next_in = &zero;
		stream->avail_in = 1;
		ret = zlib_inflate(stream, Z_FINISH);
	}
	if (ret != Z_STREAM_END)
		return -EINVAL;
	*dlen = (unsigned int)stream->total_out;
	return 0;
}

template <bool zlib_format> void *deflate_alloc_ctx(struct crypto_scomp *tfm)
{
	struct deflate_streams *ctx = (struct deflate_streams *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	int ret = deflate_streams_setup(ctx, zlib_format);
	if (ret) {
		kzfree(ctx);
		// Errors travel inside the pointer, so the caller has to test with IS_ERR and not for
		// null.
		return ERR_PTR(ret);
	}
	return ctx;
}

void deflate_free_ctx(struct crypto_scomp *tfm, void *ctx)
{
	deflate_streams_release((struct deflate_streams *)ctx);
	kzfree(ctx);
}

int deflate_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
		      void *ctx)
{
	return deflate_compress_streams((struct deflate_streams *)ctx, src, slen, dst, dlen);
}

int deflate_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			void *ctx)
{
	return deflate_decompress_streams((struct deflate_streams *)ctx, src, slen, dst, dlen);
}

int deflate_init(struct crypto_tfm *tfm)
{
	return deflate_streams_setup((struct deflate_streams *)crypto_tfm_ctx(tfm), false);
}

void deflate_exit(struct crypto_tfm *tfm) { deflate_streams_release((struct deflate_streams *)crypto_tfm_ctx(tfm)); }

int deflate_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return deflate_compress_streams((struct deflate_streams *)crypto_tfm_ctx(tfm), src, slen, dst, dlen);
}

int deflate_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return deflate_decompress_streams((struct deflate_streams *)crypto_tfm_ctx(tfm), src, slen, dst, dlen);
}

struct crypto_alg deflate_alg;
struct scomp_alg deflate_scomps[2];

void deflate_records(void)
{
	crypto_copy_name(deflate_alg.cra_name, "deflate");
	crypto_copy_name(deflate_alg.cra_driver_name, "deflate-generic");
	deflate_alg.cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
	deflate_alg.cra_ctxsize = sizeof(struct deflate_streams);
	deflate_alg.cra_init = deflate_init;
	deflate_alg.cra_exit = deflate_exit;
	deflate_alg.cra_compress.coa_compress = deflate_compress;
	deflate_alg.cra_compress.coa_decompress = deflate_decompress;

	static const char *const names[2][2] = {{"deflate", "deflate-scomp"}, {"zlib-deflate", "zlib-deflate-scomp"}};
	for (int i = 0; i < 2; i++) {
		struct scomp_alg *alg = &deflate_scomps[i];
		// Index 0 is raw DEFLATE and index 1 the zlib format, matching the rows of names. The
		// format matters at set-up alone, so the remaining callbacks are shared.
		alg->alloc_ctx = i ? deflate_alloc_ctx<true> : deflate_alloc_ctx<false>;
		alg->free_ctx = deflate_free_ctx;
		alg->compress = deflate_scompress;
		alg->decompress = deflate_sdecompress;
		crypto_copy_name(alg->base.cra_name, names[i][0]);
		crypto_copy_name(alg->base.cra_driver_name, names[i][1]);
	}
}

} // namespace

int deflate_mod_init(void)
{
	deflate_records();
	return crypto_register_compressor(&deflate_alg, deflate_scomps, 2);
}
