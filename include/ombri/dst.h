/* Destination cache entries: the cached result of a routing decision (output device, the
 * handlers a packet runs, metrics, expiry, a reference count). A family's route record
 * begins with a dst_entry, comes from the family's object cache and is counted per CPU, so
 * that allocations on different CPUs do not contend. */
#ifndef OMBRI_DST_H
#define OMBRI_DST_H

#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/percpu_counter.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <ombri/types.h>
#include <uapi/ombri/rtnetlink.h>

/* Packets run through the input and output pointers stored in the entry itself, while checks, MTU
   and metrics changes go through the dst_ops table that its ops field points to. The inline
   helpers here take no reference and no lock, so the caller must keep the entry alive while using
   them. Metrics hang off one word, _metrics, that packs an address together with two flag bits. */
struct dst_entry;
struct kmem_cache;
struct net;
struct net_device;
struct neighbour;
struct sk_buff;
struct sock;
struct xfrm_state;

/* The metrics array comes first, so a metrics pointer and the record are one address. */
static_assert(RTAX_MAX == 17, "route metrics");
/* The 4-byte alignment keeps the two low bits of a record's address zero, which leaves them free
   for the flags in _metrics. */
struct dst_metrics {
	u32 metrics[RTAX_MAX];
	atomic_t refcnt;
} __attribute__((aligned(4)));
static_assert(__builtin_offsetof(struct dst_metrics, metrics) == 0, "metrics first");

#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_REFCOUNTED 0x2UL
/* Covers both flag bits (0x1 | 0x2); clearing it from _metrics leaves the plain address. */
#define DST_METRICS_FLAGS 0x3UL

struct dst_ops {
	unsigned short family;
	unsigned int gc_thresh;
	int (*gc)(struct dst_ops *ops);
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	unsigned int (*default_advmss)(const struct dst_entry *dst);
	unsigned int (*mtu)(const struct dst_entry *dst);
	/* old is an unsigned long like _metrics, not a pointer, so it can carry the flag bits along
	   with the address. */
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	int (*local_out)(struct net *net, struct sock *sk, struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
	void (*confirm_neigh)(const struct dst_entry *dst, const void *daddr);
	struct kmem_cache *kmem_cachep;
	/* Starting on a 64-byte boundary keeps the often-written counter off the cache line of the
	   pointers before it. */
	struct percpu_counter pcpuc_entries __attribute__((aligned(64)));
};

#define DST_HOST 0x0001
#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004
#define DST_NOCOUNT 0x0008
#define DST_FAKE_RTABLE 0x0010
#define DST_XFRM_TUNNEL 0x0020
#define DST_XFRM_QUEUE 0x0040
#define DST_METADATA 0x0080

/* Zero is the one state dst_check accepts without asking the family; the negative states count as
   obsolete too. */
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK -1
#define DST_OBSOLETE_KILL -2

struct dst_entry {
	struct net_device *dev;
	struct dst_ops *ops;
	unsigned long _metrics;
	unsigned long expires;
	struct xfrm_state *xfrm;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	unsigned short flags;
	short obsolete;
	unsigned short header_len;
	unsigned short trailer_len;
	atomic_t __refcnt;
	int __use;
	unsigned long lastuse;
	void *lwtstate;
	struct rcu_head rcu_head;
	short error;
	short __pad;
	u32 tclassid;
};

/* A transform bundle: its route, then the entry it wraps. */
struct xfrm_dst {
	/* Being first, it shares the bundle's address, so a pointer to one can be converted to the
	   other. */
	struct dst_entry dst;
	struct dst_entry *child;
};

__BEGIN_DECLS
extern const struct dst_metrics dst_default_metrics;

void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, unsigned short flags);
void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags);
struct dst_entry *dst_destroy(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
void dst_release_immediate(struct dst_entry *dst);
void dst_dev_put(struct dst_entry *dst);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
int dst_discard(struct sk_buff *skb);
int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb);
void dst_hold(struct dst_entry *dst);
/* The validity cookie of an IPv6 route. */
u32 rt6_get_cookie(struct dst_entry *dst);
__END_DECLS

static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	/* The family's answer replaces dst, so callers must go on with the returned pointer, not the
	   one they passed in. */
	if (dst->obsolete)
		dst = dst->ops->check(dst, cookie);
	return dst;
}

static inline int dst_entries_get_fast(struct dst_ops *ops) { return (int)percpu_counter_read_positive(&ops->pcpuc_entries); }
/* Can fail, so the result must be checked before entries are counted; dst_entries_destroy undoes
   it. */
static inline int dst_entries_init(struct dst_ops *ops) { return percpu_counter_init(&ops->pcpuc_entries, 0, GFP_KERNEL); }
static inline void dst_entries_destroy(struct dst_ops *ops) { percpu_counter_destroy(&ops->pcpuc_entries); }

/* Strips the flags, so a word of 0x1003 gives address 0x1000. The read-only bit is not tested
   here: a writer must ask dst_metrics_read_only first. */
static inline u32 *dst_metrics_ptr(struct dst_entry *dst) { return (u32 *)(dst->_metrics & ~DST_METRICS_FLAGS); }
static inline bool dst_metrics_read_only(const struct dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }

static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric)
{
	/* Metrics are numbered from 1 but stored from 0: metric 1 is slot 0 and metric 17 is slot 16,
	   so metric must lie in 1 to RTAX_MAX. */
	return ((const u32 *)(dst->_metrics & ~DST_METRICS_FLAGS))[metric - 1];
}
static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	/* The lock word is itself a metric. Its bits use the metric number unshifted, unlike the array
	   slots: metric 2 is tested with mask 0x4. */
	return dst_metric_raw(dst, RTAX_LOCK) & (1U << metric);
}
static inline unsigned int dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

/* Hands a packet to its route's input or output operation. */
static inline int dst_input(struct sk_buff *skb) { return skb_dst(skb)->input(skb); }
static inline int dst_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	/* The packet must already have a destination, since it is dereferenced at once. */
	return skb_dst(skb)->output(net, sk, skb);
}
static inline bool skb_valid_dst(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	/* The null test has to come first because flags is read through the pointer. */
	return dst && !(dst->flags & DST_METADATA);
}

#endif
