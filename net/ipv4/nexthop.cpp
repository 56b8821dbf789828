// Nexthop objects: each namespace keeps its nexthops in a tree by id and its single ones
// also in a hash by device, so device events find theirs. A group holds references on its
// members and a spare entry array as large as its own, so that taking a member out (a
// device going away) never allocates: the spare is filled, published, and the old array
// becomes the spare once the receive path has drained. Replacement swaps the contents of
// two objects, so routes keep pointing at the same one. Everything changes under the RTNL;
// the forwarding path reads the published single or group part under RCU.
#include <ombri/nexthop.h>

#include "fib_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/route.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <uapi/ombri/nexthop.h>
#include <uapi/ombri/socket.h>

namespace {

// Registering nexthop_net_ops fills this in through its .id pointer, and net_nexthop uses it to
// reach the namespace's store, so the pernet registration has to come before any use of that
// store.
unsigned int nexthop_net_id;

// The entries are matched to attribute numbers by position, so their order must follow the NHA_
// numbering. The two binary attributes carry no length here, which is why nh_check_attr_group and
// rtm_to_nh_config check the group and gateway lengths themselves.
const struct nla_policy rtm_nh_policy[NHA_MAX + 1] = {
	/* NHA_UNSPEC */ {},
	/* NHA_ID */ {.type = NLA_U32},
	/* NHA_GROUP */ {.type = NLA_BINARY},
	/* NHA_GROUP_TYPE */ {.type = NLA_U16},
	/* NHA_BLACKHOLE */ {.type = NLA_FLAG},
	/* NHA_OIF */ {.type = NLA_U32},
	/* NHA_GATEWAY */ {.type = NLA_BINARY},
	/* NHA_ENCAP_TYPE */ {.type = NLA_U16},
	/* NHA_ENCAP */ {.type = NLA_NESTED},
	/* NHA_GROUPS */ {.type = NLA_FLAG},
	/* NHA_MASTER */ {.type = NLA_U32},
};

// A new-nexthop request, checked.
struct nh_config {
	// Zero asks nexthop_add to pick a free id; a replace request must name one.
	u32 nh_id;
	u8 nh_family;
	u8 nh_protocol;
	u8 nh_blackhole;
	u32 nh_flags;
	int nh_ifindex;
	// Looked up from nh_ifindex to check that the device exists, is up and has carrier. Creation
	// goes by nh_ifindex, and for a blackhole this stays null.
	struct net_device *dev;
	// Read according to nh_family. An all-zero IPv4 address counts as no gateway in
	// nh_create_ipv4.
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} gw;
	// Points into the request message, as nh_encap would, so the config must not outlive the
	// request being handled.
	struct nlattr *nh_grp;
	u16 nh_grp_type;
	struct nlattr *nh_encap;
	u16 nh_encap_type;
	// The request's netlink header flags; NLM_F_REPLACE and NLM_F_CREATE steer insert_nexthop.
	u32 nlflags;
	struct nl_info nlinfo;
};

// Folds the higher bits of a device index onto the low ones and masks the result. The mask works
// only while NH_DEV_HASHSIZE is a power of two. Insertion, flush and MTU sync all go through this
// function, so they agree on the bucket.
inline unsigned int nh_dev_hashfn(unsigned int val)
{
	unsigned int mask = NH_DEV_HASHSIZE - 1;
	return (val ^ (val >> NH_DEV_HASHBITS) ^ (val >> (NH_DEV_HASHBITS * 2))) & mask;
}

// Marks a change to the store, so that a dump spread over several messages can tell that the tree
// moved under it. The loop steps over zero on wrap: 0xFFFFFFFF goes to 0 and then straight on to
// 1.
void nh_base_seq_inc(struct net *net)
{
	struct netns_nexthop *nnh = net_nexthop(net);
	while (++nnh->seq == 0)
		;
}

// Returns a zeroed object with empty lists, so the list walks in removal and replacement work even
// if nothing was ever attached. The reference count is still zero: nexthop_add sets it to 1 once
// the contents are built, and until then a failed creation frees the object directly.
struct nexthop *nexthop_alloc(void)
{
	struct nexthop *nh = (struct nexthop *)kzalloc(sizeof(*nh), GFP_KERNEL);
	if (nh) {
		INIT_LIST_HEAD(&nh->fi_list);
		INIT_LIST_HEAD(&nh->f6i_list);
		INIT_LIST_HEAD(&nh->grp_list);
	}
	return nh;
}

// Hash thresholds: entry i takes the hashes up to round(2^31 * (w_0 + ... + w_i) / total) - 1.
void nh_group_rebalance(struct nh_group *nhg)
{
	// 64-bit sums are needed because the running weight is shifted left by 31 below. Stored
	// weights run from 1 to 255, so the total can't be zero when there is an entry to divide for.
	u64 total = 0, w = 0;
	for (int i = 0; i < nhg->num_nh; i++)
		total += nhg->nh_entries[i].weight;
	for (int i = 0; i < nhg->num_nh; i++) {
		w += nhg->nh_entries[i].weight;
		// Adding half the total rounds to nearest. Weights 1 and 2 give bounds 715827883 and
		// 2147483648, stored less one as 715827882 and 2147483647. For the last entry w equals
		// total, so its threshold is 2^31 - 1 and no int hash falls beyond it.
		u64 bound = ((w << 31) + total / 2) / total;
		atomic_set(&nhg->nh_entries[i].upper_bound, (int)(bound - 1));
	}
}

// ---- messages ----

int nla_put_nh_group(struct sk_buff *skb, struct nh_group *nhg)
{
	// Reserves the whole array in the message and fills it in place; if it doesn't fit, nothing
	// has been written yet.
	struct nlattr *nla = nla_reserve(skb, NHA_GROUP, (int)(nhg->num_nh * sizeof(struct nexthop_grp)));
	if (!nla)
		return -EMSGSIZE;
	struct nexthop_grp *p = (struct nexthop_grp *)nla_data(nla);
	for (int i = 0; i < nhg->num_nh; i++) {
		p[i].id = nhg->nh_entries[i].nh->id;
		// The wire carries the weight less one, so a stored 1 to 255 goes out as 0 to 254.
		// nexthop_create_group adds the one back.
		p[i].weight = (u8)(nhg->nh_entries[i].weight - 1);
		// The reserved fields are cleared by hand because the space comes uninitialised, and they
		// must be zero for the entry to be accepted if it is sent back in a request.
		p[i].resvd1 = 0;
		p[i].resvd2 = 0;
	}
	return 0;
}

