// IPv4 route queries, rule messages, nexthop messages and route metrics as programs send
// them: each record of the input is one message whose type comes from a table (route get,
// rule new, delete and get, route new with the record as its metrics or naming a nexthop
// object, address new, nexthop new, delete and get in families 0, 2 and 10, dumps with
// their filters among them), with the input's flags and payload; by a selector byte a
// record is instead handed to the metrics parser alone. The first byte picks the socket's
// options (strict checking among them). Every answer is 0 or a negative error; afterwards
// the rules stay ordered by preference with the three defaults in place, every table's trie
// passes its checks, the nexthop tree, device hash and group member lists agree and every
// multipath group's last bound is 2^31 - 1, the RTNL is free, and once the namespace is
// back as it was nothing the input made stays.
#include <cstring>
#include <vector>

#include "../rtnl_ipv4/ipv4_machine.h"
#include "rtnl_exchange.h"

#include <ombri/errno.h>
#include <ombri/nexthop.h>
#include <ombri/route.h>
#include <uapi/ombri/fib_rules.h>
#include <uapi/ombri/nexthop.h>

namespace {

using namespace ipv4_fuzz;

const u16 types[] = {RTM_GETROUTE,   RTM_NEWRULE,    RTM_DELRULE,   RTM_GETRULE,  RTM_NEWROUTE,
		     RTM_NEWADDR,    0 /* metrics */, RTM_NEWNEXTHOP, RTM_DELNEXTHOP, RTM_GETNEXTHOP};
constexpr u8 KIND_METRICS = 6;
constexpr u8 KINDS = sizeof(types) / sizeof(types[0]);

// Attribute values of 0xfd..0xff that name a device, in the attributes after a header of
// hdr bytes, for the attribute types given.
void map_indexes(std::vector<u8> &payload, size_t hdr, u16 t1, u16 t2)
{
	for (size_t i = hdr; i + 8 <= payload.size(); i += 4) {
		u16 t;
		memcpy(&t, &payload[i + 2], 2);
		if ((t == t1 || t == t2) && payload[i] == 8) {
			s32 idx;
			memcpy(&idx, &payload[i + 4], 4);
			idx = map_index(idx);
			memcpy(&payload[i + 4], &idx, 4);
		}
	}
}

struct parsed {
	std::vector<u8> rtnl;
	std::vector<std::vector<u8>> metrics;
	bool deletes_rules = false;
};

void put_attr(std::vector<u8> &out, u16 type, const void *p, size_t n)
{
	u16 len = (u16)(4 + n);
	const u8 *lp = (const u8 *)&len, *tp = (const u8 *)&type;
	out.insert(out.end(), lp, lp + 2);
	out.insert(out.end(), tp, tp + 2);
	out.insert(out.end(), (const u8 *)p, (const u8 *)p + n);
	while (out.size() % 4)
		out.push_back(0);
}

// A record: kind, flags, a 16-bit payload length, then the payload. Route and rule
// payloads get their family; a route's payload past its header is its metrics, after a
// gateway on t0; device indexes 0xfd..0xff name t0, p0 and lo.
parsed build(const uint8_t *d, size_t n)
{
	parsed p;
	size_t at = 0;
	u32 seq = 1;
	while (at + 4 <= n && p.rtnl.size() < 8192) {
		u8 kind = d[at] % KINDS;
		const u8 fbyte = d[at + 1];
		u16 flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | ((d[at + 1] & 0x7) << 8) | ((d[at + 1] & 0x8) ? NLM_F_EXCL : 0));
		if ((d[at + 1] & 0x30) == 0x30)
			flags |= NLM_F_DUMP;
		u16 plen;
		memcpy(&plen, d + at + 2, 2);
		at += 4;
		if (plen > n - at)
			plen = (u16)(n - at);
		std::vector<u8> payload(d + at, d + at + plen);
		at += plen;
		if (kind == KIND_METRICS) {
			p.metrics.push_back(payload);
			continue;
		}
		u16 type = types[kind];
		if (type == RTM_DELRULE)
			p.deletes_rules = true;
		if (type == RTM_NEWNEXTHOP || type == RTM_DELNEXTHOP || type == RTM_GETNEXTHOP) {
			static const u8 families[] = {AF_UNSPEC, AF_INET, AF_INET6};
			if (!payload.empty())
				payload[0] = families[payload[0] % 3];
			map_indexes(payload, sizeof(struct nhmsg), NHA_OIF, NHA_MASTER);
		} else if (!payload.empty()) {
			payload[0] = AF_INET;
		}
		if (type == RTM_NEWROUTE) {
			// rtmsg, then a gateway or (by a flag bit) a small nexthop id, then the rest
			// as RTA_METRICS.
			std::vector<u8> body(12, 0);
			memcpy(body.data(), payload.data(), payload.size() < 12 ? payload.size() : 12);
			body[0] = AF_INET;
			if (fbyte & 0x40) {
				u32 id = body[11] % 16;
				put_attr(body, RTA_NH_ID, &id, 4);
			} else {
				__be32 gw = cpu_to_be32(0x0a0000fe);
				put_attr(body, RTA_GATEWAY, &gw, 4);
			}
			size_t rest = payload.size() > 12 ? payload.size() - 12 : 0;
			put_attr(body, RTA_METRICS, payload.data() + 12 * (rest > 0), rest);
			payload = body;
		} else if (type == RTM_NEWADDR && payload.size() >= 8) {
			s32 idx;
			memcpy(&idx, &payload[4], 4);
			idx = map_index(idx);
			memcpy(&payload[4], &idx, 4);
		} else if (type == RTM_GETROUTE) {
			// RTA_IIF and RTA_OIF values of 0xfd..0xff name the machine's devices.
			map_indexes(payload, 12, RTA_IIF, RTA_OIF);
		}
		struct nlmsghdr h = {(u32)(16 + payload.size()), type, flags, seq++, 0};
		const u8 *hp = (const u8 *)&h;
		p.rtnl.insert(p.rtnl.end(), hp, hp + 16);
		p.rtnl.insert(p.rtnl.end(), payload.begin(), payload.end());
		while (p.rtnl.size() % 4)
			p.rtnl.push_back(0);
	}
	return p;
}

