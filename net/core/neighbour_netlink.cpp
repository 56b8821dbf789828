// The neighbour netlink interface: entry, proxy entry and table messages, the change
// notifications to the neighbour group, and the five request handlers.
#include "neighbour_internal.h"

#include <ombri/export.h>
#include <ombri/netevent.h>
#include <ombri/netlink_sock.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sock.h>
#include <ombri/bug.h>
#include <uapi/ombri/rtnetlink.h>

namespace {

const struct nla_policy nda_policy[NDA_MAX + 1] = {
	/* NDA_UNSPEC */ {},
	/* NDA_DST */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* NDA_LLADDR */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* NDA_CACHEINFO */ {.type = NLA_UNSPEC, .len = sizeof(struct nda_cacheinfo)},
	/* NDA_PROBES */ {.type = NLA_U32},
	/* NDA_VLAN */ {.type = NLA_U16},
	/* NDA_PORT */ {.type = NLA_U16},
	/* NDA_VNI */ {.type = NLA_U32},
	/* NDA_IFINDEX */ {.type = NLA_U32},
	/* NDA_MASTER */ {.type = NLA_U32},
	/* NDA_LINK_NETNSID */ {},
	/* NDA_SRC_VNI */ {},
	/* NDA_PROTOCOL */ {.type = NLA_U8},
};

const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	/* NDTA_UNSPEC */ {},
	/* NDTA_NAME */ {.type = NLA_STRING},
	/* NDTA_THRESH1 */ {.type = NLA_U32},
	/* NDTA_THRESH2 */ {.type = NLA_U32},
	/* NDTA_THRESH3 */ {.type = NLA_U32},
	/* NDTA_CONFIG */ {},
	/* NDTA_PARMS */ {.type = NLA_NESTED},
	/* NDTA_STATS */ {},
	/* NDTA_GC_INTERVAL */ {.type = NLA_U64},
	/* NDTA_PAD */ {},
};

const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	/* NDTPA_UNSPEC */ {},
	/* NDTPA_IFINDEX */ {.type = NLA_U32},
	/* NDTPA_REFCNT */ {},
	/* NDTPA_REACHABLE_TIME */ {},
	/* NDTPA_BASE_REACHABLE_TIME */ {.type = NLA_U64},
	/* NDTPA_RETRANS_TIME */ {.type = NLA_U64},
	/* NDTPA_GC_STALETIME */ {.type = NLA_U64},
	/* NDTPA_DELAY_PROBE_TIME */ {.type = NLA_U64},
	/* NDTPA_QUEUE_LEN */ {.type = NLA_U32},
	/* NDTPA_APP_PROBES */ {.type = NLA_U32},
	/* NDTPA_UCAST_PROBES */ {.type = NLA_U32},
	/* NDTPA_MCAST_PROBES */ {.type = NLA_U32},
	/* NDTPA_ANYCAST_DELAY */ {.type = NLA_U64},
	/* NDTPA_PROXY_DELAY */ {.type = NLA_U64},
	/* NDTPA_PROXY_QLEN */ {.type = NLA_U32},
	/* NDTPA_LOCKTIME */ {.type = NLA_U64},
	/* NDTPA_QUEUE_LENBYTES */ {.type = NLA_U32},
	/* NDTPA_MCAST_REPROBES */ {.type = NLA_U32},
	/* NDTPA_PAD */ {},
};

u32 attr_u32(const struct nlattr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}
u64 attr_u64(const struct nlattr *a)
{
	u64 v;
	memcpy(&v, nla_data(a), 8);
	return v;
}
// Milliseconds to ticks, rounding up, on the low 32 bits the conversion takes.
int attr_ms_ticks(const struct nlattr *a) { return (int)msecs_to_jiffies((unsigned int)attr_u64(a)); }

int nla_put_msecs(struct sk_buff *skb, int type, unsigned long ticks, int pad)
{
	return nla_put_u64_64bit(skb, type, (u64)jiffies_to_msecs(ticks), pad);
}

size_t pneigh_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(1);
}

struct net *neigh_parms_net(const struct neigh_parms *p) { return p->net; }

int pneigh_nl_fill(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
		   struct neigh_table *tbl)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)tbl->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = pn->flags | NTF_PROXY;
	ndm->ndm_type = 1; // unicast
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;
	if (nla_put(skb, NDA_DST, (int)tbl->key_len, pn->key))
		goto nla_put_failure;
	if (pn->protocol && nla_put_u8(skb, NDA_PROTOCOL, pn->protocol))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

} // namespace

