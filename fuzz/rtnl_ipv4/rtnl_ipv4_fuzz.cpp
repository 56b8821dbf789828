// IPv4 address, netconf and route requests as programs send them: each record of the input
// is one message whose type comes from a table (address new/delete/get, netconf get, route
// new/delete/get, link set with an AF_INET part), with the input's flags and payload; by a
// selector byte a record is instead a FIB look-up message, an address ioctl or a route
// ioctl. The namespace holds lo, t0 (Ethernet-like) and p0 (point-to-point). Every answer is
// 0 or a negative error; afterwards each device's addresses keep the primary/secondary
// rule, each primary address on an up device keeps its local route unless a request of the
// input deleted or replaced routes, every table's trie passes its structure checks,
// fib_info_count equals the records the tables use and the RTNL is free; once the namespace
// is back as it was, nothing the input made stays.
#include <cstring>
#include <set>
#include <vector>

#include "../../net/core/tests/rtnl_fixture.h"
#include "../../net/ipv4/fib_internal.h"
#include "fuzz_kernel.h"
#include "rtnl_exchange.h"
#include "ipv4_machine.h"

#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/route.h>
#include <uapi/ombri/sockios.h>

namespace {

using namespace ipv4_fuzz;

const u16 types[] = {RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR, RTM_GETNETCONF,
		     RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE, RTM_SETLINK};
const unsigned int ioctls[] = {SIOCGIFADDR, SIOCGIFBRDADDR, SIOCGIFDSTADDR, SIOCGIFNETMASK, SIOCSIFFLAGS,
			       SIOCSIFADDR, SIOCSIFBRDADDR, SIOCSIFDSTADDR, SIOCSIFNETMASK};

// A record: kind (type index, or 8 for a look-up, 9 for an address ioctl, 10 for a route
// ioctl), flags, a 16-bit payload length, then the payload.
struct parsed {
	std::vector<u8> rtnl;
	std::vector<std::vector<u8>> lookups;
	std::vector<std::vector<u8>> ioctl_reqs;
	std::vector<std::vector<u8>> route_ioctls;
	// A request that may delete or replace a route (a local route among them).
	bool routes_removed = false;
};

parsed build(const uint8_t *d, size_t n)
{
	parsed p;
	size_t at = 0;
	u32 seq = 1;
	while (at + 4 <= n && p.rtnl.size() < 8192) {
		u8 kind = d[at] % 11;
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
		if (kind == 8) {
			p.lookups.push_back(payload);
			continue;
		}
		if (kind == 9) {
			p.ioctl_reqs.push_back(payload);
			continue;
		}
		if (kind == 10) {
			p.route_ioctls.push_back(payload);
			p.routes_removed = true;
			continue;
		}
		if (types[kind] == RTM_DELROUTE || (types[kind] == RTM_NEWROUTE && (flags & NLM_F_REPLACE)))
			p.routes_removed = true;
		if (!payload.empty())
			payload[0] = types[kind] == RTM_SETLINK ? AF_UNSPEC : AF_INET;
		if (payload.size() >= 8 && (types[kind] <= RTM_GETADDR || types[kind] == RTM_SETLINK)) {
			s32 idx;
			memcpy(&idx, &payload[4], 4);
			idx = map_index(idx);
			memcpy(&payload[4], &idx, 4);
		}
		struct nlmsghdr h = {(u32)(16 + payload.size()), types[kind], flags, seq++, 0};
		const u8 *hp = (const u8 *)&h;
		p.rtnl.insert(p.rtnl.end(), hp, hp + 16);
		p.rtnl.insert(p.rtnl.end(), payload.begin(), payload.end());
		while (p.rtnl.size() % 4)
			p.rtnl.push_back(0);
	}
	return p;
}

void run_lookups(const std::vector<std::vector<u8>> &lookups)
{
	if (lookups.empty())
		return;
	for (auto &p : lookups) {
		std::vector<u8> msg;
		struct nlmsghdr h = {(u32)(16 + p.size()), 0, NLM_F_REQUEST, 1, 0};
		const u8 *hp = (const u8 *)&h;
		msg.insert(msg.end(), hp, hp + 16);
		msg.insert(msg.end(), p.begin(), p.end());
		fuzz::netlink_exchange(NETLINK_FIB_LOOKUP, 0, msg, 4, [](const u8 *, size_t) {});
	}
}

void run_ioctls(const std::vector<std::vector<u8>> &reqs)
{
	for (auto &p : reqs) {
		if (p.size() < 1)
			continue;
		unsigned int cmd = ioctls[p[0] % (sizeof(ioctls) / sizeof(ioctls[0]))];
		struct ifreq ifr = {};
		memcpy(&ifr, p.data() + 1, p.size() - 1 < sizeof(ifr) ? p.size() - 1 : sizeof(ifr));
		// Names the input may mean: a byte of 0xfd..0xff is t0, p0 or lo (with a label after).
		u8 which = (u8)ifr.ifr_name[0];
		if (which >= 0xfd) {
			const char *name = which == 0xfd ? "t0" : which == 0xfe ? "p0" : "lo";
			char label[IFNAMSIZ] = {};
			size_t l = strlen(name);
			memcpy(label, name, l);
			if (ifr.ifr_name[1] & 1) {
				label[l] = ':';
				label[l + 1] = (char)('0' + (ifr.ifr_name[1] >> 1) % 10);
			}
			memcpy(ifr.ifr_name, label, IFNAMSIZ);
		}
		int err = devinet_ioctl(&init_net, cmd, &ifr);
		FUZZ_CHECK_MSG(err <= 0 && err > -4096, "ioctl %#x answered %d", cmd, err);
	}
}

// Route ioctls: SIOCADDRT or SIOCDELRT by the first byte, the record from the rest, without a
// device name (the record's name is a pointer into the caller's memory).
void run_route_ioctls(const std::vector<std::vector<u8>> &reqs)
{
	for (auto &p : reqs) {
		if (p.size() < 1)
			continue;
		unsigned int cmd = (p[0] & 1) ? SIOCDELRT : SIOCADDRT;
		struct rtentry rt = {};
		memcpy(&rt, p.data() + 1, p.size() - 1 < sizeof(rt) ? p.size() - 1 : sizeof(rt));
		rt.rt_dev = nullptr;
		int err = ip_rt_ioctl(&init_net, cmd, &rt);
		FUZZ_CHECK_MSG(err <= 0 && err > -4096, "route ioctl %#x answered %d", cmd, err);
	}
}

// Whether a local route (table 255, type local, /32) for the address is in some trie.
bool has_local_route(__be32 addr)
{
	u32 key = be32_to_cpu(addr);
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		hlist_for_each_entry(tb, &init_net.ipv4.fib_table_hash[h], tb_hlist) {
			struct fib_trie_node *tp = fib_trie_root(tb);
			struct fib_trie_node *l = fib_trie_leaf_walk(&tp, key);
			if (!l || l->key != key)
				continue;
			struct fib_route_alias *fa;
			hlist_for_each_entry(fa, &l->leaf, fa_list)
				if (fa->tb_id == RT_TABLE_LOCAL && fa->fa_type == RTN_LOCAL && fa->fa_slen == 0)
					return true;
		}
	}
	return false;
}

