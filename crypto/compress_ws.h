/* Compressors whose whole per-user state is one workspace (LZO, LZO-RLE, LZ4): a legacy
 * transform keeps the workspace's address in its context, a synchronous-compressor user gets
 * the workspace itself as its context. One template builds both records from the
 * algorithm's two workspace operations. */
#ifndef CRYPTO_COMPRESS_WS_H
#define CRYPTO_COMPRESS_WS_H

#include "internal.h"

#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

typedef int (*ws_compress_fn)(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ws);

struct ws_compressor {
	const char *name;
	const char *legacy_driver;
	const char *scomp_driver;
	size_t ws_size;
	/* Physically contiguous first, virtually contiguous when that fails. */
	bool kv;
	ws_compress_fn compress;
	ws_compress_fn decompress;
};

/* Registers the legacy record, then the synchronous ones, taking the legacy one back when
 * they fail. */
static inline int crypto_register_compressor(struct crypto_alg *legacy, struct scomp_alg *scomps, int count)
{
	int ret = crypto_register_alg(legacy);
	if (ret)
		return ret;
	ret = crypto_register_scomps(scomps, count);
	if (ret)
		crypto_unregister_alg(legacy);
	return ret;
}

template <const ws_compressor &C> struct ws_compressor_algs {
	static inline struct crypto_alg legacy;
	static inline struct scomp_alg scomp;

	static void *ws_alloc(void) { return C.kv ? kvmalloc(C.ws_size, GFP_KERNEL) : vmalloc(C.ws_size); }
	static void ws_free(void *ws)
	{
		if (C.kv)
			kvfree(ws);
		else
			vfree(ws);
	}
	static void **slot(struct crypto_tfm *tfm) { return (void **)crypto_tfm_ctx(tfm); }

	static int init(struct crypto_tfm *tfm)
	{
		*slot(tfm) = ws_alloc();
		return *slot(tfm) ? 0 : -ENOMEM;
	}
	static void exit(struct crypto_tfm *tfm) { ws_free(*slot(tfm)); }
	static int compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
	{
		return C.compress(src, slen, dst, dlen, *slot(tfm));
	}
	static int decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
	{
		return C.decompress(src, slen, dst, dlen, *slot(tfm));
	}

	static void *alloc_ctx(struct crypto_scomp *tfm)
	{
		void *ws = ws_alloc();
		return ws ? ws : ERR_PTR(-ENOMEM);
	}
	static void free_ctx(struct crypto_scomp *tfm, void *ctx) { ws_free(ctx); }
	static int scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			     void *ctx)
	{
		return C.compress(src, slen, dst, dlen, ctx);
	}
	static int sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			       unsigned int *dlen, void *ctx)
	{
		return C.decompress(src, slen, dst, dlen, ctx);
	}

	static int mod_init(void)
	{
		crypto_copy_name(legacy.cra_name, C.name);
		crypto_copy_name(legacy.cra_driver_name, C.legacy_driver);
		legacy.cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
		legacy.cra_ctxsize = sizeof(void *);
		legacy.cra_init = init;
		legacy.cra_exit = exit;
		legacy.cra_compress.coa_compress = compress;
		legacy.cra_compress.coa_decompress = decompress;

		scomp.alloc_ctx = alloc_ctx;
		scomp.free_ctx = free_ctx;
		scomp.compress = scompress;
		scomp.decompress = sdecompress;
		crypto_copy_name(scomp.base.cra_name, C.name);
		crypto_copy_name(scomp.base.cra_driver_name, C.scomp_driver);
		return crypto_register_compressor(&legacy, &scomp, 1);
	}
};

#endif
