/* zsmalloc: small variable-sized objects packed densely into groups of up to four single
 * pages (zspages), reached through opaque handles and mapped only briefly. The backing
 * pages are movable, and a compaction pass (also the pool's shrinker) packs sparse groups. */
#ifndef OMBRI_ZSMALLOC_H
#define OMBRI_ZSMALLOC_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/gfp.h>

enum zs_mapmode {
	ZS_MM_RW, /* read and write back */
	ZS_MM_RO, /* read only: nothing is written back */
	ZS_MM_WO, /* write only: nothing is read first */
};

struct zs_pool_stats {
	atomic_long_t pages_compacted;
};

struct zs_pool;

__BEGIN_DECLS
struct zs_pool *zs_create_pool(const char *name);
void zs_destroy_pool(struct zs_pool *pool);
/* A handle for an object of size bytes (1 to 4096), or 0. */
unsigned long zs_malloc(struct zs_pool *pool, size_t size, gfp_t gfp);
void zs_free(struct zs_pool *pool, unsigned long handle);
/* The object's bytes until zs_unmap_object; no sleeping in between, one object per CPU. */
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);
unsigned long zs_get_total_pages(struct zs_pool *pool);
/* Objects of at least this many bytes take a page of their own. */
size_t zs_huge_class_size(struct zs_pool *pool);
unsigned long zs_compact(struct zs_pool *pool);
void zs_pool_stats(struct zs_pool *pool, struct zs_pool_stats *stats);
/* Start-up (a device initcall): the internal file system of the pools' inodes and the
 * per-CPU copy buffers. */
int zs_init(void);
__END_DECLS

#endif
