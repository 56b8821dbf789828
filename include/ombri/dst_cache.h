/* Per-CPU destination caches: the last route a CPU used with the source address chosen for
 * it, so that a tunnel sending to one endpoint skips the route look-up. */
#ifndef OMBRI_DST_CACHE_H
#define OMBRI_DST_CACHE_H

#include <ombri/dst.h>
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/percpu.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

struct dst_cache_pcpu;

struct dst_cache {
	struct dst_cache_pcpu __percpu *cache;
	unsigned long reset_ts;
};

__BEGIN_DECLS
int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp);
void dst_cache_destroy(struct dst_cache *dst_cache);
struct dst_entry *dst_cache_get(struct dst_cache *dst_cache);
struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr);
struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr);
void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr);
void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr);
__END_DECLS

/* Every CPU's entry is stale from now on. */
static inline void dst_cache_reset(struct dst_cache *dst_cache) { dst_cache->reset_ts = jiffies; }

#endif
