// IPv4 state of a device: the in_device with its settings block, the ordered address list
// (primaries by scope, host first; secondaries of a primary's subnet after them), promotion
// of a secondary when its primary goes, the global address hash, address lifetimes and
// their worker, source address selection, and the chains that announce address changes.
// Every change is under the RTNL and announced first as an address message, then on the
// address chain, whose main listener is the FIB.
#include "arp_internal.h"
#include "devinet_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/ip_fib.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/socket.h>

// The settings a namespace's "all" and "default" blocks start from: "default" also
// accepts source routes.
constexpr struct ipv4_devconf devconf_template(bool dflt)
{
	// Setting numbers start at 1 and the array at 0, hence the "- 1" on each index. Settings not
	// named here stay 0.
	struct ipv4_devconf c = {};
	c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
	c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	if (dflt)
		c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
	return c;
}
constinit struct ipv4_devconf ipv4_devconf_template = devconf_template(false);
constinit struct ipv4_devconf ipv4_devconf_dflt_template = devconf_template(true);

// Told of changes already made: NETDEV_UP after an address is listed, NETDEV_DOWN after it is
// unlinked. The callbacks may sleep, so the chain is not called under rcu_read_lock.
BLOCKING_NOTIFIER_HEAD(inet_addr_notifier_chain);
namespace {
// Asked before an address is listed; an error from a callback stops the insertion.
BLOCKING_NOTIFIER_HEAD(inet_addr_validator_chain);

constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1U << IN4_ADDR_HSIZE_SHIFT;
// One table of 256 buckets serves all namespaces, so a lookup must compare the namespace as well
// as the address. Writers hold the RTNL, readers RCU.
struct hlist_head inet_ifaddr_hash[IN4_ADDR_HSIZE];

void inet_ifaddr_lifetime_work(struct work_struct *work);
struct delayed_work check_lifetime_work;

inline u32 inet_addr_hash(const struct net *net, __be32 addr)
{
	u32 val = (u32)addr ^ net->hash_mix;
	return hash_32(val, IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	u32 hash = inet_addr_hash(net, ifa->ifa_local);
	ASSERT_RTNL();
	hlist_add_head_rcu(&ifa->hash, &inet_ifaddr_hash[hash]);
}

void inet_hash_remove(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	// The entry's own next pointer stays usable for a reader standing on it, which is why the
	// memory may be freed only after a grace period.
	hlist_del_init_rcu(&ifa->hash);
}

void inet_rcu_free_ifa(struct rcu_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, rcu_head);
	// The address owns a reference on its in_device, given back only here. An address that was
	// never attached has none.
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

} // namespace

struct in_ifaddr *inet_alloc_ifa(void) { return (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL); }
// Readers may still hold the address from the hash or the device's list, so both the free and the
// put of its in_device wait for a grace period.
void inet_free_ifa(struct in_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

void inet_ifaddr_lifetime_restart(void)
{
	// The worker takes the RTNL its caller may hold: never wait for it.
	cancel_delayed_work(&check_lifetime_work);
	// A delay of 0 makes the worker scan at once and work out its next run anew, so a lifetime
	// shorter than its present sleep is not missed.
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// With devref the caller gets a reference and must drop it. Without it the device is only as
// stable as the RCU or RTNL section the caller is itself in, since the one taken here ends before
// the return.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	struct net_device *result = nullptr;
	struct in_ifaddr *ifa;
	rcu_read_lock();
	ifa = inet_lookup_ifaddr_rcu(net, addr);
	if (!ifa) {
		struct flowi4 fl4 = {};
		fl4.daddr = addr;
		struct fib_result res = {};
		struct fib_table *local;
		// Not an interface address: perhaps a local route of the local table.
		local = fib_get_table(net, RT_TABLE_LOCAL);
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
			result = FIB_RES_DEV(res);
	} else {
		result = ifa->ifa_dev->dev;
	}
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}

// The caller holds RCU or the RTNL for as long as it uses the result, as no reference is taken.
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net *net, __be32 addr)
{
	u32 hash = inet_addr_hash(net, addr);
	struct in_ifaddr *ifa;
	hlist_for_each_entry_rcu(ifa, &inet_ifaddr_hash[hash], hash)
		if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), net))
			return ifa;
	return nullptr;
}

