// The administrative face of IPv4 routes: the route query of the routing protocol (a real
// input or output lookup of a probe packet, answered with a route message), the exception
// dump, the route-cache files, the route settings with each namespace's "flush", the
// per-namespace generations and peer store, and the route steps of IPv4's start-up.
#include "fib_internal.h"
#include "route_internal.h"

#include <ombri/checksum.h>
#include <ombri/cpumask.h>
#include <ombri/cred.h>
#include <ombri/nexthop.h>
#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/random.h>
#include <ombri/rtnetlink.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/ip.h>

const __u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

int route_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};
	ci.rta_error = error;
	ci.rta_id = id;
	if (dst) {
		ci.rta_lastuse = (u32)jiffies_to_clock_t(jiffies - dst->lastuse);
		ci.rta_used = (u32)dst->__use;
		ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
	}
	if (expires) {
		unsigned long clock = jiffies_to_clock_t(expires < 0 ? (unsigned long)-expires : (unsigned long)expires);
		if (clock > 2147483647UL)
			clock = 2147483647UL;
		ci.rta_expires = expires > 0 ? (s32)clock : -(s32)clock;
	}
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

inline int fnhe_genid(const struct net *net) { return __atomic_load_n(&net->ipv4.fnhe_genid, __ATOMIC_RELAXED); }

} // namespace

int ip_route_fill_message(struct net *, __be32 dst, __be32 src, struct rtable *rt, u32 table_id,
			  struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags)
{
	struct rtmsg *r;
	struct nlmsghdr *nlh;
	unsigned long expires = 0;
	u32 metrics[RTAX_MAX];
	nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(*r), flags);
	if (!nlh)
		return -EMSGSIZE;
	r = (struct rtmsg *)nlmsg_data(nlh);
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = fl4 ? fl4->flowi4_tos : 0;
	r->rtm_table = table_id < 256 ? (u8)table_id : RT_TABLE_COMPAT;
	if (nla_put_u32(skb, RTA_TABLE, table_id))
		goto nla_put_failure;
	r->rtm_type = (u8)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xFFFFU) | RTM_F_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	// Only a query's own probe carries IPv4's control block; a dump's buffer holds
	// netlink's there.
	if (fl4 && (IPCB(skb)->flags & IPSKB_DOREDIRECT))
		r->rtm_flags |= RTCF_DOREDIRECT;
	if (nla_put_in_addr(skb, RTA_DST, dst))
		goto nla_put_failure;
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put_in_addr(skb, RTA_SRC, src))
			goto nla_put_failure;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (fl4 && !rt_is_input_route(rt) && fl4->saddr != src) {
		if (nla_put_in_addr(skb, RTA_PREFSRC, fl4->saddr))
			goto nla_put_failure;
	}
	if (rt->rt_uses_gateway) {
		if (rt->rt_gw_family == AF_INET) {
			if (nla_put_in_addr(skb, RTA_GATEWAY, rt->rt_gw4))
				goto nla_put_failure;
		} else if (rt->rt_gw_family == AF_INET6) {
			int alen = sizeof(struct in6_addr);
			struct nlattr *nla = nla_reserve(skb, RTA_VIA, (int)(alen + sizeof(u16)));
			if (!nla)
				goto nla_put_failure;
			struct rtvia *via = (struct rtvia *)nla_data(nla);
			via->rtvia_family = AF_INET6;
			memcpy(via->rtvia_addr, &rt->rt_gw6, alen);
		}
	}
	expires = rt->dst.expires;
	if (expires) {
		unsigned long now = jiffies;
		expires = time_before(now, expires) ? expires - now : 0;
	}
	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	if (rt->rt_pmtu && expires)
		metrics[RTAX_MTU - 1] = rt->rt_pmtu;
	if (rt->rt_mtu_locked && expires)
		metrics[RTAX_LOCK - 1] |= 1U << RTAX_MTU;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		goto nla_put_failure;
	if (fl4) {
		if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
			goto nla_put_failure;
		if (!uid_eq(fl4->flowi4_uid, INVALID_UID) &&
		    nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
			goto nla_put_failure;
		if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, (u32)fl4->flowi4_iif))
			goto nla_put_failure;
	}
	if (route_put_cacheinfo(skb, &rt->dst, 0, (long)expires, (u32)rt->dst.error) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags)
{
	struct net *net = sock_net(cb->skb->sk);
	int genid = fnhe_genid(net);
	int paths = fi->nh ? (int)nexthop_num_path(fi->nh) : fi->fib_nhs;
	for (int nhsel = 0; nhsel < paths; nhsel++) {
		struct fib_nh_common *nhc =
			fi->nh ? nexthop_fib_nhc(fi->nh, (unsigned int)nhsel) : &fi->fib_nh[nhsel].nh_common;
		if (nhc->nhc_flags & RTNH_F_DEAD)
			continue;
		int err = 0;
		rcu_read_lock();
		struct fnhe_hash_bucket *bucket = rcu_dereference(nhc->nhc_exceptions);
		for (unsigned int i = 0; bucket && i < FNHE_HASH_SIZE && !err; i++) {
			for (struct fib_nh_exception *fnhe = rcu_dereference(bucket[i].chain); fnhe;
			     fnhe = rcu_dereference(fnhe->fnhe_next)) {
				if (*fa_index < fa_start)
					goto next;
				if (fnhe->fnhe_genid != genid)
					goto next;
				if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
					goto next;
				{
					struct rtable *rt = ip_route_exception_rth(fnhe, true);
					if (!rt)
						rt = ip_route_exception_rth(fnhe, false);
					if (!rt)
						goto next;
					err = ip_route_fill_message(net, fnhe->fnhe_daddr, 0, rt, table_id, nullptr, skb,
								    NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
								    flags);
					if (err)
						break;
				}
			next:
				(*fa_index)++;
			}
		}
		rcu_read_unlock();
		if (err)
			return err;
	}
	return 0;
}