// Writes one object as a complete netlink record, for notifications, single gets and dumps alike.
// It returns 0, or -EMSGSIZE with the partial record cut off again, so a dump that runs out of
// room still ends on a whole record. The caller must hold the RTNL. An attribute added here needs
// its room in nh_nlmsg_size too.
int nh_fill_node(struct sk_buff *skb, struct nexthop *nh, int event, u32 portid, u32 seq, unsigned int nlflags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct nhmsg), (int)nlflags);
	if (!nlh)
		return -EMSGSIZE;
	struct nhmsg *nhm = (struct nhmsg *)nlmsg_data(nlh);
	// Stays AF_UNSPEC for a group, whose members may differ in family; a single nexthop overwrites
	// it below.
	nhm->nh_family = AF_UNSPEC;
	nhm->nh_flags = nh->nh_flags;
	nhm->nh_protocol = nh->protocol;
	nhm->nh_scope = 0;
	nhm->resvd = 0;
	if (nla_put_u32(skb, NHA_ID, nh->id))
		goto nla_put_failure;
	if (nh->is_group) {
		struct nh_group *nhg = rtnl_dereference(nh->nh_grp);
		if (nhg->mpath && nla_put_u16(skb, NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_MPATH))
			goto nla_put_failure;
		if (nla_put_nh_group(skb, nhg))
			goto nla_put_failure;
	} else {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);
		nhm->nh_family = nhi->family;
		// A blackhole is bound to the loopback device internally, but it is reported by its flag
		// alone, without device or gateway, the same form in which it is requested.
		if (nhi->reject_nh) {
			if (nla_put_flag(skb, NHA_BLACKHOLE))
				goto nla_put_failure;
		} else {
			const struct net_device *dev = nhi->fib_nhc.nhc_dev;
			if (dev && nla_put_u32(skb, NHA_OIF, (u32)dev->ifindex))
				goto nla_put_failure;
			nhm->nh_scope = nhi->fib_nhc.nhc_scope;
			if (nhi->fib_nhc.nhc_gw_family == AF_INET &&
			    nla_put_in_addr(skb, NHA_GATEWAY, nhi->fib_nhc.nhc_gw.ipv4))
				goto nla_put_failure;
			if (nhi->fib_nhc.nhc_gw_family == AF_INET6 &&
			    nla_put(skb, NHA_GATEWAY, 16, &nhi->fib_nhc.nhc_gw.ipv6))
				goto nla_put_failure;
		}
	}
	nlmsg_end(skb, nlh);
	return 0;
// Takes the message back to where this record began.
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The room one object's record takes, from the same fields nh_fill_node writes.
size_t nh_nlmsg_size(struct nexthop *nh)
{
	// The sum is an upper bound: the group type and the gateway are counted even where
	// nh_fill_node leaves them out. Erring low would make that function fail with -EMSGSIZE and
	// set off its callers' warnings.
	size_t sz = NLMSG_ALIGN(sizeof(struct nhmsg)) + nla_total_size(4); // NHA_ID
	if (nh->is_group) {
		struct nh_group *nhg = rtnl_dereference(nh->nh_grp);
		sz += nla_total_size(2) + nla_total_size((int)(nhg->num_nh * sizeof(struct nexthop_grp)));
	} else {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);
		// NHA_OIF, or NHA_BLACKHOLE in its place, and the gateway.
		sz += nla_total_size(4);
		sz += nla_total_size(nhi->family == AF_INET6 ? 16 : 4);
	}
	return sz;
}

// Tells the RTNLGRP_NEXTHOP listeners about a change, echoing the sequence number of the request
// that caused it, or 0 if there was no message. It can't fail towards its caller: if no message
// can be built, the error is set on the listeners' sockets, so that they learn they missed
// something. info must not be null; callers without one skip the call.
void nexthop_notify(int event, struct nexthop *nh, struct nl_info *info)
{
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = nh_fill_node(skb, nh, event, info->portid, seq, 0);
	if (err < 0) {
		// A record that doesn't fit a buffer sized for it means nh_nlmsg_size and nh_fill_node
		// disagree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_NEXTHOP, info->nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(info->nl_net, RTNLGRP_NEXTHOP, err);
}

// ---- removal ----

void remove_nexthop(struct net *net, struct nexthop *nh, struct nl_info *nlinfo);

// Routes over the object die with it.
void __remove_nexthop_fib(struct net *net, struct nexthop *nh)
{
	// All the routes are marked first and a single flush follows, so the list isn't walked while
	// routes are being taken down, and an object without routes costs no flush.
	struct fib_info *fi;
	bool do_flush = false;
	list_for_each_entry(fi, &nh->fi_list, nh_list) {
		fi->fib_flags |= RTNH_F_DEAD;
		do_flush = true;
	}
	if (do_flush)
		fib_flush(net);
}

// Takes one member out of its group by building the remaining entries in the spare array and
// publishing that. The caller must run synchronize_net before the same group can be changed this
// way again, since the array retired here is the next one to be written. Must be called under the
// RTNL.
void remove_nh_grp_entry(struct net *net, struct nh_grp_entry *nhge, struct nl_info *nlinfo)
{
	struct nexthop *nhp = nhge->nh_parent;
	struct nh_group *oldg = rtnl_dereference(nhp->nh_grp);
	// A group may not be left empty, so losing the last member removes the group itself, with its
	// routes. That path unlinks this entry and drops its reference through remove_nexthop_group,
	// hence the plain return.
	if (oldg->num_nh == 1) {
		remove_nexthop(net, nhp, nlinfo);
		return;
	}
	struct nh_group *newg = oldg->spare;
	newg->has_v4 = oldg->has_v4;
	newg->mpath = oldg->mpath;
	newg->num_nh = (u16)(oldg->num_nh - 1);
	// i walks the old array and j the new one, so the entries stay in order without a gap:
	// dropping B from A, B, C puts A at 0 and C at 1.
	for (int i = 0, j = 0; i < oldg->num_nh; i++) {
		struct nh_grp_entry *o = &oldg->nh_entries[i];
		if (o == nhge)
			continue;
		struct nh_grp_entry *n = &newg->nh_entries[j++];
		n->nh = o->nh;
		n->weight = o->weight;
		n->nh_parent = nhp;
		// The member's list has to move from the old array's entry to the new one, or a later
		// removal would start from an entry in the retired array. The reference on the member
		// moves along, so no get or put is needed.
		list_del(&o->nh_list);
		list_add(&n->nh_list, &o->nh->grp_list);
	}
	// The thresholds must be right for the remaining weights before the array is published, as
	// readers use it from that moment on.
	nh_group_rebalance(newg);
	newg->spare = oldg;
	rcu_assign_pointer(nhp->nh_grp, newg);
	list_del(&nhge->nh_list);
	// Drops the reference the group held on the departing member. Its entry in the old array keeps
	// the pointer, for readers still walking there.
	nexthop_put(nhge->nh);
	if (nlinfo)
		nexthop_notify(RTM_NEWNEXTHOP, nhp, nlinfo);
}

// Takes a single nexthop out of all the groups that list it. The saved next entry stays valid
// because a group can't name the same nexthop twice: each step rewrites just one group, and the
// next entry belongs to another. nh_check_attr_group keeps that rule.
void remove_nexthop_from_groups(struct net *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	struct nh_grp_entry *nhge, *tmp;
	// Noted before the loop, which empties the list. One wait then covers all the groups changed,
	// and a nexthop in no group skips it.
	bool any = !list_empty(&nh->grp_list);
	list_for_each_entry_safe(nhge, tmp, &nh->grp_list, nh_list)
		remove_nh_grp_entry(net, nhge, nlinfo);
	// The arrays just retired become spares: no reader may still be in them.
	if (any)
		synchronize_net();
}

// The group is out of the tree and its routes are flushed, so no new reader reaches it;
// the members it lets go are freed a grace period after this at the earliest, so readers
// still in its array find them whole. (Letting go only when the group itself is freed
// would chain a second grace period behind the first.)
void remove_nexthop_group(struct nexthop *nh)
{
	struct nh_group *nhg = rtnl_dereference(nh->nh_grp);
	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];
		if (WARN_ON(!nhge->nh))
			continue;
		// Unlinking keeps the members' group lists free of entries whose array is about to be
		// freed with the group.
		list_del_init(&nhge->nh_list);
		nexthop_put(nhge->nh);
	}
}