void check_local_routes()
{
	struct net_device *dev;
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (!in_dev || !(dev->flags & IFF_UP))
			continue;
		struct in_ifaddr *a;
		in_dev_for_each_ifa_rtnl(a, in_dev) {
			if (a->ifa_flags & IFA_F_SECONDARY)
				continue;
			FUZZ_CHECK_MSG(has_local_route(a->ifa_local), "primary %08x on %s without its local route",
				       be32_to_cpu(a->ifa_local), dev->name);
		}
	}
}

void check_addresses()
{
	struct net_device *dev;
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (!in_dev)
			continue;
		struct in_ifaddr *a, *b;
		in_dev_for_each_ifa_rtnl(a, in_dev) {
			bool has_primary = false;
			in_dev_for_each_ifa_rtnl(b, in_dev) {
				if (b == a || b->ifa_mask != a->ifa_mask || !inet_ifa_match(b->ifa_address, a))
					continue;
				if (!(b->ifa_flags & IFA_F_SECONDARY)) {
					FUZZ_CHECK_MSG(a->ifa_flags & IFA_F_SECONDARY, "two primaries of one subnet on %s",
						       dev->name);
					has_primary = true;
				}
			}
			if (a->ifa_flags & IFA_F_SECONDARY)
				FUZZ_CHECK_MSG(has_primary, "a secondary without its primary on %s", dev->name);
		}
	}
}

void one_input(const uint8_t *data, size_t size)
{
	const uint8_t which = data[0];
	parsed p = build(data + 1, size - 1);
	fuzz::heap_watch watch;
	if (!p.rtnl.empty())
		fuzz::rtnl_exchange(which, p.rtnl);
	run_lookups(p.lookups);
	run_ioctls(p.ioctl_reqs);
	run_route_ioctls(p.route_ioctls);

	FUZZ_CHECK_MSG(rtnl_trylock(), "the RTNL is held after the input");
	check_addresses();
	if (!p.routes_removed)
		check_local_routes();
	check_tables();
	rtnl_unlock();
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
		// A first round of everything an input may grow for good (the tables' first growth).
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