namespace {

int ip_route_get_check_request(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			       struct netlink_ext_ack *extack)
{
	struct rtmsg *rtm;
	int err;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for route get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
	    rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for route get request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
		NL_SET_ERR_MSG(extack, "ipv4: Unsupported rtm_flags for route get request");
		return -EINVAL;
	}
	err = nlmsg_parse_deprecated_strict(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	if (err)
		return err;
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		NL_SET_ERR_MSG(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
		return -EINVAL;
	}
	for (int i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_IIF:
		case RTA_OIF:
		case RTA_SRC:
		case RTA_DST:
		case RTA_IP_PROTO:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_MARK:
		case RTA_UID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in route get request");
			return -EINVAL;
		}
	}
	return 0;
}

struct route_probe_udp {
	__be16 source, dest, len;
	__sum16 check;
};
struct route_probe_tcp {
	__be16 source, dest;
	__be32 seq, ack_seq;
	__u8 doff_res; /* data offset in the high half */
	__u8 flags;
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
};
static_assert(sizeof(struct route_probe_udp) == 8 && sizeof(struct route_probe_tcp) == 20, "probe headers");
#define ROUTE_PROBE_TCP_RST 0x04

struct sk_buff *ip_route_get_build_packet(__be32 src, __be32 dst, u8 ip_proto, __be16 sport, __be16 dport)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, sizeof(struct iphdr));
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = ip_proto;
	iph->saddr = src;
	iph->daddr = dst;
	skb_set_transport_header(skb, (int)skb->len);
	switch (ip_proto) {
	case IPPROTO_UDP: {
		struct route_probe_udp *udph = (struct route_probe_udp *)skb_put_zero(skb, sizeof(*udph));
		udph->source = sport;
		udph->dest = dport;
		udph->len = cpu_to_be16(sizeof(*udph));
		break;
	}
	case IPPROTO_TCP: {
		struct route_probe_tcp *th = (struct route_probe_tcp *)skb_put_zero(skb, sizeof(*th));
		th->source = sport;
		th->dest = dport;
		th->doff_res = (sizeof(*th) / 4) << 4;
		th->flags = ROUTE_PROBE_TCP_RST;
		th->check = (__sum16)~csum_tcpudp_magic(src, dst, sizeof(*th), IPPROTO_TCP, 0);
		break;
	}
	case IPPROTO_ICMP: {
		struct icmphdr *icmph = (struct icmphdr *)skb_put_zero(skb, sizeof(*icmph));
		icmph->type = ICMP_ECHO;
		icmph->code = 0;
		break;
	}
	}
	return skb;
}

} // namespace