// Detaches an object from its routes, its device bucket and its groups, or a group from its
// members. It leaves the tree and the object's own reference to the caller, because it also serves
// objects that aren't in the tree: the one left over from a replacement and one whose insertion
// failed.
void __remove_nexthop(struct net *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	__remove_nexthop_fib(net, nh);
	if (nh->is_group) {
		remove_nexthop_group(nh);
	} else {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);
		// Mirrors nexthop_create, which hashes the object only if it has a device.
		if (nhi->fib_nhc.nhc_dev)
			hlist_del(&nhi->dev_hash);
		remove_nexthop_from_groups(net, nh, nlinfo);
	}
}

// Full removal of an object that is in the tree. It leaves the tree first, so lookups no longer
// find it, and the notice goes out while device and members are still attached, since the message
// is built from them. The store's own reference goes last; the memory stays until other holders
// have let go too. Passing a null nlinfo removes it without nexthop messages.
void remove_nexthop(struct net *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	rb_erase(&nh->rb_node, &net_nexthop(net)->rb_root);
	if (nlinfo)
		nexthop_notify(RTM_DELNEXTHOP, nh, nlinfo);
	__remove_nexthop(net, nh, nlinfo);
	nh_base_seq_inc(net);
	nexthop_put(nh);
}

void flush_all_nexthops(struct net *net)
{
	struct rb_node *node;
	// Starts over from the first node each round: removing a nexthop may also remove groups it was
	// the last member of, so a remembered next node could already be gone.
	while ((node = rb_first(&net_nexthop(net)->rb_root)))
		remove_nexthop(net, rb_entry(node, struct nexthop, rb_node), nullptr);
}

// ---- replacement ----

int fib_check_nh_list(struct nexthop *old, struct nexthop *nw, struct netlink_ext_ack *extack)
{
	struct fib_info *fi;
	// Checks the new contents against the scope of each route now using the old ones; the first
	// mismatch stops the replacement.
	list_for_each_entry(fi, &old->fi_list, nh_list) {
		int err = fib_check_nexthop(nw, fi->fib_scope, extack);
		if (err)
			return err;
	}
	return 0;
}

// Swaps the arrays of two groups, so that old carries the new members while nw takes the old ones
// away for disposal. Every check comes before the first assignment, so a refusal leaves both as
// they were.
int replace_nexthop_grp(struct nexthop *old, struct nexthop *nw, struct netlink_ext_ack *extack)
{
	if (!nw->is_group) {
		NL_SET_ERR_MSG(extack, "Can not replace a nexthop group with a nexthop.");
		return -EINVAL;
	}
	int err = fib_check_nh_list(old, nw, extack);
	if (err)
		return err;
	struct nh_group *oldg = rtnl_dereference(old->nh_grp);
	struct nh_group *newg = rtnl_dereference(nw->nh_grp);
	rcu_assign_pointer(old->nh_grp, newg);
	rcu_assign_pointer(nw->nh_grp, oldg);
	// Removing a member finds its group through nh_parent, so the back pointers have to follow the
	// arrays to their new owners.
	for (int i = 0; i < newg->num_nh; i++)
		newg->nh_entries[i].nh_parent = old;
	for (int i = 0; i < oldg->num_nh; i++)
		oldg->nh_entries[i].nh_parent = nw;
	return 0;
}

// Swaps the single parts of two nexthops. Here too all checks run before anything changes, and
// they take in the routes of each group that lists the old nexthop, because those will use the new
// contents as well.
int replace_nexthop_single(struct nexthop *old, struct nexthop *nw, struct netlink_ext_ack *extack)
{
	if (nw->is_group) {
		NL_SET_ERR_MSG(extack, "Can not replace a nexthop with a nexthop group.");
		return -EINVAL;
	}
	struct nh_info *newi = rtnl_dereference(nw->nh_info);
	struct nh_info *oldi = rtnl_dereference(old->nh_info);
	struct nh_grp_entry *nhge;
	int err = fib_check_nh_list(old, nw, extack);
	if (err)
		return err;
	list_for_each_entry(nhge, &old->grp_list, nh_list) {
		struct nexthop *nhp = nhge->nh_parent;
		// Keeps the rule valid_group_nh enforces when a group is created: a blackhole may be a
		// member only if it is alone.
		if (newi->reject_nh && rtnl_dereference(nhp->nh_grp)->num_nh > 1) {
			NL_SET_ERR_MSG(extack, "Blackhole nexthop can not be a member of a group with more than one path");
			return -EINVAL;
		}
		err = fib_check_nh_list(nhp, nw, extack);
		if (err)
			return err;
	}
	rcu_assign_pointer(old->nh_info, newi);
	// The device hash holds the nh_info and not the nexthop, so both stay in their buckets through
	// the swap. The back pointer is what leads a device event to the right object afterwards.
	newi->nh_parent = old;
	rcu_assign_pointer(nw->nh_info, oldi);
	oldi->nh_parent = nw;
	old->protocol = nw->protocol;
	old->nh_flags = nw->nh_flags;
	// A group that gains an IPv4 member says so.
	list_for_each_entry(nhge, &old->grp_list, nh_list)
		if (newi->family == AF_INET)
			rtnl_dereference(nhge->nh_parent->nh_grp)->has_v4 = true;
	return 0;
}

// Counts routes that use the nexthop directly and those that reach it through a group, since a
// replacement changes the path of both.
bool nh_has_routes(struct nexthop *nh)
{
	struct nh_grp_entry *nhge;
	if (!list_empty(&nh->fi_list))
		return true;
	list_for_each_entry(nhge, &nh->grp_list, nh_list)
		if (!list_empty(&nhge->nh_parent->fi_list))
			return true;
	return false;
}

// Gives old the contents of nw and disposes of nw. On success nw's reference is gone and the
// caller must not touch it again; on failure nothing has changed and nw still belongs to the
// caller.
int replace_nexthop(struct net *net, struct nexthop *old, struct nexthop *nw, struct netlink_ext_ack *extack)
{
	int err = old->is_group ? replace_nexthop_grp(old, nw, extack) : replace_nexthop_single(old, nw, extack);
	if (err)
		return err;
	// Cached routes may still carry the old contents, so they are dropped, but only if some route
	// could have led to them.
	if (nh_has_routes(old))
		rt_cache_flush(net);
	// The spare object now holds the old contents.
	__remove_nexthop(net, nw, nullptr);
	nexthop_put(nw);
	return 0;
}

