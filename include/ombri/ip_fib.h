/* The IPv4 forwarding tables: tables over a compressed trie, the shared route records
 * they point at, and the front end's requests, address types and sync calls. Writers hold
 * the RTNL; look-ups run under RCU alone. */
#ifndef OMBRI_IP_FIB_H
#define OMBRI_IP_FIB_H

#include <ombri/dst.h>
#include <ombri/fib_notifier.h>
#include <ombri/flow.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/types.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/rtnetlink.h>

/* Declares the IPv4 routing tables and the records that pass through them. A request is described
   by a fib_config, from which fib_info_create makes a route record, and the table calls insert,
   delete or look up prefixes. A look-up reports through a fib_result, which points at the chosen
   next hop, the route record and the table. Route records are counted: fib_info_hold and
   fib_info_put move fib_clntref, and the put that reaches zero hands the record to free_fib_info. */
struct nlattr;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;
struct sk_buff;
struct in_ifaddr;
struct nexthop;
struct rtable;
struct fnhe_hash_bucket;

struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
	bool skip_notify;
};

struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u8 fc_gw_family;
	u32 fc_table;
	__be32 fc_dst;
	/* fc_gw_family tells which member is valid; the two overlap, so writing one destroys the
	   other. An IPv4 route can thus carry an IPv6 gateway. */
	union {
		__be32 fc_gw4;
		struct in6_addr fc_gw6;
	};
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	u32 fc_nh_id;
	struct nlattr *fc_mx;
	int fc_mx_len;
	struct nlattr *fc_mp;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
};

struct fib_nh_common {
	struct net_device *nhc_dev;
	int nhc_oif;
	unsigned char nhc_scope;
	u8 nhc_family;
	u8 nhc_gw_family;
	unsigned char nhc_flags;
	void *nhc_lwtstate;
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} nhc_gw;
	int nhc_weight;
	atomic_t nhc_upper_bound;
	struct rtable **nhc_pcpu_rth_output; /* per CPU: this CPU's cached output route */
	struct rtable *nhc_rth_input;
	struct fnhe_hash_bucket *nhc_exceptions; /* made on the first exception */
};

struct fib_info;
struct fib_nh {
	struct fib_nh_common nh_common;
	struct hlist_node nh_hash;
	struct fib_info *nh_parent;
	__be32 nh_saddr;
	int nh_saddr_genid;
};
/* These are textual member names: nh->fib_nh_dev becomes nh->nh_common.nhc_dev. The words are
   replaced wherever they occur after this header, so don't reuse them for variables or fields. */
#define fib_nh_dev nh_common.nhc_dev
#define fib_nh_oif nh_common.nhc_oif
#define fib_nh_flags nh_common.nhc_flags
#define fib_nh_scope nh_common.nhc_scope
#define fib_nh_gw_family nh_common.nhc_gw_family
#define fib_nh_gw4 nh_common.nhc_gw.ipv4
#define fib_nh_gw6 nh_common.nhc_gw.ipv6


struct fib_info {
	struct hlist_node fib_hash;
	struct hlist_node fib_lhash;
	struct list_head nh_list;
	struct net *fib_net;
	/* The two counts differ in kind: fib_treeref is a plain int, so changes to it rely on the
	   writers' lock, while fib_clntref is atomic and can be moved by holders without that lock. */
	int fib_treeref;
	refcount_t fib_clntref;
	unsigned int fib_flags;
	unsigned char fib_dead;
	unsigned char fib_protocol;
	unsigned char fib_scope;
	unsigned char fib_type;
	__be32 fib_prefsrc;
	u32 fib_tb_id;
	u32 fib_priority;
	struct dst_metrics *fib_metrics;
	int fib_nhs;
	bool fib_nh_is_v6;
	bool nh_updated;
	struct nexthop *nh;
	/* Look-ups run under RCU alone, so a record taken out of the tables may still be in a reader's
	   hands; this head allows the free to wait for them. */
	struct rcu_head rcu;
	/* Flexible array, so it must stay last and the allocation has to include its entries: with two
	   next hops, sizeof(struct fib_info) + 2 * sizeof(struct fib_nh). */
	struct fib_nh fib_nh[];
};
/* RTAX numbers start at 1 for the first real metric while the array starts at 0, hence the minus
   one. fi->fib_mtu follows the fib_metrics pointer, so that has to be set first. */
#define fib_mtu fib_metrics->metrics[RTAX_MTU - 1]
#define fib_window fib_metrics->metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics->metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics->metrics[RTAX_ADVMSS - 1]

struct fib_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	int tb_num_default;
	struct rcu_head rcu;
	/* Go through this pointer, not __data: one table can use the storage of another, as
	   fib_trie_table's alias argument provides for. */
	unsigned long *tb_data;
	unsigned long __data[];
};

struct fib_result {
	__be32 prefix;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	u32 tclassid;
	struct fib_nh_common *nhc;
	struct fib_info *fi;
	struct fib_table *table;
	struct hlist_head *fa_head;
};

