// Flow-offload rules: a classification rule from the device control ioctl in the generic
// form (its keys, masks and single action), the simple block-callback binder, and the
// indirect registry's device records and listeners.
#include <string>
#include <vector>

#include "dev_fixture.h"
#include "../flow_offload_internal.h"

#include <ombri/byteorder.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ethtool.h>
#include <ombri/flow_offload.h>

namespace {

using strings = std::vector<std::string>;

// Wraps the spec in the input form the translation takes. Failure comes back as an error pointer,
// not as null; a rule that was made must be given to ethtool_rx_flow_rule_destroy.
struct ethtool_rx_flow_rule *translate(const struct ethtool_rx_flow_spec &fs, u32 rss_ctx = 0)
{
	struct ethtool_rx_flow_spec_input input = {&fs, rss_ctx};
	return ethtool_rx_flow_rule_create(&input);
}

// The keys the rule matches on, one bit per key id.
unsigned int used(const struct ethtool_rx_flow_rule *r) { return r->rule->match.dissector->used_keys; }

TEST(FlowOffload, ClassificationRulesBecomeGenericRules)
{
	net_test::machine_up();
	// TCP over IPv6 with only a destination mask: the IPv6-address key, and TCP.
	struct ethtool_rx_flow_spec fs = {};
	fs.flow_type = TCP_V6_FLOW;
	// The last word in network order puts the 1 in byte 15 of the address, which is where the
	// check below reads it.
	fs.h_u.tcp_ip6_spec.ip6dst[3] = cpu_to_be32(1);
	fs.m_u.tcp_ip6_spec.ip6dst[3] = cpu_to_be32(0xffffffff);
	// The low 32 bits choose the queue and the bits above them the virtual function: queue 7 of
	// function 3.
	fs.ring_cookie = (3ULL << 32) | 7;
	struct ethtool_rx_flow_rule *r = translate(fs);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(used(r), (1u << FLOW_DISSECTOR_KEY_BASIC) | (1u << FLOW_DISSECTOR_KEY_IPV6_ADDRS));
	struct flow_match_basic basic;
	flow_rule_match_basic(r->rule, &basic);
	EXPECT_EQ(basic.key->n_proto, cpu_to_be16(0x86dd));
	EXPECT_EQ(basic.mask->n_proto, 0xffff);
	EXPECT_EQ(basic.key->ip_proto, 6);
	EXPECT_EQ(basic.mask->ip_proto, 0xff);
	struct flow_match_ipv6_addrs v6;
	flow_rule_match_ipv6_addrs(r->rule, &v6);
	EXPECT_EQ(v6.key->dst[15], 1);
	// Source and destination share one key, so the source is present too; its zero mask makes it
	// match anything.
	EXPECT_EQ(v6.mask->src[15], 0);
	ASSERT_EQ(r->rule->action.num_entries, 1u);
	EXPECT_EQ(r->rule->action.entries[0].id, FLOW_ACTION_QUEUE);
	EXPECT_EQ(r->rule->action.entries[0].queue.index, 7u);
	EXPECT_EQ(r->rule->action.entries[0].queue.vf, 3);
	ethtool_rx_flow_rule_destroy(r);
	// Ethernet with a destination mask: the Ethernet-address key; dropping.
	fs = {};
	fs.flow_type = ETHER_FLOW;
	memset(fs.m_u.ether_spec.h_dest, 0xff, 6);
	fs.h_u.ether_spec.h_dest[5] = 0x42;
	fs.ring_cookie = RX_CLS_FLOW_DISC;
	r = translate(fs);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(used(r), (1u << FLOW_DISSECTOR_KEY_BASIC) | (1u << FLOW_DISSECTOR_KEY_ETH_ADDRS));
	struct flow_match_eth_addrs eth;
	flow_rule_match_eth_addrs(r->rule, &eth);
	EXPECT_EQ(eth.key->dst[5], 0x42);
	EXPECT_EQ(r->rule->action.entries[0].id, FLOW_ACTION_DROP);
	ethtool_rx_flow_rule_destroy(r);
	// UDP over IPv4 with ports, tos and a VLAN extension; waking; the RSS context.
	fs = {};
	// The flags are combined with the flow type, so the translation has to separate them from it
	// before it can tell the kind of rule.
	fs.flow_type = UDP_V4_FLOW | FLOW_EXT | FLOW_RSS;
	fs.h_u.udp_ip4_spec.pdst = cpu_to_be16(53);
	fs.m_u.udp_ip4_spec.pdst = 0xffff;
	fs.h_u.udp_ip4_spec.tos = 0x10;
	fs.m_u.udp_ip4_spec.tos = 0xfc;
	fs.h_ext.vlan_tci = cpu_to_be16(0xb00a); // priority 5, DEI 1, id 10
	fs.m_ext.vlan_tci = 0xffff;
	fs.ring_cookie = 2;
	r = translate(fs, 9);
	ASSERT_FALSE(IS_ERR(r));
	// The masks decide which keys appear: tos brings the IP key and the port the ports key, while
	// the untouched address masks bring no address key.
	EXPECT_EQ(used(r), (1u << FLOW_DISSECTOR_KEY_BASIC) | (1u << FLOW_DISSECTOR_KEY_PORTS) |
				   (1u << FLOW_DISSECTOR_KEY_IP) | (1u << FLOW_DISSECTOR_KEY_VLAN));
	struct flow_match_vlan vlan;
	flow_rule_match_vlan(r->rule, &vlan);
	EXPECT_EQ(vlan.key->vlan_id, 10u);
	EXPECT_EQ(vlan.key->vlan_dei, 1u);
	EXPECT_EQ(vlan.key->vlan_priority, 5u);
	struct flow_match_ports ports;
	flow_rule_match_ports(r->rule, &ports);
	EXPECT_EQ(ports.key->dst, cpu_to_be16(53));
	EXPECT_EQ(r->rule->action.entries[0].queue.ctx, 9u);
	ethtool_rx_flow_rule_destroy(r);
	// The rest of the spec is kept from above; without the two flags the VLAN extension and the
	// RSS context are no longer asked for.
	fs.flow_type = UDP_V4_FLOW;
	fs.ring_cookie = RX_CLS_FLOW_WAKE;
	r = translate(fs);
	EXPECT_EQ(r->rule->action.entries[0].id, FLOW_ACTION_WAKE);
	ethtool_rx_flow_rule_destroy(r);
	// SCTP is no kind the translation knows.
	fs.flow_type = SCTP_V4_FLOW;
	EXPECT_EQ(translate(fs), ERR_PTR(-EINVAL));
}

int setup_cb(enum tc_setup_type, void *, void *) { return 0; }
int other_cb(enum tc_setup_type, void *, void *) { return 0; }

TEST(FlowOffload, TheSimpleBinderKeepsOneCallbackPerIdentity)
{
	net_test::machine_up();
	LIST_HEAD(driver_list);
	struct flow_block block;
	INIT_LIST_HEAD(&block.cb_list);
	// Never given a value, because its address is what serves as the identity.
	int ident;
	struct flow_block_offload f = {};
	f.command = FLOW_BLOCK_BIND;
	f.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
	f.block = &block;
	INIT_LIST_HEAD(&f.cb_list);
	EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, setup_cb, &ident, nullptr, true), 0);
	EXPECT_EQ(f.driver_block_list, &driver_list);
	// Callback and identity together make the entry, so the same pair is refused a second time on
	// the driver's list.
	EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, setup_cb, &ident, nullptr, true), -EBUSY);
	EXPECT_TRUE(flow_block_cb_is_busy(setup_cb, &ident, &driver_list));
	EXPECT_FALSE(flow_block_cb_is_busy(other_cb, &ident, &driver_list));
	// The framework takes the request's list into the block.
	list_splice_init(&f.cb_list, &block.cb_list);
	struct flow_block_cb *cb = flow_block_cb_lookup(&block, setup_cb, &ident);
	ASSERT_NE(cb, nullptr);
	// The count starts at 0, so one increment and one decrement return to 0. Neither takes the
	// entry off a list or frees it.
	flow_block_cb_incref(cb);
	EXPECT_EQ(flow_block_cb_decref(cb), 0u);
	// Egress with an ingress-only driver; unbinding what is not bound.
	f.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS;
	EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, setup_cb, &ident, nullptr, true), -EOPNOTSUPP);
	f.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
	f.command = FLOW_BLOCK_UNBIND;
	EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, other_cb, &ident, nullptr, true), -ENOENT);
	// Unbinding takes the entry off the driver's list and moves it from the block to the request's
	// list. It still exists there, and the test frees it in the end.
	EXPECT_EQ(flow_block_cb_setup_simple(&f, &driver_list, setup_cb, &ident, nullptr, true), 0);
	EXPECT_TRUE(list_empty(&block.cb_list));
	EXPECT_TRUE(list_empty(&driver_list));
	EXPECT_EQ(flow_block_cb_lookup(&block, setup_cb, &ident), nullptr);
	ASSERT_FALSE(list_empty(&f.cb_list));
	flow_block_cb_free(list_first_entry(&f.cb_list, struct flow_block_cb, list));
}