// Announces the routes using one nexthop after its contents changed. The flag selects them for the
// call in between, and clearing it afterwards keeps them out of a later, unrelated update.
void nh_routes_notify(struct net *net, struct nexthop *nh, struct nl_info *info)
{
	struct fib_info *fi;
	if (list_empty(&nh->fi_list))
		return;
	list_for_each_entry(fi, &nh->fi_list, nh_list)
		fi->nh_updated = true;
	fib_info_notify_update(net, info);
	list_for_each_entry(fi, &nh->fi_list, nh_list)
		fi->nh_updated = false;
}

// Covers the routes using the nexthop directly, then those using a group that contains it.
void nexthop_replace_notify(struct net *net, struct nexthop *nh, struct nl_info *info)
{
	struct nh_grp_entry *nhge;
	nh_routes_notify(net, nh, info);
	list_for_each_entry(nhge, &nh->grp_list, nh_list)
		nh_routes_notify(net, nhge->nh_parent, info);
}

// Puts a finished object into the tree, or hands its contents to the object that already has the
// id. With the id taken, the result is -EEXIST unless NLM_F_REPLACE is set; with the id free, a
// replace needs NLM_F_CREATE as well. After an error the caller still owns new_nh and has to undo
// it.
int insert_nexthop(struct net *net, struct nexthop *new_nh, struct nh_config *cfg, struct netlink_ext_ack *extack)
{
	struct rb_node **pp = &net_nexthop(net)->rb_root.rb_node, *parent = nullptr;
	bool replace = cfg->nlflags & NLM_F_REPLACE;
	bool create = cfg->nlflags & NLM_F_CREATE;
	bool replaced = false;
	u32 new_id = new_nh->id;
	int rc = -EEXIST;
	while (*pp) {
		parent = *pp;
		struct nexthop *nh = rb_entry(parent, struct nexthop, rb_node);
		if (new_id < nh->id) {
			pp = &parent->rb_left;
		} else if (new_id > nh->id) {
			pp = &parent->rb_right;
		} else {
			if (replace) {
				rc = replace_nexthop(net, nh, new_nh, extack);
				if (!rc) {
					// From here on the notices must describe the object in the tree; the one
					// passed in has been let go by replace_nexthop.
					new_nh = nh;
					replaced = true;
				}
			}
			goto out;
		}
	}
	if (replace && !create) {
		NL_SET_ERR_MSG(extack, "Replace specified without create and no entry exists");
		rc = -ENOENT;
		goto out;
	}
	// Lookups under RCU can reach the node from here on, so the id and contents must be complete
	// before this.
	rb_link_node_rcu(&new_nh->rb_node, parent, pp);
	rb_insert_color(&new_nh->rb_node, &net_nexthop(net)->rb_root);
	rc = 0;
out:
	if (!rc) {
		nh_base_seq_inc(net);
		nexthop_notify(RTM_NEWNEXTHOP, new_nh, &cfg->nlinfo);
		if (replaced)
			nexthop_replace_notify(net, new_nh, &cfg->nlinfo);
	}
	return rc;
}

// ---- creation ----

// The first free id after the last one handed out; 0 is never an id, so the search steps
// over it when the counter wraps, and only a full store has none.
u32 nh_find_unused_id(struct net *net)
{
	struct netns_nexthop *nnh = net_nexthop(net);
	// Going on from the last id handed out, and not from 1, keeps a freed id from being reused
	// straight away. After 0xFFFFFFFF the search continues at 1, and the number of tries equals
	// the number of valid ids, so each is looked at once.
	u32 id = nnh->last_id_allocated;
	for (u64 tries = 0; tries < 0xFFFFFFFFull; tries++) {
		if (++id == 0)
			id = 1;
		if (!nexthop_find_by_id(net, id)) {
			nnh->last_id_allocated = id;
			return id;
		}
	}
	return 0;
}

// Builds the IPv4 part through the route code, so a nexthop object obeys the same checks as a
// nexthop written in a route. On failure it releases what fib_nh_init set up, and the caller only
// has to free the two structures.
int nh_create_ipv4(struct net *net, struct nexthop *nh, struct nh_info *nhi, struct nh_config *cfg,
		   struct netlink_ext_ack *extack)
{
	struct fib_nh *fib_nh = &nhi->fib_nh;
	struct fib_config fib_cfg = {};
	fib_cfg.fc_oif = cfg->nh_ifindex;
	fib_cfg.fc_gw4 = cfg->gw.ipv4;
	fib_cfg.fc_gw_family = cfg->gw.ipv4 ? AF_INET : 0;
	fib_cfg.fc_flags = cfg->nh_flags;
	fib_cfg.fc_encap = cfg->nh_encap;
	fib_cfg.fc_encap_type = cfg->nh_encap_type;
	int err = fib_nh_init(net, fib_nh, &fib_cfg, 1, extack);
	if (!err)
		err = fib_check_nh(net, fib_nh, RT_TABLE_MAIN, 0, extack);
	if (err) {
		fib_nh_common_release(&fib_nh->nh_common);
		return err;
	}
	// Takes the flags back from the checked nexthop, as initialisation and checking may have
	// changed those requested.
	nh->nh_flags = fib_nh->fib_nh_flags;
	// The source address is chosen for the next wider scope, which has the next lower number: link
	// scope, 253, gives 252. Zero is already the widest and must stay, since subtracting one would
	// wrap to 255.
	unsigned char scope = fib_nh->fib_nh_scope;
	fib_info_update_nhc_saddr(net, &fib_nh->nh_common, scope ? (unsigned char)(scope - 1) : 0);
	return 0;
}

// Creates a single nexthop, complete and in its device bucket but not yet in the tree and without
// a reference count; nexthop_add supplies both. It returns an ERR_PTR on failure, with nothing
// left allocated.
struct nexthop *nexthop_create(struct net *net, struct nh_config *cfg, struct netlink_ext_ack *extack)
{
	struct nexthop *nh = nexthop_alloc();
	if (!nh)
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	struct nh_info *nhi = (struct nh_info *)kzalloc(sizeof(*nhi), GFP_KERNEL);
	if (!nhi) {
		kfree(nh);
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	}
	nh->nh_flags = (u8)cfg->nh_flags;
	nh->net = net;
	nhi->nh_parent = nh;
	nhi->family = cfg->nh_family;
	nhi->fib_nhc.nhc_scope = RT_SCOPE_LINK;
	if (cfg->nh_blackhole) {
		nhi->reject_nh = true;
		// A blackhole names no device, so it gets the namespace's loopback one. That gives it a
		// place in the device hash, and it leaves with the namespace's loopback.
		cfg->nh_ifindex = net->loopback_dev->ifindex;
	}
	int err;
	if (cfg->nh_family == AF_INET) {
		err = nh_create_ipv4(net, nh, nhi, cfg, extack);
	} else {
		// IPv6 nexthops wait for IPv6's route layer; its stub answers -EAFNOSUPPORT.
		err = fib6_nh_init_stub(extack);
	}
	if (err) {
		// Nothing has been published at this point, so plain kfree will do and no grace period is
		// needed.
		kfree(nhi);
		kfree(nh);
		return (struct nexthop *)ERR_PTR(err);
	}
	if (WARN_ON(!nhi->fib_nhc.nhc_dev)) {
		// A nexthop without a device would never leave with it.
	} else {
		struct hlist_head *head = &net_nexthop(net)->devhash[nh_dev_hashfn((unsigned int)nhi->fib_nhc.nhc_dev->ifindex)];
		hlist_add_head(&nhi->dev_hash, head);
	}
	rcu_assign_pointer(nh->nh_info, nhi);
	return nh;
}

