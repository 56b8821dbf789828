// Stacked devices: each device lists its direct upper and lower neighbours, a master
// upper device first. Links are checked for loops and depth, offered to the notifier chain,
// shown in sysfs when both ends share a namespace, and the depth counters of both stacks
// recomputed. Lists change under the RTNL and are read with RCU.
#include "dev_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/export.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/sysfs.h>

// Builds a graph of devices in which each link is a pair of entries, one in the lower device's
// upper list and one in the upper device's lower list. Linking checks the graph, asks the notifier
// chain, inserts both entries, notifies again and then recomputes levels; unlinking runs the same
// path without the checks or a veto. walk_adjacent is the shared traversal behind the loop checks,
// the level updates and the exported walkers. The limit below bounds both the walk's stacks and
// the sum of levels that a new link may reach.
#define MAX_NEST_DEV 8

// One direction of one link: the entry sits in one device's list and names the neighbour. It is
// freed through rcu, so a reader that reached it before its removal can still follow its list
// pointer.
struct netdev_adjacent {
	// Counted with dev_hold when the entry is made and given back when it is removed.
	struct net_device *dev;
	bool master;
	// Entries with this set are passed over by max_level and by walks that ask for it, so they
	// count neither for loops nor for depth.
	bool ignore;
	// How often this pair was inserted; the entry and its sysfs links go when the last of these is
	// removed.
	u16 ref_nr;
	void *private_;
	struct list_head list;
	struct rcu_head rcu;
};

// Lets code that holds just a list node reach the device without knowing the entry's layout. The
// node must be one embedded in an entry, not the list head.
struct net_device *netdev_adjacent_dev(struct list_head *iter)
{
	return list_entry(iter, struct netdev_adjacent, list)->dev;
}

namespace {

// A master goes first: readers see it complete before it is linked.
void adj_add_head_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *next = head->next;
	n->next = next;
	n->prev = head;
	// The release store publishes n after its own pointers and the entry's fields are written. The
	// back pointer of the old first entry can follow later, as forward walks do not read it.
	__atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
	next->prev = n;
}

struct netdev_adjacent *__netdev_find_adj(struct net_device *adj_dev, struct list_head *adj_list)
{
	struct netdev_adjacent *adj;
	list_for_each_entry(adj, adj_list, list)
		if (adj->dev == adj_dev)
			return adj;
	return nullptr;
}

// A depth-first walk over one direction; fn sees every device reached but the start.
int walk_adjacent(struct net_device *dev, bool upper, bool skip_ignored,
		  int (*fn)(struct net_device *, void *), void *data)
{
	// Room for the path from the start down to the current device, with the entry at which each
	// level was left.
	struct net_device *stack[MAX_NEST_DEV + 1];
	struct list_head *iter_stack[MAX_NEST_DEV + 1];
	int cur = 0;
	struct net_device *now = dev;
	// Starting at the head itself makes the first step below land on the first entry, the same way
	// a resumed level steps on from the entry it had finished.
	struct list_head *iter = upper ? &dev->adj_list.upper : &dev->adj_list.lower;
	for (;;) {
		struct list_head *head = upper ? &now->adj_list.upper : &now->adj_list.lower;
		struct net_device *next = nullptr;
		iter = iter->next;
		while (iter != head) {
			struct netdev_adjacent *adj = list_entry(iter, struct netdev_adjacent, list);
			if (!(skip_ignored && adj->ignore)) {
				next = adj->dev;
				break;
			}
			iter = iter->next;
		}
		if (next) {
			// fn runs before the device's own neighbours are visited. A nonzero result ends the
			// whole walk and becomes its return value. A device reachable over two paths is passed
			// to fn twice.
			int ret = fn(next, data);
			if (ret)
				return ret;
			// Both stacks are full here, so the whole walk ends with 0 instead of writing past
			// them.
			if (cur > MAX_NEST_DEV)
				return 0;
			stack[cur] = now;
			iter_stack[cur++] = iter;
			now = next;
			iter = upper ? &now->adj_list.upper : &now->adj_list.lower;
			continue;
		}
		if (!cur)
			return 0;
		// This level is used up: go back to the device above and carry on after the entry that led
		// down.
		now = stack[--cur];
		iter = iter_stack[cur];
	}
}

