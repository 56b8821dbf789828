/* A namespace record with nothing but empty device tables, for tests of code that only
 * looks devices up and needs no namespace core. */
#ifndef NET_CORE_TESTS_DEV_TEST_NET_H
#define NET_CORE_TESTS_DEV_TEST_NET_H

#include <ombri/list.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>

namespace dev_test {

inline struct net *tables_only_net()
{
	static struct net net;
	static struct hlist_head names[NETDEV_HASHENTRIES], indexes[NETDEV_HASHENTRIES];
	if (!net.dev_name_head) {
		INIT_LIST_HEAD(&net.dev_base_head);
		net.dev_name_head = names;
		net.dev_index_head = indexes;
	}
	return &net;
}

} // namespace dev_test

#endif
