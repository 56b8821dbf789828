// The compression backend of a zram device. Every online CPU has its own stream per backend,
// so the I/O path compresses with no lock: a user takes its CPU's stream with preemption off
// and gives it back before it may sleep. Streams come and go with the CPUs through one
// multi-instance hotplug state, each backend an instance of it.
#define pr_fmt(fmt) "zram: " fmt

#include "zcomp.h"

#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/crypto.h>
#include <ombri/err.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// The algorithms offered by name, in the order they are listed; any other compressor the
// crypto API knows is accepted too.
constexpr const char *backends[] = {"lzo", "lzo-rle", "lz4", "zstd"};

constexpr unsigned int ZCOMP_BUFFER_ORDER = 1;

void zcomp_strm_free(struct zcomp_strm *zstrm)
{
	if (!IS_ERR_OR_NULL(zstrm->tfm))
		crypto_free_comp(zstrm->tfm);
	free_pages((unsigned long)zstrm->buffer, ZCOMP_BUFFER_ORDER);
	kfree(zstrm);
}

struct zcomp_strm *zcomp_strm_alloc(struct zcomp *comp)
{
	struct zcomp_strm *zstrm = (struct zcomp_strm *)kzalloc(sizeof(*zstrm), GFP_KERNEL);
	if (!zstrm)
		return nullptr;
	zstrm->tfm = crypto_alloc_comp(comp->name, 0, 0);
	zstrm->buffer = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, ZCOMP_BUFFER_ORDER);
	if (IS_ERR_OR_NULL(zstrm->tfm) || !zstrm->buffer) {
		zcomp_strm_free(zstrm);
		return nullptr;
	}
	return zstrm;
}

bool in_backends(const char *comp)
{
	for (const char *b : backends)
		if (sysfs_streq(comp, b))
			return true;
	return false;
}

} // namespace

bool zcomp_available_algorithm(const char *comp)
{
	if (in_backends(comp))
		return true;
	// The crypto API's own test: the exact name, so a trailing newline is not stripped here.
	return crypto_has_alg(comp, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK) == 1;
}

ssize_t zcomp_available_show(const char *comp, char *buf)
{
	bool known = false;
	ssize_t sz = 0;
	for (const char *b : backends) {
		if (!strcmp(comp, b)) {
			known = true;
			sz += scnprintf(buf + sz, PAGE_SIZE - (size_t)sz - 2, "[%s] ", b);
		} else {
			sz += scnprintf(buf + sz, PAGE_SIZE - (size_t)sz - 2, "%s ", b);
		}
	}
	// A name only the crypto API knows is shown after the list, as the current one.
	if (!known && crypto_has_alg(comp, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK) == 1)
		sz += scnprintf(buf + sz, PAGE_SIZE - (size_t)sz - 2, "[%s] ", comp);
	sz += scnprintf(buf + sz, PAGE_SIZE - (size_t)sz, "\n");
	return sz;
}

struct zcomp_strm *zcomp_stream_get(struct zcomp *comp)
{
	preempt_disable();
	return *this_cpu_ptr(comp->stream);
}

void zcomp_stream_put(struct zcomp *) { preempt_enable(); }

int zcomp_compress(struct zcomp_strm *zstrm, const void *src, unsigned int *dst_len)
{
	// The output may exceed a page: the buffer holds two, and the caller decides what a
	// result too long to be worth keeping means.
	*dst_len = PAGE_SIZE * 2;
	return crypto_comp_compress(zstrm->tfm, (const u8 *)src, PAGE_SIZE, (u8 *)zstrm->buffer, dst_len);
}

int zcomp_decompress(struct zcomp_strm *zstrm, const void *src, unsigned int src_len, void *dst)
{
	unsigned int dst_len = PAGE_SIZE;
	return crypto_comp_decompress(zstrm->tfm, (const u8 *)src, src_len, (u8 *)dst, &dst_len);
}

int zcomp_cpu_up_prepare(unsigned int cpu, struct hlist_node *node)
{
	struct zcomp *comp = hlist_entry(node, struct zcomp, node);
	if (WARN_ON(*per_cpu_ptr(comp->stream, cpu)))
		return 0;
	struct zcomp_strm *zstrm = zcomp_strm_alloc(comp);
	if (IS_ERR_OR_NULL(zstrm)) {
		pr_err("Can't allocate a compression stream\n");
		return -ENOMEM;
	}
	*per_cpu_ptr(comp->stream, cpu) = zstrm;
	return 0;
}

int zcomp_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
	struct zcomp *comp = hlist_entry(node, struct zcomp, node);
	struct zcomp_strm *zstrm = *per_cpu_ptr(comp->stream, cpu);
	if (!IS_ERR_OR_NULL(zstrm))
		zcomp_strm_free(zstrm);
	*per_cpu_ptr(comp->stream, cpu) = nullptr;
	return 0;
}

void zcomp_destroy(struct zcomp *comp)
{
	cpuhp_state_remove_instance(CPUHP_ZCOMP_PREPARE, &comp->node);
	free_percpu(comp->stream);
	kfree(comp);
}

struct zcomp *zcomp_create(const char *compress)
{
	if (!zcomp_available_algorithm(compress))
		return (struct zcomp *)ERR_PTR(-EINVAL);
	struct zcomp *comp = (struct zcomp *)kzalloc(sizeof(*comp), GFP_KERNEL);
	if (!comp)
		return (struct zcomp *)ERR_PTR(-ENOMEM);
	comp->name = compress;
	comp->stream = alloc_percpu(struct zcomp_strm *);
	if (!comp->stream) {
		kfree(comp);
		return (struct zcomp *)ERR_PTR(-ENOMEM);
	}
	int ret = cpuhp_state_add_instance(CPUHP_ZCOMP_PREPARE, &comp->node);
	if (ret < 0) {
		free_percpu(comp->stream);
		kfree(comp);
		return (struct zcomp *)ERR_PTR(ret);
	}
	return comp;
}