// Runs when the last reference is gone. An in_device not marked dead is reported and left
// allocated, together with its reference on the device, so teardown must set dead before its final
// put.
void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	if (!idev->dead) {
		pr_err("Freeing alive in_device %p\n", idev);
		return;
	}
	dev_put(dev);
	kfree(idev);
}

namespace {

void in_dev_rcu_put(struct rcu_head *head)
{
	struct in_device *idev = container_of(head, struct in_device, rcu_head);
	in_dev_put(idev);
}

struct in_device *in_device_create(struct net_device *dev)
{
	struct in_device *in_dev;
	int err = -ENOMEM;
	ASSERT_RTNL();
	in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
	if (!in_dev)
		goto out;
	// The device gets its own copy of the namespace's "default" settings, so later writes to one
	// block don't reach the other by themselves. The copied sysctl pointer belongs to the default
	// block and is cleared.
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	// No ARP table exists yet, so no ARP settings are made for the device.
	in_dev->arp_parms = nullptr;
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	// This first reference stands for dev->ip_ptr; inetdev_destroy gives it back through
	// in_dev_rcu_put.
	refcount_set(&in_dev->refcnt, 1);
	err = devinet_sysctl_device_register(in_dev);
	if (err) {
		// Marked dead so that the put, which drops the only reference, frees the block and
		// releases the device instead of reporting a live in_device.
		in_dev->dead = 1;
		in_dev_put(in_dev);
		in_dev = nullptr;
		goto out;
	}
	// Multicast state is IGMP's: nothing to start yet.
	__atomic_store_n(&dev->ip_ptr, in_dev, __ATOMIC_RELEASE);
out:
	// Returns the block or an ERR_PTR, never null, so callers must test with IS_ERR.
	return in_dev ?: (struct in_device *)ERR_PTR(err);
}

} // namespace