int is_target(struct net_device *dev, void *data) { return dev == data; }

// Searches every level above dev, not just its direct uppers; is_target's 1 stops the walk and
// turns into true. dev itself is not tested.
bool netdev_has_upper_dev_ignoring(struct net_device *dev, struct net_device *upper_dev)
{
	return walk_adjacent(dev, true, true, is_target, upper_dev);
}

bool same_net(struct net_device *a, struct net_device *b) { return dev_net(a) == dev_net(b); }

int adj_link_name(char *buf, size_t len, const char *prefix, struct net_device *adj)
{
	return snprintf(buf, len, "%s%s", prefix, adj->name);
}

int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list)
{
	// Six characters of prefix plus a name of up to IFNAMSIZ bytes with its terminator fit in
	// this.
	char linkname[IFNAMSIZ + 7];
	// The address of the list tells the direction: the link appears in dev's directory as "upper_"
	// or "lower_" plus the neighbour's name.
	adj_link_name(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_" : "lower_", adj_dev);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

// Takes a name and not a device because a rename has to remove the link made under the old name.
void netdev_adjacent_sysfs_del(struct net_device *dev, const char *name, struct list_head *dev_list)
{
	char linkname[IFNAMSIZ + 7];
	snprintf(linkname, sizeof(linkname), "%s%s", dev_list == &dev->adj_list.upper ? "upper_" : "lower_", name);
	sysfs_remove_link(&dev->dev.kobj, linkname);
}

bool own_list(struct net_device *dev, struct list_head *list)
{
	return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev, struct list_head *dev_list,
				 void *private_, bool master)
{
	// A pair already present just gains a count; the private_ and master given this time are not
	// stored.
	struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
	if (adj) {
		adj->ref_nr++;
		return 0;
	}
	adj = (struct netdev_adjacent *)kmalloc(sizeof(*adj), GFP_KERNEL);
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = 1;
	adj->private_ = private_;
	adj->ignore = false;
	dev_hold(adj_dev);
	int ret;
	// Links are made before the entry joins the list, so a failure can undo them while no reader
	// has seen the entry.
	if (own_list(dev, dev_list) && same_net(dev, adj_dev)) {
		ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
		if (ret)
			goto free_adj;
	}
	if (master) {
		ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
		if (ret)
			goto remove_symlinks;
		// Masters at the head and others at the tail keep the rule that
		// netdev_master_upper_dev_get relies on: looking at the first entry is enough.
		adj_add_head_rcu(&adj->list, dev_list);
	} else {
		list_add_tail_rcu(&adj->list, dev_list);
	}
	return 0;

remove_symlinks:
	if (own_list(dev, dev_list) && same_net(dev, adj_dev))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
	// Plain kfree suffices, as the entry was never put on a list.
	kfree(adj);
	dev_put(adj_dev);
	return ret;
}

void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev, u16 ref_nr,
				  struct list_head *dev_list)
{
	struct netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
	if (!adj) {
		pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
		WARN_ON(1);
		return;
	}
	// With ref_nr at 2 and 1 to remove, the entry stays with 1; the next such removal takes it
	// down.
	if (adj->ref_nr > ref_nr) {
		adj->ref_nr -= ref_nr;
		return;
	}
	if (adj->master)
		sysfs_remove_link(&dev->dev.kobj, "master");
	// The same test as on insertion, so the links removed are those that were made, provided
	// neither device changed namespace in between without its links being handled.
	if (own_list(dev, dev_list) && same_net(dev, adj_dev))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
	list_del_rcu(&adj->list);
	dev_put(adj_dev);
	// Readers may still stand on the entry, so its memory waits for a grace period.
	kfree_rcu(adj, rcu);
}

int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev, void *private_,
				     bool master)
{
	// Only the lower device's entry carries the master mark; the entry in upper_dev's list is
	// always an ordinary one. If the second insert fails the first is taken back, so a link exists
	// in both lists or in neither.
	int ret = __netdev_adjacent_dev_insert(dev, upper_dev, &dev->adj_list.upper, private_, master);
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_insert(upper_dev, dev, &upper_dev->adj_list.lower, private_, false);
	if (ret) {
		__netdev_adjacent_dev_remove(dev, upper_dev, 1, &dev->adj_list.upper);
		return ret;
	}
	return 0;
}

