// Classifier rules in a device-neutral form, the block callbacks drivers attach, and the
// indirect registry: drivers register callbacks for devices they do not own, listeners
// hear of them, and setting up a device's block calls every one of its callbacks.
#include "flow_offload_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>

// One zeroed block holds the rule and room for num_actions action entries behind it, so a single
// kfree releases both. Failure is a null return, not an error pointer. GFP_KERNEL means the call
// may sleep.
struct flow_rule *flow_rule_alloc(unsigned int num_actions)
{
	return (struct flow_rule *)kzalloc(sizeof(struct flow_rule) + sizeof(struct flow_action_entry) * num_actions,
					   GFP_KERNEL);
}
EXPORT_SYMBOL(flow_rule_alloc);

namespace {

// Resolves one dissector key to its place in the rule's key and mask data. The same dissector
// gives the offset for both, so out->key and out->mask line up field by field. The results point
// into the rule's match data and copy nothing, so they last only as long as it does. No test is
// made here that the rule uses this key; the caller has to know that it does.
template <typename Out> void match(const struct flow_rule *rule, enum flow_dissector_key_id id, Out *out)
{
	const struct flow_match *m = &rule->match;
	using key_t = decltype(out->key);
	out->key = (key_t)skb_flow_dissector_target(m->dissector, id, m->key);
	out->mask = (key_t)skb_flow_dissector_target(m->dissector, id, m->mask);
}

} // namespace

// Generates one exported accessor for each key. The kind argument picks the result struct
// separately from the name, so that several keys can share one: cvlan fills a flow_match_vlan, and
// enc_ports fills a flow_match_ports from the outer header's key.
#define FLOW_RULE_MATCH(name, kind, id) \
	void flow_rule_match_##name(const struct flow_rule *rule, struct flow_match_##kind *out) \
	{ \
		match(rule, id, out); \
	} \
	EXPORT_SYMBOL(flow_rule_match_##name);

FLOW_RULE_MATCH(meta, meta, FLOW_DISSECTOR_KEY_META)
FLOW_RULE_MATCH(basic, basic, FLOW_DISSECTOR_KEY_BASIC)
FLOW_RULE_MATCH(control, control, FLOW_DISSECTOR_KEY_CONTROL)
FLOW_RULE_MATCH(eth_addrs, eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS)
FLOW_RULE_MATCH(vlan, vlan, FLOW_DISSECTOR_KEY_VLAN)
FLOW_RULE_MATCH(cvlan, vlan, FLOW_DISSECTOR_KEY_CVLAN)
FLOW_RULE_MATCH(ipv4_addrs, ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS)
FLOW_RULE_MATCH(ipv6_addrs, ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS)
FLOW_RULE_MATCH(ip, ip, FLOW_DISSECTOR_KEY_IP)
FLOW_RULE_MATCH(ports, ports, FLOW_DISSECTOR_KEY_PORTS)
FLOW_RULE_MATCH(tcp, tcp, FLOW_DISSECTOR_KEY_TCP)
FLOW_RULE_MATCH(icmp, icmp, FLOW_DISSECTOR_KEY_ICMP)
FLOW_RULE_MATCH(mpls, mpls, FLOW_DISSECTOR_KEY_MPLS)
FLOW_RULE_MATCH(enc_control, control, FLOW_DISSECTOR_KEY_ENC_CONTROL)
FLOW_RULE_MATCH(enc_ipv4_addrs, ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)
FLOW_RULE_MATCH(enc_ipv6_addrs, ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)
FLOW_RULE_MATCH(enc_ip, ip, FLOW_DISSECTOR_KEY_ENC_IP)
FLOW_RULE_MATCH(enc_ports, ports, FLOW_DISSECTOR_KEY_ENC_PORTS)
FLOW_RULE_MATCH(enc_keyid, keyid, FLOW_DISSECTOR_KEY_ENC_KEYID)
FLOW_RULE_MATCH(enc_opts, enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS)

/* ---- block callbacks ---- */

struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					  void (*release)(void *cb_priv))
{
	// Zeroing leaves refcnt at 0: a new callback carries no count until flow_block_cb_incref is
	// called. Failure is reported as an error pointer, so callers must test with IS_ERR and not
	// for null.
	auto *block_cb = (struct flow_block_cb *)kzalloc(sizeof(struct flow_block_cb), GFP_KERNEL);
	if (!block_cb)
		return (struct flow_block_cb *)ERR_PTR(-ENOMEM);
	block_cb->cb = cb;
	block_cb->cb_ident = cb_ident;
	block_cb->cb_priv = cb_priv;
	block_cb->release = release;
	return block_cb;
}
EXPORT_SYMBOL(flow_block_cb_alloc);