int ip_route_get_request(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	u32 table_id = RT_TABLE_MAIN;
	__be16 sport = 0, dport = 0;
	struct fib_result res = {};
	u8 ip_proto = IPPROTO_UDP;
	struct rtable *rt = nullptr;
	struct sk_buff *skb;
	struct rtmsg *rtm;
	struct flowi4 fl4 = {};
	__be32 dst = 0, src = 0;
	kuid_t uid;
	u32 iif;
	int err;
	int mark;
	err = ip_route_get_check_request(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	src = tb[RTA_SRC] ? nla_get_in_addr(tb[RTA_SRC]) : 0;
	dst = tb[RTA_DST] ? nla_get_in_addr(tb[RTA_DST]) : 0;
	iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	mark = tb[RTA_MARK] ? (int)nla_get_u32(tb[RTA_MARK]) : 0;
	if (tb[RTA_UID])
		uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
	else
		uid = iif ? INVALID_UID : current_uid();
	if (tb[RTA_IP_PROTO]) {
		err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, AF_INET, extack);
		if (err)
			return err;
	}
	if (tb[RTA_SPORT])
		sport = nla_get_be16(tb[RTA_SPORT]);
	if (tb[RTA_DPORT])
		dport = nla_get_be16(tb[RTA_DPORT]);
	skb = ip_route_get_build_packet(src, dst, ip_proto, sport, dport);
	if (!skb)
		return -ENOBUFS;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos & IPTOS_RT_MASK;
	fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
	fl4.flowi4_mark = (u32)mark;
	fl4.flowi4_uid = uid;
	fl4.fl4_sport = sport;
	fl4.fl4_dport = dport;
	fl4.flowi4_proto = ip_proto;
	rcu_read_lock();
	if (iif) {
		struct net_device *dev = dev_get_by_index_rcu(net, (int)iif);
		if (!dev) {
			err = -ENODEV;
			goto errout_rcu;
		}
		fl4.flowi4_iif = (int)iif;
		skb->dev = dev;
		skb->mark = (u32)mark;
		err = ip_route_input_rcu(skb, dst, src, rtm->rtm_tos & IPTOS_RT_MASK, dev, &res);
		rt = skb_rtable(skb);
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		skb->dev = net->loopback_dev;
		rt = ip_route_output_key_hash_rcu(net, &fl4, &res, skb);
		err = 0;
		if (IS_ERR(rt))
			err = (int)PTR_ERR(rt);
		else
			skb_dst_set(skb, &rt->dst);
	}
	if (err)
		goto errout_rcu;
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
		table_id = res.table ? res.table->tb_id : 0;
	// The probe becomes the answer.
	skb_trim(skb, 0);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_header(skb);
	if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
		struct fib_info *fi = res.fi;
		if (!fi) {
			err = fib_props[res.type].error;
			if (!err)
				err = -EHOSTUNREACH;
			goto errout_rcu;
		}
		err = fib_route_fill(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, table_id, res.type,
				     res.prefix, res.prefixlen, fl4.flowi4_tos, res.fi, 0);
	} else {
		err = ip_route_fill_message(net, dst, src, rt, table_id, &fl4, skb, NETLINK_CB(in_skb).portid,
					    nlh->nlmsg_seq, 0);
	}
	if (err < 0)
		goto errout_rcu;
	// The route stays behind: an input route may be held without a reference.
	skb_dst_drop(skb);
	rcu_read_unlock();
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
errout_rcu:
	skb_dst_drop(skb);
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

// ---- Files ----

namespace {

int rt_cache_seq_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%-127s\n",
		   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	return 0;
}

int rt_cpu_seq_show(struct seq_file *seq, void *)
{
	int cpu;
	seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
			"out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
			"in_hlist_search out_hlist_search\n");
	for_each_possible_cpu(cpu) {
		struct rt_cache_stat st;
		ip_rt_stat_read(cpu, &st);
		seq_printf(seq,
			   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
			   (unsigned int)dst_entries_get_fast(&ipv4_dst_ops), 0, st.in_slow_tot, st.in_slow_mc,
			   st.in_no_route, st.in_brd, st.in_martian_dst, st.in_martian_src, 0, st.out_slow_tot,
			   st.out_slow_mc, 0, 0, 0, 0, 0, 0);
	}
	return 0;
}

} // namespace