struct nh_group *nexthop_grp_alloc(u16 num_nh)
{
	return (struct nh_group *)kzalloc(sizeof(struct nh_group) + num_nh * sizeof(struct nh_grp_entry), GFP_KERNEL);
}

// Builds a group from the request's entries, taking a reference on each member. It relies on
// nh_check_attr_group having passed under the same RTNL hold: the list isn't empty, no id is
// repeated, no member is itself a group and the weights fit.
struct nexthop *nexthop_create_group(struct net *net, struct nh_config *cfg)
{
	struct nlattr *grps_attr = cfg->nh_grp;
	struct nexthop_grp *entry = (struct nexthop_grp *)nla_data(grps_attr);
	u16 num_nh = (u16)(nla_len(grps_attr) / sizeof(*entry));
	struct nexthop *nh = nexthop_alloc();
	if (!nh)
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	nh->is_group = true;
	struct nh_group *nhg = nexthop_grp_alloc(num_nh);
	// The spare is allocated now, at full size, so that a later removal has nothing left that can
	// fail. Its length never has to grow, as removal only shrinks a group.
	struct nh_group *spare = nhg ? nexthop_grp_alloc(num_nh) : nullptr;
	if (!nhg || !spare) {
		kfree(nhg);
		kfree(nh);
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	}
	nhg->spare = spare;
	spare->spare = nhg;
	nhg->num_nh = num_nh;
	int i;
	for (i = 0; i < num_nh; i++) {
		struct nexthop *nhe = nexthop_find_by_id(net, entry[i].id);
		if (!nhe || !nexthop_get(nhe))
			goto out_no_nh;
		if (rtnl_dereference(nhe->nh_info)->family == AF_INET)
			nhg->has_v4 = true;
		nhg->nh_entries[i].nh = nhe;
		// A requested 0 means weight 1. The largest accepted value, 254, becomes 255 and still
		// fits in eight bits.
		nhg->nh_entries[i].weight = (u8)(entry[i].weight + 1);
		list_add(&nhg->nh_entries[i].nh_list, &nhe->grp_list);
		nhg->nh_entries[i].nh_parent = nh;
	}
	if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_MPATH) {
		nhg->mpath = true;
		nh_group_rebalance(nhg);
	}
	rcu_assign_pointer(nh->nh_grp, nhg);
	return nh;

out_no_nh:
	// i is the entry that failed and was never filled in, so the decrement comes first: a failure
	// at i = 2 undoes entries 1 and 0.
	while (--i >= 0) {
		list_del(&nhg->nh_entries[i].nh_list);
		nexthop_put(nhg->nh_entries[i].nh);
	}
	kfree(spare);
	kfree(nhg);
	kfree(nh);
	return (struct nexthop *)ERR_PTR(-ENOENT);
}

// Settles the id, creates the object and inserts it. Callers may test the result only for an
// error: after a replace the new contents live in the object that was already in the tree, and the
// one created here has been let go.
struct nexthop *nexthop_add(struct net *net, struct nh_config *cfg, struct netlink_ext_ack *extack)
{
	if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
		NL_SET_ERR_MSG(extack, "Replace requires nexthop id");
		return (struct nexthop *)ERR_PTR(-EINVAL);
	}
	if (!cfg->nh_id) {
		cfg->nh_id = nh_find_unused_id(net);
		if (!cfg->nh_id) {
			NL_SET_ERR_MSG(extack, "No unused id");
			return (struct nexthop *)ERR_PTR(-EINVAL);
		}
	}
	struct nexthop *nh = cfg->nh_grp ? nexthop_create_group(net, cfg) : nexthop_create(net, cfg, extack);
	if (IS_ERR(nh))
		return nh;
	// This one reference belongs to the store and is dropped by remove_nexthop, by replace_nexthop
	// or on the error path below.
	refcount_set(&nh->refcnt, 1);
	nh->id = cfg->nh_id;
	nh->protocol = cfg->nh_protocol;
	nh->net = net;
	int err = insert_nexthop(net, nh, cfg, extack);
	if (err) {
		// The object isn't in the tree, but its device bucket or its members already know it, so
		// it is detached before its reference is dropped.
		__remove_nexthop(net, nh, nullptr);
		nexthop_put(nh);
		nh = (struct nexthop *)ERR_PTR(err);
	}
	return nh;
}

// ---- requests ----

