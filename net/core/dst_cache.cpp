// Per-CPU destination caches. Each CPU's entry is touched only by that CPU with preemption
// off; a reset from anywhere only moves the reset stamp, which every entry missed before
// it is then older than.
#include <ombri/dst_cache.h>

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/string.h>

struct dst_cache_pcpu {
	unsigned long refresh_ts;
	struct dst_entry *dst;
	u32 cookie;
	union {
		struct in_addr in_saddr;
		struct in6_addr in6_saddr;
	};
};

static void dst_cache_per_cpu_dst_set(struct dst_cache_pcpu *dst_cache, struct dst_entry *dst, u32 cookie)
{
	dst_release(dst_cache->dst);
	if (dst)
		dst_hold(dst);
	dst_cache->cookie = cookie;
	dst_cache->dst = dst;
}

static struct dst_entry *dst_cache_per_cpu_get(struct dst_cache *dst_cache, struct dst_cache_pcpu *idst)
{
	struct dst_entry *dst = idst->dst;
	if (!dst)
		goto fail;
	// The caller's reference.
	dst_hold(dst);
	if (unlikely(!time_after(idst->refresh_ts, dst_cache->reset_ts) ||
		     (dst->obsolete && !dst->ops->check(dst, idst->cookie)))) {
		dst_cache_per_cpu_dst_set(idst, nullptr, 0);
		dst_release(dst);
		goto fail;
	}
	return dst;
fail:
	idst->refresh_ts = jiffies;
	return nullptr;
}

// This CPU's entry and its route, or NULL (*idstp then undefined).
static struct dst_entry *dst_cache_get_here(struct dst_cache *dst_cache, struct dst_cache_pcpu **idstp)
{
	if (!dst_cache->cache)
		return nullptr;
	*idstp = this_cpu_ptr(dst_cache->cache);
	return dst_cache_per_cpu_get(dst_cache, *idstp);
}

struct dst_entry *dst_cache_get(struct dst_cache *dst_cache)
{
	struct dst_cache_pcpu *idst;
	return dst_cache_get_here(dst_cache, &idst);
}
EXPORT_SYMBOL_GPL(dst_cache_get);

struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr)
{
	struct dst_cache_pcpu *idst;
	struct dst_entry *dst = dst_cache_get_here(dst_cache, &idst);
	if (dst)
		*saddr = idst->in_saddr.s_addr;
	return dst;
}
EXPORT_SYMBOL_GPL(dst_cache_get_ip4);

void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_pcpu *idst = this_cpu_ptr(dst_cache->cache);
	dst_cache_per_cpu_dst_set(idst, dst, 0);
	idst->in_saddr.s_addr = saddr;
}
EXPORT_SYMBOL_GPL(dst_cache_set_ip4);

struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr)
{
	struct dst_cache_pcpu *idst;
	struct dst_entry *dst = dst_cache_get_here(dst_cache, &idst);
	if (dst)
		*saddr = idst->in6_saddr;
	return dst;
}
EXPORT_SYMBOL_GPL(dst_cache_get_ip6);

void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_pcpu *idst = this_cpu_ptr(dst_cache->cache);
	rcu_read_lock();
	dst_cache_per_cpu_dst_set(idst, dst, dst ? rt6_get_cookie(dst) : 0);
	rcu_read_unlock();
	idst->in6_saddr = *saddr;
}
EXPORT_SYMBOL_GPL(dst_cache_set_ip6);

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp)
{
	dst_cache->cache = (struct dst_cache_pcpu __percpu *)__alloc_percpu_gfp(
		sizeof(struct dst_cache_pcpu), alignof(struct dst_cache_pcpu), gfp | __GFP_ZERO);
	if (!dst_cache->cache)
		return -ENOMEM;
	dst_cache_reset(dst_cache);
	return 0;
}
EXPORT_SYMBOL_GPL(dst_cache_init);

void dst_cache_destroy(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return;
	unsigned int i;
	for_each_possible_cpu(i)
		dst_release(per_cpu_ptr(dst_cache->cache, i)->dst);
	free_percpu(dst_cache->cache);
}
EXPORT_SYMBOL_GPL(dst_cache_destroy);
