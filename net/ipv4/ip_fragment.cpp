// IPv4 reassembly over the fragment-queue engine: the queue key and its hash, the checks a
// fragment passes on its way into a queue, the disorder limit per source, the final header
// rewrite, the expiry answer, and each namespace's directory with its four settings.
#include "route_internal.h"

#include <ombri/bug.h>
#include <ombri/icmp.h>
#include <ombri/inet_frag.h>
#include <ombri/ip.h>
#include <ombri/jhash.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/netdevice.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/route.h>
#include <ombri/slab.h>
#include <ombri/sock.h>

// An IPv4 queue: the engine's queue, then what IPv4 keeps of the datagram.
struct ipq {
	struct inet_frag_queue q;
	u8 ecn;           /* the ECN codepoints seen, one bit each */
	u16 max_df_size;  /* the largest fragment that carried DF */
	int iif;
	unsigned int rid; /* the source's fragment count at this queue's last fragment */
	struct inet_peer *peer;
};

// The IPv4 queues' engine settings; tests watch its destructor.
struct inet_frags ip4_frags;

namespace {

inline u8 ip4_frag_ecn(u8 tos) { return (u8)(1 << (tos & 3)); }

// The reassemblers whose timeouts only an end host reports.
bool frag_expire_skip_icmp(u32 user)
{
	return user == IP_DEFRAG_AF_PACKET ||
	       (user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END) ||
	       (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= __IP_DEFRAG_CONNTRACK_BRIDGE_IN);
}

void ip4_frag_init_queue(struct inet_frag_queue *q, const void *a)
{
	struct ipq *qp = container_of(q, struct ipq, q);
	struct net *net = q->fqdir->net;
	q->key.v4 = *(const struct frag_v4_compare_key *)a;
	qp->ecn = 0;
	qp->peer = q->fqdir->max_dist ? inet_getpeer_v4(net->ipv4.peers, q->key.v4.saddr, (int)q->key.v4.vif, 1)
				      : nullptr;
}

void ip4_frag_free_queue(struct inet_frag_queue *q)
{
	struct ipq *qp = container_of(q, struct ipq, q);
	if (qp->peer)
		inet_putpeer(qp->peer);
}

void ip4_frag_expire(struct timer_list *t)
{
	struct inet_frag_queue *frag = from_timer(frag, t, timer);
	struct ipq *qp = container_of(frag, struct ipq, q);
	struct net *net = qp->q.fqdir->net;
	struct sk_buff *head = nullptr;
	const struct iphdr *iph;

	rcu_read_lock();
	// A directory being torn down owns its queues: just let go.
	if (READ_ONCE(qp->q.fqdir->dead))
		goto out_rcu_unlock;
	spin_lock(&qp->q.lock);
	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto out;
	inet_frag_kill(&qp->q);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMTIMEOUT);
	// Only a queue that saw the first fragment can quote the datagram.
	if (!(qp->q.flags & INET_FRAG_FIRST_IN))
		goto out;
	head = inet_frag_pull_head(&qp->q);
	if (!head)
		goto out;
	head->dev = dev_get_by_index_rcu(net, qp->iif);
	if (!head->dev)
		goto out;
	iph = ip_hdr(head);
	if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev))
		goto out;
	if (frag_expire_skip_icmp(qp->q.key.v4.user) && skb_rtable(head)->rt_type != RTN_LOCAL)
		goto out;
	spin_unlock(&qp->q.lock);
	icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
	goto out_rcu_unlock;
out:
	spin_unlock(&qp->q.lock);
out_rcu_unlock:
	rcu_read_unlock();
	kfree_skb(head);
	inet_frag_put(&qp->q);
}

struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user, int vif)
{
	struct frag_v4_compare_key key = {};
	key.saddr = iph->saddr;
	key.daddr = iph->daddr;
	key.user = user;
	key.vif = (u32)vif;
	key.id = iph->id;
	key.protocol = iph->protocol;
	struct inet_frag_queue *q = inet_frag_find(net->ipv4.fqdir, &key);
	return q ? container_of(q, struct ipq, q) : nullptr;
}

