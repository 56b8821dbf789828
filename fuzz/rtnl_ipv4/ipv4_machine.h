// The IPv4 fuzz targets' machine: lo, t0 (a dummy device) and p0 (point-to-point) in the
// initial namespace, the reset that brings the namespace back to them after each input
// (addresses, routes, extra tables and rules gone), and the tables' consistency check.
#pragma once

#include <set>

#include "../../net/core/tests/rtnl_fixture.h"
#include "../../net/ipv4/fib_internal.h"
#include "fuzz_kernel.h"

#include <ombri/fib_rules.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/rtnetlink.h>

namespace ipv4_fuzz {

inline struct net_device *t0_dev, *p0_dev;

inline s32 map_index(s32 idx)
{
	// 0xfd and 0xfe name t0 and p0; 0xff lo.
	if (idx == 0xfd)
		return t0_dev->ifindex;
	if (idx == 0xfe)
		return p0_dev->ifindex;
	if (idx == 0xff)
		return init_net.loopback_dev->ifindex;
	return idx;
}

inline void p_setup(struct net_device *dev)
{
	static const struct net_device_ops ops = {};
	dev->netdev_ops = &ops;
	dev->needs_free_netdev = true;
	dev->type = 65534;
	dev->mtu = 1500;
	dev->min_mtu = 0;
	dev->max_mtu = 65535;
	dev->flags = IFF_POINTOPOINT | IFF_NOARP;
}

inline struct net_device *make_dummy(const char *name)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	const struct rtnl_link_ops *ops = rtnl_link_ops_find("dummy");
	FUZZ_CHECK(ops);
	struct net_device *dev = rtnl_create_link(&init_net, name, NET_NAME_USER, ops, tb, nullptr);
	FUZZ_CHECK(!IS_ERR(dev));
	FUZZ_CHECK(register_netdevice(dev) == 0);
	FUZZ_CHECK(rtnl_configure_link(dev, nullptr) == 0);
	FUZZ_CHECK(dev_change_flags(dev, dev->flags | IFF_UP, nullptr) == 0);
	return dev;
}

// Back to lo with its own address and t0 and p0 up without any: every address on lo goes,
// every route of every table goes, tables other than main and local go.
inline void reset_namespace()
{
	rtnl_lock();
	struct net_device *dev, *n;
	LIST_HEAD(kill);
	list_for_each_entry_safe(dev, n, &init_net.dev_base_head, dev_list) {
		if (dev == init_net.loopback_dev)
			continue;
		unregister_netdevice_queue(dev, &kill);
	}
	unregister_netdevice_many(&kill);
	struct net_device *lo = init_net.loopback_dev;
	dev_close(lo);
	dev_set_mtu(lo, 65536);
	struct in_device *in_dev = __in_dev_get_rtnl(lo);
	if (in_dev) {
		while (in_dev->ifa_list)
			inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
		memcpy(in_dev->cnf.data, init_net.ipv4.devconf_dflt->data, sizeof(in_dev->cnf.data));
		in_dev->cnf.state = 0;
	}
	fib_sync_down_dev(lo, NETDEV_UNREGISTER, true);
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(tb, tmp, &init_net.ipv4.fib_table_hash[h], tb_hlist) {
			fib_table_flush(&init_net, tb, true);
			if (tb->tb_id != RT_TABLE_MAIN && tb->tb_id != RT_TABLE_LOCAL) {
				hlist_del_rcu(&tb->tb_hlist);
				if (tb == init_net.ipv4.fib_default)
					init_net.ipv4.fib_default = nullptr;
				fib_free_table(tb);
			}
		}
	}
	// Rules back to the three defaults.
	struct fib_rules_ops *ops = init_net.ipv4.rules_ops;
	struct fib_rule *r, *rn;
	list_for_each_entry_safe(r, rn, &ops->rules_list, list) {
		list_del_rcu(&r->list);
		fib_rule_put(r);
	}
	FUZZ_CHECK(fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0) == 0);
	FUZZ_CHECK(fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0) == 0);
	FUZZ_CHECK(fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0) == 0);
	init_net.ipv4.fib_rules_require_fldissect = 0;
	fib_sync_up(lo, RTNH_F_DEAD);
	FUZZ_CHECK(dev_open(lo, nullptr) == 0);
	t0_dev = make_dummy("t0");
	p0_dev = alloc_netdev(0, "p0", NET_NAME_USER, p_setup);
	FUZZ_CHECK(p0_dev && register_netdevice(p0_dev) == 0);
	FUZZ_CHECK(dev_change_flags(p0_dev, p0_dev->flags | IFF_UP, nullptr) == 0);
	rtnl_unlock();
	flush_delayed_fput();
	rcu_barrier();
}

inline void check_tables()
{
	std::set<struct fib_info *> used;
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		hlist_for_each_entry(tb, &init_net.ipv4.fib_table_hash[h], tb_hlist) {
			const char *why = fib_trie_verify(tb);
			FUZZ_CHECK_MSG(!why, "table %u: %s", tb->tb_id, why);
			struct fib_trie_node *tp = fib_trie_root(tb), *l;
			u32 key = 0;
			while ((l = fib_trie_leaf_walk(&tp, key))) {
				struct fib_route_alias *fa;
				hlist_for_each_entry(fa, &l->leaf, fa_list)
					used.insert(fa->fa_info);
				key = l->key + 1;
				if (!key)
					break;
			}
		}
	}
	FUZZ_CHECK_MSG(used.size() == fib_info_in_use(), "%zu records in use, %u counted", used.size(),
		       fib_info_in_use());
}

} // namespace ipv4_fuzz