// Runs the optional release hook on cb_priv before the memory goes. Nothing is unlinked here, so
// the callback must already be off its block and driver lists, or they would keep pointing at
// freed memory.
void flow_block_cb_free(struct flow_block_cb *block_cb)
{
	if (block_cb->release)
		block_cb->release(block_cb->cb_priv);
	kfree(block_cb);
}
EXPORT_SYMBOL(flow_block_cb_free);

// A callback is identified by its function and cb_ident together, so one driver function can be
// attached several times under different idents. Returns null when the pair is not on the block.
struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident)
{
	struct flow_block_cb *block_cb;
	list_for_each_entry(block_cb, &block->cb_list, list)
		if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
			return block_cb;
	return nullptr;
}
EXPORT_SYMBOL(flow_block_cb_lookup);

void *flow_block_cb_priv(struct flow_block_cb *block_cb) { return block_cb->cb_priv; }
EXPORT_SYMBOL(flow_block_cb_priv);

void flow_block_cb_incref(struct flow_block_cb *block_cb) { block_cb->refcnt++; }
EXPORT_SYMBOL(flow_block_cb_incref);

// Returns the count that remains, so that the caller can tell when the last user has gone.
// Reaching zero frees nothing by itself.
unsigned int flow_block_cb_decref(struct flow_block_cb *block_cb) { return --block_cb->refcnt; }
EXPORT_SYMBOL(flow_block_cb_decref);

// Follows the driver_list links, not the block's own list, so it finds a pair already bound to any
// block whose callbacks sit on this driver list.
bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list)
{
	struct flow_block_cb *block_cb;
	list_for_each_entry(block_cb, driver_block_list, driver_list)
		if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
			return true;
	return false;
}
EXPORT_SYMBOL(flow_block_cb_is_busy);