// More than max_dist fragments of other datagrams from the source since this queue's last
// one: the queue is stale.
bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	unsigned int max = (unsigned int)qp->q.fqdir->max_dist;
	if (!peer || !max)
		return false;
	unsigned int start = qp->rid;
	unsigned int end = (unsigned int)atomic_inc_return(&peer->rid);
	qp->rid = end;
	bool rc = qp->q.fragments_tail && (end - start) > max;
	if (rc)
		__IP_INC_STATS(qp->q.fqdir->net, IPSTATS_MIB_REASMFAILS);
	return rc;
}

int ip_frag_reinit(struct ipq *qp)
{
	// Its expiry is already running: the queue goes, and the expiry drops its own
	// reference. Taking another here would keep the queue for ever.
	if (!timer_pending(&qp->q.timer))
		return -ETIMEDOUT;
	unsigned int sum_truesize = inet_frag_rbtree_purge(&qp->q.rb_fragments);
	sub_frag_mem_limit(qp->q.fqdir, sum_truesize);
	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.rb_fragments = RB_ROOT;
	qp->q.fragments_tail = nullptr;
	qp->q.last_run_head = nullptr;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

int ip_frag_reasm(struct ipq *qp, struct sk_buff *skb, struct sk_buff *prev_tail, struct net_device *dev)
{
	struct net *net = qp->q.fqdir->net;
	struct iphdr *iph;
	void *reasm_data;
	int len, err;
	u8 ecn;

	inet_frag_kill(&qp->q);
	ecn = ip_frag_ecn_table[qp->ecn];
	if (ecn == 0xff) {
		err = -EINVAL;
		goto out_fail;
	}
	reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
	if (!reasm_data) {
		err = -ENOMEM;
		goto out_fail;
	}
	len = (int)ip_hdrlen(skb) + qp->q.len;
	if (len > 65535) {
		if (net_ratelimit())
			pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
		err = -E2BIG;
		goto out_fail;
	}
	inet_frag_reasm_finish(&qp->q, skb, reasm_data, qp->q.key.v4.user == IP_DEFRAG_LOCAL_DELIVER);

	skb->dev = dev;
	IPCB(skb)->frag_max_size = qp->max_df_size > qp->q.max_size ? qp->max_df_size : qp->q.max_size;
	iph = ip_hdr(skb);
	iph->tot_len = cpu_to_be16((u16)len);
	iph->tos |= ecn;
	// When the largest piece carried DF, so does the datagram, and output refragments it
	// to that size; it may pass DF on its way.
	if (qp->max_df_size == qp->q.max_size) {
		IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
		iph->frag_off = cpu_to_be16(IP_DF);
	} else {
		iph->frag_off = 0;
	}
	skb->ignore_df = 1;
	ip_send_check(iph);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMOKS);
	qp->q.rb_fragments = RB_ROOT;
	qp->q.fragments_tail = nullptr;
	qp->q.last_run_head = nullptr;
	return 0;

out_fail:
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	return err;
}