size_t neigh_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(sizeof(struct nda_cacheinfo)) + nla_total_size(4) + nla_total_size(1);
}

int neigh_nl_fill(struct sk_buff *skb, struct neighbour *n, u32 pid, u32 seq, int type, unsigned int flags)
{
	unsigned long now = jiffies;
	struct nda_cacheinfo ci;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)(n->ops ? n->ops->family : n->tbl->family);
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = n->flags;
	ndm->ndm_type = n->type;
	ndm->ndm_ifindex = n->dev->ifindex;

	if (nla_put(skb, NDA_DST, (int)n->tbl->key_len, n->primary_key))
		goto nla_put_failure;

	read_lock_bh(&n->lock);
	ndm->ndm_state = n->nud_state;
	if (n->nud_state & NUD_VALID) {
		char haddr[MAX_ADDR_LEN];
		unsigned int seqno;
		do {
			seqno = read_seqbegin(&n->ha_lock);
			memcpy(haddr, n->ha, n->dev->addr_len);
		} while (read_seqretry(&n->ha_lock, seqno));
		if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr) < 0) {
			read_unlock_bh(&n->lock);
			goto nla_put_failure;
		}
	}
	ci.ndm_used = (u32)jiffies_to_clock_t(now - n->used);
	ci.ndm_confirmed = (u32)jiffies_to_clock_t(now - n->confirmed);
	ci.ndm_updated = (u32)jiffies_to_clock_t(now - n->updated);
	ci.ndm_refcnt = refcount_read(&n->refcnt) - 1;
	read_unlock_bh(&n->lock);

	if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probes)) || nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	if (n->protocol && nla_put_u8(skb, NDA_PROTOCOL, n->protocol))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void neigh_msg_notify(struct neighbour *n, int type, int flags, u32 pid)
{
	struct net *net = dev_net(n->dev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = neigh_nl_fill(skb, n, pid, 0, type, (unsigned int)flags);
	if (err < 0) {
		// The buffer is sized for the largest message.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_change_notify(struct neighbour *n, u32 pid)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	neigh_msg_notify(n, RTM_NEWNEIGH, 0, pid);
}

void neigh_app_ns(struct neighbour *n) { neigh_msg_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0); }
EXPORT_SYMBOL(neigh_app_ns);

namespace {

int neigh_nl_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	int flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *neigh;
	struct ndmsg *ndm;
	const void *dst, *lladdr;
	u8 protocol = 0;
	int err;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ndmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(*ndm), tb, NDA_MAX, nda_policy, extack);
	if (err < 0)
		return err;
	err = -EINVAL;
	if (!tb[NDA_DST]) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		return err;
	}
	ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
			NL_SET_ERR_MSG(extack, "Invalid link address");
			return -EINVAL;
		}
	}
	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NDA_DST]) < (int)tbl->key_len) {
		NL_SET_ERR_MSG(extack, "Invalid network address");
		return -EINVAL;
	}
	dst = nla_data(tb[NDA_DST]);
	lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr;
	if (tb[NDA_PROTOCOL])
		protocol = *(u8 *)nla_data(tb[NDA_PROTOCOL]);

	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm->ndm_flags;
		if (protocol)
			pn->protocol = protocol;
		return 0;
	}
	if (!dev) {
		NL_SET_ERR_MSG(extack, "Device not specified");
		return -EINVAL;
	}
	if (tbl->allow_add && !tbl->allow_add(dev, extack))
		return -EINVAL;

	neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		bool exempt_from_gc = (ndm->ndm_state & NUD_PERMANENT) || (ndm->ndm_flags & NTF_EXT_LEARNED);
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		neigh = ___neigh_create(tbl, dst, dev, ndm->ndm_flags & NTF_EXT_LEARNED, exempt_from_gc, true);
		if (IS_ERR(neigh))
			return (int)PTR_ERR(neigh);
		flags |= NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	} else {
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(neigh);
			return -EEXIST;
		}
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			flags |= NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
		else
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}
	if (protocol)
		neigh->protocol = protocol;
	if (ndm->ndm_flags & NTF_EXT_LEARNED)
		flags |= (int)NEIGH_UPDATE_F_EXT_LEARNED;
	if (ndm->ndm_flags & NTF_ROUTER)
		flags |= NEIGH_UPDATE_F_ISROUTER;
	if (ndm->ndm_flags & NTF_USE)
		flags |= NEIGH_UPDATE_F_USE;

	err = neigh_update_ext(neigh, (const u8 *)lladdr, (u8)ndm->ndm_state, (u32)flags, NETLINK_CB(skb).portid,
			       extack);
	if (!err && (ndm->ndm_flags & NTF_USE))
		neigh_event_send(neigh, nullptr);
	neigh_release(neigh);
	return err;
}