// ifap is the link that points at the address, either the list head or the ifa_next before it, so
// unlinking needs no search. With destroy 0 the address is unlinked and announced, but the caller
// still owns it and must free it.
void inet_ifaddr_delete(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy, struct nlmsghdr *nlh,
			u32 portid)
{
	struct in_ifaddr *promote = nullptr;
	struct in_ifaddr *ifa, *ifa1;
	struct in_ifaddr __rcu **last_prim;
	struct in_ifaddr *prev_prom = nullptr;
	int do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	ASSERT_RTNL();
	ifa1 = rtnl_dereference(*ifap);
	last_prim = ifap;
	// When the whole in_device goes, a promotion would be undone at once. inetdev_destroy removes
	// the secondaries itself, one call for each.
	if (in_dev->dead)
		goto no_promotions;

	// 1. Deleting a primary: its secondaries go, or the first of them is promoted.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr __rcu **ifap1 = &ifa1->ifa_next;
		while ((ifa = rtnl_dereference(*ifap1)) != nullptr) {
			// Follows the last primary whose scope value is at least that of the deleted one. Its
			// link is where a promoted address must go to keep the list's scope order.
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				// Here ifap1 isn't advanced: after the unlink it already points at the following
				// entry.
				inet_hash_remove(ifa);
				*ifap1 = ifa->ifa_next;
				inet_ifaddr_notify(RTM_DELADDR, ifa, nlh, portid);
				blocking_notifier_call_chain(&inet_addr_notifier_chain, NETDEV_DOWN, ifa);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}

	// 2. The promoted address and those after it leave the FIB while still listed, so the
	// routes of the deleted primary are found and removed with their old source.
	for (ifa = promote; ifa; ifa = rtnl_dereference(ifa->ifa_next)) {
		// Works on all remaining addresses of the subnet, not just the promoted one; the loop near
		// the end adds the others back with their new primary.
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
			fib_del_ifaddr(ifa, ifa1);
	}

no_promotions:
	// 3. Unlink it.
	*ifap = ifa1->ifa_next;
	inet_hash_remove(ifa1);

	// 4. Announce the deletion first, then the promotion.
	inet_ifaddr_notify(RTM_DELADDR, ifa1, nlh, portid);
	blocking_notifier_call_chain(&inet_addr_notifier_chain, NETDEV_DOWN, ifa1);

	if (promote) {
		struct in_ifaddr *next_sec;
		next_sec = rtnl_dereference(promote->ifa_next);
		// Without prev_prom the promoted address stood right behind the deleted one and has moved
		// into its place already.
		if (prev_prom) {
			struct in_ifaddr *last_sec;
			// Taking the promoted address out must come before last_prim is read. Both can be the
			// same link, and reading it first would give the promoted address itself as its own
			// successor, a loop in the list.
			__atomic_store_n(&prev_prom->ifa_next, next_sec, __ATOMIC_RELEASE);
			last_sec = rtnl_dereference(*last_prim);
			__atomic_store_n(&promote->ifa_next, last_sec, __ATOMIC_RELEASE);
			__atomic_store_n(last_prim, promote, __ATOMIC_RELEASE);
		}
		// The flag is cleared before the two announcements, so listeners see the address as a
		// primary.
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		inet_ifaddr_notify(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inet_addr_notifier_chain, NETDEV_UP, promote);
		// Starts from the successor saved before the move, as promote->ifa_next may now lead
		// elsewhere. The promoted address is left to the NETDEV_UP call above.
		for (ifa = next_sec; ifa; ifa = rtnl_dereference(ifa->ifa_next)) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

// Takes ownership of ifa: on each early return it is freed, even where the result is 0 for a zero
// local address, so the caller must not touch it after a failure. ifa_dev must be set and its
// reference held.
int inet_ifaddr_insert(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack)
{
	struct in_ifaddr __rcu **last_primary, **ifap;
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_validator_info ivi;
	struct in_ifaddr *ifa1;
	int ret;

	ASSERT_RTNL();
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	// The IPv6-only flags mean nothing here.
	ifa->ifa_flags &= ~(IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_HOMEADDRESS | IFA_F_TENTATIVE |
			    IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY);
	last_primary = &in_dev->ifa_list;

	ifap = &in_dev->ifa_list;
	ifa1 = rtnl_dereference(*ifap);
	while (ifa1) {
		// Scope values fall along the primaries: host is 254, link 253, universe 0. A new
		// link-scoped primary therefore goes behind the host and link ones and ahead of the
		// universe ones.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				NL_SET_ERR_MSG(extack, "ipv4: Invalid scope value");
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
		ifap = &ifa1->ifa_next;
		ifa1 = rtnl_dereference(*ifap);
	}

	// Let the validators veto the address before it is committed.
	ivi.ivi_addr = ifa->ifa_address;
	ivi.ivi_dev = ifa->ifa_dev;
	ivi.extack = extack;
	ret = blocking_notifier_call_chain(&inet_addr_validator_chain, NETDEV_UP, &ivi);
	ret = notifier_to_errno(ret);
	if (ret) {
		inet_free_ifa(ifa);
		return ret;
	}

	// After the walk ifap is the link at the list's end, which is where a secondary goes. A
	// primary uses the place found by scope instead.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		add_device_randomness(&ifa->ifa_local, sizeof(ifa->ifa_local));
		ifap = last_primary;
	}
	// The new entry's own link needs no ordering, since no reader can reach it until the release
	// store below publishes it.
	__atomic_store_n(&ifa->ifa_next, rtnl_dereference(*ifap), __ATOMIC_RELAXED);
	__atomic_store_n(ifap, ifa, __ATOMIC_RELEASE);

	inet_hash_insert(dev_net(in_dev->dev), ifa);
	inet_ifaddr_lifetime_restart();

	// Announced before the FIB hears of it, so listeners see the address before its routes.
	inet_ifaddr_notify(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inet_addr_notifier_chain, NETDEV_UP, ifa);
	return 0;
}

// Gives the address to the device's in_device and inserts it. Ownership passes here too: without
// an in_device the address is freed and -ENOBUFS returned.
int inet_ifaddr_attach(struct net_device *dev, struct in_ifaddr *ifa)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();
	if (!in_dev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	ipv4_devconf_setall(in_dev);
	if (ifa->ifa_dev != in_dev) {
		// The address needs a reference of its own on the in_device, which its RCU free drops. One
		// already tied to another in_device would lose that reference, hence the warning.
		WARN_ON(ifa->ifa_dev);
		in_dev_hold(in_dev);
		ifa->ifa_dev = in_dev;
	}
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
}

// Returns null for an unknown index or a device without IPv4. No reference is taken, so the caller
// needs its own RCU or RTNL protection to use the result.
struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	struct in_device *in_dev = nullptr;
	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		in_dev = __in_dev_get_rcu(dev);
	rcu_read_unlock();
	return in_dev;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	struct in_ifaddr *ifa;
	ASSERT_RTNL();
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

// Asks whether one configured subnet holds both a and b; two different subnets that hold one each
// don't count. A zero b leaves only a to be tested.
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	const struct in_ifaddr *ifa;
	rcu_read_lock();
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		if (inet_ifa_match(a, ifa)) {
			if (!b || inet_ifa_match(b, ifa)) {
				rcu_read_unlock();
				return 1;
			}
		}
	}
	rcu_read_unlock();
	return 0;
}

