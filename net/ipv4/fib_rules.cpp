// The IPv4 family of the policy-rule engine: prefixes, TOS, protocol and ports as
// selectors, a table lookup as the action, and the rule walk that fib_lookup takes once a
// namespace's rules have changed.
#include "fib_internal.h"

#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fib_rules.h>
#include <ombri/inetdevice.h>
#include <ombri/nexthop.h>
#include <ombri/net_namespace.h>
#include <ombri/route.h>
#include <ombri/rtnetlink.h>
#include <ombri/sock.h>
#include <uapi/ombri/ip.h>

// Plugs IPv4 into the generic rule engine through one ops table: the engine calls back here to
// validate a rule, match it against a flow, run its action and veto the route found. The generic
// rule must stay the first member, because the callbacks cast the engine's pointer straight to
// this struct. Configure and delete also keep two per-namespace values, the custom-rules flag and
// the count of rules that need flow dissection. fib4_rules_init must run before __fib_lookup,
// which walks the ops it stores.
struct fib4_policy_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
};

namespace {

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24, (1U << 8)
// - 1 is 0xFF, and its complement 0xFFFFFF00 is then put in network order.
inline __be32 inet_make_mask(int logmask)
{
	return logmask ? cpu_to_be32(~((1U << (32 - logmask)) - 1)) : 0;
}

// A range counts as set when both ends are nonzero, so zeroed memory means no port selector.
inline bool port_range_set(const struct fib_rule_port_range *r) { return r->start != 0 && r->end != 0; }
inline bool port_in_range(u16 port, const struct fib_rule_port_range *r) { return port >= r->start && port <= r->end; }

// Configure and delete both ask this, so the fields it reads must not change while the rule is
// installed, or the namespace counter drifts.
bool fib4_rule_requires_fldissect(const struct fib_rule *rule)
{
	return rule->iifindex != LOOPBACK_IFINDEX &&
	       (rule->ip_proto || port_range_set(&rule->sport_range) || port_range_set(&rule->dport_range));
}

int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	// This stays the result when the rule's table does not exist, which lets the walk go on
	// instead of ending in one of the hard errors below.
	int err = -EAGAIN;
	struct fib_table *tbl;
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	default:
		return -EINVAL;
	}
	// The table pointer is used inside this section only, so a table removed meanwhile stays
	// readable until the lookup ends.
	rcu_read_lock();
	tbl = fib_get_table(rule->fr_net, rule->table);
	if (tbl)
		err = fib_table_lookup(tbl, (struct flowi4 *)flp, (struct fib_result *)arg->result, arg->flags);
	rcu_read_unlock();
	return err;
}

bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	struct fib_result *result = (struct fib_result *)arg->result;
	struct net_device *dev = nullptr;
	if (result->fi) {
		// A route's first path stands for it (a nexthop object's, or its first member's).
		if (result->fi->nh) {
			struct fib_nh_common *nhc = nexthop_fib_nhc(result->fi->nh, 0);
			dev = nhc ? nhc->nhc_dev : nullptr;
		} else if (result->fi->fib_nhs) {
			dev = result->fi->fib_nh[0].fib_nh_dev;
		}
	}
	// The signed comparison lets -1 suppress nothing. With a limit of 0 a default route is dropped
	// (0 <= 0), while a /24 is kept.
	if ((int)result->prefixlen <= rule->suppress_prefixlen)
		goto suppress_route;
	if (rule->suppress_ifgroup != -1 && dev && (int)dev->group == rule->suppress_ifgroup)
		goto suppress_route;
	return false;
suppress_route:
	// A lookup without FIB_LOOKUP_NOREF took a reference on the record. The caller will not see
	// this result, so the reference is given back here.
	if (!(arg->flags & FIB_LOOKUP_NOREF))
		fib_info_put(result->fi);
	return true;
}