bool valid_group_nh(struct nexthop *nh, unsigned int npaths, struct netlink_ext_ack *extack)
{
	// Refusing groups as members lets the code that walks a group read each member's nh_info
	// without asking what kind it is.
	if (nh->is_group) {
		// Only multipath groups exist, and those do not nest.
		NL_SET_ERR_MSG(extack, "Multipath group can not be a nexthop within a group");
		return false;
	}
	struct nh_info *nhi = rtnl_dereference(nh->nh_info);
	if (nhi->reject_nh && npaths > 1) {
		NL_SET_ERR_MSG(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
		return false;
	}
	return true;
}

// Checks a group request completely before anything is allocated: first the entries in themselves,
// then the ids against the store, then the other attributes.
int nh_check_attr_group(struct net *net, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	unsigned int len = (unsigned int)nla_len(tb[NHA_GROUP]);
	// The mask tests for a whole number of entries, which works because the entry size is a power
	// of two. An empty list is refused too, so a group starts out with at least one member.
	if (!len || len & (sizeof(struct nexthop_grp) - 1)) {
		NL_SET_ERR_MSG(extack, "Invalid length for nexthop group attribute");
		return -EINVAL;
	}
	len /= sizeof(struct nexthop_grp);
	struct nexthop_grp *nhg = (struct nexthop_grp *)nla_data(tb[NHA_GROUP]);
	for (unsigned int i = 0; i < len; i++) {
		if (nhg[i].resvd1 || nhg[i].resvd2) {
			NL_SET_ERR_MSG(extack, "Reserved fields in nexthop_grp must be 0");
			return -EINVAL;
		}
		// The weight is stored plus one in eight bits, so 255 would wrap to 0.
		if (nhg[i].weight > 254) {
			NL_SET_ERR_MSG(extack, "Invalid value for weight");
			return -EINVAL;
		}
		for (unsigned int j = i + 1; j < len; j++) {
			if (nhg[i].id == nhg[j].id) {
				NL_SET_ERR_MSG(extack, "Nexthop id can not be used twice in a group");
				return -EINVAL;
			}
		}
	}
	for (unsigned int i = 0; i < len; i++) {
		struct nexthop *nh = nexthop_find_by_id(net, nhg[i].id);
		if (!nh) {
			NL_SET_ERR_MSG(extack, "Invalid nexthop id");
			return -EINVAL;
		}
		if (!valid_group_nh(nh, len, extack))
			return -EINVAL;
	}
	// Starting after NHA_GROUP leaves NHA_ID, which is numbered lower, allowed; of the rest just
	// the group type may come along.
	for (int i = NHA_GROUP + 1; i <= NHA_MAX; i++) {
		if (!tb[i] || i == NHA_GROUP_TYPE)
			continue;
		NL_SET_ERR_MSG(extack, "No other attributes can be set in nexthop groups");
		return -EINVAL;
	}
	return 0;
}

// Turns a new-nexthop message into a checked nh_config. The header is checked first, then the
// request goes one of three ways: a group, a blackhole or a nexthop on a device. The first two
// return early, so the device and gateway checks apply to the third alone. cfg is filled only once
// the header and family have passed, and its contents count only if 0 is returned.
int rtm_to_nh_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nh_config *cfg,
		     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NHA_MAX + 1];
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nhmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse(nlh, sizeof(struct nhmsg), tb, NHA_MAX, rtm_nh_policy, extack);
	if (err < 0)
		return err;
	struct nhmsg *nhm = (struct nhmsg *)nlmsg_data(nlh);
	err = -EINVAL;
	if (nhm->nh_scope || nhm->resvd) {
		NL_SET_ERR_MSG(extack, "Invalid values in ancillary header");
		return err;
	}
	if (nhm->nh_flags & ~RTNH_F_ONLINK) {
		NL_SET_ERR_MSG(extack, "Invalid nexthop flags in ancillary header");
		return err;
	}
	switch (nhm->nh_family) {
	case AF_INET:
	case AF_INET6:
		break;
	case AF_UNSPEC:
		// Only a group may leave the family open; for anything else it decides how the gateway is
		// read.
		if (tb[NHA_GROUP])
			break;
		[[fallthrough]];
	default:
		NL_SET_ERR_MSG(extack, "Invalid address family");
		return err;
	}
	if (tb[NHA_GROUPS] || tb[NHA_MASTER]) {
		NL_SET_ERR_MSG(extack, "Invalid attributes in request");
		return err;
	}
	memset(cfg, 0, sizeof(*cfg));
	cfg->nlflags = nlh->nlmsg_flags;
	cfg->nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->nlinfo.nlh = nlh;
	cfg->nlinfo.nl_net = net;
	cfg->nh_family = nhm->nh_family;
	cfg->nh_protocol = nhm->nh_protocol;
	cfg->nh_flags = nhm->nh_flags;
	if (tb[NHA_ID])
		cfg->nh_id = nla_get_u32(tb[NHA_ID]);
	if (tb[NHA_GROUP]) {
		if (nhm->nh_family != AF_UNSPEC) {
			NL_SET_ERR_MSG(extack, "Invalid family for group");
			return err;
		}
		cfg->nh_grp = tb[NHA_GROUP];
		cfg->nh_grp_type = NEXTHOP_GRP_TYPE_MPATH;
		if (tb[NHA_GROUP_TYPE])
			cfg->nh_grp_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
		if (cfg->nh_grp_type > NEXTHOP_GRP_TYPE_MAX) {
			NL_SET_ERR_MSG(extack, "Invalid group type");
			return err;
		}
		return nh_check_attr_group(net, tb, extack);
	}
	if (tb[NHA_BLACKHOLE]) {
		if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
			NL_SET_ERR_MSG(extack, "Blackhole attribute can not be used with gateway or oif");
			return err;
		}
		cfg->nh_blackhole = 1;
		return 0;
	}
	if (!tb[NHA_OIF]) {
		NL_SET_ERR_MSG(extack, "Device attribute required for non-blackhole nexthops");
		return err;
	}
	cfg->nh_ifindex = (int)nla_get_u32(tb[NHA_OIF]);
	// Index 0 is not looked up, so it leaves dev null and is refused just like an unknown one.
	if (cfg->nh_ifindex)
		cfg->dev = __dev_get_by_index(net, cfg->nh_ifindex);
	if (!cfg->dev) {
		NL_SET_ERR_MSG(extack, "Invalid device index");
		return err;
	}
	if (!(cfg->dev->flags & IFF_UP)) {
		NL_SET_ERR_MSG(extack, "Nexthop device is not up");
		return -ENETDOWN;
	}
	if (!netif_carrier_ok(cfg->dev)) {
		NL_SET_ERR_MSG(extack, "Carrier for nexthop device is down");
		return -ENETDOWN;
	}
	if (tb[NHA_GATEWAY]) {
		struct nlattr *gwa = tb[NHA_GATEWAY];
		switch (cfg->nh_family) {
		case AF_INET:
			if (nla_len(gwa) != 4) {
				NL_SET_ERR_MSG(extack, "Invalid gateway");
				return err;
			}
			cfg->gw.ipv4 = nla_get_in_addr(gwa);
			break;
		case AF_INET6:
			if (nla_len(gwa) != 16) {
				NL_SET_ERR_MSG(extack, "Invalid gateway");
				return err;
			}
			memcpy(&cfg->gw.ipv6, nla_data(gwa), 16);
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unknown address family for gateway");
			return err;
		}
	} else if (cfg->nh_flags & RTNH_F_ONLINK) {
		// A gateway is what is on link.
		NL_SET_ERR_MSG(extack, "ONLINK flag can not be set for nexthop without a gateway");
		return err;
	}
	// Either encapsulation attribute ends in an error, so a config that passes carries no
	// encapsulation.
	if (tb[NHA_ENCAP]) {
		cfg->nh_encap = tb[NHA_ENCAP];
		if (!tb[NHA_ENCAP_TYPE]) {
			NL_SET_ERR_MSG(extack, "LWT encapsulation type is missing");
			return err;
		}
		NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
		return -EOPNOTSUPP;
	}
	if (tb[NHA_ENCAP_TYPE]) {
		NL_SET_ERR_MSG(extack, "LWT encapsulation attribute is missing");
		return err;
	}
	return 0;
}

int rtm_new_nexthop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nh_config cfg;
	int err = rtm_to_nh_config(net, skb, nlh, &cfg, extack);
	if (!err) {
		struct nexthop *nh = nexthop_add(net, &cfg, extack);
		if (IS_ERR(nh))
			err = (int)PTR_ERR(nh);
	}
	return err;
}