void run_metrics(const std::vector<std::vector<u8>> &all)
{
	for (auto &m : all) {
		std::vector<u8> copy(m);
		while (copy.size() % 4)
			copy.push_back(0);
		struct dst_metrics *out = nullptr;
		struct netlink_ext_ack extack = {};
		int err = ip_fib_metrics_init(&init_net, copy.empty() ? nullptr : (struct nlattr *)copy.data(),
					      (int)m.size(), &extack, &out);
		FUZZ_CHECK_MSG(err <= 0 && err > -4096, "metrics answered %d", err);
		if (!err) {
			FUZZ_CHECK(out);
			FUZZ_CHECK_MSG(out->metrics[RTAX_MTU - 1] <= 65520, "MTU %u kept", out->metrics[RTAX_MTU - 1]);
			FUZZ_CHECK_MSG(out->metrics[RTAX_ADVMSS - 1] <= 65495, "advmss %u kept", out->metrics[RTAX_ADVMSS - 1]);
			FUZZ_CHECK_MSG(out->metrics[RTAX_HOPLIMIT - 1] <= 255, "hop limit %u kept",
				       out->metrics[RTAX_HOPLIMIT - 1]);
			ip_fib_metrics_put(out);
		}
	}
}

void check_rules(bool deletes_rules)
{
	struct fib_rule *r;
	u32 last = 0;
	bool seen[3] = {};
	list_for_each_entry(r, &init_net.ipv4.rules_ops->rules_list, list) {
		FUZZ_CHECK_MSG(r->pref >= last, "rule %u after %u", r->pref, last);
		last = r->pref;
		if (fib4_rule_default(r)) {
			if (r->pref == 0 && r->table == RT_TABLE_LOCAL)
				seen[0] = true;
			if (r->pref == 0x7FFE && r->table == RT_TABLE_MAIN)
				seen[1] = true;
			if (r->pref == 0x7FFF && r->table == RT_TABLE_DEFAULT)
				seen[2] = true;
		}
	}
	// Only a delete request may take a default rule away.
	if (!deletes_rules)
		FUZZ_CHECK_MSG(seen[0] && seen[1] && seen[2], "a default rule went: %d %d %d", seen[0], seen[1], seen[2]);
}