int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
	struct fib4_policy_rule *r = (struct fib4_policy_rule *)rule;
	struct flowi4 *fl4 = (struct flowi4 *)fl;
	__be32 daddr = fl4->daddr;
	__be32 saddr = fl4->saddr;
	// XOR leaves the differing bits and the mask keeps those inside the prefix. A zero-length
	// prefix has mask 0 and so matches any address.
	if (((saddr ^ r->src) & r->srcmask) || ((daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != fl4->flowi4_tos)
		return 0;
	if (rule->ip_proto && rule->ip_proto != fl4->flowi4_proto)
		return 0;
	// Flow ports are in network order and the range is in host order, hence the conversion before
	// comparing.
	if (port_range_set(&rule->sport_range) && !port_in_range(be16_to_cpu(fl4->fl4_sport), &rule->sport_range))
		return 0;
	if (port_range_set(&rule->dport_range) && !port_in_range(be16_to_cpu(fl4->fl4_dport), &rule->dport_range))
		return 0;
	return 1;
}

struct fib_table *fib_empty_table(struct net *net)
{
	// The search starts at 1 because 0 is RT_TABLE_UNSPEC, the value that asks for a table to be
	// picked.
	for (u32 id = 1; id <= RT_TABLE_MAX; id++)
		if (!fib_get_table(net, id))
			return fib_new_table(net, id);
	return nullptr;
}

int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
			struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib4_policy_rule *r = (struct fib4_policy_rule *)rule;
	int err;
	if (frh->tos & ~IPTOS_TOS_MASK) {
		NL_SET_ERR_MSG(extack, "Invalid tos");
		return -EINVAL;
	}
	// The local table leaves main's trie: rules may now send lookups past it.
	err = fib_unmerge(net);
	if (err)
		return err;
	// A lookup rule that names no table gets a fresh one, and its id is written back to the rule
	// for later lookups.
	if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == FR_ACT_TO_TBL) {
		struct fib_table *table = fib_empty_table(net);
		if (!table)
			return -ENOBUFS;
		rule->table = table->tb_id;
	}
	// The address attribute is read only when the header gives a length; without one the mask
	// built below is 0 and the address is irrelevant.
	if (frh->src_len)
		r->src = nla_get_in_addr(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = nla_get_in_addr(tb[FRA_DST]);
	// No error return follows this point, so a refused rule never leaves the counter raised.
	if (fib4_rule_requires_fldissect(rule))
		net->ipv4.fib_rules_require_fldissect++;
	r->src_len = frh->src_len;
	r->srcmask = inet_make_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = inet_make_mask(r->dst_len);
	r->tos = frh->tos;
	net->ipv4.fib_has_custom_rules = true;
	return 0;
}

int fib4_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;
	// This comes first so that a failure returns before the flag or the counter has changed.
	int err = fib_unmerge(net);
	if (err)
		return err;
	net->ipv4.fib_has_custom_rules = true;
	if (net->ipv4.fib_rules_require_fldissect && fib4_rule_requires_fldissect(rule))
		net->ipv4.fib_rules_require_fldissect--;
	return 0;
}

// Returns 1 for a match. A zero length or TOS in the request is a wildcard, so a request giving
// just a source prefix matches rules with any destination.
int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_policy_rule *r = (struct fib4_policy_rule *)rule;
	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	if (frh->src_len && r->src != nla_get_in_addr(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && r->dst != nla_get_in_addr(tb[FRA_DST]))
		return 0;
	return 1;
}

int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_policy_rule *r = (struct fib4_policy_rule *)rule;
	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;
	if ((r->dst_len && nla_put_in_addr(skb, FRA_DST, r->dst)) ||
	    (r->src_len && nla_put_in_addr(skb, FRA_SRC, r->src)))
		return -ENOBUFS;
	return 0;
}

// An attribute with 4 bytes of data takes 8 with its header, so this reserves 24 bytes; the fill
// callback uses at most 16 of them.
size_t fib4_rule_nlmsg_payload(struct fib_rule *) { return nla_total_size(4) * 3; }

void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_cache_flush(ops->fro_net); }

