// Policy-routing rules, independent of the family: each family's ordered list of rules in a
// namespace, matching and the lookup walk with its goto, no-op and suppress steps, the rule
// requests and dumps, notifications, the FIB-notifier replay, and rules that name an
// interface following it as it comes and goes.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/fib_rules.h>
#include <ombri/module.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>

// Keeps, for each family in a namespace, a list of rules sorted by rising preference, and walks it
// to find the rule that decides a flow. Add and delete requests are parsed into a rule, checked
// against the list, passed to the family's callbacks and then announced to FIB listeners and
// netlink groups. Writers rely on RTNL, while lookups and dumps read under RCU, so rules are
// linked and unlinked with RCU primitives and freed after a grace period. Goto rules carry a
// direct pointer to their target, and the add and delete paths keep it and the count of unresolved
// gotos up to date.
const struct nla_policy fib_rule_policy[FRA_MAX + 1] = {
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
	/* FRA_FLOW */ {},
	/* FRA_TUN_ID */ {.type = NLA_U64},
	/* FRA_SUPPRESS_IFGROUP */ {.type = NLA_U32},
	/* FRA_SUPPRESS_PREFIXLEN */ {.type = NLA_U32},
	/* FRA_TABLE */ {.type = NLA_U32},
	/* FRA_FWMASK */ {.type = NLA_U32},
	/* FRA_OIFNAME */ {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	/* FRA_PAD */ {},
	/* FRA_L3MDEV */ {.type = NLA_U8},
	/* FRA_UID_RANGE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct fib_rule_uid_range)},
	/* FRA_PROTOCOL */ {.type = NLA_U8},
	/* FRA_IP_PROTO */ {.type = NLA_U8},
	/* FRA_SPORT_RANGE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct fib_rule_port_range)},
	/* FRA_DPORT_RANGE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct fib_rule_port_range)},
};

namespace {

// The full range means that no uid test was asked for. A rule has to be given it explicitly: the
// zeroed range from kzalloc would be 0 to 0 and match uid 0 only.
const struct fib_kuid_range fib_kuid_range_unset = {KUIDT_INIT(0), KUIDT_INIT(~0U)};

bool uid_range_set(const struct fib_kuid_range *range)
{
	return __kuid_val(range->start) != 0 || __kuid_val(range->end) != ~0U;
}

bool port_range_set(const struct fib_rule_port_range *range) { return range->start != 0 && range->end != 0; }

// Zero is kept free as the mark of an unset range, and the end must stay below 65535. So 80-80 and
// 1000-2000 pass, while 0-80, 90-80 and 1000-65535 are refused.
bool port_range_valid(const struct fib_rule_port_range *a)
{
	return a->start != 0 && a->end != 0 && a->end < 0xffff && a->start <= a->end;
}

bool port_range_compare(const struct fib_rule_port_range *a, const struct fib_rule_port_range *b)
{
	return a->start == b->start && a->end == b->end;
}

// Finds a family's operations and takes a reference on the owning module, which keeps them usable
// after the RCU section ends. Null means that the family is absent or its module is going away. A
// caller that gets a pointer must give it back with rules_ops_put.
struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
	struct fib_rules_ops *ops;
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (ops->family == family) {
			if (!try_module_get(ops->owner))
				ops = nullptr;
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

void flush_route_cache(struct fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

// Picks a preference just ahead of the second rule, so a rule added without one lands after the
// first and before the rest. With preferences 0, 32766 and 32767 the result is 32765. An empty
// list, a single rule or a second rule at 0 gives 0.
u32 fib_rule_default_pref(struct fib_rules_ops *ops)
{
	struct list_head *pos = ops->rules_list.next;
	if (pos != &ops->rules_list) {
		struct fib_rule *rule = list_entry(pos, struct fib_rule, list);
		if (rule->list.next != &ops->rules_list) {
			rule = list_entry(rule->list.next, struct fib_rule, list);
			if (rule->pref)
				return rule->pref - 1;
		}
	}
	return 0;
}

// Replays one rule to one listener. It leaves the change counter alone, since a replay is not a
// change and raising it would make the consistency check fail.
int call_fib_rule_notifier(struct notifier_block *nb, struct net *net, enum fib_event_type event_type,
			   struct fib_rule *rule, int family)
{
	struct fib_rule_notifier_info info = {};
	info.info.family = family;
	info.rule = rule;
	return call_fib_notifier(nb, net, event_type, &info.info);
}

int call_fib_rule_notifiers(struct net *net, enum fib_event_type event_type, struct fib_rule *rule,
			    struct fib_rules_ops *ops, struct netlink_ext_ack *extack)
{
	struct fib_rule_notifier_info info = {};
	info.info.family = ops->family;
	info.info.extack = extack;
	info.rule = rule;
	// Counted before the chain is called and whatever the listeners answer, so a listener that is
	// registering at the time sees its copy as outdated.
	ops->fib_rules_seq++;
	return call_fib_notifiers(net, event_type, &info.info);
}

// Runs the shared tests from cheap field compares to the family's own match, and a failed test
// leaves ret at 0. A zero selector means no test. An index of -1, for a named interface that is
// absent, is not zero and equals no real interface, so the test fails until the device appears.
int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags,
		   struct fib_lookup_arg *arg)
{
	int ret = 0;
	if (rule->iifindex && rule->iifindex != fl->flowi_iif)
		goto out;
	if (rule->oifindex && rule->oifindex != fl->flowi_oif)
		goto out;
	// Only bits under the mask count: with mark 0x10 and mask 0xff, a flow mark of 0x110 differs
	// in 0x100 alone, which the mask removes, so it passes.
	if ((rule->mark ^ fl->flowi_mark) & rule->mark_mask)
		goto out;
	if (rule->tun_id && rule->tun_id != fl->flowi_tun_key.tun_id)
		goto out;
	if (__kuid_val(fl->flowi_uid) < __kuid_val(rule->uid_range.start) ||
	    __kuid_val(fl->flowi_uid) > __kuid_val(rule->uid_range.end))
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	// Failed tests come through here as well, so an inverted rule matches as soon as one selector
	// does not fit.
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// An upper bound for what fib_rule_fill_nl writes. It makes room for eight 32-bit attributes while
// the fill writes at most seven, which leaves 8 spare bytes for the padding that may precede the
// 64-bit tunnel id. A new attribute in the fill needs its room added here.
size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + (size_t)nla_total_size(IFNAMSIZ) * 2 +
			 (size_t)nla_total_size(4) * 8 + (size_t)nla_total_size(8) +
			 (size_t)nla_total_size(sizeof(struct fib_rule_uid_range)) +
			 (size_t)nla_total_size(sizeof(struct fib_rule_port_range)) * 2 + (size_t)nla_total_size(1) * 3;
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

int fib_rule_fill_nl(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
		     struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	frh->family = (u8)ops->family;
	// The header field has 8 bits, so table 300 shows there as RT_TABLE_COMPAT; the FRA_TABLE
	// attribute below carries the full number.
	frh->table = rule->table < 256 ? (u8)rule->table : (u8)RT_TABLE_COMPAT;
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	if (nla_put_u32(skb, FRA_TABLE, rule->table))
		goto nla_put_failure;
	// Sent even when unset: -1 travels as 0xffffffff and fib_nl2rule casts it back to -1. The
	// interface group further down is left out instead when it is -1.
	if (nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
		goto nla_put_failure;
	if (nla_put_u8(skb, FRA_PROTOCOL, rule->proto))
		goto nla_put_failure;
	// frh points into the message, so state flags can still be added after the header was filled.
	// They describe the moment and are not stored in rule->flags.
	if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget))
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (rule->iifname[0]) {
		if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
			goto nla_put_failure;
		if (rule->iifindex == -1)
			frh->flags |= FIB_RULE_IIF_DETACHED;
	}
	if (rule->oifname[0]) {
		if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
			goto nla_put_failure;
		if (rule->oifindex == -1)
			frh->flags |= FIB_RULE_OIF_DETACHED;
	}
	// Zero values are left out, as a reader takes a missing attribute for zero. The mask also goes
	// out when only the mark is set, so that mark 5 with mask 0 is not read back as a full mask.
	if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
	    (rule->tun_id && nla_put_u64_64bit(skb, FRA_TUN_ID, rule->tun_id, FRA_PAD)) ||
	    (rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev)))
		goto nla_put_failure;
	if (uid_range_set(&rule->uid_range)) {
		// Uids are stored as kernel ids and must be translated to the user namespace of the
		// current task; an id without a mapping there shows as the overflow uid.
		struct fib_rule_uid_range out = {from_kuid_munged(current_user_ns(), rule->uid_range.start),
						 from_kuid_munged(current_user_ns(), rule->uid_range.end)};
		if (nla_put(skb, FRA_UID_RANGE, sizeof(out), &out))
			goto nla_put_failure;
	}
	if ((port_range_set(&rule->sport_range) &&
	     nla_put(skb, FRA_SPORT_RANGE, sizeof(rule->sport_range), &rule->sport_range)) ||
	    (port_range_set(&rule->dport_range) &&
	     nla_put(skb, FRA_DPORT_RANGE, sizeof(rule->dport_range), &rule->dport_range)) ||
	    (rule->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, rule->ip_proto)))
		goto nla_put_failure;
	if (rule->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
		goto nla_put_failure;
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// Takes the half-written message off again, so a dump buffer ends with the last complete rule.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells the family's netlink group about a change. nlh may be null, in which case the sequence
// number is 0. A failure here does not undo the change; it is only reported to the group's
// sockets.
void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh, u32 pid)
{
	struct net *net = ops->fro_net;
	int err = -ENOMEM;
	struct sk_buff *skb = nlmsg_new(172 + ((ops->nlmsg_payload ? ops->nlmsg_payload(rule) : 0) + 3) / 4 * 4 +
					       fib_rule_nlmsg_size(ops, rule),
				       GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_rule_fill_nl(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
	if (err < 0) {
		// The buffer was sized for this very rule, so running out of room means that the size
		// estimate and the fill disagree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
	return;
errout:
	// Marks the error on the listening sockets, so they can learn that they missed an event and
	// have to read the rules again.
	rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// RCU callback behind fib_rule_put. The one kfree also releases the family's part, because a rule
// is a single allocation of rule_size bytes with struct fib_rule in it.
void fib_rule_free(struct rcu_head *head)
{
	kfree(container_of(head, struct fib_rule, rcu));
}

// Builds an unlinked rule from a parsed request. On success the caller owns it with one reference;
// on failure it is already freed and *rule is not written. The rule serves either as the one to
// add or as the template for a delete, so checks made here apply to both requests.
int fib_nl2rule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
		struct fib_rules_ops *ops, struct nlattr *tb[], struct fib_rule **rule, bool *user_priority)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	int err = -EINVAL;
	// The length is in bits and the address in bytes: with addr_size 4 the prefix may be at most
	// 32 and the attribute must hold exactly 4 bytes.
	if (frh->src_len) {
		if (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size) {
			NL_SET_ERR_MSG(extack, "Invalid source address");
			return err;
		}
	}
	if (frh->dst_len) {
		if (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size) {
			NL_SET_ERR_MSG(extack, "Invalid dst address");
			return err;
		}
	}
	struct fib_rule *nlrule = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!nlrule)
		return -ENOMEM;
	refcount_set(&nlrule->refcnt, 1);
	nlrule->fr_net = net;
	if (tb[FRA_PRIORITY]) {
		nlrule->pref = *(u32 *)nla_data(tb[FRA_PRIORITY]);
		*user_priority = true;
	} else {
		nlrule->pref = fib_rule_default_pref(ops);
	}
	nlrule->proto = tb[FRA_PROTOCOL] ? *(u8 *)nla_data(tb[FRA_PROTOCOL]) : 0;
	if (tb[FRA_IIFNAME]) {
		// Set before the device lookup, so a name without a device is accepted and the rule waits
		// as detached until attach_rules fills in the index.
		nlrule->iifindex = -1;
		nla_strlcpy(nlrule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
		struct net_device *dev = __dev_get_by_name(net, nlrule->iifname);
		if (dev)
			nlrule->iifindex = dev->ifindex;
	}
	if (tb[FRA_OIFNAME]) {
		nlrule->oifindex = -1;
		nla_strlcpy(nlrule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
		struct net_device *dev = __dev_get_by_name(net, nlrule->oifname);
		if (dev)
			nlrule->oifindex = dev->ifindex;
	}
	// A nonzero mark without a mask compares all 32 bits. Mark 0 alone leaves the mask at 0, which
	// tests nothing. An explicit mask is read afterwards and replaces this default, so the order
	// matters.
	if (tb[FRA_FWMARK]) {
		nlrule->mark = *(u32 *)nla_data(tb[FRA_FWMARK]);
		if (nlrule->mark)
			nlrule->mark_mask = 0xFFFFFFFF;
	}
	if (tb[FRA_FWMASK])
		nlrule->mark_mask = *(u32 *)nla_data(tb[FRA_FWMASK]);
	if (tb[FRA_TUN_ID])
		memcpy(&nlrule->tun_id, nla_data(tb[FRA_TUN_ID]), 8);
	if (tb[FRA_L3MDEV]) {
		NL_SET_ERR_MSG(extack, "l3mdev support is not enabled in kernel");
		goto errout_free;
	}
	nlrule->action = frh->action;
	nlrule->flags = frh->flags;
	// The attribute wins over the 8-bit header field, which cannot name a table above 255.
	nlrule->table = tb[FRA_TABLE] ? *(u32 *)nla_data(tb[FRA_TABLE]) : frh->table;
	nlrule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)*(u32 *)nla_data(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
	nlrule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)*(u32 *)nla_data(tb[FRA_SUPPRESS_IFGROUP]) : -1;
	if (tb[FRA_GOTO]) {
		if (nlrule->action != FR_ACT_GOTO) {
			NL_SET_ERR_MSG(extack, "Unexpected goto");
			goto errout_free;
		}
		nlrule->target = *(u32 *)nla_data(tb[FRA_GOTO]);
		// Jumps must go forward: the lookup walk has no loop counter, and only a target beyond the
		// rule's own preference keeps it from circling. A rule at 100 may jump to 101 but not to
		// 100 or 50. The preference must therefore be set before this check.
		if (nlrule->target <= nlrule->pref) {
			NL_SET_ERR_MSG(extack, "Backward goto not supported");
			goto errout_free;
		}
	} else if (nlrule->action == FR_ACT_GOTO) {
		NL_SET_ERR_MSG(extack, "Missing goto target for action goto");
		goto errout_free;
	}
	if (tb[FRA_UID_RANGE]) {
		// A uid range is accepted only from a task in the user namespace that owns this network
		// namespace.
		if (current_user_ns() != net->user_ns) {
			err = -EPERM;
			NL_SET_ERR_MSG(extack, "No permission to set uid");
			goto errout_free;
		}
		const struct fib_rule_uid_range *in = (const struct fib_rule_uid_range *)nla_data(tb[FRA_UID_RANGE]);
		// ~0U is the invalid uid, so it cannot be either end. This also keeps a request from
		// spelling out the full range that stands for no uid test.
		if (in->start == ~0U || in->end == ~0U || in->start > in->end) {
			NL_SET_ERR_MSG(extack, "Invalid uid range");
			goto errout_free;
		}
		nlrule->uid_range.start = make_kuid(current_user_ns(), in->start);
		nlrule->uid_range.end = make_kuid(current_user_ns(), in->end);
	} else {
		nlrule->uid_range = fib_kuid_range_unset;
	}
	if (tb[FRA_IP_PROTO])
		nlrule->ip_proto = *(u8 *)nla_data(tb[FRA_IP_PROTO]);
	if (tb[FRA_SPORT_RANGE]) {
		memcpy(&nlrule->sport_range, nla_data(tb[FRA_SPORT_RANGE]), sizeof(nlrule->sport_range));
		if (!port_range_valid(&nlrule->sport_range)) {
			NL_SET_ERR_MSG(extack, "Invalid sport range");
			goto errout_free;
		}
	}
	if (tb[FRA_DPORT_RANGE]) {
		memcpy(&nlrule->dport_range, nla_data(tb[FRA_DPORT_RANGE]), sizeof(nlrule->dport_range));
		if (!port_range_valid(&nlrule->dport_range)) {
			NL_SET_ERR_MSG(extack, "Invalid dport range");
			goto errout_free;
		}
	}
	*rule = nlrule;
	return 0;
errout_free:
	kfree(nlrule);
	return err;
}

// Whether `r` has everything the request's template sets (for delete: unset template
// fields match anything).
bool rule_matches_template(struct fib_rules_ops *ops, struct fib_rule *r, struct fib_rule *rule, bool user_priority,
			   struct fib_rule_hdr *frh, struct nlattr **tb, bool exact)
{
	if (rule->action && r->action != rule->action)
		return false;
	if (rule->table && r->table != rule->table)
		return false;
	// Without a priority in the request, rule->pref is only the computed default. A delete must
	// ignore it then, or it would look for a slot that the user never named; an exact check
	// compares it anyway.
	if ((exact || user_priority) && r->pref != rule->pref)
		return false;
	if (memcmp(r->iifname, rule->iifname, IFNAMSIZ))
		return false;
	if (memcmp(r->oifname, rule->oifname, IFNAMSIZ))
		return false;
	if (rule->mark && r->mark != rule->mark)
		return false;
	// Here -1 means unset, because 0 is a real group and a real prefix length.
	if (rule->suppress_ifgroup != -1 && r->suppress_ifgroup != rule->suppress_ifgroup)
		return false;
	if (rule->suppress_prefixlen != -1 && r->suppress_prefixlen != rule->suppress_prefixlen)
		return false;
	if (rule->mark_mask && r->mark_mask != rule->mark_mask)
		return false;
	if (rule->tun_id && r->tun_id != rule->tun_id)
		return false;
	if (r->fr_net != rule->fr_net)
		return false;
	if (rule->l3mdev && r->l3mdev != rule->l3mdev)
		return false;
	if (uid_range_set(&rule->uid_range) && (!uid_eq(r->uid_range.start, rule->uid_range.start) ||
						  !uid_eq(r->uid_range.end, rule->uid_range.end)))
		return false;
	if (rule->ip_proto && r->ip_proto != rule->ip_proto)
		return false;
	if (rule->proto && r->proto != rule->proto)
		return false;
	if (port_range_set(&rule->sport_range) && !port_range_compare(&r->sport_range, &rule->sport_range))
		return false;
	if (port_range_set(&rule->dport_range) && !port_range_compare(&r->dport_range, &rule->dport_range))
		return false;
	// The family has the last word, judging its own selectors from the raw header and attributes.
	return ops->compare(r, frh, tb);
}

// What add and delete share: the checks of the request, its family (referenced) and the
// rule it describes.
int fib_rule_request_start(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
			   struct fib_rules_ops **opsp, struct nlattr **tb, struct fib_rule **rule, bool *user_priority)
{
	struct net *net = sock_net(skb->sk);
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct fib_rule_hdr))) {
		NL_SET_ERR_MSG(extack, "Invalid msg length");
		return -EINVAL;
	}
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	// From here on the module reference is held. Each failure below gives it back, while success
	// hands it to the caller along with the rule.
	struct fib_rules_ops *ops = lookup_rules_ops(net, frh->family);
	if (!ops) {
		NL_SET_ERR_MSG(extack, "Rule family not supported");
		return -EAFNOSUPPORT;
	}
	int err = nlmsg_parse_deprecated(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy, extack);
	if (err < 0) {
		NL_SET_ERR_MSG(extack, "Error parsing msg");
		rules_ops_put(ops);
		return err;
	}
	err = fib_nl2rule(skb, nlh, extack, ops, tb, rule, user_priority);
	if (err) {
		rules_ops_put(ops);
		return err;
	}
	*opsp = ops;
	return 0;
}

} // namespace

// Tells whether the shared fields leave a rule without restrictions. Any flag counts as one,
// including inversion. Selectors that a family keeps in its own part of the rule are not looked
// at, so the family has to test those itself.
bool fib_rule_matchall(const struct fib_rule *rule)
{
	if (rule->iifindex || rule->oifindex || rule->mark || rule->tun_id || rule->flags)
		return false;
	if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1)
		return false;
	if (uid_range_set(&rule->uid_range))
		return false;
	if (port_range_set(&rule->sport_range) || port_range_set(&rule->dport_range))
		return false;
	return true;
}
EXPORT_SYMBOL_GPL(fib_rule_matchall);

// Drops one reference. The last one frees the rule only after a grace period, since a lookup may
// still be standing on it and about to follow its next pointer.
void fib_rule_put(struct fib_rule *rule)
{
	if (refcount_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_free);
}
EXPORT_SYMBOL_GPL(fib_rule_put);

// Adds a built-in rule while a family sets up its namespace. It appends without looking at
// preferences, so callers must add in rising order or the sorted list that the lookup and
// insertion depend on is broken.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	struct fib_rule *r = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	refcount_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->proto = RTPROT_KERNEL;
	r->fr_net = ops->fro_net;
	r->uid_range = fib_kuid_range_unset;
	// Both suppress fields need -1, as the zero from kzalloc would be a real limit.
	r->suppress_prefixlen = -1;
	r->suppress_ifgroup = -1;
	// The list is not visible yet: no lock and no barriers needed.
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}
EXPORT_SYMBOL(fib_default_rule_add);

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
	// Rules are allocated with rule_size bytes and used as struct fib_rule, so a smaller size
	// would put the shared fields outside the allocation.
	if (tmpl->rule_size < (int)sizeof(struct fib_rule))
		return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
	// These five are called without a null test elsewhere. The suppress, delete_, flush_cache and
	// nlmsg_payload callbacks are optional and tested at each use.
	if (!tmpl->match || !tmpl->configure || !tmpl->compare || !tmpl->fill || !tmpl->action)
		return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
	struct fib_rules_ops *ops = (struct fib_rules_ops *)kmemdup(tmpl, sizeof(*ops), GFP_KERNEL);
	if (!ops)
		return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
	// The copied list head still holds the template's pointers, so it is reset before the
	// operations are published.
	INIT_LIST_HEAD(&ops->rules_list);
	ops->fro_net = net;
	// The lock covers the search and the insertion together, so two registrations of one family
	// cannot both find it absent.
	spin_lock(&net->rules_mod_lock);
	struct fib_rules_ops *o;
	list_for_each_entry(o, &net->rules_ops, list) {
		if (o->family == ops->family) {
			spin_unlock(&net->rules_mod_lock);
			kfree(ops);
			return (struct fib_rules_ops *)ERR_PTR(-EEXIST);
		}
	}
	list_add_tail_rcu(&ops->list, &net->rules_ops);
	spin_unlock(&net->rules_mod_lock);
	return ops;
}
EXPORT_SYMBOL_GPL(fib_rules_register);

void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;
	spin_lock(&net->rules_mod_lock);
	// Unlinked first, so new searches no longer find the family while its rules are taken down.
	list_del_rcu(&ops->list);
	spin_unlock(&net->rules_mod_lock);
	struct fib_rule *rule, *tmp;
	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		if (ops->delete_)
			ops->delete_(rule);
		fib_rule_put(rule);
	}
	kfree_rcu(ops, rcu);
}
EXPORT_SYMBOL_GPL(fib_rules_unregister);

// Walks the rules in order until one gives a final answer, which may also be an error from its
// action. On success arg->rule names the rule, with a reference that the caller must drop unless
// FIB_LOOKUP_NOREF was set. If no rule decides, the result is -ESRCH.
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
	struct fib_rule *rule;
	int err;
	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
	jumped:
		if (!fib_rule_match(rule, ops, fl, flags, arg))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			struct fib_rule *target = rcu_dereference(rule->ctarget);
			// An unresolved goto acts like a no-op, and the walk moves on to the next rule.
			if (!target)
				continue;
			// The target becomes the loop's cursor and is matched like any other rule. If it does
			// not match, the walk goes on behind it: with rules 10, 20, 30 and 40, a goto from 10
			// to 30 skips 20 and may continue to 40.
			rule = target;
			goto jumped;
		} else if (rule->action == FR_ACT_NOP) {
			continue;
		} else {
			err = ops->action(rule, fl, flags, arg);
		}
		// The action found a route, but the family rejects it under the rule's suppress settings,
		// so later rules get their turn.
		if (!err && ops->suppress && ops->suppress(rule, arg))
			continue;
		// -EAGAIN alone means that this rule has no answer. Any other value, good or bad, ends the
		// walk.
		if (err != -EAGAIN) {
			// A count already at zero belongs to a rule being freed and must not be revived; the
			// lookup then stops with -ESRCH.
			if ((arg->flags & FIB_LOOKUP_NOREF) || likely(refcount_inc_not_zero(&rule->refcnt))) {
				arg->rule = rule;
				goto out;
			}
			break;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(fib_rules_lookup);

// Replays a family's rules to one listener as add events, in list order. It uses the RCU iterator
// without taking the read lock, so the caller must hold it, as fib_net_dump does.
int fib_rules_dump(struct net *net, struct notifier_block *nb, int family)
{
	struct fib_rules_ops *ops = lookup_rules_ops(net, family);
	if (!ops)
		return -EAFNOSUPPORT;
	struct fib_rule *rule;
	list_for_each_entry_rcu(rule, &ops->rules_list, list)
		call_fib_rule_notifier(nb, net, FIB_EVENT_RULE_ADD, rule, family);
	rules_ops_put(ops);
	return 0;
}
EXPORT_SYMBOL_GPL(fib_rules_dump);

// Reads the counter that call_fib_rule_notifiers raises. An unregistered family counts as 0.
unsigned int fib_rules_seq_read(struct net *net, int family)
{
	ASSERT_RTNL();
	struct fib_rules_ops *ops = lookup_rules_ops(net, family);
	if (!ops)
		return 0;
	unsigned int fib_rules_seq = ops->fib_rules_seq;
	rules_ops_put(ops);
	return fib_rules_seq;
}
EXPORT_SYMBOL_GPL(fib_rules_seq_read);

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops = nullptr;
	struct fib_rule *rule = nullptr, *r, *last = nullptr;
	struct nlattr *tb[FRA_MAX + 1];
	bool user_priority = false;
	int err = fib_rule_request_start(skb, nlh, extack, &ops, tb, &rule, &user_priority);
	if (err)
		return err;
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	// With NLM_F_EXCL the search runs before configure and the notifiers, so a refused duplicate
	// leaves no trace with either.
	if (nlh->nlmsg_flags & NLM_F_EXCL) {
		list_for_each_entry(r, &ops->rules_list, list) {
			if (rule_matches_template(ops, r, rule, user_priority, frh, tb, true)) {
				err = -EEXIST;
				goto errout_free;
			}
		}
	}
	err = ops->configure(rule, skb, frh, tb, extack);
	if (err < 0)
		goto errout_free;
	// Listeners are asked before the rule is linked, so one that cannot take it, for example for
	// lack of hardware room, can still stop the add.
	err = call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
	if (err < 0)
		goto errout_free;

	// Takes the first rule at the target preference, the same one a plain walk would reach first.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref == rule->target) {
			rcu_assign_pointer(rule->ctarget, r);
			break;
		}
	}
	// Finds the last rule whose preference is not higher, so equal ones keep their order of
	// arrival: adding 100 to 0, 100, 200 gives 0, 100, new 100, 200. With no such rule the new one
	// goes to the head.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	if (ops->unresolved_rules) {
		// Gotos waiting for this preference find their target now.
		list_for_each_entry(r, &ops->rules_list, list) {
			// Only gotos without a target are touched; one that already points to an earlier rule
			// of this preference keeps it.
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && !rcu_access_pointer(r->ctarget)) {
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	// Tested after the target search above, so a goto counts as waiting only if no rule had its
	// target preference.
	if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget))
		ops->unresolved_rules++;
	// No tunnel devices exist yet to collect metadata for a rule's tunnel id.
	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	flush_route_cache(ops);
	rules_ops_put(ops);
	return 0;

errout_free:
	// The rule was never linked, so no lookup can have reached it and no grace period is needed.
	kfree(rule);
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_newrule);

// Deletes the first rule that fits the request. The rule parsed from the request is only a
// template and is freed on both ways out, while the found rule goes through unlinking and a
// reference drop.
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops = nullptr;
	struct fib_rule *rule = nullptr, *r, *found = nullptr;
	struct nlattr *tb[FRA_MAX + 1];
	bool user_priority = false;
	int err = fib_rule_request_start(skb, nlh, extack, &ops, tb, &rule, &user_priority);
	if (err)
		return err;
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	list_for_each_entry(r, &ops->rules_list, list) {
		if (rule_matches_template(ops, r, rule, user_priority, frh, tb, false)) {
			found = r;
			break;
		}
	}
	if (!found) {
		err = -ENOENT;
		goto errout_free;
	}
	if (found->flags & FIB_RULE_PERMANENT) {
		err = -EPERM;
		goto errout_free;
	}
	// The family can still refuse here, so this has to come before the list or the goto counters
	// change.
	if (ops->delete_) {
		err = ops->delete_(found);
		if (err)
			goto errout_free;
	}
	// list_del_rcu leaves the removed rule's next pointer intact. Lookups standing on it can go
	// on, and the search for a successor below relies on it too.
	list_del_rcu(&found->list);
	// Taken out of the counters before other gotos are redirected, so the deleted rule no longer
	// counts itself.
	if (found->action == FR_ACT_GOTO) {
		ops->nr_goto_rules--;
		if (!rcu_access_pointer(found->ctarget))
			ops->unresolved_rules--;
	}
	// Gotos that pointed here move to the next rule of the same preference, or wait.
	if (ops->nr_goto_rules > 0) {
		struct fib_rule *n = list_empty(&ops->rules_list) || found->list.next == &ops->rules_list
					     ? nullptr
					     : list_entry(found->list.next, struct fib_rule, list);
		// The next rule can take over only at the same preference, as gotos name a preference and
		// not a rule. Deleting the first of 100, 100, 200 moves them to the second; deleting the
		// only 100 leaves them without a target.
		if (n && n->pref != found->pref)
			n = nullptr;
		list_for_each_entry(r, &ops->rules_list, list) {
			if (rcu_access_pointer(r->ctarget) != found)
				continue;
			rcu_assign_pointer(r->ctarget, n);
			if (!n)
				ops->unresolved_rules++;
		}
	}
	call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL, found, ops, nullptr);
	notify_rule_change(RTM_DELRULE, found, ops, nlh, NETLINK_CB(skb).portid);
	// Drops the list's own reference, and only after the notifications, which still read the rule.
	// Lookups that took a reference keep it alive longer.
	fib_rule_put(found);
	flush_route_cache(ops);
	rules_ops_put(ops);
	kfree(rule);
	return 0;
errout_free:
	kfree(rule);
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_delrule);

namespace {

// Writes a family's rules into the dump buffer, starting at the position saved in args[1], and
// releases the caller's module reference on the way out. If four of ten rules fit, the fifth
// fails, idx stays 4 and the next call begins with that fifth rule.
int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	int idx = 0;
	int err = 0;
	struct fib_rule *rule;
	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		if (idx < cb->args[1])
			goto skip;
		err = fib_rule_fill_nl(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
				       NLM_F_MULTI, ops);
		if (err)
			break;
	skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	rules_ops_put(ops);
	return err;
}

// Strict check for dump requests: besides the family, the tested header fields must be zero and no
// attributes may follow, so a filter that would have no effect is refused rather than ignored.
int fib_valid_dumprule_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct fib_rule_hdr))) {
		NL_SET_ERR_MSG(extack, "Invalid header for fib rule dump request");
		return -EINVAL;
	}
	const struct fib_rule_hdr *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
	if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
	    frh->flags) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for fib rule dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(*frh))) {
		NL_SET_ERR_MSG(extack, "Invalid data after header in fib rule dump request");
		return -EINVAL;
	}
	return 0;
}

// Dumps one family or, for AF_UNSPEC, all of them. The return value is the buffer length, and an
// empty buffer ends the dump, so the saved positions must move past what was already sent.
int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	if (cb->strict_check) {
		int err = fib_valid_dumprule_req(nlh, cb->extack);
		if (err < 0)
			return err;
	}
	int family = nlmsg_len(nlh) >= 1 ? ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family : 0;
	struct fib_rules_ops *ops;
	if (family != AF_UNSPEC) {
		ops = lookup_rules_ops(net, family);
		if (!ops)
			return -EAFNOSUPPORT;
		dump_rules(skb, cb, ops);
		return (int)skb->len;
	}
	int idx = 0;
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		// A skipped family still advances idx, which keeps positions stable between calls. The
		// module reference taken here is dropped by dump_rules.
		if (idx < cb->args[0] || !try_module_get(ops->owner))
			goto skip;
		// When the buffer is full, idx stays on this family and args[1] keeps the rule to resume
		// at.
		if (dump_rules(skb, cb, ops) < 0)
			break;
		// The next family starts from its first rule.
		cb->args[1] = 0;
	skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

// Gives waiting rules the index of a device that now bears their name. Only -1 is replaced: 0
// means that the rule names no interface, and another index is already bound.
void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;
	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
			rule->iifindex = dev->ifindex;
		if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
			rule->oifindex = dev->ifindex;
	}
}

// Works by index and not by name, so it also finds the rules after a rename. Going to -1 rather
// than 0 keeps them from matching every interface.
void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;
	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == dev->ifindex)
			rule->iifindex = -1;
		if (rule->oifindex == dev->ifindex)
			rule->oifindex = -1;
	}
}

int fib_rules_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr);
	struct net *net = dev_net(dev);
	struct fib_rules_ops *ops;
	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_CHANGENAME:
		// The device already has its new name: rules bound to the old one are released by index,
		// then rules waiting for the new one are attached. The reverse order would undo the fresh
		// bindings, since both share the index.
		list_for_each_entry(ops, &net->rules_ops, list) {
			detach_rules(&ops->rules_list, dev);
			attach_rules(&ops->rules_list, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			detach_rules(&ops->rules_list, dev);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_netdev_event,
};

int fib_rules_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->rules_ops);
	spin_lock_init(&net->rules_mod_lock);
	return 0;
}

void fib_rules_net_exit(struct net *net)
{
	// Every family took its rules away with its own namespace state.
	WARN_ON_ONCE(!list_empty(&net->rules_ops));
}

struct pernet_operations fib_rules_net_ops = {
	.init = fib_rules_net_init,
	.exit = fib_rules_net_exit,
};

} // namespace

// Registers the request handlers under PF_UNSPEC, so one set serves the families without handlers
// of their own. On failure the steps are undone in reverse, including the handlers registered
// first.
int fib_rules_setup(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
	rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
	int err = register_pernet_subsys(&fib_rules_net_ops);
	if (err < 0)
		goto fail;
	// Comes after the namespace setup because the event handler walks net->rules_ops, which that
	// setup initialises.
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_unregister;
	return 0;
fail_unregister:
	unregister_pernet_subsys(&fib_rules_net_ops);
fail:
	rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
	rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
	rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
	return err;
}
