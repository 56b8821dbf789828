// The interface, node and port label caches over the network test policy: the answers of
// the security server, the bounds of buckets and of the interface cache, lookups that
// cannot cache, the flush after a policy change and the interface-down handler. Interfaces
// live in a namespace of the test's own, whose index table holds the devices it adds.
#include "hooks_fixture.h"
#include "../netcache.h"

#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/percpu.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/socket.h>

namespace {

using namespace seombri_test;

// A namespace whose index table the test fills with bare devices.
struct test_namespace {
	struct net *net = (struct net *)calloc(1, sizeof(struct net));
	std::vector<struct net_device *> devs;
	test_namespace()
	{
		net->dev_index_head = (struct hlist_head *)calloc(NETDEV_HASHENTRIES, sizeof(struct hlist_head));
	}
	struct net_device *add(const char *name, int ifindex)
	{
		auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
		dev->pcpu_refcnt = alloc_percpu_gfp(int, GFP_KERNEL);
		dev_net_set(dev, net);
		snprintf(dev->name, IFNAMSIZ, "%s", name);
		dev->ifindex = ifindex;
		hlist_add_head_rcu(&dev->index_hlist, &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)]);
		devs.push_back(dev);
		return dev;
	}
	~test_namespace()
	{
		for (auto *dev : devs)
			hlist_del_rcu(&dev->index_hlist);
		synchronize_rcu();
		for (auto *dev : devs) {
			free_percpu(dev->pcpu_refcnt);
			kfree(dev);
		}
		free(net->dev_index_head);
		free(net);
	}
};

class NetCache : public Hooks {
protected:
	void SetUp() override
	{
		Hooks::SetUp();
		ASSERT_EQ(load("net"), 0);
		records();
		flush();
	}
	void TearDown() override
	{
		flush();
		seo_netcache_alloc_failures = 0;
		Hooks::TearDown();
	}
	static void flush()
	{
		seo_netif_cache_flush();
		seo_netnode_cache_flush();
		seo_netport_cache_flush();
		rcu_barrier();
	}
	static std::string port(u16 p)
	{
		u32 s = 0;
		if (seo_netport_sid(IPPROTO_TCP, p, &s))
			return "error";
		return context(s);
	}
};

TEST_F(NetCache, PortBucketsKeepTheSixteenNewest)
{
	// Ports 1, 257, ... 4097 share bucket 1; below 1024 they are priv_t, above port_t.
	for (u16 i = 0; i < 17; i++) {
		u16 p = (u16)(1 + 256 * i);
		EXPECT_EQ(port(p), p < 1024 ? "system_u:system_r:priv_t" : "system_u:system_r:port_t") << p;
	}
	EXPECT_EQ(seo_netport_cached(), 16u);
	EXPECT_FALSE(seo_netport_is_cached(IPPROTO_TCP, 1)) << "the oldest went";
	EXPECT_TRUE(seo_netport_is_cached(IPPROTO_TCP, 257));
	EXPECT_TRUE(seo_netport_is_cached(IPPROTO_TCP, 4097));
	EXPECT_FALSE(seo_netport_is_cached(IPPROTO_UDP, 257)) << "protocol is part of the key";
	// Another bucket is not touched by the first one's limit.
	EXPECT_EQ(port(2), "system_u:system_r:priv_t");
	EXPECT_EQ(seo_netport_cached(), 17u);
	// A cached answer is the same answer.
	EXPECT_EQ(port(257), "system_u:system_r:priv_t");
	EXPECT_EQ(seo_netport_cached(), 17u);
}