int neigh_nl_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
		return -EINVAL;
	struct nlattr *dst_attr =
		nla_find(nlmsg_attrdata(nlh, sizeof(struct ndmsg)), nlmsg_attrlen(nlh, sizeof(struct ndmsg)), NDA_DST);
	if (!dst_attr) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		return -EINVAL;
	}
	struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
	}
	struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(dst_attr) < (int)tbl->key_len) {
		NL_SET_ERR_MSG(extack, "Invalid network address");
		return -EINVAL;
	}
	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
	if (!dev)
		return -EINVAL;
	struct neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!neigh)
		return -ENOENT;
	int err = neigh_update_ext(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
				   NETLINK_CB(skb).portid, extack);
	write_lock_bh(&tbl->lock);
	// An entry still in the hash is held by it, so dropping ours cannot free it.
	bool dead = neigh->dead;
	neigh_release(neigh);
	if (!dead)
		neigh_remove_one(neigh, tbl);
	write_unlock_bh(&tbl->lock);
	return err;
}

int neigh_valid_get_req(const struct nlmsghdr *nlh, struct neigh_table **tbl, const void **dst, int *dev_idx,
			u8 *ndm_flags, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NDA_MAX + 1];
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ndmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header for neighbor get request");
		return -EINVAL;
	}
	const struct ndmsg *ndm = (const struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor get request");
		return -EINVAL;
	}
	if (ndm->ndm_flags & ~NTF_PROXY) {
		NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor get request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nda_policy, extack);
	if (err < 0)
		return err;
	*ndm_flags = ndm->ndm_flags;
	*dev_idx = ndm->ndm_ifindex;
	*tbl = neigh_find_table(ndm->ndm_family);
	if (!*tbl) {
		NL_SET_ERR_MSG(extack, "Unsupported family in header for neighbor get request");
		return -EAFNOSUPPORT;
	}
	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_DST:
			if (nla_len(tb[i]) != (int)(*tbl)->key_len) {
				NL_SET_ERR_MSG(extack, "Invalid network address in neighbor get request");
				return -EINVAL;
			}
			*dst = nla_data(tb[i]);
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor get request");
			return -EINVAL;
		}
	}
	return 0;
}

int neigh_nl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct net_device *dev = nullptr;
	struct neigh_table *tbl = nullptr;
	const void *dst = nullptr;
	u8 ndm_flags = 0;
	int dev_idx = 0;
	u32 pid = NETLINK_CB(in_skb).portid;

	int err = neigh_valid_get_req(nlh, &tbl, &dst, &dev_idx, &ndm_flags, extack);
	if (err < 0)
		return err;
	if (dev_idx) {
		dev = __dev_get_by_index(net, dev_idx);
		if (!dev) {
			NL_SET_ERR_MSG(extack, "Unknown device ifindex");
			return -ENODEV;
		}
	}
	if (!dst) {
		NL_SET_ERR_MSG(extack, "Network address not specified");
		return -EINVAL;
	}
	struct sk_buff *skb;
	if (ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 0);
		if (!pn) {
			NL_SET_ERR_MSG(extack, "Proxy neighbour entry not found");
			return -ENOENT;
		}
		skb = nlmsg_new(pneigh_nlmsg_size(), GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		err = pneigh_nl_fill(skb, pn, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0, tbl);
		if (err) {
			kfree_skb(skb);
			return err;
		}
		return rtnl_unicast(skb, net, pid);
	}
	if (!dev) {
		NL_SET_ERR_MSG(extack, "No device specified");
		return -EINVAL;
	}
	struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		NL_SET_ERR_MSG(extack, "Neighbour entry not found");
		return -ENOENT;
	}
	skb = nlmsg_new(neigh_nlmsg_size(), GFP_KERNEL);
	if (!skb) {
		neigh_release(neigh);
		return -ENOBUFS;
	}
	err = neigh_nl_fill(skb, neigh, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
	neigh_release(neigh);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, pid);
}

struct neigh_dump_filter {
	int master_idx;
	int dev_idx;
};

