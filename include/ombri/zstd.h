/* The kernel's interface to Zstandard: contexts laid out in caller-supplied workspaces by
 * the library's static initialisers, and one-shot calls, so the library never allocates.
 * Compression uses the parameters of a level as chosen without a source-size hint or
 * dictionary, the largest that level picks, which the workspace bound covers. */
#ifndef OMBRI_ZSTD_H
#define OMBRI_ZSTD_H

#include <ombri/types.h>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

__BEGIN_DECLS
/* Workspace sizes; 0 for a level the library does not know. */
size_t zstd_cctx_workspace_bound(int level);
size_t zstd_dctx_workspace_bound(void);
/* A context inside the workspace, or null when it does not fit. */
ZSTD_CCtx *zstd_init_cctx(void *workspace, size_t size);
ZSTD_DCtx *zstd_init_dctx(void *workspace, size_t size);
/* The produced length, or an error code that zstd_is_error() recognises. */
size_t zstd_compress_cctx(ZSTD_CCtx *cctx, void *dst, size_t capacity, const void *src, size_t len, int level);
size_t zstd_decompress_dctx(ZSTD_DCtx *dctx, void *dst, size_t capacity, const void *src, size_t len);
bool zstd_is_error(size_t code);
__END_DECLS

#endif