// One fragment into its queue, under the queue's lock.
int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
	struct net *net = qp->q.fqdir->net;
	int ihl, end, flags, offset;
	struct sk_buff *prev_tail;
	struct net_device *dev;
	unsigned int fragsize;
	int err = -ENOENT;
	u8 ecn;

	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto err;
	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
		err = ip_frag_reinit(qp);
		if (err) {
			inet_frag_kill(&qp->q);
			goto err;
		}
	}

	ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
	offset = be16_to_cpu(ip_hdr(skb)->frag_off);
	flags = offset & ~IP_OFFSET;
	offset &= IP_OFFSET;
	offset <<= 3;
	ihl = (int)ip_hdrlen(skb);
	end = offset + (int)skb->len - skb_network_offset(skb) - ihl;
	err = -EINVAL;

	if (!(flags & IP_MF)) {
		// The last fragment fixes the length: nothing may lie beyond it, and a second last
		// fragment must agree.
		if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
			goto discard_qp;
		qp->q.flags |= INET_FRAG_LAST_IN;
		qp->q.len = end;
	} else {
		if (end & 7) {
			end &= ~7;
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
		if (end > qp->q.len) {
			if (qp->q.flags & INET_FRAG_LAST_IN)
				goto discard_qp;
			qp->q.len = end;
		}
	}
	if (end == offset)
		goto discard_qp;

	err = -ENOMEM;
	if (!pskb_pull(skb, (unsigned int)(skb_network_offset(skb) + ihl)))
		goto discard_qp;
	err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
	if (err)
		goto discard_qp;

	// The tree node shares the device's room in the packet.
	dev = skb->dev;
	skb->dev = nullptr;
	prev_tail = qp->q.fragments_tail;
	err = inet_frag_queue_insert(&qp->q, skb, offset, end);
	if (err)
		goto insert_error;
	if (dev)
		qp->iif = dev->ifindex;
	qp->q.stamp = skb->tstamp;
	qp->q.meat += (int)skb->len;
	qp->ecn |= ecn;
	add_frag_mem_limit(qp->q.fqdir, skb->truesize);
	if (offset == 0)
		qp->q.flags |= INET_FRAG_FIRST_IN;
	fragsize = skb->len + (unsigned int)ihl;
	if (fragsize > qp->q.max_size)
		qp->q.max_size = (u16)fragsize;
	if ((ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)) && fragsize > qp->max_df_size)
		qp->max_df_size = (u16)fragsize;

	if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
		unsigned long orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0UL;
		err = ip_frag_reasm(qp, skb, prev_tail, dev);
		skb->_skb_refdst = orefdst;
		if (err)
			inet_frag_kill(&qp->q);
		return err;
	}
	skb_dst_drop(skb);
	return -EINPROGRESS;

insert_error:
	if (err == IPFRAG_DUP) {
		kfree_skb(skb);
		return -EINVAL;
	}
	err = -EINVAL;
	__IP_INC_STATS(net, IPSTATS_MIB_REASM_OVERLAPS);
discard_qp:
	inet_frag_kill(&qp->q);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
err:
	kfree_skb(skb);
	return err;
}

u32 ip4_key_hashfn(const void *data, u32, u32 seed)
{
	return jhash2((const u32 *)data, sizeof(struct frag_v4_compare_key) / sizeof(u32), seed);
}
u32 ip4_obj_hashfn(const void *data, u32, u32 seed)
{
	const struct inet_frag_queue *fq = (const struct inet_frag_queue *)data;
	return jhash2((const u32 *)&fq->key.v4, sizeof(struct frag_v4_compare_key) / sizeof(u32), seed);
}
int ip4_obj_cmpfn(struct rhashtable_compare_arg *arg, const void *ptr)
{
	const struct inet_frag_queue *fq = (const struct inet_frag_queue *)ptr;
	return !!memcmp(&fq->key, arg->key, sizeof(struct frag_v4_compare_key));
}