// The store agrees with itself: the tree in id order, each single nexthop in its device's
// bucket, each group's members in the tree with the entry on their lists, every multipath
// group ending at 2^31 - 1; and every bucket entry's object in the tree.
void check_nexthops()
{
	struct netns_nexthop *nnh = net_nexthop(&init_net);
	u32 last = 0;
	for (struct rb_node *node = rb_first(&nnh->rb_root); node; node = rb_next(node)) {
		struct nexthop *nh = rb_entry(node, struct nexthop, rb_node);
		FUZZ_CHECK_MSG(nh->id > last, "nexthop %u after %u", nh->id, last);
		last = nh->id;
		FUZZ_CHECK_MSG(refcount_read(&nh->refcnt) >= 1, "nexthop %u without a reference", nh->id);
		if (!nh->is_group) {
			struct nh_info *nhi = nh->nh_info;
			FUZZ_CHECK(nhi->nh_parent == nh);
			struct net_device *dev = nhi->fib_nhc.nhc_dev;
			FUZZ_CHECK_MSG(dev, "nexthop %u without a device", nh->id);
			bool found = false;
			for (unsigned int b = 0; b < NH_DEV_HASHSIZE && !found; b++) {
				struct nh_info *e;
				hlist_for_each_entry(e, &nnh->devhash[b], dev_hash)
					found |= e == nhi;
			}
			FUZZ_CHECK_MSG(found, "nexthop %u not in the device hash", nh->id);
			continue;
		}
		struct nh_group *nhg = nh->nh_grp;
		FUZZ_CHECK_MSG(nhg->num_nh >= 1 && nhg->spare, "group %u of %u members", nh->id, nhg->num_nh);
		for (int i = 0; i < nhg->num_nh; i++) {
			struct nh_grp_entry *e = &nhg->nh_entries[i];
			FUZZ_CHECK(e->nh_parent == nh);
			FUZZ_CHECK_MSG(nexthop_find_by_id(&init_net, e->nh->id) == e->nh, "group %u holds a lost member",
				       nh->id);
			bool linked = false;
			struct nh_grp_entry *x;
			list_for_each_entry(x, &e->nh->grp_list, nh_list)
				linked |= x == e;
			FUZZ_CHECK_MSG(linked, "group %u's entry %d not on its member's list", nh->id, i);
		}
		if (nhg->mpath)
			FUZZ_CHECK_MSG(atomic_read(&nhg->nh_entries[nhg->num_nh - 1].upper_bound) == 0x7fffffff,
				       "group %u ends at %d", nh->id, atomic_read(&nhg->nh_entries[nhg->num_nh - 1].upper_bound));
	}
	for (unsigned int b = 0; b < NH_DEV_HASHSIZE; b++) {
		struct nh_info *e;
		hlist_for_each_entry(e, &nnh->devhash[b], dev_hash)
			FUZZ_CHECK_MSG(nexthop_find_by_id(&init_net, e->nh_parent->id) == e->nh_parent,
				       "a device-hash entry outside the tree");
	}
}

// Every nexthop deleted, as a program would: blackholes on lo outlive the devices' reset.
void flush_nexthops()
{
	std::vector<u8> req;
	u32 seq = 1;
	rtnl_lock();
	for (struct rb_node *node = rb_first(&net_nexthop(&init_net)->rb_root); node; node = rb_next(node)) {
		u32 id = rb_entry(node, struct nexthop, rb_node)->id;
		struct nlmsghdr h = {16 + 8 + 8, RTM_DELNEXTHOP, NLM_F_REQUEST | NLM_F_ACK, seq++, 0};
		struct nhmsg nhm = {};
		const u8 *hp = (const u8 *)&h, *mp = (const u8 *)&nhm;
		req.insert(req.end(), hp, hp + 16);
		req.insert(req.end(), mp, mp + 8);
		put_attr(req, NHA_ID, &id, 4);
	}
	rtnl_unlock();
	if (!req.empty())
		fuzz::rtnl_exchange(0, req);
	FUZZ_CHECK(RB_EMPTY_ROOT(&net_nexthop(&init_net)->rb_root));
	net_nexthop(&init_net)->last_id_allocated = 0;
}

void one_input(const uint8_t *data, size_t size)
{
	const uint8_t which = data[0];
	parsed p = build(data + 1, size - 1);
	fuzz::heap_watch watch;
	if (!p.rtnl.empty())
		fuzz::rtnl_exchange(which, p.rtnl);
	run_metrics(p.metrics);
	FUZZ_CHECK_MSG(rtnl_trylock(), "the RTNL is held after the input");
	check_rules(p.deletes_rules);
	check_tables();
	check_nexthops();
	rtnl_unlock();
	flush_nexthops();
	reset_namespace();
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		struct socket *s = nullptr;
		FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
		sock_release(s);
		reset_namespace();
		// A first round of everything an input may grow for good: the tables' first
		// growth, the split of local from main that the first rule change makes.
		FUZZ_CHECK(fib_unmerge(&init_net) == 0);
		init_net.ipv4.fib_has_custom_rules = true;
		reset_namespace();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 8192)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