int ip_route_proc_init(struct net *net)
{
	if (!proc_create_net_single("rt_cache", 0444, net->proc_net, rt_cache_seq_show, nullptr))
		return -ENOMEM;
	if (!proc_create_net_single("rt_cache", 0444, net->proc_net_stat, rt_cpu_seq_show, nullptr)) {
		remove_proc_entry("rt_cache", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void ip_route_proc_exit(struct net *net)
{
	remove_proc_entry("rt_cache", net->proc_net);
	remove_proc_entry("rt_cache", net->proc_net_stat);
}

namespace {

int ip_min_valid_pmtu = 68;

int ipv4_sysctl_rtcache_flush(struct ctl_table *table, int write, void *, size_t *, loff_t *)
{
	struct net *net = (struct net *)table->extra1;
	if (!write)
		return -EINVAL;
	rt_cache_flush(net);
	__atomic_fetch_add(&net->ipv4.fnhe_genid, 1, __ATOMIC_RELAXED);
	return 0;
}

#define RT_SETTING(name, field, handler)                                                         \
	{                                                                                        \
		.procname = name, .data = &ip_rt_settings.field, .maxlen = sizeof(int), .mode = 0644, \
		.proc_handler = handler                                                          \
	}

struct ctl_table ipv4_route_table[] = {
	RT_SETTING("gc_thresh", gc_thresh, proc_dointvec),
	RT_SETTING("max_size", max_size, proc_dointvec),
	RT_SETTING("gc_min_interval", gc_min_interval, proc_dointvec_jiffies),
	RT_SETTING("gc_min_interval_ms", gc_min_interval, proc_dointvec_ms_jiffies),
	RT_SETTING("gc_timeout", gc_timeout, proc_dointvec_jiffies),
	RT_SETTING("gc_interval", gc_interval, proc_dointvec_jiffies),
	RT_SETTING("redirect_load", redirect_load, proc_dointvec),
	RT_SETTING("redirect_number", redirect_number, proc_dointvec),
	RT_SETTING("redirect_silence", redirect_silence, proc_dointvec),
	RT_SETTING("error_cost", error_cost, proc_dointvec),
	RT_SETTING("error_burst", error_burst, proc_dointvec),
	RT_SETTING("gc_elasticity", gc_elasticity, proc_dointvec),
	RT_SETTING("mtu_expires", mtu_expires, proc_dointvec_jiffies),
	{.procname = "min_pmtu",
	 .data = &ip_rt_settings.min_pmtu,
	 .maxlen = sizeof(int),
	 .mode = 0644,
	 .proc_handler = proc_dointvec_minmax,
	 .extra1 = &ip_min_valid_pmtu},
	RT_SETTING("min_adv_mss", min_adv_mss, proc_dointvec),
	{},
};

struct ctl_table ipv4_route_flush_table[] = {
	{.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .proc_handler = ipv4_sysctl_rtcache_flush},
	{},
};

int ip_route_net_init(struct net *net)
{
	// Generations first: every other part of the namespace may compare against them.
	net->ipv4.rt_genid = 0;
	net->ipv4.fnhe_genid = 0;
	net->ipv4.dev_addr_genid = (int)get_random_u32();
	struct inet_peer_base *bp = (struct inet_peer_base *)kmalloc(sizeof(*bp), GFP_KERNEL);
	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4.peers = bp;
	struct ctl_table *tbl = ipv4_route_flush_table;
	if (!net_eq(net, &init_net)) {
		tbl = (struct ctl_table *)kmemdup(tbl, sizeof(ipv4_route_flush_table), GFP_KERNEL);
		if (!tbl)
			goto err_peers;
	}
	tbl[0].extra1 = net;
	net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
	if (!net->ipv4.route_hdr)
		goto err_tbl;
	if (ip_route_proc_init(net))
		goto err_sysctl;
	return 0;
err_sysctl:
	unregister_net_sysctl_table(net->ipv4.route_hdr);
	net->ipv4.route_hdr = nullptr;
err_tbl:
	if (tbl != ipv4_route_flush_table)
		kfree(tbl);
err_peers:
	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
	return -ENOMEM;
}

void ip_route_net_exit(struct net *net)
{
	ip_route_proc_exit(net);
	if (net->ipv4.route_hdr) {
		struct ctl_table *tbl = (struct ctl_table *)net->ipv4.route_hdr->ctl_table_arg;
		unregister_net_sysctl_table(net->ipv4.route_hdr);
		net->ipv4.route_hdr = nullptr;
		if (tbl != ipv4_route_flush_table)
			kfree(tbl);
	}
	struct inet_peer_base *bp = net->ipv4.peers;
	net->ipv4.peers = nullptr;
	if (bp) {
		inetpeer_invalidate_tree(bp);
		kfree(bp);
	}
}

struct pernet_operations ip_route_net_ops = {
	.init = ip_route_net_init,
	.exit = ip_route_net_exit,
};

} // namespace

int ip_static_sysctl_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table))
		return -ENOMEM;
	return 0;
}

// After the FIB: the per-namespace route state (files, "flush", generations, peers) and
// the route query beside the FIB's dump.
int ip_rt_init_late(void)
{
	int err = register_pernet_subsys(&ip_route_net_ops);
	if (err) {
		pr_err("IPv4: Unable to create route proc files\n");
		return err;
	}
	rtnl_register(PF_INET, RTM_GETROUTE, ip_route_get_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
	return 0;
}