// Written by the listener and read by the test, in the order the calls arrive.
strings heard;
void listener(struct net_device *dev, flow_indr_block_bind_cb_t *, void *cb_priv, enum flow_block_command command)
{
	heard.push_back(std::string(command == FLOW_BLOCK_BIND ? "bind " : "unbind ") + dev->name + " " +
			std::to_string((long)cb_priv));
}
strings called;
int indr_a(struct net_device *dev, void *cb_priv, enum tc_setup_type type, void *)
{
	called.push_back("a " + std::to_string((int)type));
	return 0;
}
int indr_b(struct net_device *dev, void *cb_priv, enum tc_setup_type type, void *)
{
	called.push_back("b " + std::to_string((int)type));
	return 0;
}

TEST(FlowOffload, TheIndirectRegistryCountsItsDevicesCallbacks)
{
	net_test::run_in_task([] {
		dev_test::script sc;
		struct net_device *dev = dev_test::registered("t0", &sc);
		// The entry lives on this stack frame, so it must be taken out of the registry before the
		// function returns.
		struct flow_indr_block_entry entry = {listener, {}};
		flow_indr_add_block_cb(&entry);
		// Cleared after the listener is added, so that only what follows is compared.
		heard.clear();
		int ident;
		// The private pointers are small numbers that can be recognised in the log. They are not
		// part of the identity: the next call differs just in that value, is refused, and leaves
		// no "bind t0 2" behind.
		EXPECT_EQ(flow_indr_block_cb_register(dev, (void *)1, indr_a, &ident), 0);
		EXPECT_EQ(flow_indr_block_cb_register(dev, (void *)2, indr_a, &ident), -EEXIST);
		rtnl_lock();
		struct flow_indr_dev *rec = flow_indr_dev_lookup(dev);
		ASSERT_NE(rec, nullptr);
		EXPECT_EQ(rec->refcnt, 1u);
		rtnl_unlock();
		// A second callback on the same device shares the record found above, so the pointer stays
		// good and its count goes from 1 to 2.
		EXPECT_EQ(flow_indr_block_cb_register(dev, (void *)3, indr_b, &ident), 0);
		EXPECT_EQ(rec->refcnt, 2u);
		EXPECT_EQ(heard, (strings{"bind t0 1", "bind t0 3"}));
		// Setting up the device's block calls its callbacks, newest first.
		struct flow_block_offload bo = {};
		called.clear();
		flow_indr_block_call(dev, &bo, FLOW_BLOCK_BIND);
		EXPECT_EQ(called, (strings{"b 5", "a 5"}));
		// Unregistering an unknown one does nothing; the last one takes the record.
		flow_indr_block_cb_unregister(dev, indr_a, nullptr);
		EXPECT_EQ(rec->refcnt, 2u);
		// Each removal is announced to the listener with the private value given at registration.
		// After the second one the record is gone and rec must not be used.
		flow_indr_block_cb_unregister(dev, indr_a, &ident);
		flow_indr_block_cb_unregister(dev, indr_b, &ident);
		EXPECT_EQ(heard, (strings{"bind t0 1", "bind t0 3", "unbind t0 1", "unbind t0 3"}));
		rtnl_lock();
		EXPECT_EQ(flow_indr_dev_lookup(dev), nullptr);
		rtnl_unlock();
		called.clear();
		flow_indr_block_call(dev, &bo, FLOW_BLOCK_BIND);
		EXPECT_TRUE(called.empty());
		// Both clean-ups belong inside the task: first the listener leaves the registry, then the
		// device goes.
		flow_indr_del_block_cb(&entry);
		dev_test::gone({dev});
	});
}

} // namespace