// Lifetimes are in seconds and count from ifa_tstamp, which each call restarts, while ifa_cstamp
// keeps the time of the first call. An infinite valid lifetime sets IFA_F_PERMANENT, which makes
// the worker skip the address altogether.
void inet_ifaddr_set_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	unsigned long timeout;
	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	timeout = addrconf_timeout_fixup(valid_lft, HZ);
	if (addrconf_finite_timeout(timeout))
		ifa->ifa_valid_lft = (u32)timeout;
	else
		ifa->ifa_flags |= IFA_F_PERMANENT;
	timeout = addrconf_timeout_fixup(prefered_lft, HZ);
	if (addrconf_finite_timeout(timeout)) {
		// A preferred lifetime of 0 deprecates the address at once, without waiting for the
		// worker.
		if (timeout == 0)
			ifa->ifa_flags |= IFA_F_DEPRECATED;
		ifa->ifa_preferred_lft = (u32)timeout;
	}
	ifa->ifa_tstamp = jiffies;
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = ifa->ifa_tstamp;
}

namespace {

// Each bucket is first scanned under RCU, which finds the next deadline and whether something is
// due. Only then is the RTNL taken and the bucket walked again to make the changes, so a run with
// nothing due never takes that lock.
void inet_ifaddr_lifetime_work(struct work_struct *)
{
	unsigned long now, next, next_sec, next_sched;
	struct in_ifaddr *ifa;
	struct hlist_node *n;
	unsigned int i;

	now = jiffies;
	next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

	for (i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;
		rcu_read_lock();
		hlist_for_each_entry_rcu(ifa, &inet_ifaddr_hash[i], hash) {
			unsigned long age;
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			// A lifetime counts whole seconds, rounding a few ticks up.
			age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
			// With a valid lifetime of 60 and a preferred one of 30, an age of 30 deprecates the
			// address and an age of 60 deletes it. Until 30 the next deadline is the preferred
			// end, from then on the valid end.
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
				change_needed = true;
			} else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
				continue;
			} else if (age >= ifa->ifa_preferred_lft) {
				if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
					next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
				if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
					change_needed = true;
			} else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
				next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;
		rtnl_lock();
		hlist_for_each_entry_safe(ifa, n, &inet_ifaddr_hash[i], hash) {
			unsigned long age;
			// The conditions are tested again because the address may have been given new
			// lifetimes between the two walks.
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
				struct in_ifaddr __rcu **ifap;
				struct in_ifaddr *tmp;
				// Deletion needs the link that points at the address, and the hash entry doesn't
				// hold it, so the device's list is searched.
				ifap = &ifa->ifa_dev->ifa_list;
				tmp = rtnl_dereference(*ifap);
				while (tmp) {
					if (tmp == ifa) {
						inet_ifaddr_delete(ifa->ifa_dev, ifap, 1, nullptr, 0);
						break;
					}
					ifap = &tmp->ifa_next;
					tmp = rtnl_dereference(*ifap);
				}
			} else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
				   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
				ifa->ifa_flags |= IFA_F_DEPRECATED;
				inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	next_sec = round_jiffies_up(next);
	next_sched = next;
	// Take the rounded time unless it is much later.
	if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
		next_sched = next_sec;
	// Read again because the scan may have waited for the RTNL; the delay below is counted from
	// this moment.
	now = jiffies;
	// At least a second from now.
	if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
	mod_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

// The device's addresses in list order: the first takes the new name, each later one
// keeps its alias suffix (or gets ":n") behind the name, cut so the label stays 15 long.
void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	int named = 0;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		char old[IFNAMSIZ], *dot;
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		// The counter is raised before it is used, so a second address without a suffix becomes
		// ":2". When a device is renamed to lan0, its addresses are labelled lan0 and lan0:2.
		if (named++ == 0) {
			inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
			continue;
		}
		dot = strchr(old, ':');
		if (!dot) {
			snprintf(old, IFNAMSIZ, ":%d", named);
			dot = old;
		}
		size_t dlen = strlen(dot), nlen = strlen(dev->name);
		// The label holds 15 characters and a null byte. A name of 14 and the suffix ":2" make 16,
		// so the suffix is written from offset 13, over the last character of the name.
		if (dlen + nlen < IFNAMSIZ)
			memcpy(ifa->ifa_label + nlen, dot, dlen + 1);
		else
			memcpy(ifa->ifa_label + (IFNAMSIZ - dlen - 1), dot, dlen + 1);
		inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

void inetdev_destroy(struct in_device *in_dev)
{
	struct net_device *dev;
	struct in_ifaddr *ifa;
	ASSERT_RTNL();
	dev = in_dev->dev;
	// Set before the loop, so that deletions promote nothing and the final put accepts the block.
	in_dev->dead = 1;
	while ((ifa = rtnl_dereference(in_dev->ifa_list)) != nullptr) {
		// The head is read anew each round until the list is empty. Destroy is 0 because ifa is
		// still needed for the free that follows.
		inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
		inet_free_ifa(ifa);
	}
	// New readers stop finding the block here; the device pointer's reference is dropped only
	// after a grace period, when earlier readers have finished.
	__atomic_store_n(&dev->ip_ptr, (void *)nullptr, __ATOMIC_RELEASE);
	devinet_sysctl_device_unregister(in_dev);
	// The device's neighbours go with its IPv4 configuration.
	arp_ifdown(dev);
	call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

// The notice to the device's peers: gratuitous ARP requests, once ARP exists.
void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
	const struct in_ifaddr *ifa;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (inet_gratuitous_arp_hook)
			inet_gratuitous_arp_hook(dev, ifa->ifa_local);
	}
}

int inet_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	// Without an in_device only two events matter: registration, and an MTU change that makes IPv4
	// possible. A failed creation at registration is passed back as the notifier's error.
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = in_device_create(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno((int)PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
				IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			// A device whose MTU rose back to the minimum carries IPv4 again.
			if (inetdev_valid_mtu(dev->mtu))
				in_device_create(dev);
		}
		goto out;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", __func__);
		__atomic_store_n(&dev->ip_ptr, (void *)nullptr, __ATOMIC_RELEASE);
		break;
	case NETDEV_UP:
		if (!inetdev_valid_mtu(dev->mtu))
			break;
		if (dev->flags & IFF_LOOPBACK) {
			struct in_ifaddr *ifa = inet_alloc_ifa();
			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0x7f000001);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				in_dev_hold(in_dev);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
				ipv4_devconf_setall(in_dev);
				inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
			}
		}
		// Coming up and changing the hardware address tell the peers only if ARP_NOTIFY is set;
		// NETDEV_NOTIFY_PEERS enters below that test and always does.
		[[fallthrough]];
	case NETDEV_CHANGEADDR:
		if (!IN_DEV_ARP_NOTIFY(in_dev))
			break;
		[[fallthrough]];
	case NETDEV_NOTIFY_PEERS:
		inetdev_send_gratuitous_arp(dev, in_dev);
		break;
	case NETDEV_DOWN:
	case NETDEV_PRE_TYPE_CHANGE:
	case NETDEV_POST_TYPE_CHANGE:
		// Multicast state and its hardware filters are IGMP's: none kept yet.
		break;
	case NETDEV_CHANGEMTU:
		if (inetdev_valid_mtu(dev->mtu))
			break;
		// IPv4 is off on a device below the minimum MTU.
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		devinet_sysctl_device_unregister(in_dev);
		devinet_sysctl_device_register(in_dev);
		break;
	}