struct fib_dump_filter {
	u32 table_id;
	bool filter_set;
	bool dump_routes;
	bool dump_exceptions;
	unsigned char protocol;
	unsigned char rt_type;
	unsigned int flags;
	struct net_device *dev;
};

/* The FIB notifier's route record. */
struct fib_entry_notifier_info {
	/* Notifiers are handed only a pointer to this header; as the first member it lets them get
	   back to the whole record. */
	struct fib_notifier_info info;
	u32 dst;
	int dst_len;
	struct fib_info *fi;
	u8 tos;
	u8 type;
	u32 tb_id;
};

/* Takes the structure, not a pointer, so callers holding a pointer pass *res. The two macros after
   it dereference nhc, so they need a result in which it has been set. */
#define FIB_RES_NHC(res) ((res).nhc)
#define FIB_RES_DEV(res) (FIB_RES_NHC(res)->nhc_dev)
#define FIB_RES_OIF(res) (FIB_RES_NHC(res)->nhc_oif)

#ifndef FIB_LOOKUP_NOREF
/* Asks the look-up not to take a count on the route record it returns. The record is then good
   only inside the RCU read section; keeping it longer needs fib_info_hold. */
#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2
#endif

/* One entry per route type, 0 to RTN_MAX, hence the array size RTN_MAX + 1; the type itself is the
   index. */
struct fib_prop {
	int error;
	u8 scope;
};

__BEGIN_DECLS
extern const struct fib_prop fib_props[RTN_MAX + 1];
extern unsigned int fib_info_count;
extern int fib_sync_mem;

/* Trie. */
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack);
int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack);
int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all);
void fib_table_flush_external(struct fib_table *tb);
struct fib_table *fib_trie_unmerge(struct fib_table *main_tb);
void fib_free_table(struct fib_table *tb);
int fib_table_dump(struct fib_table *table, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter);
int fib_notify(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
void fib_info_notify_update(struct net *net, struct nl_info *info);
int fib_trie_init(void);

/* Route records. */
struct fib_info *fib_info_create(struct fib_config *cfg, struct netlink_ext_ack *extack);
void fib_info_release(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
int fib_route_nh_match(struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack);
bool fib_route_metrics_match(struct fib_config *cfg, struct fib_info *fi);
void rtmsg_fib_notify(int event, __be32 key, int dst_len, u8 tos, u8 type, u32 tb_id, struct fib_info *fi,
		      struct nl_info *info, unsigned int nlm_flags);
int fib_route_fill(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
		   int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif);
__be32 fib_info_update_nhc_saddr(struct net *net, struct fib_nh_common *nhc, unsigned char scope);
__be32 fib_result_prefsrc(struct net *net, struct fib_result *res);
void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb);
int fib_sync_down_dev(struct net_device *dev, unsigned long event, bool force);
int fib_sync_down_addr(struct net_device *dev, __be32 local);
int fib_sync_up(struct net_device *dev, unsigned char nh_flags);
void fib_sync_mtu(struct net_device *dev, u32 orig_mtu);
int ip_fib_check_default(__be32 gw, struct net_device *dev);
bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev);
void fib_nh_common_release(struct fib_nh_common *nhc);
int ip_fib_metrics_init(struct net *net, struct nlattr *fc_mx, int fc_mx_len, struct netlink_ext_ack *extack,
			struct dst_metrics **out);
void ip_fib_metrics_put(struct dst_metrics *m);

/* Front end. */
struct fib_table *fib_new_table(struct net *net, u32 id);
struct fib_table *fib_get_table(struct net *net, u32 id);
int fib_unmerge(struct net *net);
void fib_flush(struct net *net);
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags);
unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id);
unsigned int inet_addr_type(struct net *net, __be32 addr);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source_dev(struct net *net, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			    u32 mark, u32 *itag);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
int ip_rt_ioctl(struct net *net, unsigned int cmd, struct rtentry *rt);
int call_fib4_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info);
int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info);
int ip_fib_init(void);
void rt_cache_flush(struct net *net);
void rt_flush_dev(struct net_device *dev);

/* Policy rules. */
struct fib_rule;
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags);
bool fib4_rule_default(const struct fib_rule *rule);
int fib4_rules_dump(struct net *net, struct notifier_block *nb);
unsigned int fib4_rules_seq_read(struct net *net);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
__END_DECLS

static inline void fib_info_hold(struct fib_info *fi) { refcount_inc(&fi->fib_clntref); }
/* Gives up one reference. With two holders the count goes from 2 to 1 and the record stays; the
   next put takes it to 0 and frees it. Another CPU may do that at once, so the caller must not
   touch fi afterwards. */
static inline void fib_info_put(struct fib_info *fi)
{
	/* The decrement and the zero test are one atomic step, so of two concurrent puts just one sees
	   zero; a separate read could let both free the record. */
	if (refcount_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}

#endif
