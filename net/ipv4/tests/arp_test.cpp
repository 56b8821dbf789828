// ARP against scapy: scapy builds the request and reply frames (arp_scapy.py build), they
// arrive through the device's receive path with the real ARP table in its slot, and scapy
// decodes and checks every answer and solicitation (arp_scapy.py check). The cache-update
// rules, the multicast mapping, the ioctls and /proc/net/arp are checked here.
#include <gtest/gtest.h>

#include "scapy_io.h"
#include "../arp_internal.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <ombri/af_inet.h>
#include <ombri/etherdevice.h>
#include <ombri/neighbour.h>
#include <ombri/net.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/sockios.h>


using namespace ip_test;

namespace {

const std::map<std::string, std::vector<u8>> &scapy_frames()
{
	// A function-local static, so the frames are built on first use and then shared by the tests.
	// Looking up a name that was not built throws from at().
	static const auto fr = scapy_io::build("arp_scapy.py");
	return fr;
}

// A frame scapy built, as the device's receive path hands it up.
void receive(struct net_device *dev, const std::string &name)
{
	const auto &bytes = scapy_frames().at(name);
	// The 32 bytes reserved below become headroom, which leaves another 32 as tailroom behind the
	// frame's own bytes.
	struct sk_buff *skb = alloc_skb(64 + (unsigned int)bytes.size(), GFP_KERNEL);
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	skb->dev = dev;
	// eth_type_trans pulls the 14-byte Ethernet header and classifies the destination address, so
	// the ARP code sees its own header first and knows whether the frame was broadcast.
	skb->protocol = eth_type_trans(skb, dev);
	// The receive path expects to run with bottom halves off, as it would from a softirq.
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

struct scapy_check : scapy_io::check {
	scapy_check() : scapy_io::check("arp_scapy.py") {}
	// A frame injected under `name`, with what the device sent in answer.
	void answer(struct net_device *dev, const std::string &name, const std::string &as = "")
	{
		// The capture lives only for this call, so it sees what is sent during the receive itself;
		// a delayed answer needs a capture of its own. The `as` name lets one built frame be
		// checked again under other settings.
		capture cap;
		receive(dev, name);
		add(as.empty() ? name : as, cap.frames);
	}
};

struct neighbour *entry(struct net_device *dev, const char *addr)
{
	// A lookup never creates the entry. It returns null when there is none, and otherwise a
	// reference the caller has to release.
	__be32 key = ip(addr);
	return neigh_lookup(&arp_tbl, &key, dev);
}

// The machine: c0 (Ethernet, keeps what it sends) holding 10.0.0.1/24, t1 holding
// 10.1.0.1/24, and ARP's own table in the neighbour slot (no fixture here replaces it).
void run_arp(std::function<void(client &, user_memory &, struct net_device *c0, struct net_device *t1)> fn)
{
	rtnl_test::run([&](user_memory &um) {
		client c(um);
		struct net_device *lo = init_net.loopback_dev;
		rtnl_lock();
		if (!(lo->flags & IFF_UP))
			EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
		rtnl_unlock();
		struct net_device *c0 = make_dev("c0", c_setup);
		struct net_device *t1 = make_dev("t1", t_setup);
		EXPECT_EQ(add_addr(c, c0, "10.0.0.1", 24), 0);
		EXPECT_EQ(add_addr(c, t1, "10.1.0.1", 24), 0);
		fn(c, um, c0, t1);
		// An ASSERT that fails inside fn returns from fn only, so these resets and the device
		// removal still run and the next test starts from the same settings.
		set_all(IPV4_DEVCONF_ARP_IGNORE, 0);
		set_all(IPV4_DEVCONF_ARP_ACCEPT, 0);
		set_all(IPV4_DEVCONF_PROXY_ARP, 0);
		set_all(IPV4_DEVCONF_ROUTE_LOCALNET, 0);
		drop_dev(t1);
		drop_dev(c0);
	});
}

} // namespace

TEST(Arp, RepliesAndWhatIsNotAnswered)
{
	run_arp([](client &, user_memory &, struct net_device *c0, struct net_device *) {
		scapy_check chk;
		chk.answer(c0, "request");
		struct neighbour *n = entry(c0, "10.0.0.2");
		ASSERT_NE(n, nullptr) << "the requester's entry is made";
		// A request tells us the sender's address but does not prove that it can be reached, so
		// the entry starts as STALE and not REACHABLE.
		EXPECT_EQ(n->nud_state, NUD_STALE);
		neigh_release(n);
		chk.answer(c0, "dad");
		chk.answer(c0, "short_hln");
		chk.answer(c0, "localnet");
		set_conf(c0, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
		chk.answer(c0, "localnet", "localnet_on");
		set_conf(c0, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
		// arp_ignore 1: not for another interface's address; 8: never.
		set_all(IPV4_DEVCONF_ARP_IGNORE, 1);
		chk.answer(c0, "other_if");
		set_all(IPV4_DEVCONF_ARP_IGNORE, 8);
		chk.answer(c0, "request", "request_ignored");
		set_all(IPV4_DEVCONF_ARP_IGNORE, 0);
		// The frame that was sent under arp_ignore 1 goes in again with the setting back at 0, so
		// only the setting differs between the two checks.
		chk.answer(c0, "other_if", "other_if_0");
	});
}

TEST(Arp, ProxyOnAForwardingInterfaceWithinTheDelay)
{
	run_arp([](client &, user_memory &, struct net_device *c0, struct net_device *) {
		scapy_check chk;
		set_conf(c0, IPV4_DEVCONF_FORWARDING, 1);
		set_conf(c0, IPV4_DEVCONF_MEDIUM_ID, -1);
		set_conf(c0, IPV4_DEVCONF_PROXY_ARP, 1);
		chk.answer(c0, "proxied", "proxied_medium_minus1");
		set_conf(c0, IPV4_DEVCONF_MEDIUM_ID, 0);
		{
			// answer() would close its capture before the delayed reply leaves, so this one stays
			// open across the ticks. At 25 ticks to 100 ms, 200 ticks are 800 ms.
			capture cap;
			receive(c0, "proxied");
			EXPECT_TRUE(cap.frames.empty()) << "a broadcast request waits for the proxy delay";
			neigh_test::ticks(200);
			chk.add("proxied", cap.frames);
		}
		set_conf(c0, IPV4_DEVCONF_PROXY_ARP, 0);
		set_conf(c0, IPV4_DEVCONF_FORWARDING, 0);
	});
}

TEST(Arp, CacheUpdatesGratuitousAndLockTime)
{
	run_arp([](client &, user_memory &, struct net_device *c0, struct net_device *) {
		scapy_check chk;
		chk.answer(c0, "garp_new");
		EXPECT_EQ(entry(c0, "10.0.0.50"), nullptr) << "no entry without arp_accept";
		set_all(IPV4_DEVCONF_ARP_ACCEPT, 1);
		chk.answer(c0, "garp_new", "garp_new_accepted");
		struct neighbour *n = entry(c0, "10.0.0.50");
		ASSERT_NE(n, nullptr);
		neigh_release(n);
		set_all(IPV4_DEVCONF_ARP_ACCEPT, 0);

		// A gratuitous frame overrides a known address inside the lock time.
		chk.answer(c0, "request");
		// No time passes between the two frames, so this one falls inside the lock time of the
		// update before it. The last address byte 0x22 shows that it still won.
		chk.answer(c0, "garp_peer");
		n = entry(c0, "10.0.0.2");
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->ha[5], 0x22);
		neigh_release(n);

		// Of two replies 100 ms apart the first address stays, the state is REACHABLE.
		__be32 key = ip("10.0.0.3");
		n = __neigh_create(&arp_tbl, &key, c0, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		// This moves past the one-second lock time counted from the entry's creation. reply_a then
		// starts a new one, and reply_b comes only 25 ticks into it, so its address is not taken.
		neigh_test::ticks(HZ + 1);
		chk.answer(c0, "reply_a");
		neigh_test::ticks(25);
		chk.answer(c0, "reply_b");
		EXPECT_EQ(n->ha[5], 0x02);
		EXPECT_EQ(n->nud_state, NUD_REACHABLE);
		neigh_release(n);
	});
}

TEST(Arp, SolicitsThreeTimesThenFails)
{
	run_arp([](client &, user_memory &, struct net_device *c0, struct net_device *) {
		scapy_check chk;
		capture cap;
		struct socket *sock;
		// Sending through a raw socket takes the packet through routing and the neighbour output
		// path, which creates the entry that is looked up below.
		ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &sock), 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = ip("10.0.0.9");
		u8 data[8] = {};
		struct msghdr msg = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		struct kvec iov = {data, sizeof(data)};
		// The send reports all eight bytes although the address is never resolved: the packet is
		// only queued on the entry, and its later loss does not come back to this call.
		EXPECT_EQ(kernel_sendmsg(sock, &msg, &iov, 1, sizeof(data)), 8);
		// Requests leave at about 0, 1 and 2 seconds, and the entry fails at 3, so four one-second
		// steps cover the whole course.
		for (int i = 0; i < 4; i++)
			neigh_test::ticks(HZ);
		chk.add("solicit", cap.frames);
		struct neighbour *n = entry(c0, "10.0.0.9");
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->nud_state, NUD_FAILED);
		neigh_release(n);
		sock_release(sock);
	});
}

TEST(Arp, MulticastMapIoctlsAndProc)
{
	run_arp([](client &, user_memory &um, struct net_device *c0, struct net_device *) {
		u8 ha[6];
		for (const char *group : {"224.1.2.3", "239.129.2.3"}) {
			ASSERT_EQ(arp_mc_map(ip(group), ha, c0, 0), 0);
			EXPECT_EQ(std::vector<u8>(ha, ha + 6), (std::vector<u8>{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03})) << group;
		}
		// arp_ioctl takes a user pointer, so the request has to live in the test's user memory.
		// SIOCGARP writes its answer into the same record, which is why set clears it first.
		auto r = um.alloc<struct arpreq>();
		auto set = [&](const char *addr, int flags, const char *mask, const char *dev) {
			*r = {};
			struct sockaddr_in *pa = (struct sockaddr_in *)&r->arp_pa;
			pa->sin_family = AF_INET;
			pa->sin_addr.s_addr = ip(addr);
			((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr = ip(mask);
			r->arp_flags = flags;
			r->arp_ha.sa_family = ARPHRD_ETHER;
			memcpy(r->arp_ha.sa_data, "\x02\x00\x00\x00\x00\x44", 6);
			if (dev)
				memcpy(r->arp_dev, dev, strlen(dev) + 1);
		};
		set("10.0.0.40", ATF_PUBL | ATF_NETMASK, "255.255.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, r), -EINVAL);
		set("10.0.0.41", 0, "0.0.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCGARP, r), -ENXIO);
		set("10.0.0.44", ATF_PERM, "0.0.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, r), 0);
		set("10.0.0.45", ATF_COM, "0.0.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, r), 0);
		set("10.0.0.46", ATF_PUBL, "0.0.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, r), 0);
		set("10.0.0.44", 0, "0.0.0.0", "c0");
		ASSERT_EQ(arp_ioctl(&init_net, SIOCGARP, r), 0);
		// The entry was set with ATF_PERM alone. ATF_COM is added on reading because a link
		// address is known: 0x04 | 0x02 is the 0x6 shown in the proc file below.
		EXPECT_EQ(r->arp_flags, ATF_PERM | ATF_COM);
		EXPECT_EQ(r->arp_ha.sa_data[5], 0x44);
		EXPECT_STREQ(r->arp_dev, "c0");

		proc_test::proc_mount pm;
		std::string s = pm.read("net/arp");
		EXPECT_EQ(s.rfind("IP address       HW type     Flags       HW address            Mask     Device\n", 0), 0u) << s;
		EXPECT_NE(s.find("10.0.0.44        0x1         0x6         02:00:00:00:00:44     *        c0\n"), std::string::npos) << s;
		EXPECT_NE(s.find("10.0.0.45        0x1         0x2         02:00:00:00:00:44     *        c0\n"), std::string::npos) << s;
		// A published entry holds no link address of its own, so it prints zeros, and its flags
		// are ATF_PUBL | ATF_PERM, 0x08 | 0x04 = 0xc.
		EXPECT_NE(s.find("10.0.0.46        0x1         0xc         00:00:00:00:00:00     *        c0\n"), std::string::npos) << s;

		set("10.0.0.44", 0, "0.0.0.0", "c0");
		EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, r), 0);
		EXPECT_EQ(arp_ioctl(&init_net, SIOCGARP, r), -ENXIO);
		set("10.0.0.46", ATF_PUBL, "0.0.0.0", "c0");
		// Published entries are kept apart from the ordinary ones, so the deletion has to carry
		// ATF_PUBL to find this one.
		EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, r), 0);
	});
}