void __netdev_adjacent_dev_unlink_lists(struct net_device *dev, struct net_device *upper_dev)
{
	__netdev_adjacent_dev_remove(dev, upper_dev, 1, &dev->adj_list.upper);
	__netdev_adjacent_dev_remove(upper_dev, dev, 1, &upper_dev->adj_list.lower);
}

// An empty list gives 0, so a device without neighbours on that side ends up at level 1 after the
// callers add one.
unsigned char max_level(struct list_head *list, bool upper)
{
	unsigned char max = 0;
	struct netdev_adjacent *adj;
	list_for_each_entry(adj, list, list) {
		if (adj->ignore)
			continue;
		unsigned char l = upper ? adj->dev->upper_level : adj->dev->lower_level;
		if (l > max)
			max = l;
	}
	return max;
}

// Has the signature of a walk callback and returns 0 so that the walk goes on.
int update_upper_level(struct net_device *dev, void *)
{
	dev->upper_level = max_level(&dev->adj_list.upper, true) + 1;
	return 0;
}

int update_lower_level(struct net_device *dev, void *)
{
	dev->lower_level = max_level(&dev->adj_list.lower, false) + 1;
	return 0;
}

// A new or lost link changes upper_level for dev and everything below it, and lower_level for
// upper_dev and everything above it. Each start is computed first because the walk skips it and
// its neighbours build on it. If upper_dev has upper_level 2, dev gets 3 and a device right below
// dev gets 4. A device under two parents is recomputed on each path, so its last visit sees both
// parents' new values.
void update_levels(struct net_device *dev, struct net_device *upper_dev)
{
	update_upper_level(dev, nullptr);
	walk_adjacent(dev, false, true, update_upper_level, nullptr);
	update_lower_level(upper_dev, nullptr);
	walk_adjacent(upper_dev, true, true, update_lower_level, nullptr);
}

// Needs the RTNL. Returns -EBUSY for a device linked to itself, a loop or a different master
// already in place, -EEXIST for a link already there, -EMLINK for too deep a stack, or the error
// of a subscriber or of the insertion.
int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master, void *upper_priv,
			    void *upper_info, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_changeupper_info changeupper_info = {};
	changeupper_info.info.dev = dev;
	changeupper_info.info.extack = extack;
	changeupper_info.upper_dev = upper_dev;
	changeupper_info.master = master;
	changeupper_info.linking = true;
	changeupper_info.upper_info = upper_info;
	ASSERT_RTNL();

	if (dev == upper_dev)
		return -EBUSY;
	// upper_dev below dev already: the link would close a loop.
	if (netdev_has_upper_dev_ignoring(upper_dev, dev))
		return -EBUSY;
	// The sum is the length of the longest chain through the new link. Levels 5 and 3 make 8 and
	// pass; 5 and 4 make 9 and are refused.
	if ((int)dev->lower_level + upper_dev->upper_level > MAX_NEST_DEV)
		return -EMLINK;
	if (!master) {
		// An indirect upper counts as well, so dev cannot get a direct link to a device it already
		// reaches through others.
		if (netdev_has_upper_dev_ignoring(dev, upper_dev))
			return -EEXIST;
	} else {
		// A device has at most one master; asking again for the same one is told apart from asking
		// for another.
		struct net_device *master_dev = netdev_master_upper_dev_get(dev);
		if (master_dev)
			return master_dev == upper_dev ? -EEXIST : -EBUSY;
	}

	// Subscribers can refuse here while nothing has changed yet.
	int ret = notifier_to_errno(netdev_chain_call_info(NETDEV_PRECHANGEUPPER, &changeupper_info.info));
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, upper_priv, master);
	if (ret)
		return ret;
	ret = notifier_to_errno(netdev_chain_call_info(NETDEV_CHANGEUPPER, &changeupper_info.info));
	if (ret) {
		// A refusal at this point takes the entries out again. The levels need no repair because
		// they are recomputed only after this call succeeds.
		__netdev_adjacent_dev_unlink_lists(dev, upper_dev);
		return ret;
	}
	update_levels(dev, upper_dev);
	return 0;
}

} // namespace

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack)
{
	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, extack);
}
EXPORT_SYMBOL(netdev_upper_dev_link);

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, extack);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link);