int neigh_valid_dump_req(const struct nlmsghdr *nlh, bool strict_check, struct neigh_dump_filter *filter,
			 struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NDA_MAX + 1];
	int err;
	if (strict_check) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ndmsg))) {
			NL_SET_ERR_MSG(extack, "Invalid header for neighbor dump request");
			return -EINVAL;
		}
		const struct ndmsg *ndm = (const struct ndmsg *)nlmsg_data(nlh);
		if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
			NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor dump request");
			return -EINVAL;
		}
		if (ndm->ndm_flags & ~NTF_PROXY) {
			NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor dump request");
			return -EINVAL;
		}
		err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nda_policy, extack);
	} else {
		err = nlmsg_parse_deprecated(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nda_policy, extack);
	}
	if (err < 0)
		return err;
	for (int i = 0; i <= NDA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NDA_IFINDEX:
			filter->dev_idx = (int)attr_u32(tb[i]);
			break;
		case NDA_MASTER:
			filter->master_idx = (int)attr_u32(tb[i]);
			break;
		default:
			if (strict_check) {
				NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor dump request");
				return -EINVAL;
			}
		}
	}
	return 0;
}

bool neigh_master_filtered(struct net_device *dev, int master_idx)
{
	if (!master_idx)
		return false;
	struct net_device *master = dev ? netdev_master_upper_dev_get_rcu(dev) : nullptr;
	return !master || master->ifindex != master_idx;
}

bool neigh_ifindex_filtered(struct net_device *dev, int filter_idx)
{
	return filter_idx && (!dev || dev->ifindex != filter_idx);
}

int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
		     struct neigh_dump_filter *filter)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = (int)cb->args[1];
	int idx = 0, s_idx = (int)cb->args[2];
	unsigned int flags = NLM_F_MULTI;
	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;

	rcu_read_lock();
	struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
	for (h = s_h; h < (1 << nht->hash_shift); h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct neighbour *n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
			if (idx < s_idx || !net_eq(dev_net(n->dev), net))
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (neigh_nl_fill(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) <
			    0) {
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
	rc = (int)skb->len;
out:
	rcu_read_unlock();
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
		      struct neigh_dump_filter *filter)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = (int)cb->args[3];
	int idx = 0, s_idx = (int)cb->args[4];
	unsigned int flags = NLM_F_MULTI;
	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;

	read_lock_bh(&tbl->lock);
	for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
			if (idx < s_idx || !net_eq(n->net, net))
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (pneigh_nl_fill(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags,
					   tbl) < 0) {
				read_unlock_bh(&tbl->lock);
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
	read_unlock_bh(&tbl->lock);
	rc = (int)skb->len;
out:
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

int neigh_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct neigh_dump_filter filter = {};
	int proxy = 0;
	if (nlmsg_len(nlh) >= (int)sizeof(struct ndmsg) && ((struct ndmsg *)nlmsg_data(nlh))->ndm_flags == NTF_PROXY)
		proxy = 1;
	int err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
	if (err < 0 && cb->strict_check)
		return err;
	int family = nlmsg_len(nlh) >= 1 ? ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family : 0;
	int t, s_t = (int)cb->args[0];
	for (t = 0; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *tbl = neigh_table_slots[t];
		if (!tbl)
			continue;
		if (t < s_t || (family && tbl->family != family))
			continue;
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		err = proxy ? pneigh_dump_table(tbl, skb, cb, &filter) : neigh_dump_table(tbl, skb, cb, &filter);
		if (err < 0)
			break;
	}
	cb->args[0] = t;
	return (int)skb->len;
}

// Called with the table's read lock held.
int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	struct nlattr *nest = nla_nest_start_noflag(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
	    nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&parms->refcnt)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(NEIGH_VAR(parms, QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME)) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, PROXY_QLEN)) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, APP_PROBES)) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, UCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, MCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)NEIGH_VAR(parms, MCAST_REPROBES)) ||
	    nla_put_msecs(skb, NDTPA_REACHABLE_TIME, (unsigned long)parms->reachable_time, NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, (unsigned long)NEIGH_VAR(parms, BASE_REACHABLE_TIME),
			  NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_GC_STALETIME, (unsigned long)NEIGH_VAR(parms, GC_STALETIME), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, (unsigned long)NEIGH_VAR(parms, DELAY_PROBE_TIME), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_RETRANS_TIME, (unsigned long)NEIGH_VAR(parms, RETRANS_TIME), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, (unsigned long)NEIGH_VAR(parms, ANYCAST_DELAY), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_PROXY_DELAY, (unsigned long)NEIGH_VAR(parms, PROXY_DELAY), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_LOCKTIME, (unsigned long)NEIGH_VAR(parms, LOCKTIME), NDTPA_PAD))
		goto nla_put_failure;
	return nla_nest_end(skb, nest);
