/* What the socket-buffer files share among themselves and with their tests: the per-CPU
 * fragment caches, the NAPI header batch, and the service calls of layers that are not
 * built yet. */
#ifndef NET_CORE_SKBUFF_INTERNAL_H
#define NET_CORE_SKBUFF_INTERNAL_H

#include <ombri/skbuff.h>
#include <ombri/percpu.h>
#include <ombri/mm_types.h>
#include <ombri/dst.h>
#include <ombri/xfrm.h>

#define NAPI_SKB_CACHE_SIZE 64

struct napi_alloc_cache {
	struct page_frag_cache page;
	unsigned int skb_count;
	void *skb_cache[NAPI_SKB_CACHE_SIZE];
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct page_frag_cache, skb_irq_frag_cache);
DECLARE_PER_CPU(struct napi_alloc_cache, skb_napi_cache);
/* Gives this CPU's cached fragment pages back (suites that count free pages). */
void skb_frag_caches_drain_cpu(unsigned int cpu);

/* The device layer's free that works from any context. */
void __dev_kfree_skb_any(struct sk_buff *skb, int reason);
const char *skb_dev_name(const struct net_device *dev);
/* Everything a duplicate takes over from its original, apart from the data and GSO state. */
void skb_copy_header_fields(struct sk_buff *n, const struct sk_buff *old);
/* Extension references. */
void skb_ext_copy_ref(struct sk_buff *dst, const struct sk_buff *src);
void skb_release_shared_data(struct sk_buff *skb);
/* Drops what a header holds (state, references, data) and keeps the header itself. */
void skb_release_all_state(struct sk_buff *skb);
__END_DECLS

#endif
