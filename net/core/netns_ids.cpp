// The ids a namespace gives its peers: look-up and allocation for the device and routing
// code, the RTM_NEWNSID and RTM_GETNSID handlers with the id dump, the notices of new and
// removed ids, and the clean-up of a dying namespace's ids in every live namespace.
#include <ombri/capability.h>
#include <ombri/export.h>
#include <ombri/idr.h>
#include <ombri/net_namespace.h>
#include <ombri/netns_ids.h>
#include <ombri/rtnetlink.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>

namespace {

// Callback for idr_for_each, which stops at the first non-zero result and hands it back. A match
// must therefore return something other than 0, which means keep walking.
int net_eq_idr(int id, void *net, void *peer)
{
	// Id 0 must read as found, so it is reported as -1; any other id as itself plus one.
	if (net_eq((struct net *)net, (struct net *)peer))
		return id ?: -1;
	return 0;
}

// Under nsid_lock or RCU.
int __peernet2id(struct net *net, struct net *peer)
{
	// The table is keyed by id, so finding a peer means walking the entries. A peer with id 5
	// comes back as 5, one with id 0 as -1, and 0 means that no entry matched.
	int id = idr_for_each(&net->netns_ids, net_eq_idr, peer);
	if (id > 0)
		return id;
	if (id == -1)
		return 0;
	return NETNSA_NSID_NOT_ASSIGNED;
}

// The id range [lo, hi) for a wish: exactly `reqid`, or the lowest free one for a negative
// wish. The end of the exact range is computed without overflow: for INT_MAX the range is
// open-ended, which assigns INT_MAX itself.
int alloc_netid(struct net *net, struct net *peer, int reqid)
{
	// idr_alloc reads an end of 0 as no upper limit, so a negative wish searches upward from 0. A
	// wish of 7 gives [7, 8): either 7 itself or -ENOSPC when 7 is taken.
	int min = 0, max = 0;
	if (reqid >= 0) {
		min = reqid;
		max = reqid == INT_MAX ? 0 : reqid + 1;
	}
	// The callers hold nsid_lock, a spinlock, so the allocation must not sleep. The entry is a
	// bare pointer without a reference on the peer, which is why unhash_nsid has to remove it.
	return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

struct rtnl_net_dump_cb;

// The contents of one id message, shared by the notices, the reply to a get and the dump.
struct net_fill_args {
	u32 portid;
	u32 seq;
	int flags;
	int cmd;
	int nsid;
	// Besides adding NETNSA_CURRENT_NSID to the message, this tells the get and dump handlers that
	// they hold a reference on a target namespace and must drop it before returning.
	bool add_ref;
	int ref_nsid;
};

// By attribute number: none, NSID, PID, FD, TARGET_NSID, CURRENT_NSID.
const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
	{}, {.type = NLA_S32}, {.type = NLA_U32}, {.type = NLA_U32}, {.type = NLA_S32}, {},
};

// Reserves room for both ids even when only one is sent: 4 bytes for the padded one-byte header
// and 8 for each attribute, 20 in all. An attribute added to rtnl_net_fill must be counted here
// too.
int rtnl_net_get_size(void)
{
	return (int)NLMSG_ALIGN(sizeof(struct rtgenmsg)) + nla_total_size(sizeof(s32)) /* NETNSA_NSID */
	       + nla_total_size(sizeof(s32)) /* NETNSA_CURRENT_NSID */;
}

int rtnl_net_fill(struct sk_buff *skb, struct net_fill_args *args)
{
	// __nlmsg_put does not check for room itself, so this test has to come first.
	if (skb_tailroom(skb) < nlmsg_total_size(sizeof(struct rtgenmsg)))
		return -EMSGSIZE;
	struct nlmsghdr *nlh = __nlmsg_put(skb, args->portid, args->seq, args->cmd, sizeof(struct rtgenmsg), args->flags);
	struct rtgenmsg *rth = (struct rtgenmsg *)nlmsg_data(nlh);
	rth->rtgen_family = AF_UNSPEC;
	if (nla_put_s32(skb, NETNSA_NSID, args->nsid))
		goto nla_put_failure;
	if (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// Trims the half-written message, so a dump buffer keeps the complete messages written before
	// it.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, struct nlmsghdr *nlh, gfp_t gfp)
{
	// A notice caused by a request repeats its sequence number; one raised by the kernel itself
	// has no request and carries 0.
	struct net_fill_args fillargs = {portid, nlh ? nlh->nlmsg_seq : 0, 0, cmd, id, false, 0};
	int err = -ENOMEM;
	struct sk_buff *msg = nlmsg_new((size_t)rtnl_net_get_size(), gfp);
	if (!msg)
		goto out;
	err = rtnl_net_fill(msg, &fillargs);
	if (err < 0) {
		kfree_skb(msg);
		goto out;
	}
	// The send consumes the message, so it must not be freed after this.
	rtnl_notify(msg, net, portid, RTNLGRP_NSID, nlh, gfp);
	return;
out:
	// Listeners learn of the lost notice instead of missing it silently.
	rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

// The peer a request names by process id or namespace file (or, when allowed, by its id
// here), with a reference; an error pointer with the reason given in the extended ack.
struct net *rtnl_net_peer(struct net *net, struct nlattr **tb, bool by_id, struct netlink_ext_ack *extack)
{
	struct net *peer;
	struct nlattr *nla;
	// The first attribute present wins, in the order process id, file, id; the others are then
	// ignored. `nla` remembers which one was used, so that the extended ack can point at it.
	if (tb[NETNSA_PID]) {
		peer = get_net_ns_by_pid((pid_t)*(u32 *)nla_data(tb[NETNSA_PID]));
		nla = tb[NETNSA_PID];
	} else if (tb[NETNSA_FD]) {
		peer = get_net_ns_by_fd((int)*(u32 *)nla_data(tb[NETNSA_FD]));
		nla = tb[NETNSA_FD];
	} else if (by_id && tb[NETNSA_NSID]) {
		peer = get_net_ns_by_id(net, *(s32 *)nla_data(tb[NETNSA_NSID]));
		// The look-up by id reports failure as null, while the check below expects an error
		// pointer.
		if (!peer)
			peer = (struct net *)ERR_PTR(-ENOENT);
		nla = tb[NETNSA_NSID];
	} else {
		NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
		return (struct net *)ERR_PTR(-EINVAL);
	}
	if (IS_ERR(peer)) {
		NL_SET_BAD_ATTR(extack, nla);
		NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
	}
	return peer;
}

} // namespace

// RCU protects the walk, not the answer: the id may be removed as soon as the read section ends.
int peernet2id(struct net *net, struct net *peer)
{
	rcu_read_lock();
	int id = __peernet2id(net, peer);
	rcu_read_unlock();
	return id;
}
EXPORT_SYMBOL(peernet2id);

bool peernet_has_id(struct net *net, struct net *peer) { return peernet2id(net, peer) >= 0; }

int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp)
{
	// A count of 0 means the namespace is being dismantled, so its table must not gain entries.
	if (refcount_read(&net->count) == 0)
		return NETNSA_NSID_NOT_ASSIGNED;
	spin_lock_bh(&net->nsid_lock);
	// A peer that cleanup already took out of every table must not get an entry again.
	bool alive = maybe_get_net(peer) != nullptr;
	// The look-up and the allocation share one hold of nsid_lock; otherwise two callers could each
	// miss the peer and give it two ids. An id already present is returned even for a dying peer.
	int id = __peernet2id(net, peer);
	if (id >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		if (alive)
			put_net(peer);
		return id;
	}
	if (!alive) {
		spin_unlock_bh(&net->nsid_lock);
		return NETNSA_NSID_NOT_ASSIGNED;
	}
	id = alloc_netid(net, peer, -1);
	spin_unlock_bh(&net->nsid_lock);
	// Held until the entry is in the table, so that the peer could not die between the check and
	// the insertion.
	put_net(peer);
	if (id < 0)
		return NETNSA_NSID_NOT_ASSIGNED;
	// Sent after the spinlock is released, because `gfp` may allow sleeping.
	rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
	return id;
}
EXPORT_SYMBOL_GPL(peernet2id_alloc);

// The result carries a reference that the caller must drop with put_net.
struct net *get_net_ns_by_id(struct net *net, int id)
{
	if (id < 0)
		return nullptr;
	rcu_read_lock();
	struct net *peer = (struct net *)idr_find(&net->netns_ids, (unsigned long)id);
	// RCU keeps the memory valid for this test; a peer whose count has already reached 0 is
	// reported as not found.
	if (peer)
		peer = maybe_get_net(peer);
	rcu_read_unlock();
	return peer;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_id);

void unhash_nsid(struct net *net)
{
	struct net *tmp;
	down_read(&net_rwsem);
	for_each_net(tmp) {
		// One hold covers finding the id and removing it, so the id cannot change hands in
		// between. The notice waits for the unlock because its GFP_KERNEL allocation may sleep.
		spin_lock_bh(&tmp->nsid_lock);
		int id = __peernet2id(tmp, net);
		if (id >= 0)
			idr_remove(&tmp->netns_ids, (unsigned long)id);
		spin_unlock_bh(&tmp->nsid_lock);
		if (id >= 0)
			rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
	}
	up_read(&net_rwsem);
	// The namespace's own table goes last. Its entries hold no references, so there are none to
	// drop.
	spin_lock_bh(&net->nsid_lock);
	idr_destroy(&net->netns_ids);
	spin_unlock_bh(&net->nsid_lock);
}

/* ---- the handlers ---- */

int rtnl_nsid_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct nlattr *nla;
	struct net *peer;
	int nsid, err;

	err = nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err < 0)
		return err;
	if (!tb[NETNSA_NSID]) {
		NL_SET_ERR_MSG(extack, "nsid is missing");
		return -EINVAL;
	}
	nsid = *(s32 *)nla_data(tb[NETNSA_NSID]);