nla_put_failure:
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	read_lock_bh(&tbl->lock);
	ndtmsg->ndtm_family = (u8)tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
	    nla_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval, NDTA_PAD) ||
	    nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
	    nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
		goto nla_put_failure;
	{
		unsigned long now = jiffies;
		struct ndt_config ndc = {};
		ndc.ndtc_key_len = (u16)tbl->key_len;
		ndc.ndtc_entry_size = (u16)tbl->entry_size;
		ndc.ndtc_entries = (u32)atomic_read(&tbl->entries);
		ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
		ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
		ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
		rcu_read_lock();
		struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
		ndc.ndtc_hash_rnd = nht->hash_rnd[0];
		ndc.ndtc_hash_mask = (1U << nht->hash_shift) - 1;
		rcu_read_unlock();
		if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct ndt_stats ndst = {};
		int cpu;
		for_each_possible_cpu(cpu) {
			struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);
			ndst.ndts_allocs += st->allocs;
			ndst.ndts_destroys += st->destroys;
			ndst.ndts_hash_grows += st->hash_grows;
			ndst.ndts_res_failed += st->res_failed;
			ndst.ndts_lookups += st->lookups;
			ndst.ndts_hits += st->hits;
			ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
			ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
			ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
			ndst.ndts_forced_gc_runs += st->forced_gc_runs;
			ndst.ndts_table_fulls += st->table_fulls;
		}
		if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
			goto nla_put_failure;
	}
	if (neightbl_fill_parms(skb, &tbl->parms) < 0)
		goto nla_put_failure;
	read_unlock_bh(&tbl->lock);
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	read_unlock_bh(&tbl->lock);
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Called with the table's read lock held.
int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms, u32 pid,
			     u32 seq, int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	ndtmsg->ndtm_family = (u8)tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

int neigh_nl_tbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	int tidx, nidx = 0;

	if (cb->strict_check) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ndtmsg))) {
			NL_SET_ERR_MSG(cb->extack, "Invalid header for neighbor table dump request");
			return -EINVAL;
		}
		const struct ndtmsg *ndtm = (const struct ndtmsg *)nlmsg_data(nlh);
		if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
			NL_SET_ERR_MSG(cb->extack, "Invalid values in header for neighbor table dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(*ndtm))) {
			NL_SET_ERR_MSG(cb->extack, "Invalid data after header in neighbor table dump request");
			return -EINVAL;
		}
	}
	int family = nlmsg_len(nlh) >= 1 ? ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family : 0;
	int tbl_skip = (int)cb->args[0];
	int neigh_skip = (int)cb->args[1];

	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_table *tbl = neigh_table_slots[tidx];
		if (!tbl)
			continue;
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;
		if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
				       NLM_F_MULTI) < 0)
			break;
		nidx = 0;
		bool full = false;
		read_lock_bh(&tbl->lock);
		struct neigh_parms *p;
		list_for_each_entry(p, &tbl->parms_list, list) {
			if (p == &tbl->parms || !net_eq(neigh_parms_net(p), net))
				continue;
			if (nidx >= neigh_skip &&
			    neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
						     RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
				full = true;
				break;
			}
			nidx++;
		}
		read_unlock_bh(&tbl->lock);
		if (full)
			break;
		neigh_skip = 0;
	}
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	return (int)skb->len;
}