// The four settings; every namespace but the first gets a copy of the table.
long ipfrag_thresh_min = 0;
struct ctl_table ip4_frags_ns_ctl_table[] = {
	{.procname = "ipfrag_high_thresh", .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ipfrag_low_thresh", .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax, .extra1 = &ipfrag_thresh_min},
	{.procname = "ipfrag_time", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "ipfrag_max_dist", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	 .extra1 = SYSCTL_ZERO},
	{},
};

int ip4_frags_ns_ctl_register(struct net *net)
{
	struct ctl_table *table = ip4_frags_ns_ctl_table;
	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(table, sizeof(ip4_frags_ns_ctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	struct fqdir *fqdir = net->ipv4.fqdir;
	// The thresholds bound each other.
	table[0].data = &fqdir->high_thresh;
	table[0].extra1 = &fqdir->low_thresh;
	table[1].data = &fqdir->low_thresh;
	table[1].extra2 = &fqdir->high_thresh;
	table[2].data = &fqdir->timeout;
	table[3].data = &fqdir->max_dist;
	net->ipv4.frags_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!net->ipv4.frags_hdr) {
		if (table != ip4_frags_ns_ctl_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void ip4_frags_ns_ctl_unregister(struct net *net)
{
	struct ctl_table *table = net->ipv4.frags_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.frags_hdr);
	if (table != ip4_frags_ns_ctl_table)
		kfree(table);
}

} // namespace

extern "C" {
int ipv4_frags_net_init(struct net *net);
void ipv4_frags_net_pre_exit(struct net *net);
void ipv4_frags_net_exit(struct net *net);
int ipfrag_init(void);
}

int ipv4_frags_net_init(struct net *net)
{
	int res = fqdir_init(&net->ipv4.fqdir, &ip4_frags, net);
	if (res < 0)
		return res;
	net->ipv4.fqdir->high_thresh = 4 * 1024 * 1024;
	net->ipv4.fqdir->low_thresh = 3 * 1024 * 1024;
	net->ipv4.fqdir->timeout = 30 * HZ;
	net->ipv4.fqdir->max_dist = 64;
	res = ip4_frags_ns_ctl_register(net);
	if (res < 0)
		fqdir_exit(net->ipv4.fqdir);
	return res;
}

void ipv4_frags_net_pre_exit(struct net *net) { fqdir_pre_exit(net->ipv4.fqdir); }

void ipv4_frags_net_exit(struct net *net)
{
	ip4_frags_ns_ctl_unregister(net);
	fqdir_exit(net->ipv4.fqdir);
}

int ip_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	__IP_INC_STATS(net, IPSTATS_MIB_REASMREQDS);
	skb_orphan(skb);
	struct ipq *qp = ip_find(net, ip_hdr(skb), user, 0);
	if (qp) {
		spin_lock(&qp->q.lock);
		int ret = ip_frag_queue(qp, skb);
		spin_unlock(&qp->q.lock);
		inet_frag_put(&qp->q);
		return ret;
	}
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}

struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	struct iphdr iph;
	int netoff;
	u32 len;

	if (skb->protocol != cpu_to_be16(ETH_P_IP))
		return skb;
	netoff = skb_network_offset(skb);
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	if (iph.ihl < 5 || iph.version != 4)
		return skb;
	len = be16_to_cpu(iph.tot_len);
	if (skb->len < (unsigned int)netoff + len || len < (iph.ihl * 4u))
		return skb;
	if (ip_is_fragment(&iph)) {
		skb = skb_share_check(skb, GFP_ATOMIC);
		if (!skb)
			return nullptr;
		if (!pskb_may_pull(skb, (unsigned int)netoff + iph.ihl * 4u)) {
			kfree_skb(skb);
			return nullptr;
		}
		if (pskb_trim_rcsum(skb, (unsigned int)netoff + len)) {
			kfree_skb(skb);
			return nullptr;
		}
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		if (ip_defrag(net, skb, user))
			return nullptr;
		skb->hash = 0;
		skb->l4_hash = 0;
		skb->sw_hash = 0;
	}
	return skb;
}

namespace {
struct pernet_operations ip4_frags_ops = {
	.init = ipv4_frags_net_init,
	.pre_exit = ipv4_frags_net_pre_exit,
	.exit = ipv4_frags_net_exit,
};
} // namespace

int ipfrag_init(void)
{
	ip4_frags.constructor = ip4_frag_init_queue;
	ip4_frags.destructor = ip4_frag_free_queue;
	ip4_frags.qsize = sizeof(struct ipq);
	ip4_frags.frag_expire = ip4_frag_expire;
	ip4_frags.frags_cache_name = "ip4-frags";
	ip4_frags.rhash_params.head_offset = offsetof(struct inet_frag_queue, node);
	ip4_frags.rhash_params.key_offset = offsetof(struct inet_frag_queue, key);
	ip4_frags.rhash_params.key_len = sizeof(struct frag_v4_compare_key);
	ip4_frags.rhash_params.hashfn = ip4_key_hashfn;
	ip4_frags.rhash_params.obj_hashfn = ip4_obj_hashfn;
	ip4_frags.rhash_params.obj_cmpfn = ip4_obj_cmpfn;
	ip4_frags.rhash_params.automatic_shrinking = true;
	if (inet_frags_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
	if (register_pernet_subsys(&ip4_frags_ops))
		panic("IP: failed to register ip4_frags_ops\n");
	return 0;
}