out:
	return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {.notifier_call = inet_device_event};

// Each namespace owns its two blocks. The initial one finds no earlier settings and keeps the
// templates.
int devinet_net_init(struct net *net)
{
	struct ipv4_devconf *all, *dflt;
	int err = -ENOMEM;
	all = (struct ipv4_devconf *)kmemdup(&ipv4_devconf_template, sizeof(*all), GFP_KERNEL);
	if (!all)
		goto err_alloc_all;
	dflt = (struct ipv4_devconf *)kmemdup(&ipv4_devconf_dflt_template, sizeof(*dflt), GFP_KERNEL);
	if (!dflt)
		goto err_alloc_dflt;
	// Other namespaces start from the initial one's current settings.
	if (!net_eq(net, &init_net) && init_net.ipv4.devconf_all) {
		memcpy(all, init_net.ipv4.devconf_all, sizeof(*all));
		memcpy(dflt, init_net.ipv4.devconf_dflt, sizeof(*dflt));
		// The copied sysctl pointers belong to the initial namespace's registration and must not
		// be shared.
		all->sysctl = dflt->sysctl = nullptr;
	}
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	err = devinet_sysctl_net_register(net);
	if (err)
		goto err_reg;
	return 0;
err_reg:
	// The pointers are cleared before the blocks are freed, and the labels then undo the
	// allocations in reverse order.
	net->ipv4.devconf_all = net->ipv4.devconf_dflt = nullptr;
	kfree(dflt);
err_alloc_dflt:
	kfree(all);
err_alloc_all:
	return err;
}