// The value each writable parameter attribute sets, and how: a count times its factor, or
// milliseconds turned into ticks.
enum class parm_unit : int { ms = 0, one = 1, frames = SKB_TRUESIZE_ETH_FRAME };
struct ntbl_parm_var {
	int var; // -1: not writable
	parm_unit unit;
};
constexpr struct ntbl_parm_var ntbl_parm_vars[NDTPA_MAX + 1] = {
	/* NDTPA_UNSPEC */ {-1, parm_unit::one},
	/* NDTPA_IFINDEX */ {-1, parm_unit::one},
	/* NDTPA_REFCNT */ {-1, parm_unit::one},
	/* NDTPA_REACHABLE_TIME */ {-1, parm_unit::one},
	/* NDTPA_BASE_REACHABLE_TIME */ {NEIGH_VAR_BASE_REACHABLE_TIME, parm_unit::ms},
	/* NDTPA_RETRANS_TIME */ {NEIGH_VAR_RETRANS_TIME, parm_unit::ms},
	/* NDTPA_GC_STALETIME */ {NEIGH_VAR_GC_STALETIME, parm_unit::ms},
	/* NDTPA_DELAY_PROBE_TIME */ {NEIGH_VAR_DELAY_PROBE_TIME, parm_unit::ms},
	/* NDTPA_QUEUE_LEN */ {NEIGH_VAR_QUEUE_LEN_BYTES, parm_unit::frames},
	/* NDTPA_APP_PROBES */ {NEIGH_VAR_APP_PROBES, parm_unit::one},
	/* NDTPA_UCAST_PROBES */ {NEIGH_VAR_UCAST_PROBES, parm_unit::one},
	/* NDTPA_MCAST_PROBES */ {NEIGH_VAR_MCAST_PROBES, parm_unit::one},
	/* NDTPA_ANYCAST_DELAY */ {NEIGH_VAR_ANYCAST_DELAY, parm_unit::ms},
	/* NDTPA_PROXY_DELAY */ {NEIGH_VAR_PROXY_DELAY, parm_unit::ms},
	/* NDTPA_PROXY_QLEN */ {NEIGH_VAR_PROXY_QLEN, parm_unit::one},
	/* NDTPA_LOCKTIME */ {NEIGH_VAR_LOCKTIME, parm_unit::ms},
	/* NDTPA_QUEUE_LENBYTES */ {NEIGH_VAR_QUEUE_LEN_BYTES, parm_unit::one},
	/* NDTPA_MCAST_REPROBES */ {NEIGH_VAR_MCAST_REPROBES, parm_unit::one},
	/* NDTPA_PAD */ {-1, parm_unit::one},
};

struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net, int ifindex)
{
	struct neigh_parms *p;
	list_for_each_entry(p, &tbl->parms_list, list) {
		if ((p->dev && p->dev->ifindex == ifindex && net_eq(neigh_parms_net(p), net)) ||
		    (!p->dev && !ifindex && net_eq(net, &init_net)))
			return p;
	}
	return nullptr;
}

int neigh_nl_tbl_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDTA_MAX + 1];
	struct neigh_table *tbl = nullptr;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ndtmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	err = nlmsg_parse_deprecated(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy, extack);
	if (err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	for (int tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_table *t = neigh_table_slots[tidx];
		if (!t)
			continue;
		if (ndtmsg->ndtm_family && t->family != ndtmsg->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
			tbl = t;
			break;
		}
	}
	if (!tbl)
		return -ENOENT;

	write_lock_bh(&tbl->lock);
	if (tb[NDTA_PARMS]) {
		struct nlattr *tbp[NDTPA_MAX + 1];
		err = nla_parse_nested_deprecated(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy, extack);
		if (err < 0)
			goto errout_tbl_lock;
		int ifindex = tbp[NDTPA_IFINDEX] ? (int)attr_u32(tbp[NDTPA_IFINDEX]) : 0;
		struct neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
		if (!p) {
			err = -ENOENT;
			goto errout_tbl_lock;
		}
		for (int i = 1; i <= NDTPA_MAX; i++) {
			const struct ntbl_parm_var *v = &ntbl_parm_vars[i];
			if (!tbp[i] || v->var < 0)
				continue;
			int val = v->unit == parm_unit::ms ? attr_ms_ticks(tbp[i]) : (int)(attr_u32(tbp[i]) * (u32)v->unit);
			neigh_var_set(p, v->var, val);
			if (v->var == NEIGH_VAR_BASE_REACHABLE_TIME)
				// The new base takes effect at once.
				p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
			else if (v->var == NEIGH_VAR_DELAY_PROBE_TIME)
				call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
		}
	}
	err = -ENOENT;
	if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
	    !net_eq(net, &init_net))
		goto errout_tbl_lock;
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)attr_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)attr_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)attr_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = attr_ms_ticks(tb[NDTA_GC_INTERVAL]);
	err = 0;
errout_tbl_lock:
	write_unlock_bh(&tbl->lock);
	return err;
}

} // namespace

int neigh_rtnl_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_nl_new, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_nl_del, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGH, neigh_nl_get, neigh_nl_dump, 0);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neigh_nl_tbl_dump, 0);
	rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neigh_nl_tbl_set, nullptr, 0);
	return 0;
}