	// The peer cannot be named by id here, since NETNSA_NSID is the id wished for.
	peer = rtnl_net_peer(net, tb, false, extack);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);
	nla = tb[NETNSA_PID] ? tb[NETNSA_PID] : tb[NETNSA_FD];

	spin_lock_bh(&net->nsid_lock);
	// Checked under the same lock hold as the allocation, so that a peer never gets a second id
	// from a racing request.
	if (__peernet2id(net, peer) >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		err = -EEXIST;
		NL_SET_BAD_ATTR(extack, nla);
		NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
		goto out;
	}
	err = alloc_netid(net, peer, nsid);
	spin_unlock_bh(&net->nsid_lock);
	if (err >= 0) {
		rtnl_net_notifyid(net, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
		// `err` held the new id, say 3, which would not read as success to the dispatcher.
		err = 0;
	} else if (err == -ENOSPC && nsid >= 0) {
		// For an exact wish, no space means that the one id in the range is taken. A negative wish
		// keeps -ENOSPC.
		err = -EEXIST;
		NL_SET_BAD_ATTR(extack, tb[NETNSA_NSID]);
		NL_SET_ERR_MSG(extack, "The specified nsid is already used");
	}
out:
	put_net(peer);
	return err;
}

namespace {

int rtnl_net_valid_getid_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			     struct netlink_ext_ack *extack)
{
	// Sockets that did not ask for strict checking keep the lenient parse, without the attribute
	// filter below.
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NETNSA_PID:
		case NETNSA_FD:
		case NETNSA_NSID:
		case NETNSA_TARGET_NSID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

int rtnl_nsid_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct net_fill_args fillargs = {NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, 0, false, 0};
	struct net *peer, *target = net;
	struct sk_buff *msg;
	int err;

	err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
	if (err < 0)
		return err;
	peer = rtnl_net_peer(net, tb, true, extack);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	if (tb[NETNSA_TARGET_NSID]) {
		int id = *(s32 *)nla_data(tb[NETNSA_TARGET_NSID]);
		target = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, id);
		if (IS_ERR(target)) {
			NL_SET_BAD_ATTR(extack, tb[NETNSA_TARGET_NSID]);
			NL_SET_ERR_MSG(extack, "Target netns reference is invalid");
			err = (int)PTR_ERR(target);
			goto out;
		}
		// Set only once `target` is a real namespace: on the error path above it is an error
		// pointer, which must not reach put_net. The reply then gives the peer's id in the target
		// as NETNSA_NSID and its id in the caller's namespace as NETNSA_CURRENT_NSID.
		fillargs.add_ref = true;
		fillargs.ref_nsid = peernet2id(net, peer);
	}

	msg = nlmsg_new((size_t)rtnl_net_get_size(), GFP_KERNEL);
	if (!msg) {
		err = -ENOMEM;
		goto out;
	}
	// Looks up without allocating: a peer without an id is answered with NETNSA_NSID_NOT_ASSIGNED,
	// not with an error.
	fillargs.nsid = peernet2id(target, peer);
	err = rtnl_net_fill(msg, &fillargs);
	if (err < 0) {
		kfree_skb(msg);
		goto out;
	}
	err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
