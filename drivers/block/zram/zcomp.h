/* A zram device's compression backend: one stream (scratch buffer and transform) per online
 * CPU for one algorithm of the crypto API, made and freed with the CPUs. */
#ifndef OMBRI_DRIVERS_BLOCK_ZRAM_ZCOMP_H
#define OMBRI_DRIVERS_BLOCK_ZRAM_ZCOMP_H

#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/types.h>

struct crypto_comp;

struct zcomp_strm {
	/* Two pages: compressed output may run past a page before the caller caps it. */
	void *buffer;
	struct crypto_comp *tfm;
};

struct zcomp {
	struct zcomp_strm *__percpu *stream;
	/* The device's own compressor field, not a copy. */
	const char *name;
	struct hlist_node node;
};

__BEGIN_DECLS
int zcomp_cpu_up_prepare(unsigned int cpu, struct hlist_node *node);
int zcomp_cpu_dead(unsigned int cpu, struct hlist_node *node);
ssize_t zcomp_available_show(const char *comp, char *buf);
bool zcomp_available_algorithm(const char *comp);
struct zcomp *zcomp_create(const char *comp);
void zcomp_destroy(struct zcomp *comp);
struct zcomp_strm *zcomp_stream_get(struct zcomp *comp);
void zcomp_stream_put(struct zcomp *comp);
int zcomp_compress(struct zcomp_strm *zstrm, const void *src, unsigned int *dst_len);
int zcomp_decompress(struct zcomp_strm *zstrm, const void *src, unsigned int src_len, void *dst);
__END_DECLS

#endif