TEST_F(NetCache, LookupsWithoutMemoryStillAnswer)
{
	seo_netcache_alloc_failures = 1;
	EXPECT_EQ(port(80), "system_u:system_r:priv_t");
	EXPECT_FALSE(seo_netport_is_cached(IPPROTO_TCP, 80));
	EXPECT_EQ(port(80), "system_u:system_r:priv_t");
	EXPECT_TRUE(seo_netport_is_cached(IPPROTO_TCP, 80));

	u8 addr[4] = {10, 1, 2, 3};
	u32 s = 0;
	seo_netcache_alloc_failures = 1;
	EXPECT_EQ(seo_netnode_sid(addr, AF_INET, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:node_t");
	EXPECT_EQ(seo_netnode_cached(), 0u);
	EXPECT_EQ(seo_netnode_sid(addr, AF_INET, &s), 0);
	EXPECT_EQ(seo_netnode_cached(), 1u);
	u8 addr6[16] = {0xfe, 0x80};
	EXPECT_EQ(seo_netnode_sid(addr6, AF_INET6, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:node_t") << "the initial SID of nodes";
	EXPECT_EQ(seo_netnode_sid(addr, AF_UNIX, &s), -EINVAL);
}

TEST_F(NetCache, NodeBucketsKeepTheSixteenNewest)
{
	// 10.0.0.x in network order: bucket 10 for every x.
	u32 s = 0;
	for (u8 x = 1; x <= 17; x++) {
		u8 addr[4] = {10, 0, 0, x};
		EXPECT_EQ(seo_netnode_sid(addr, AF_INET, &s), 0);
	}
	EXPECT_EQ(seo_netnode_cached(), 16u);
}

TEST_F(NetCache, PolicyChangesEmptyTheCaches)
{
	EXPECT_EQ(port(80), "system_u:system_r:priv_t");
	u8 addr[4] = {10, 1, 2, 3};
	u32 s;
	EXPECT_EQ(seo_netnode_sid(addr, AF_INET, &s), 0);
	ASSERT_TRUE(seo_netport_is_cached(IPPROTO_TCP, 80));
	// A boolean commit (this policy has none to change) resets the access vector cache.
	EXPECT_EQ(security_commit_bools(&seombri_state, 0, nullptr), 0);
	EXPECT_FALSE(seo_netport_is_cached(IPPROTO_TCP, 80)) << "the next lookup asks the server";
	EXPECT_EQ(seo_netnode_cached(), 0u);
	EXPECT_EQ(port(80), "system_u:system_r:priv_t");
	EXPECT_TRUE(seo_netport_is_cached(IPPROTO_TCP, 80));
	ASSERT_EQ(load("net"), 0);
	EXPECT_EQ(seo_netport_cached(), 0u) << "and so does a load";
}

TEST_F(NetCache, InterfacesByNamespaceAndIndex)
{
	test_namespace ns, other;
	struct net_device *eth7 = ns.add("eth7", 2);
	ns.add("wlan0", 3);
	other.add("lo", 2);
	u32 s = 0;
	EXPECT_EQ(seo_netif_sid(ns.net, 2, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:eth_t");
	EXPECT_EQ(seo_netif_sid(ns.net, 3, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:netif_t") << "the initial SID of interfaces";
	EXPECT_EQ(seo_netif_sid(other.net, 2, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:netif_t") << "index 2 of another namespace";
	EXPECT_EQ(seo_netif_cached(), 3u);
	std::string log = vfs_test::captured([&] { EXPECT_EQ(seo_netif_sid(ns.net, 9, &s), -ENOENT); });
	EXPECT_NE(log.find("SEOmbri: failure in seo_netif_sid_slow(), invalid network interface (9)\n"),
		  std::string::npos)
		<< log;

	// Only "down" drops an entry, and only the device's own.
	struct netdev_notifier_info info = {};
	info.dev = eth7;
	auto event = [&](unsigned long e) {
		seo_netif_netdev_notifier.notifier_call(&seo_netif_netdev_notifier, e, &info);
	};
	event(NETDEV_UP);
	event(NETDEV_CHANGENAME);
	EXPECT_EQ(seo_netif_cached(), 3u);
	event(NETDEV_DOWN);
	EXPECT_EQ(seo_netif_cached(), 2u);
	event(NETDEV_DOWN);
	EXPECT_EQ(seo_netif_cached(), 2u) << "an uncached interface changes nothing";
	EXPECT_EQ(seo_netif_sid(ns.net, 2, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:eth_t");
	EXPECT_EQ(seo_netif_cached(), 3u);
}

TEST_F(NetCache, TheInterfaceCacheHoldsAtMost1024)
{
	test_namespace ns;
	char name[IFNAMSIZ];
	for (int i = 1; i <= 1025; i++) {
		snprintf(name, sizeof(name), "t%d", i);
		ns.add(i == 1025 ? "eth7" : name, i);
	}
	u32 s = 0;
	for (int i = 1; i <= 1024; i++)
		ASSERT_EQ(seo_netif_sid(ns.net, i, &s), 0) << i;
	EXPECT_EQ(seo_netif_cached(), 1024u);
	EXPECT_EQ(seo_netif_sid(ns.net, 1025, &s), 0);
	EXPECT_EQ(context(s), "system_u:system_r:eth_t") << "answered, uncached";
	EXPECT_EQ(seo_netif_cached(), 1024u);
	seo_netif_cache_flush();
	EXPECT_EQ(seo_netif_cached(), 0u);
	EXPECT_EQ(seo_netif_sid(ns.net, 1025, &s), 0);
	EXPECT_EQ(seo_netif_cached(), 1u);
}

} // namespace