// Entries are positional: an entry's index is its attribute number, so leaving one out would shift
// the checks of those after it.
const struct nla_policy fib4_rule_policy[FRA_MAX + 1] = {
	/* FRA_UNSPEC */ {},
	/* FRA_DST */ {},
	/* FRA_SRC */ {},
	/* FRA_IIFNAME */ {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	/* FRA_GOTO */ {.type = NLA_U32},
	/* FRA_UNUSED2 */ {},
	/* FRA_PRIORITY */ {.type = NLA_U32},
	/* FRA_UNUSED3 */ {},
	/* FRA_UNUSED4 */ {},
	/* FRA_UNUSED5 */ {},
	/* FRA_FWMARK */ {.type = NLA_U32},
	/* FRA_FLOW */ {.type = NLA_U32},
	/* FRA_TUN_ID */ {.type = NLA_U64},
	/* FRA_SUPPRESS_IFGROUP */ {.type = NLA_U32},
	/* FRA_SUPPRESS_PREFIXLEN */ {.type = NLA_U32},
	/* FRA_TABLE */ {.type = NLA_U32},
	/* FRA_FWMASK */ {.type = NLA_U32},
	/* FRA_OIFNAME */ {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	/* FRA_PAD */ {},
	/* FRA_L3MDEV */ {.type = NLA_U8},
	/* FRA_UID_RANGE */ {.len = sizeof(struct fib_rule_uid_range)},
	/* FRA_PROTOCOL */ {.type = NLA_U8},
	/* FRA_IP_PROTO */ {.type = NLA_U8},
	/* FRA_SPORT_RANGE */ {.len = sizeof(struct fib_rule_port_range)},
	/* FRA_DPORT_RANGE */ {.len = sizeof(struct fib_rule_port_range)},
};

// rule_size makes the engine allocate the whole IPv4 struct, without which the casts in the
// callbacks would reach past the generic rule.
const struct fib_rules_ops fib4_policy_rule_ops = {
	.family = AF_INET,
	.rule_size = sizeof(struct fib4_policy_rule),
	.addr_size = sizeof(u32),
	.action = fib4_rule_action,
	.suppress = fib4_rule_suppress,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.delete_ = fib4_rule_delete,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib4_rule_policy,
};

} // namespace

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_lookup_arg arg = {};
	arg.result = res;
	arg.flags = (int)flags;
	int err = fib_rules_lookup(net->ipv4.rules_ops, (struct flowi *)flp, 0, &arg);
	// The walk's "no rule gave an answer" becomes the error that routing callers expect for a
	// missing route.
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}
EXPORT_SYMBOL_GPL(__fib_lookup);

// True for a rule with no selectors that just looks up one of the three standard tables, whatever
// its priority.
bool fib4_rule_default(const struct fib_rule *rule)
{
	const struct fib4_policy_rule *r = (const struct fib4_policy_rule *)rule;
	if (r->dst_len || r->src_len || r->tos || !fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL ||
	    rule->l3mdev)
		return false;
	return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_DEFAULT;
}
EXPORT_SYMBOL_GPL(fib4_rule_default);

int fib4_rules_dump(struct net *net, struct notifier_block *nb) { return fib_rules_dump(net, nb, AF_INET); }
unsigned int fib4_rules_seq_read(struct net *net) { return fib_rules_seq_read(net, AF_INET); }

int fib4_rules_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib4_policy_rule_ops, net);
	int err;
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// The priorities give the order local, main, default: 0, then 32766, then 32767. Once one
	// addition fails, the later ones are skipped.
	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	// The ops are stored only after the three defaults are in, so a failed setup leaves no pointer
	// to unregistered ops.
	net->ipv4.rules_ops = ops;
	net->ipv4.fib_has_custom_rules = false;
	net->ipv4.fib_rules_require_fldissect = 0;
	return 0;
}

void fib4_rules_exit(struct net *net)
{
	fib_rules_unregister(net->ipv4.rules_ops);
	net->ipv4.rules_ops = nullptr;
}
