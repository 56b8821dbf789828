// Destination cache entries: allocation against the family's collection threshold, the
// reference drop with its deferred free, moving an entry off a dying device, metrics
// copy-on-write and metadata destinations.
#include <ombri/dst.h>
#include <ombri/dst_metadata.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/net_core.h>
#include <ombri/netdev_datapath.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/bug.h>

const struct dst_metrics dst_default_metrics = {{}, ATOMIC_INIT(1)};

int dst_discard(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, unsigned short flags)
{
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	dst->_metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
	dst->expires = 0;
	dst->xfrm = nullptr;
	dst->input = dst_discard;
	dst->output = dst_discard_out;
	dst->error = 0;
	dst->obsolete = (short)initial_obsolete;
	dst->header_len = 0;
	dst->trailer_len = 0;
	dst->lwtstate = nullptr;
	atomic_set(&dst->__refcnt, initial_ref);
	dst->__use = 0;
	dst->lastuse = jiffies;
	dst->flags = flags;
	if (!(flags & DST_NOCOUNT))
		percpu_counter_inc(&ops->pcpuc_entries);
}
EXPORT_SYMBOL(dst_init);

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags)
{
	if (ops->gc && dst_entries_get_fast(ops) > (int)ops->gc_thresh) {
		if (ops->gc(ops)) {
			// Private to this notice, so that other messages do not use up its budget.
			static DEFINE_RATELIMIT_STATE(full_rs, 5 * HZ, 10);
			if (__ratelimit(&full_rs))
				pr_notice("Route cache is full: consider increasing sysctl net.ipv[4|6].route.max_size.\n");
			return nullptr;
		}
	}
	struct dst_entry *dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	struct dst_entry *child = nullptr;
	smp_rmb();
	if (dst->xfrm)
		child = container_of(dst, struct xfrm_dst, dst)->child;
	if (!(dst->flags & DST_NOCOUNT))
		percpu_counter_dec(&dst->ops->pcpuc_entries);
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		dev_put(dst->dev);
	if (dst->flags & DST_METADATA)
		metadata_dst_free(container_of(dst, struct metadata_dst, dst));
	else
		kmem_cache_free(dst->ops->kmem_cachep, dst);
	// A bundle's release unwinds one level of the chain.
	if (child)
		dst_release_immediate(child);
	return nullptr;
}
EXPORT_SYMBOL(dst_destroy);

namespace {
void dst_destroy_rcu(struct rcu_head *head) { dst_destroy(container_of(head, struct dst_entry, rcu_head)); }
} // namespace

void dst_hold(struct dst_entry *dst)
{
	// A route whose count already reached 0 is being freed: a new reference is a bug.
	WARN_ON(atomic_inc_return(&dst->__refcnt) <= 1);
}
EXPORT_SYMBOL(dst_hold);

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	int newrefcnt = atomic_dec_return(&dst->__refcnt);
	if (WARN_ONCE(newrefcnt < 0, "dst_release underflow")) {
		if (net_ratelimit())
			pr_err("%s: dst:%p refcnt:%d\n", "dst_release", dst, newrefcnt);
		return;
	}
	if (!newrefcnt)
		call_rcu(&dst->rcu_head, dst_destroy_rcu);
}
EXPORT_SYMBOL(dst_release);

void dst_release_immediate(struct dst_entry *dst)
{
	if (!dst)
		return;
	int newrefcnt = atomic_dec_return(&dst->__refcnt);
	if (WARN_ONCE(newrefcnt < 0, "dst_release_immediate underflow")) {
		if (net_ratelimit())
			pr_err("%s: dst:%p refcnt:%d\n", "dst_release_immediate", dst, newrefcnt);
		return;
	}
	if (!newrefcnt)
		dst_destroy(dst);
}
EXPORT_SYMBOL(dst_release_immediate);

