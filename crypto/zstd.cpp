// Zstandard at level 3 for compressed swap: both contexts live in workspaces sized by the
// library for the level's parameters, and every call is one-shot, so the library never
// allocates.
#include "compress_ws.h"

#include <asm/neon.h>
#include <ombri/string.h>
#include <ombri/zstd.h>

namespace {

// Runs Zstandard compression and decompression for the kernel crypto API through two interfaces:
// one keeps its state inside the transform's own context, the other allocates it separately. Both
// lead to the same helpers on struct zstd_streams: setup builds the two contexts, the compress and
// decompress calls reuse them, and release ends their life. The module init fills in both
// algorithm tables and registers them together. Nothing here locks a state, so calls that share
// one must not overlap.
constexpr int zstd_def_level = 3;

// The contexts are built inside the workspaces, so they are not freed on their own and go dead as
// soon as their workspace is freed.
struct zstd_streams {
	ZSTD_CCtx *comp_context;
	ZSTD_DCtx *decomp_context;
	void *comp_workspace;
	void *decomp_workspace;
};
static_assert(sizeof(struct zstd_streams) == 32);

// Copes with a half-built state, since vfree ignores null. Clearing the pointers keeps a second
// release from freeing the workspaces again.
void zstd_streams_release(struct zstd_streams *ctx)
{
	vfree(ctx->comp_workspace);
	vfree(ctx->decomp_workspace);
	memset(ctx, 0, sizeof(*ctx));
}

// After an error no workspace stays allocated. The struct must be zeroed on entry: if the first
// context fails, release also frees decomp_workspace, which has not been assigned by then.
int zstd_streams_setup(struct zstd_streams *ctx)
{
	size_t size = zstd_cctx_workspace_bound(zstd_def_level);
	ctx->comp_workspace = vzalloc(size);
	if (!ctx->comp_workspace)
		return -ENOMEM;
	ctx->comp_context = zstd_init_cctx(ctx->comp_workspace, size);
	if (!ctx->comp_context)
		goto inval;
	size = zstd_dctx_workspace_bound();
	ctx->decomp_workspace = vzalloc(size);
	if (!ctx->decomp_workspace) {
		zstd_streams_release(ctx);
		return -ENOMEM;
	}
	ctx->decomp_context = zstd_init_dctx(ctx->decomp_workspace, size);
	if (!ctx->decomp_context)
		goto inval;
	return 0;
inval:
	zstd_streams_release(ctx);
	return -EINVAL;
}

// dlen works both ways: on entry it holds the room at dst, on success the number of bytes written.
// On error it keeps its entry value.
int zstd_compress_streams(struct zstd_streams *ctx, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	// The library uses FP/SIMD registers, which this context may not touch.
	if (!may_use_simd())
		return -EINVAL;
	size_t out = zstd_compress_cctx(ctx->comp_context, dst, *dlen, src, slen, zstd_def_level);
	// Size and error code share one size_t, so the test must come before the value is narrowed to
	// unsigned int.
	if (zstd_is_error(out))
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

// The whole output must fit in the *dlen bytes at dst, because no later call can continue a
// partial one.
int zstd_decompress_streams(struct zstd_streams *ctx, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen)
{
	if (!may_use_simd())
		return -EINVAL;
	size_t out = zstd_decompress_dctx(ctx->decomp_context, dst, *dlen, src, slen);
	if (zstd_is_error(out))
		return -EINVAL;
	*dlen = (unsigned int)out;
	return 0;
}

struct zstd_streams *streams_of(struct crypto_tfm *tfm) { return (struct zstd_streams *)crypto_tfm_ctx(tfm); }

int zstd_init(struct crypto_tfm *tfm) { return zstd_streams_setup(streams_of(tfm)); }
void zstd_exit(struct crypto_tfm *tfm) { zstd_streams_release(streams_of(tfm)); }
int zstd_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return zstd_compress_streams(streams_of(tfm), src, slen, dst, dlen);
}
int zstd_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return zstd_decompress_streams(streams_of(tfm), src, slen, dst, dlen);
}

void *zstd_alloc_ctx(struct crypto_scomp *tfm)
{
	struct zstd_streams *ctx = (struct zstd_streams *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	int ret = zstd_streams_setup(ctx);
	// Setup has already given back its workspaces, so only the struct itself is left to free.
	if (ret) {
		kzfree(ctx);
		return ERR_PTR(ret);
	}
	return ctx;
}

void zstd_free_ctx(struct crypto_scomp *tfm, void *ctx)
{
	// The workspaces go first: their only pointers are in the struct freed next.
	zstd_streams_release((struct zstd_streams *)ctx);
	kzfree(ctx);
}

int zstd_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
		   void *ctx)
{
	return zstd_compress_streams((struct zstd_streams *)ctx, src, slen, dst, dlen);
}

int zstd_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
		     void *ctx)
{
	return zstd_decompress_streams((struct zstd_streams *)ctx, src, slen, dst, dlen);
}

struct crypto_alg zstd_alg;
struct scomp_alg zstd_scomp;

} // namespace

// Both entries carry the name "zstd" and are told apart by driver name. The tables are filled
// before registration because they may be used as soon as it succeeds.
int zstd_mod_init(void)
{
	crypto_copy_name(zstd_alg.cra_name, "zstd");
	crypto_copy_name(zstd_alg.cra_driver_name, "zstd-generic");
	zstd_alg.cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
	zstd_alg.cra_ctxsize = sizeof(struct zstd_streams);
	zstd_alg.cra_init = zstd_init;
	zstd_alg.cra_exit = zstd_exit;
	zstd_alg.cra_compress.coa_compress = zstd_compress;
	zstd_alg.cra_compress.coa_decompress = zstd_decompress;

	zstd_scomp.alloc_ctx = zstd_alloc_ctx;
	zstd_scomp.free_ctx = zstd_free_ctx;
	zstd_scomp.compress = zstd_scompress;
	zstd_scomp.decompress = zstd_sdecompress;
	crypto_copy_name(zstd_scomp.base.cra_name, "zstd");
	crypto_copy_name(zstd_scomp.base.cra_driver_name, "zstd-scomp");
	return crypto_register_compressor(&zstd_alg, &zstd_scomp, 1);
}
