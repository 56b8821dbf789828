// Link, forwarding-database and statistics messages as programs send them, steered to the
// types that reach those handlers: each record of the input is one message whose type comes
// from a table (link new/delete/get/set, neighbour new/delete/get in the bridge family,
// statistics get), with the input's flags and payload, nested link information naming the
// dummy kind or the tests' own and anything else the bytes say. The namespace holds three
// devices (lo, a dummy and a device of the tests' kind). Every answer is 0 or a negative
// error; no device is left half-registered or still initialising; the RTNL is free; once
// the devices the input made are gone and the three are as they were, nothing the input
// made stays allocated.
#include <cstring>
#include <vector>

#include "../../net/core/tests/rtnl_fixture.h"
#include "fuzz_kernel.h"
#include "rtnl_exchange.h"

#include <ombri/errno.h>
#include <ombri/rtnetlink.h>


namespace {

struct net_device *dummy_dev, *tkind_dev;

const u16 types[] = {RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK,
		     RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH, RTM_GETSTATS};

// A record: type index, flags, the header's first byte choice, a 16-bit payload length,
// then the payload. Indices 4..6 are sent in the bridge family.
std::vector<u8> build(const uint8_t *d, size_t n)
{
	std::vector<u8> out;
	size_t at = 0;
	u32 seq = 1;
	while (at + 5 <= n && out.size() < 8192) {
		u8 ti = d[at] % (sizeof(types) / sizeof(types[0]));
		u16 flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | ((d[at + 1] & 0x7) << 8) | ((d[at + 1] & 0x8) ? NLM_F_EXCL : 0));
		if ((d[at + 1] & 0x30) == 0x30)
			flags |= NLM_F_DUMP;
		u8 fam = d[at + 2];
		u16 plen;
		memcpy(&plen, d + at + 3, 2);
		at += 5;
		if (plen > n - at)
			plen = (u16)(n - at);
		std::vector<u8> payload(d + at, d + at + plen);
		at += plen;
		if (ti >= 4 && ti <= 6)
			fam = AF_BRIDGE;
		if (!payload.empty())
			payload[0] = fam;
		// The devices' indices are the run's: 0xfd and 0xfe name the dummy and tkind devices.
		if (payload.size() >= 8) {
			s32 idx;
			memcpy(&idx, &payload[4], 4);
			if (idx == 0xfd)
				idx = dummy_dev->ifindex;
			else if (idx == 0xfe)
				idx = tkind_dev->ifindex;
			memcpy(&payload[4], &idx, 4);
		}
		struct nlmsghdr h = {(u32)(16 + payload.size()), types[ti], flags, seq++, 0};
		const u8 *hp = (const u8 *)&h;
		out.insert(out.end(), hp, hp + 16);
		out.insert(out.end(), payload.begin(), payload.end());
		while (out.size() % 4)
			out.push_back(0);
	}
	return out;
}

struct net_device *make(const char *kind, const char *name)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	const struct rtnl_link_ops *ops = rtnl_link_ops_find(kind);
	FUZZ_CHECK(ops);
	struct net_device *dev = rtnl_create_link(&init_net, name, NET_NAME_USER, ops, tb, nullptr);
	FUZZ_CHECK(!IS_ERR(dev));
	FUZZ_CHECK(register_netdevice(dev) == 0);
	FUZZ_CHECK(rtnl_configure_link(dev, nullptr) == 0);
	return dev;
}

// The namespace as every input finds it: lo, "fz0" of kind dummy and "fz1" of kind tkind.
void reset_devices()
{
	rtnl_lock();
	struct net_device *dev, *n;
	LIST_HEAD(kill);
	list_for_each_entry_safe(dev, n, &init_net.dev_base_head, dev_list) {
		if (dev == init_net.loopback_dev)
			continue;
		if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
			dev->rtnl_link_ops->dellink(dev, &kill);
		else
			unregister_netdevice_queue(dev, &kill);
	}
	unregister_netdevice_many(&kill);
	struct net_device *lo = init_net.loopback_dev;
	dev_set_alias(lo, "", 0);
	dev_close(lo);
	dev_set_mtu(lo, 65536);
	dev_set_group(lo, 0);
	dev_change_tx_queue_len(lo, 0);
	lo->gso_max_size = GSO_MAX_SIZE;
	lo->gso_max_segs = GSO_MAX_SEGS;
	lo->link_mode = 0;
	lo->operstate = IF_OPER_UNKNOWN;
	dummy_dev = make("dummy", "fz0");
	tkind_dev = make("tkind", "fz1");
	rtnl_unlock();
	flush_delayed_fput();
	rcu_barrier();
}

void one_input(const uint8_t *data, size_t size)
{
	const uint8_t which = data[0];
	std::vector<u8> request = build(data + 1, size - 1);
	if (request.empty())
		return;
	fuzz::heap_watch watch;
	fuzz::rtnl_exchange(which, request);

	FUZZ_CHECK_MSG(rtnl_trylock(), "the RTNL is held after the input");
	struct net_device *dev;
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
		FUZZ_CHECK_MSG(dev->reg_state == NETREG_REGISTERED, "%s in registration state %d", dev->name,
			       dev->reg_state);
		FUZZ_CHECK_MSG(dev->rtnl_link_state == RTNL_LINK_INITIALIZED, "%s still initialising", dev->name);
	}
	rtnl_unlock();
	reset_devices();
	idr_destroy(&init_net.netns_ids);
	idr_init(&init_net.netns_ids);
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
		rtnl_test::kinds_up();
		struct socket *s = nullptr;
		FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
		sock_release(s);
		// Opening lo gives it 127.0.0.1, which stays once it closes again, and makes the
		// local and main tables: an input that opens lo finds both there already.
		rtnl_lock();
		FUZZ_CHECK(dev_open(init_net.loopback_dev, nullptr) == 0);
		rtnl_unlock();
		reset_devices();
		// A first round of everything an input may grow for good (the tables' first growth).
		reset_devices();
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