void dst_dev_put(struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;
	dst->obsolete = DST_OBSOLETE_DEAD;
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, 1);
	dst->input = dst_discard;
	dst->output = dst_discard_out;
	dst->dev = blackhole_netdev;
	dev_hold(dst->dev);
	if (dev)
		dev_put(dev);
}
EXPORT_SYMBOL(dst_dev_put);

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	struct dst_metrics *p = (struct dst_metrics *)kmalloc(sizeof(*p), GFP_ATOMIC);
	if (!p)
		return nullptr;
	u32 *old_p = (u32 *)(old & ~DST_METRICS_FLAGS);
	atomic_set(&p->refcnt, 1);
	memcpy(p->metrics, old_p, sizeof(p->metrics));
	unsigned long prev = cmpxchg(&dst->_metrics, old, (unsigned long)p);
	if (prev != old) {
		// Another CPU copied first: its array is the one every caller uses.
		kfree(p);
		p = (struct dst_metrics *)(prev & ~DST_METRICS_FLAGS);
		if (prev & DST_METRICS_READ_ONLY)
			p = nullptr;
	} else if (prev & DST_METRICS_REFCOUNTED) {
		struct dst_metrics *old_m = (struct dst_metrics *)old_p;
		if (atomic_dec_and_test(&old_m->refcnt))
			kfree(old_m);
	}
	return p ? p->metrics : nullptr;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long newm = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
	unsigned long prev = cmpxchg(&dst->_metrics, old, newm);
	if (prev == old)
		kfree((void *)(old & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

namespace {

int dst_md_discard(struct sk_buff *skb)
{
	WARN_ONCE(1, "Attempting to call input on metadata dst\n");
	kfree_skb(skb);
	return 0;
}

int dst_md_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	WARN_ONCE(1, "Attempting to call output on metadata dst\n");
	kfree_skb(skb);
	return 0;
}

// The metadata family: no operations, never counted.
struct dst_ops md_dst_ops = {};

void metadata_dst_init(struct metadata_dst *md_dst, u8 optslen, enum metadata_type type)
{
	struct dst_entry *dst = &md_dst->dst;
	dst_init(dst, &md_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
	dst->input = dst_md_discard;
	dst->output = dst_md_discard_out;
	memset((char *)md_dst + sizeof(md_dst->dst), 0, sizeof(*md_dst) + optslen - sizeof(md_dst->dst));
	md_dst->type = type;
}

void metadata_dst_release_parts(struct metadata_dst *md_dst)
{
	if (md_dst->type == METADATA_IP_TUNNEL)
		dst_cache_destroy(&md_dst->u.tun_info.dst_cache);
}

} // namespace

struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags)
{
	struct metadata_dst *md_dst = (struct metadata_dst *)kmalloc(sizeof(*md_dst) + optslen, flags);
	if (!md_dst)
		return nullptr;
	metadata_dst_init(md_dst, optslen, type);
	return md_dst;
}
EXPORT_SYMBOL(metadata_dst_alloc);

void metadata_dst_free(struct metadata_dst *md_dst)
{
	metadata_dst_release_parts(md_dst);
	kfree(md_dst);
}
EXPORT_SYMBOL(metadata_dst_free);

struct metadata_dst __percpu *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags)
{
	struct metadata_dst __percpu *md_dst =
		(struct metadata_dst __percpu *)__alloc_percpu_gfp(sizeof(struct metadata_dst) + optslen, 8, flags);
	if (!md_dst)
		return nullptr;
	int cpu;
	for_each_possible_cpu(cpu)
		metadata_dst_init(per_cpu_ptr(md_dst, cpu), optslen, type);
	return md_dst;
}
EXPORT_SYMBOL(metadata_dst_alloc_percpu);

void metadata_dst_free_percpu(struct metadata_dst __percpu *md_dst)
{
	int cpu;
	for_each_possible_cpu(cpu)
		metadata_dst_release_parts(per_cpu_ptr(md_dst, cpu));
	free_percpu(md_dst);
}
EXPORT_SYMBOL(metadata_dst_free_percpu);