out:
	if (fillargs.add_ref)
		put_net(target);
	put_net(peer);
	return err;
}

namespace {

// State of one dump call. `tgt_net` is the namespace whose ids are listed; `ref_net` is set only
// when the request names another target, and is then the caller's own.
struct rtnl_net_dump_cb {
	struct net *tgt_net;
	struct net *ref_net;
	struct sk_buff *skb;
	struct net_fill_args fillargs;
	int idx;
	int s_idx;
};

// Under RCU.
int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
	struct rtnl_net_dump_cb *net_cb = (struct rtnl_net_dump_cb *)data;
	// Resuming goes by position, not by id: with `s_idx` 3, the entries at positions 0 to 2 are
	// counted and skipped.
	if (net_cb->idx < net_cb->s_idx)
		goto cont;
	net_cb->fillargs.nsid = id;
	if (net_cb->fillargs.add_ref)
		net_cb->fillargs.ref_nsid = __peernet2id(net_cb->ref_net, (struct net *)peer);
	{
		// An entry that does not fit ends the walk before `idx` moves on, so the position saved
		// for the next call is that of this entry.
		int ret = rtnl_net_fill(net_cb->skb, &net_cb->fillargs);
		if (ret < 0)
			return ret;
	}
cont:
	net_cb->idx++;
	return 0;
}