// Shared check for delete and single get: the request may carry an id and nothing else. *id is
// valid only when 0 is returned, and is then not zero.
int nh_valid_get_del_req(struct nlmsghdr *nlh, u32 *id, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NHA_MAX + 1];
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nhmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse(nlh, sizeof(struct nhmsg), tb, NHA_MAX, rtm_nh_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NHA_MAX; i++) {
		if (tb[i] && i != NHA_ID) {
			NL_SET_ERR_MSG_ATTR(extack, tb[i], "Unexpected attribute in request");
			return -EINVAL;
		}
	}
	struct nhmsg *nhm = (struct nhmsg *)nlmsg_data(nlh);
	if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
		NL_SET_ERR_MSG(extack, "Invalid values in header");
		return -EINVAL;
	}
	if (!tb[NHA_ID]) {
		NL_SET_ERR_MSG(extack, "Nexthop id is missing");
		return -EINVAL;
	}
	*id = nla_get_u32(tb[NHA_ID]);
	if (!*id) {
		NL_SET_ERR_MSG(extack, "Invalid nexthop id");
		return -EINVAL;
	}
	return 0;
}

int rtm_del_nexthop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	// Passing the request along gives the notices its sequence number and sender, for the object
	// itself and for each group that loses it as a member.
	struct nl_info nlinfo = {nlh, net, NETLINK_CB(skb).portid, false};
	u32 id;
	int err = nh_valid_get_del_req(nlh, &id, extack);
	if (err)
		return err;
	struct nexthop *nh = nexthop_find_by_id(net, id);
	if (!nh)
		return -ENOENT;
	remove_nexthop(net, nh, &nlinfo);
	return 0;
}

int rtm_get_nexthop(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	u32 id;
	int err = nh_valid_get_del_req(nlh, &id, extack);
	if (err)
		return err;
	struct nexthop *nh = nexthop_find_by_id(net, id);
	if (!nh)
		return -ENOENT;
	// Sized as the notification is: a large group does not fit the standard message.
	struct sk_buff *skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = nh_fill_node(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// What a dump request asks for. Zero in a number and false in the flag mean no restriction, so a
// zeroed filter passes every nexthop.
struct nh_dump_filter {
	int dev_idx;
	int master_idx;
	bool group_filter;
	u8 family;
};

// Returns true for an object the dump should leave out. The conditions add up: an object must meet
// all those that are set.
bool nh_dump_filtered(struct nexthop *nh, const struct nh_dump_filter *f)
{
	if (f->group_filter && !nh->is_group)
		return true;
	if (!f->dev_idx && !f->master_idx && !f->family)
		return false;
	// A group has no device or family of its own, so a filter on either leaves it out.
	if (nh->is_group)
		return true;
	struct nh_info *nhi = rtnl_dereference(nh->nh_info);
	if (f->family && nhi->family != f->family)
		return true;
	struct net_device *dev = nhi->fib_nhc.nhc_dev;
	if (f->dev_idx && (!dev || dev->ifindex != f->dev_idx))
		return true;
	if (f->master_idx) {
		struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
		if (!master || master->ifindex != f->master_idx)
			return true;
	}
	return false;
}

// Fills a zeroed filter from the request. Attributes other than the two device indexes and the
// group flag are refused, not ignored, so that a sender doesn't take an unfiltered dump for a
// filtered one.
int nh_valid_dump_req(const struct nlmsghdr *nlh, struct nh_dump_filter *f, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[NHA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct nhmsg), tb, NHA_MAX, rtm_nh_policy, nullptr);
	if (err < 0)
		return err;
	const struct nhmsg *nhm = (const struct nhmsg *)nlmsg_data(nlh);
	if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for nexthop dump request");
		return -EINVAL;
	}
	f->family = nhm->nh_family;
	for (int i = 0; i <= NHA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NHA_OIF:
		case NHA_MASTER: {
			// A device index is a non-negative int.
			u32 idx = nla_get_u32(tb[i]);
			if (idx > 0x7fffffffU) {
				NL_SET_ERR_MSG(extack, i == NHA_OIF ? "Invalid device index" : "Invalid master device index");
				return -EINVAL;
			}
			(i == NHA_OIF ? f->dev_idx : f->master_idx) = (int)idx;
			break;
		}
		case NHA_GROUPS:
			f->group_filter = true;
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	return 0;
}

// Fills one message of a dump and is called again until it adds nothing. The position kept in
// cb->args[0] counts nodes in tree order, filtered ones included, so the filter doesn't disturb
// it.
int rtm_dump_nexthop(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct nh_dump_filter f = {};
	int err = nh_valid_dump_req(cb->nlh, &f, cb);
	if (err < 0)
		return err;
	long s_idx = cb->args[0], idx = 0;
	struct rb_node *node;
	for (node = rb_first(&net_nexthop(net)->rb_root); node; node = rb_next(node), idx++) {
		struct nexthop *nh = rb_entry(node, struct nexthop, rb_node);
		if (idx < s_idx || nh_dump_filtered(nh, &f))
			continue;
		err = nh_fill_node(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI);
		if (err < 0) {
			// With records already in the message this just means it is full. The break skips the
			// idx++, so the next call starts with the object that didn't fit. If the message is
			// empty, the record can't fit at all and the error is returned.
			if (skb->len)
				break;
			goto out_err;
		}
	}
	err = (int)skb->len;
out_err:
	cb->args[0] = idx;
	// The position is a count, so an insertion or removal between two calls shifts it. Comparing
	// the store's sequence number with the last call's lets the dump be marked as inconsistent.
	cb->seq = net_nexthop(net)->seq;
	nl_dump_check_consistent(cb, nlmsg_hdr(skb));
	return err;
}

// ---- device events and namespaces ----

void nexthop_flush_dev(struct net_device *dev, unsigned long event)
{
	struct net *net = dev_net(dev);
	struct hlist_head *head = &net_nexthop(net)->devhash[nh_dev_hashfn((unsigned int)dev->ifindex)];
	struct hlist_node *n;
	struct nh_info *nhi;
	// The saved next node survives the removal: groups may go along with a nexthop, but they
	// aren't in the device hash.
	hlist_for_each_entry_safe(nhi, n, head, dev_hash) {
		// Several devices can share a bucket, so the device itself has to be compared.
		if (nhi->fib_nhc.nhc_dev != dev)
			continue;
		// A blackhole lives on lo and goes only with it.
		if (nhi->reject_nh && (event == NETDEV_DOWN || event == NETDEV_CHANGE))
			continue;
		remove_nexthop(net, nhi->nh_parent, nullptr);
	}
}

// Brings the path MTU state kept with the device's IPv4 nexthops in line with its new MTU. The old
// value comes from the event, as the device already has the new one.
void nexthop_sync_mtu(struct net_device *dev, u32 orig_mtu)
{
	struct hlist_head *head = &net_nexthop(dev_net(dev))->devhash[nh_dev_hashfn((unsigned int)dev->ifindex)];
	struct nh_info *nhi;
	hlist_for_each_entry(nhi, head, dev_hash) {
		if (nhi->fib_nhc.nhc_dev == dev && nhi->family == AF_INET)
			fib_nhc_update_mtu(&nhi->fib_nhc, dev->mtu, orig_mtu);
	}
}

int nh_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
	switch (event) {
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		nexthop_flush_dev(dev, event);
		break;
	case NETDEV_CHANGE:
		// A change event is reported for many reasons; only a device with neither flag left is
		// treated as having lost its link.
		if (!(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)))
			nexthop_flush_dev(dev, event);
		break;
	case NETDEV_CHANGEMTU: {
		// The wider type may be assumed for this event alone, which is sent with the previous MTU
		// attached.
		struct netdev_notifier_info_ext *info_ext = (struct netdev_notifier_info_ext *)ptr;
		nexthop_sync_mtu(dev, info_ext->ext.mtu);
		rt_cache_flush(dev_net(dev));
		break;
	}
	}
	return NOTIFY_DONE;
}

