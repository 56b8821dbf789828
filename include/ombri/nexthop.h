/* Nexthop objects: a device with an optional gateway, a blackhole, or a weighted multipath
 * group of such, kept per namespace under a numeric id for routes to name. Changes run
 * under the RTNL; the forwarding path reads the RCU-published single or group part. */
#ifndef OMBRI_NEXTHOP_H
#define OMBRI_NEXTHOP_H

#include <ombri/ip_fib.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/types.h>

struct net;
struct net_device;
struct netlink_ext_ack;
struct nexthop;

/* A single nexthop: the route layer's IPv4 nexthop (an IPv6 one would sit beside it). */
struct nh_info {
	struct hlist_node dev_hash;
	struct nexthop *nh_parent;
	u8 family;
	bool reject_nh;
	union {
		struct fib_nh_common fib_nhc;
		struct fib_nh fib_nh;
	};
};

struct nh_grp_entry {
	struct nexthop *nh;
	u8 weight;
	atomic_t upper_bound;
	struct list_head nh_list;
	struct nexthop *nh_parent;
};

struct nh_group {
	struct nh_group *spare; /* as large, so that removing a member never allocates */
	u16 num_nh;
	bool mpath;
	bool has_v4;
	struct nh_grp_entry nh_entries[];
};

struct nexthop {
	struct rb_node rb_node;
	struct list_head fi_list;
	struct list_head f6i_list;
	struct list_head grp_list;
	struct net *net;
	u32 id;
	u8 protocol;
	u8 nh_flags;
	bool is_group;
	refcount_t refcnt;
	struct rcu_head rcu;
	union {
		struct nh_info *nh_info;
		struct nh_group *nh_grp;
	};
};

/* The namespace's store. */
#define NH_DEV_HASHBITS 8
#define NH_DEV_HASHSIZE (1U << NH_DEV_HASHBITS)
struct netns_nexthop {
	struct rb_root rb_root;
	struct hlist_head *devhash;
	unsigned int seq;
	u32 last_id_allocated;
};

__BEGIN_DECLS
struct netns_nexthop *net_nexthop(const struct net *net);
struct nexthop *nexthop_find_by_id(struct net *net, u32 id);
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash);
int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack);
void nexthop_free_rcu(struct rcu_head *head);
int nexthop_init(void);

static inline bool nexthop_get(struct nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }
static inline void nexthop_put(struct nexthop *nh)
{
	if (refcount_dec_and_test(&nh->refcnt))
		call_rcu(&nh->rcu, nexthop_free_rcu);
}

static inline bool nexthop_is_multipath(const struct nexthop *nh)
{
	if (!nh->is_group)
		return false;
	return rcu_dereference(const_cast<struct nexthop *>(nh)->nh_grp)->mpath;
}
static inline unsigned int nexthop_num_path(const struct nexthop *nh)
{
	if (!nh->is_group)
		return 1;
	struct nh_group *grp = rcu_dereference(const_cast<struct nexthop *>(nh)->nh_grp);
	return grp->mpath ? grp->num_nh : 1;
}
/* A blackhole can only be a group's sole member, so the first member answers for a group. */
static inline bool nexthop_is_blackhole(const struct nexthop *nh)
{
	if (nh->is_group) {
		struct nh_group *grp = rcu_dereference(const_cast<struct nexthop *>(nh)->nh_grp);
		if (grp->num_nh > 1)
			return false;
		nh = grp->nh_entries[0].nh;
	}
	return rcu_dereference(const_cast<struct nexthop *>(nh)->nh_info)->reject_nh;
}
/* The route-layer nexthop of path sel (a single nexthop has path 0 only). */
static inline struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, unsigned int sel)
{
	if (nh->is_group) {
		struct nh_group *grp = rcu_dereference(nh->nh_grp);
		if (sel >= grp->num_nh)
			return nullptr;
		nh = grp->nh_entries[sel].nh;
	} else if (sel) {
		return nullptr;
	}
	return &rcu_dereference(nh->nh_info)->fib_nhc;
}
/* Does some path of the object leave by dev? */
static inline bool nexthop_uses_dev(struct nexthop *nh, const struct net_device *dev)
{
	for (unsigned int i = 0;; i++) {
		struct fib_nh_common *nhc = nexthop_fib_nhc(nh, i);
		if (!nhc)
			return false;
		if (nhc->nhc_dev == dev)
			return true;
	}
}
__END_DECLS

#endif