int rtnl_valid_dump_net_req(const struct nlmsghdr *nlh, struct sock *sk, struct rtnl_net_dump_cb *net_cb,
			    struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[NETNSA_MAX + 1];
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		if (i == NETNSA_TARGET_NSID) {
			struct net *net = rtnl_get_net_ns_capable(sk, *(s32 *)nla_data(tb[i]));
			if (IS_ERR(net)) {
				NL_SET_BAD_ATTR(extack, tb[i]);
				NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
				return (int)PTR_ERR(net);
			}
			// From here on the dump owns a reference on the target. A later attribute may still be
			// refused, and the caller drops the reference on that path as well.
			net_cb->fillargs.add_ref = true;
			// Must precede the next assignment, which overwrites the caller's own namespace.
			net_cb->ref_net = net_cb->tgt_net;
			net_cb->tgt_net = net;
		} else {
			NL_SET_BAD_ATTR(extack, tb[i]);
			NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

int rtnl_nsid_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct rtnl_net_dump_cb net_cb = {
		.tgt_net = sock_net(skb->sk),
		.ref_net = nullptr,
		.skb = skb,
		.fillargs = {NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, 0, false, 0},
		.idx = 0,
		.s_idx = (int)cb->args[0],
	};
	int err = 0;

	if (cb->strict_check) {
		if (cb->nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg))) {
			NL_SET_ERR_MSG(cb->extack, "Invalid header length");
			return -EINVAL;
		}
		err = rtnl_valid_dump_net_req(cb->nlh, skb->sk, &net_cb, cb);
		if (err < 0)
			goto end;
	}

	rcu_read_lock();
	err = idr_for_each(&net_cb.tgt_net->netns_ids, rtnl_net_dumpid_one, &net_cb);
	rcu_read_unlock();
	cb->args[0] = net_cb.idx;
end:
	if (net_cb.fillargs.add_ref)
		put_net(net_cb.tgt_net);
	return err < 0 ? err : (int)skb->len;
}