struct notifier_block nh_netdev_notifier = {.notifier_call = nh_netdev_event};

int nexthop_net_init(struct net *net)
{
	struct netns_nexthop *nnh = net_nexthop(net);
	nnh->rb_root = RB_ROOT;
	nnh->devhash = (struct hlist_head *)kcalloc(NH_DEV_HASHSIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!nnh->devhash)
		return -ENOMEM;
	return 0;
}

// The nexthops have to go before the bucket array, because removing them unlinks them from it.
void nexthop_net_exit(struct net *net)
{
	rtnl_lock();
	flush_all_nexthops(net);
	rtnl_unlock();
	kfree(net_nexthop(net)->devhash);
	net_nexthop(net)->devhash = nullptr;
}

struct pernet_operations nexthop_net_ops = {
	.init = nexthop_net_init,
	.exit = nexthop_net_exit,
	.id = &nexthop_net_id,
	.size = sizeof(struct netns_nexthop),
};

// Runs when the last reference is gone and the grace period is over, so the pointer is read
// without RCU or RTNL.
void nexthop_free_single(struct nexthop *nh)
{
	struct nh_info *nhi = nh->nh_info;
	if (nhi->family == AF_INET)
		fib_nh_common_release(&nhi->fib_nhc);
	kfree(nhi);
}

// Frees both arrays, the published one and its spare. The members aren't touched:
// remove_nexthop_group has already returned their references.
void nexthop_free_mpath(struct nexthop *nh)
{
	struct nh_group *nhg = nh->nh_grp;
	kfree(nhg->spare);
	kfree(nhg);
}

// A member is good while its gateway has no neighbour entry or a valid one.
bool ipv4_good_nh(const struct fib_nh *nh)
{
	// The starting value stands if there is no entry: a gateway not yet asked for must count as
	// good, or traffic would never be sent its way to resolve it.
	int state = NUD_REACHABLE;
	struct neigh_table *tbl = __atomic_load_n(&neigh_table_slots[NEIGH_ARP_TABLE], __ATOMIC_ACQUIRE);
	struct net_device *dev = nh->fib_nh_dev;
	if (!tbl || !dev)
		return true;
	u32 key = (u32)nh->fib_nh_gw4;
	// On loopback and point-to-point devices the neighbour entry is filed under address 0,
	// whatever the gateway.
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		key = 0;
	rcu_read_lock();
	struct neighbour *n = neigh_lookup(tbl, &key, dev);
	if (n) {
		state = n->nud_state;
		neigh_release(n);
	}
	rcu_read_unlock();
	return !!(state & NUD_VALID);
}

} // namespace

struct netns_nexthop *net_nexthop(const struct net *net)
{
	return (struct netns_nexthop *)net_generic(net, nexthop_net_id);
}

// Walks the tree by id and returns null if there is none. It takes no reference, so the result
// holds only as long as the caller stays under the RTNL or in its RCU section; whoever keeps it
// longer needs nexthop_get.
struct nexthop *nexthop_find_by_id(struct net *net, u32 id)
{
	struct netns_nexthop *nnh = net_nexthop(net);
	if (!nnh)
		return nullptr;
	struct rb_node *pp = rcu_dereference(nnh->rb_root.rb_node);
	while (pp) {
		struct nexthop *nh = rb_entry(pp, struct nexthop, rb_node);
		if (id < nh->id)
			pp = rcu_dereference(pp->rb_left);
		else if (id > nh->id)
			pp = rcu_dereference(pp->rb_right);
		else
			return nh;
	}
	return nullptr;
}

// Picks the path for a flow hash, from 0 to 2^31 - 1. The thresholds rise along the array, so the
// first one not below the hash marks the chosen member. If its gateway is known bad the search
// goes on to later members, and if none of those is good the first choice is returned after all.
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash)
{
	if (!nh->is_group)
		return nh;
	struct nh_group *nhg = rcu_dereference(nh->nh_grp);
	struct nexthop *rc = nullptr;
	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];
		if (hash > atomic_read(&nhge->upper_bound))
			continue;
		struct nh_info *nhi = rcu_dereference(nhge->nh->nh_info);
		// IPv6 members have no neighbour table to ask yet: they count as good.
		if (nhi->family != AF_INET || ipv4_good_nh(&nhi->fib_nh))
			return nhge->nh;
		if (!rc)
			rc = nhge->nh;
	}
	return rc;
}

// Decides whether a route of the given scope may use this nexthop. It is asked again for existing
// routes when a nexthop is replaced, so a replacement can't bring in what a new route would be
// refused.
int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack)
{
	if (nh->is_group) {
		if (scope == RT_SCOPE_HOST) {
			NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
			return -EINVAL;
		}
		// Members agree on what matters here: the first one stands for all.
		nh = rtnl_dereference(nh->nh_grp)->nh_entries[0].nh;
	}
	struct nh_info *nhi = rtnl_dereference(nh->nh_info);
	if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
		NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
		return -EINVAL;
	}
	// Scope numbers grow as the reach narrows, link being 253 and host 254, so this refuses an
	// on-link gateway for routes of link scope or narrower.
	if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
		NL_SET_ERR_MSG(extack, "Scope mismatch with nexthop");
		return -EINVAL;
	}
	return 0;
}

// The RCU callback behind the last put. The contents go first, because is_group, which tells their
// kind, is in the object itself.
void nexthop_free_rcu(struct rcu_head *head)
{
	struct nexthop *nh = container_of(head, struct nexthop, rcu);
	if (nh->is_group)
		nexthop_free_mpath(nh);
	else
		nexthop_free_single(nh);
	kfree(nh);
}

// Subsystem start-up: the namespaces' stores, the device notifier, then the handlers.
int nexthop_init(void)
{
	register_pernet_subsys(&nexthop_net_ops);
	register_netdevice_notifier(&nh_netdev_notifier);
	rtnl_register(PF_UNSPEC, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_DELNEXTHOP, rtm_del_nexthop, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_GETNEXTHOP, rtm_get_nexthop, rtm_dump_nexthop, 0);
	// The INET and INET6 entries cover creation and dumps. Deletion and the get of a single object
	// are registered for PF_UNSPEC alone, since they go by id and need no family.
	rtnl_register(PF_INET, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0);
	rtnl_register(PF_INET, RTM_GETNEXTHOP, nullptr, rtm_dump_nexthop, 0);
	rtnl_register(PF_INET6, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0);
	rtnl_register(PF_INET6, RTM_GETNEXTHOP, nullptr, rtm_dump_nexthop, 0);
	return 0;
}