void devinet_net_exit(struct net *net)
{
	// The settings are unregistered before the memory they refer to is freed.
	devinet_sysctl_net_unregister(net);
	kfree(net->ipv4.devconf_dflt);
	kfree(net->ipv4.devconf_all);
	net->ipv4.devconf_dflt = net->ipv4.devconf_all = nullptr;
}

struct pernet_operations devinet_ops = {
	.init = devinet_net_init,
	.exit = devinet_net_exit,
};

} // namespace

// Null until an implementation is assigned, so it must be tested before each call.
void (*inet_gratuitous_arp_hook)(struct net_device *dev, __be32 addr);

void ipv4_devconf_setall(struct in_device *in_dev) { in_dev->cnf.state = 0xFFFFFFFFU; }

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inet_addr_notifier_chain, nb);
}
int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inet_addr_notifier_chain, nb);
}
int register_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inet_addr_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inet_addr_validator_chain, nb);
}

// The order matters: registering the device notifier replays events for devices that already
// exist, and these need the namespace's default settings, the hash heads and the lifetime work to
// be ready.
int devinet_init(void)
{
	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet_ifaddr_hash[i]);
	INIT_DELAYED_WORK(&check_lifetime_work, inet_ifaddr_lifetime_work);
	int err = register_pernet_subsys(&devinet_ops);
	if (err)
		return err;
	register_netdevice_notifier(&ip_netdev_notifier);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	devinet_rtnl_register();
	register_gifconf(PF_INET, inet_ifconf_fill);
	return 0;
}