// Needs the RTNL. The notifier results are dropped, so subscribers can react but cannot stop the
// unlinking.
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_notifier_changeupper_info changeupper_info = {};
	ASSERT_RTNL();
	changeupper_info.info.dev = dev;
	changeupper_info.upper_dev = upper_dev;
	// Worked out before the entries go, since afterwards dev's list no longer shows whether
	// upper_dev was its master.
	changeupper_info.master = netdev_master_upper_dev_get(dev) == upper_dev;
	changeupper_info.linking = false;
	netdev_chain_call_info(NETDEV_PRECHANGEUPPER, &changeupper_info.info);
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev);
	netdev_chain_call_info(NETDEV_CHANGEUPPER, &changeupper_info.info);
	update_levels(dev, upper_dev);
}
EXPORT_SYMBOL(netdev_upper_dev_unlink);

// Looks at every level above dev and, unlike the check made when linking, does not pass over
// ignored entries.
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	return walk_adjacent(dev, true, false, is_target, upper_dev);
}
EXPORT_SYMBOL(netdev_has_upper_dev);

bool netdev_has_any_upper_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	return !list_empty(&dev->adj_list.upper);
}
EXPORT_SYMBOL(netdev_has_any_upper_dev);

bool netdev_has_any_lower_dev(struct net_device *dev) { return !list_empty(&dev->adj_list.lower); }

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	ASSERT_RTNL();
	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	// A master is inserted at the head, so if the first entry is not one, there is none.
	struct netdev_adjacent *upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get);

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	// One read serves both the empty test and the entry, so a change to the list between the two
	// cannot turn the head into a supposed entry. The caller holds the RCU read lock instead of
	// the RTNL.
	struct list_head *first = READ_ONCE(dev->adj_list.upper.next);
	if (first == &dev->adj_list.upper)
		return nullptr;
	struct netdev_adjacent *upper = list_entry(first, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);

// The caller keeps the RCU read lock for the whole walk, including the calls of fn. Ignored
// entries are visited too, and a nonzero result from fn ends the walk.
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *, void *), void *data)
{
	return walk_adjacent(dev, true, false, fn, data);
}
EXPORT_SYMBOL(netdev_walk_all_upper_dev_rcu);

int netdev_walk_all_lower_dev(struct net_device *dev, int (*fn)(struct net_device *, void *), void *data)
{
	return walk_adjacent(dev, false, false, fn, data);
}
EXPORT_SYMBOL(netdev_walk_all_lower_dev);

// Runs after dev->name has changed: the old link goes by oldname and the new one takes the current
// name. Only the neighbours' directories are touched, as dev's own links bear the neighbours'
// names. When eth0 below a bond becomes lan0, the bond's "lower_eth0" turns into "lower_lan0".
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);
	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
		(void)netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
		(void)netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
	}
}

namespace {

// The links between dev and its neighbours that share its namespace, both directions.
void adjacent_links(struct net_device *dev, bool add)
{
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);
	struct {
		struct list_head *own;
		bool upper;
	} sides[] = {{&dev->adj_list.upper, true}, {&dev->adj_list.lower, false}};
	for (auto &side : sides) {
		list_for_each_entry(iter, side.own, list) {
			if (!net_eq(net, dev_net(iter->dev)))
				continue;
			// Seen from an upper neighbour dev is a lower device, and the other way round, so the
			// neighbour's link belongs to its opposite list.
			struct list_head *theirs = side.upper ? &iter->dev->adj_list.lower : &iter->dev->adj_list.upper;
			if (add) {
				(void)netdev_adjacent_sysfs_add(iter->dev, dev, theirs);
				(void)netdev_adjacent_sysfs_add(dev, iter->dev, side.own);
			} else {
				netdev_adjacent_sysfs_del(iter->dev, dev->name, theirs);
				netdev_adjacent_sysfs_del(dev, iter->dev->name, side.own);
			}
		}
	}
}

} // namespace

// The filter compares with dev's current namespace, so for a move this runs before the namespace
// is switched and netdev_adjacent_add_links after it.
void netdev_adjacent_del_links(struct net_device *dev) { adjacent_links(dev, false); }
void netdev_adjacent_add_links(struct net_device *dev) { adjacent_links(dev, true); }