// Ready-made bind and unbind for drivers that need one callback per block and no release hook. The
// driver's list is the record of what is bound: bind adds to it and unbind removes from it.
// Commands other than these two give -EOPNOTSUPP.
int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_block_list,
			       flow_setup_cb_t *cb, void *cb_ident, void *cb_priv, bool ingress_only)
{
	if (ingress_only && f->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
		return -EOPNOTSUPP;
	f->driver_block_list = driver_block_list;
	struct flow_block_cb *block_cb;
	switch (f->command) {
	case FLOW_BLOCK_BIND:
		if (flow_block_cb_is_busy(cb, cb_ident, driver_block_list))
			return -EBUSY;
		block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
		if (IS_ERR(block_cb))
			return (int)PTR_ERR(block_cb);
		// The callback is handed over on the request's list, not put on the block directly. The
		// driver_list link is what makes a second bind of the same pair return -EBUSY.
		list_add_tail(&block_cb->list, &f->cb_list);
		list_add_tail(&block_cb->driver_list, driver_block_list);
		return 0;
	case FLOW_BLOCK_UNBIND:
		block_cb = flow_block_cb_lookup(f->block, cb, cb_ident);
		if (!block_cb)
			return -ENOENT;
		// The framework frees it once it has left the block.
		list_move(&block_cb->list, &f->cb_list);
		list_del(&block_cb->driver_list);
		return 0;
	}
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(flow_block_cb_setup_simple);

/* ---- the indirect registry ---- */

namespace {

struct rhashtable indr_setup_block_ht;

// The key is the value of the device pointer stored in the record, which is why lookups pass &dev,
// the address of a pointer, and not dev itself.
const struct rhashtable_params flow_indr_setup_block_ht_params = {
	.key_len = sizeof(struct net_device *),
	.key_offset = offsetof(struct flow_indr_dev, dev),
	.head_offset = offsetof(struct flow_indr_dev, ht_node),
};

// Guards block_cb_list, the listeners. The per-device records and their callback lists are changed
// under the RTNL instead.
DEFINE_MUTEX(flow_indr_entry_lock);
LIST_HEAD(block_cb_list);

// Finds or creates the device's record and takes one reference on it. Each registered callback
// holds one reference, so the record lives exactly as long as the device has callbacks. Returns
// null if the allocation or the table insert fails.
struct flow_indr_dev *flow_indr_dev_get(struct net_device *dev)
{
	struct flow_indr_dev *indr_dev = flow_indr_dev_lookup(dev);
	if (indr_dev)
		goto inc_ref;
	indr_dev = (struct flow_indr_dev *)kzalloc(sizeof(*indr_dev), GFP_KERNEL);
	if (!indr_dev)
		return nullptr;
	INIT_LIST_HEAD(&indr_dev->cb_list);
	indr_dev->dev = dev;
	if (rhashtable_insert_fast(&indr_setup_block_ht, &indr_dev->ht_node)) {
		kfree(indr_dev);
		return nullptr;
	}
inc_ref:
	indr_dev->refcnt++;
	return indr_dev;
}

void flow_indr_dev_put(struct flow_indr_dev *indr_dev)
{
	if (--indr_dev->refcnt)
		return;
	rhashtable_remove_fast(&indr_setup_block_ht, &indr_dev->ht_node);
	// The record has left the table, but a reader that looked it up under RCU may still be using
	// it, so the free waits for a grace period.
	kfree_rcu(indr_dev, rcu);
}

struct flow_indr_cb *flow_indr_cb_lookup(struct flow_indr_dev *indr_dev, flow_indr_block_bind_cb_t *cb,
					 void *cb_ident)
{
	struct flow_indr_cb *indr_cb;
	list_for_each_entry(indr_cb, &indr_dev->cb_list, list)
		if (indr_cb->cb == cb && indr_cb->cb_ident == cb_ident)
			return indr_cb;
	return nullptr;
}

// Listeners run with the mutex held, so they may sleep, but must not add or remove a listener from
// inside the call: the mutex is not recursive and would deadlock.
void tell_listeners(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_priv,
		    enum flow_block_command command)
{
	mutex_lock(&flow_indr_entry_lock);
	struct flow_indr_block_entry *entry;
	list_for_each_entry(entry, &block_cb_list, list)
		entry->cb(dev, cb, cb_priv, command);
	mutex_unlock(&flow_indr_entry_lock);
}

} // namespace

struct flow_indr_dev *flow_indr_dev_lookup(struct net_device *dev)
{
	return (struct flow_indr_dev *)rhashtable_lookup_fast(&indr_setup_block_ht, &dev);
}

// The caller holds the RTNL. The reference taken first is kept on success and dropped on both
// failures. For a duplicate the count goes from, say, 1 to 2 and back to 1, so the earlier
// registration is untouched; if the callback's allocation fails on a new device, it goes from 1 to
// 0 and the empty record is removed.
int __flow_indr_block_cb_register(struct net_device *dev, void *cb_priv, flow_indr_block_bind_cb_t *cb,
				  void *cb_ident)
{
	ASSERT_RTNL();
	struct flow_indr_dev *indr_dev = flow_indr_dev_get(dev);
	if (!indr_dev)
		return -ENOMEM;
	int err = -EEXIST;
	if (!flow_indr_cb_lookup(indr_dev, cb, cb_ident)) {
		auto *indr_cb = (struct flow_indr_cb *)kzalloc(sizeof(struct flow_indr_cb), GFP_KERNEL);
		err = -ENOMEM;
		if (indr_cb) {
			indr_cb->cb_priv = cb_priv;
			indr_cb->cb = cb;
			indr_cb->cb_ident = cb_ident;
			list_add(&indr_cb->list, &indr_dev->cb_list);
			tell_listeners(dev, cb, cb_priv, FLOW_BLOCK_BIND);
			return 0;
		}
	}
	flow_indr_dev_put(indr_dev);
	return err;
}
EXPORT_SYMBOL_GPL(__flow_indr_block_cb_register);

int flow_indr_block_cb_register(struct net_device *dev, void *cb_priv, flow_indr_block_bind_cb_t *cb,
				void *cb_ident)
{
	rtnl_lock();
	int err = __flow_indr_block_cb_register(dev, cb_priv, cb, cb_ident);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(flow_indr_block_cb_register);

// Does nothing when the device or the pair is unknown. Otherwise the listeners are told while the
// callback still exists, since its cb and cb_priv are passed to them; only then is it unlinked and
// freed, and its reference dropped, which may free the device's record.
void __flow_indr_block_cb_unregister(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_ident)
{
	ASSERT_RTNL();
	struct flow_indr_dev *indr_dev = flow_indr_dev_lookup(dev);
	if (!indr_dev)
		return;
	struct flow_indr_cb *indr_cb = flow_indr_cb_lookup(indr_dev, cb, cb_ident);
	if (!indr_cb)
		return;
	tell_listeners(dev, indr_cb->cb, indr_cb->cb_priv, FLOW_BLOCK_UNBIND);
	list_del(&indr_cb->list);
	kfree(indr_cb);
	flow_indr_dev_put(indr_dev);
}
EXPORT_SYMBOL_GPL(__flow_indr_block_cb_unregister);

void flow_indr_block_cb_unregister(struct net_device *dev, flow_indr_block_bind_cb_t *cb, void *cb_ident)
{
	rtnl_lock();
	__flow_indr_block_cb_unregister(dev, cb, cb_ident);
	rtnl_unlock();
}
EXPORT_SYMBOL_GPL(flow_indr_block_cb_unregister);

void flow_indr_block_call(struct net_device *dev, struct flow_block_offload *bo, enum flow_block_command command)
{
	struct flow_indr_dev *indr_dev = flow_indr_dev_lookup(dev);
	if (!indr_dev)
		return;
	struct flow_indr_cb *indr_cb;
	// The walk is not the deletion-proof kind, so a callback must not unregister itself from here.
	// New registrations go to the head of the list, so the latest one is called first.
	list_for_each_entry(indr_cb, &indr_dev->cb_list, list)
		indr_cb->cb(dev, indr_cb->cb_priv, TC_SETUP_BLOCK, bo);
}
EXPORT_SYMBOL_GPL(flow_indr_block_call);

// The entry is linked in place and stays the caller's memory. It hears only of later changes;
// callbacks registered earlier are not replayed to it.
void flow_indr_add_block_cb(struct flow_indr_block_entry *entry)
{
	mutex_lock(&flow_indr_entry_lock);
	list_add_tail(&entry->list, &block_cb_list);
	mutex_unlock(&flow_indr_entry_lock);
}
EXPORT_SYMBOL_GPL(flow_indr_add_block_cb);

// Taking the mutex waits out a notification round in progress, so once this returns the entry is
// no longer called and its owner may free it.
void flow_indr_del_block_cb(struct flow_indr_block_entry *entry)
{
	mutex_lock(&flow_indr_entry_lock);
	list_del(&entry->list);
	mutex_unlock(&flow_indr_entry_lock);
}
EXPORT_SYMBOL_GPL(flow_indr_del_block_cb);

// Has to succeed before the first registration or lookup, since both use the table.
int flow_indr_table_init(void) { return rhashtable_init(&indr_setup_block_ht, &flow_indr_setup_block_ht_params); }