// Picks a source address: a primary in dst's subnet if there is one, otherwise the device's first
// primary of fitting scope, otherwise one from another device. Returns 0 if none fits.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	const struct in_ifaddr *ifa;
	__be32 addr = 0;
	unsigned char localnet_scope = RT_SCOPE_HOST;
	struct in_device *in_dev;
	struct net *net = dev_net(dev);

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto no_in_dev;
	if (IN_DEV_ROUTE_LOCALNET(in_dev))
		localnet_scope = RT_SCOPE_LINK;
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		if (ifa->ifa_flags & IFA_F_SECONDARY)
			continue;
		// A larger scope value is narrower. For scope link (253) a host address (254) is skipped,
		// but with ROUTE_LOCALNET it counts as 253 and is allowed.
		if ((ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope) > scope)
			continue;
		if (!dst || inet_ifa_match(dst, ifa)) {
			addr = ifa->ifa_local;
			break;
		}
		// Remembers the first fitting primary as the fallback while the search for one in dst's
		// subnet goes on.
		if (!addr)
			addr = ifa->ifa_local;
	}
	if (addr)
		goto out_unlock;
no_in_dev:
	// Any primary of the namespace that is not link-scoped, loopback first.
	{
		struct net_device *d;
		list_for_each_entry_rcu(d, &net->dev_base_head, dev_list) {
			in_dev = __in_dev_get_rcu(d);
			if (!in_dev)
				continue;
			in_dev_for_each_ifa_rcu(ifa, in_dev) {
				if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope != RT_SCOPE_LINK &&
				    ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					goto out_unlock;
				}
			}
		}
	}
out_unlock:
	rcu_read_unlock();
	return addr;
}

namespace {

// Looks for two things that may come from different entries: a usable address in addr, and in same
// a subnet that holds both local and dst. A zero local or dst matches anything. The caller holds
// RCU.
__be32 inet_confirm_addr_on_device(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	unsigned char localnet_scope = RT_SCOPE_HOST;
	const struct in_ifaddr *ifa;
	__be32 addr = 0;
	int same = 0;
	if (IN_DEV_ROUTE_LOCALNET(in_dev))
		localnet_scope = RT_SCOPE_LINK;
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		unsigned char min_scope = ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope;
		if (!addr && (local == ifa->ifa_local || !local) && min_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				// Is the chosen address in this subnet?
				if (inet_ifa_match(addr, ifa))
					break;
				// No: take this one if its scope fits.
				if (min_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				// This subnet offers no address of fitting scope, so the match is withdrawn and
				// the search goes on.
				same = 0;
			}
		}
	}
	return same ? addr : 0;
}

} // namespace

// With in_dev given only that device is asked, under the caller's RCU section. Otherwise the
// namespace's devices are tried in list order and the first nonzero answer wins; 0 means not
// confirmed.
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	__be32 addr = 0;
	struct net_device *dev;
	if (in_dev)
		return inet_confirm_addr_on_device(in_dev, dst, local, scope);
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			addr = inet_confirm_addr_on_device(in_dev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}
