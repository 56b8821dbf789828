// TUN/TAP devices: an interface whose wire is a file. Every open file of the device "net/tun"
// bound to an interface is one of its queues; the first TUNSETIFF makes the interface, later
// ones (multi-queue, or a persistent interface) join it. This file holds the device file's
// open, release, poll and ioctl set, queue attach and detach, the interface's device,
// device-control and link operations, and the notifier that keeps ring sizes in step with
// the transmit queue length. Packets move in tun_data.cpp.
#include "tun_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/fasync.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/miscdevice.h>
#include <ombri/module.h>
#include <ombri/net_namespace.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/crc32.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/sockios.h>

#define DRV_NAME "tun"
#define DRV_VERSION "1.6"
#define DRV_DESCRIPTION "Universal TUN/TAP device driver"

namespace {

// The ioctl path copies this many bytes of struct ifreq in and out. A 32-bit caller's request is 8
// bytes shorter, so with IFREQ_COMPAT the tail of the kernel's copy keeps the zeros set in
// tun_file_ioctl.
constexpr int IFREQ_NATIVE = 40;
constexpr int IFREQ_COMPAT = 32;
static_assert(sizeof(struct ifreq) == IFREQ_NATIVE, "ifreq");

// Call with the RTNL held. The condition passed is the constant true, so lockdep will not notice a
// caller that forgot the lock.
struct tun_device *tun_rtnl(struct tun_queue *tfile) { return rcu_dereference_protected(tfile->bound_to, true); }

// True when the caller may not join the interface. An owner and a group that are set must both
// match, and CAP_NET_ADMIN in the interface's user namespace overrides either mismatch. With owner
// 1000 and no group, a caller with euid 1001 needs the capability; with neither set, nobody is
// turned away here.
bool tun_not_capable(struct tun_device *tun)
{
	const struct cred *cred = current_cred();
	struct net *net = dev_net(tun->dev);
	return ((uid_valid(tun->owner) && !uid_eq(cred->euid, tun->owner)) ||
		(gid_valid(tun->group) && !in_egroup_p(tun->group))) &&
	       !ns_capable(net->user_ns, CAP_NET_ADMIN);
}

// Walks the number of queues allocated, not the number in use, so a queue stopped before the count
// shrank is woken too.
void tun_wake_all(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

// Call after any change of queue_count, so the stack picks among the slots of queues[] that are
// filled.
void tun_set_real_num_queues(struct tun_device *tun)
{
	netif_set_real_num_tx_queues(tun->dev, tun->queue_count);
	netif_set_real_num_rx_queues(tun->dev, tun->queue_count);
}

// Undoes tun_queue_disable. It just takes the queue off the detached list; giving it a slot in
// queues[] again is left to tun_queue_attach, and a queue being closed gets none.
void tun_queue_enable(struct tun_device *tun, struct tun_queue *tfile)
{
	tfile->detached_from = nullptr;
	list_del_init(&tfile->next);
	--tun->disabled_count;
}

// Parks a queue that has already lost its slot in queues[]. From here on detached_from being
// non-null is what marks it as disabled, and it still counts towards TUN_MAX_QUEUES through
// disabled_count.
void tun_queue_disable(struct tun_device *tun, struct tun_queue *tfile)
{
	tfile->detached_from = tun;
	list_add_tail(&tfile->next, &tun->detached_queues);
	++tun->disabled_count;
}

// Runs once for a newly attached queue. napi_on records the choice for the life of the attachment,
// and the disable and delete helpers below rely on it to leave a never-added context alone.
// Fragment mode without NAPI is dropped.
void tun_napi_setup(struct tun_device *tun, struct tun_queue *tfile, bool napi, bool napi_frags)
{
	tfile->napi_on = napi;
	tfile->napi_frags_on = napi && napi_frags;
	if (napi) {
		netif_napi_add(tun->dev, &tfile->napi_ctx, tun_napi_poll_rx, TUN_NAPI_WEIGHT);
		napi_enable(&tfile->napi_ctx);
	}
}

void tun_napi_disable(struct tun_queue *tfile)
{
	if (tfile->napi_on)
		napi_disable(&tfile->napi_ctx);
}

void tun_napi_del(struct tun_queue *tfile)
{
	if (tfile->napi_on)
		netif_napi_del(&tfile->napi_ctx);
}

bool tun_queue_is_disabled(const struct tun_queue *tfile) { return tfile->detached_from != nullptr; }

// Gives the file's queue a slot in the interface, either for the first time or after TUNSETQUEUE
// parked it. Call with the RTNL held. The steps that can fail come first, so an error leaves the
// counts, the slots and the socket reference as they were.
int tun_queue_attach(struct tun_device *tun, struct file *file, bool skip_filter, bool napi, bool napi_frags,
		     bool publish)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct net_device *dev = tun->dev;
	int err = security_tun_dev_attach(tfile->socket.sk, tun->lsm_blob);
	if (err < 0)
		return err;
	// A file that is bound and not parked already owns a slot; a parked one is still bound but may
	// come back.
	if (rcu_dereference_protected(tfile->bound_to, true) && !tun_queue_is_disabled(tfile))
		return -EINVAL;
	if (!(tun->flags & IFF_MULTI_QUEUE) && tun->queue_count == 1)
		return -EBUSY;
	// A parked queue is already included in disabled_count, so bringing it back does not raise the
	// total and skips the limit.
	if (!tun_queue_is_disabled(tfile) && tun->queue_count + tun->disabled_count == TUN_MAX_QUEUES)
		return -E2BIG;
	// The filter belongs to the interface but is enforced per socket, so a queue that joins later
	// has to be given its own copy of the attachment.
	if (!skip_filter && tun->classic_filter_on) {
		lock_sock(tfile->socket.sk);
		err = sk_attach_filter(sockopt_kernel(&tun->classic_filter), tfile->socket.sk);
		release_sock(tfile->socket.sk);
		if (err)
			return err;
	}
	// A file is opened with a ring of size 0, which gets its real size here. A parked queue needs
	// no resize, because tun_rings_resize includes the detached list.
	if (!tun_queue_is_disabled(tfile)) {
		err = ptr_ring_resize(&tfile->ring, (int)dev->tx_queue_len, GFP_KERNEL, tun_ptr_free);
		if (err)
			return -ENOMEM;
	}
	// The new queue takes the first free slot: with 2 queues in slots 0 and 1, it becomes index 2.
	tfile->index = (u16)tun->queue_count;
	// Deleting an interface marks its sockets shut for receive. Clearing the mark lets the same
	// open file be bound to another interface and read from it.
	tfile->socket.sk->sk_shutdown &= ~RCV_SHUTDOWN;
	if (tun_queue_is_disabled(tfile)) {
		tun_queue_enable(tun, tfile);
		// Parking disabled this context without deleting it, so it is enabled again rather than
		// added a second time. The napi arguments are not used on this path.
		if (tfile->napi_on)
			napi_enable(&tfile->napi_ctx);
	} else {
		// The attachment holds its own reference on the socket, apart from the one from open.
		// Parking keeps it; a clean detach or the removal of the interface drops it.
		sock_hold(&tfile->sk);
		tun_napi_setup(tun, tfile, napi, napi_frags);
	}
	// For an interface that is still being built the caller passes false and sets bound_to itself
	// once registration has succeeded.
	if (publish)
		rcu_assign_pointer(tfile->bound_to, tun);
	// Both pointers are published after the queue is set up, and the slot is filled before the
	// count grows, so the count does not cover an empty slot.
	rcu_assign_pointer(tun->queues[tun->queue_count], tfile);
	tun->queue_count++;
	tun_set_real_num_queues(tun);
	return 0;
}

// Takes a queue off its interface, with the RTNL held. With clean set the file is closing and
// everything it holds is released; without it the queue is parked and can return through
// tun_queue_attach.
void tun_queue_detach(struct tun_queue *tfile, bool clean)
{
	struct tun_device *tun = tun_rtnl(tfile);
	if (!tun)
		tun = tfile->detached_from;
	// A context must be disabled before it is deleted. A parked queue had its context disabled
	// when it was parked, and napi_disable on an already disabled context would wait forever.
	if (tun && clean) {
		if (!tun_queue_is_disabled(tfile))
			tun_napi_disable(tfile);
		tun_napi_del(tfile);
	}
	if (tun && !tun_queue_is_disabled(tfile)) {
		u16 index = tfile->index;
		// Slots stay dense by moving the last queue into the hole. With 4 queues, detaching index
		// 1 moves queue 3 to slot 1 and sets its index to 1, slot 3 is cleared and the count
		// becomes 3. Detaching the last queue moves it onto itself, and then the slot is cleared.
		struct tun_queue *last = rcu_dereference_protected(tun->queues[tun->queue_count - 1], true);
		rcu_assign_pointer(tun->queues[index], last);
		last->index = index;
		RCU_INIT_POINTER(tun->queues[tun->queue_count - 1], nullptr);
		--tun->queue_count;
		if (clean) {
			RCU_INIT_POINTER(tfile->bound_to, nullptr);
			sock_put(&tfile->sk);
		} else {
			// bound_to is left set for a parked queue, so a later ioctl or release still finds the
			// interface through it.
			tun_queue_disable(tun, tfile);
			tun_napi_disable(tfile);
		}
		// Readers that fetched this queue from the array before the swap may still be adding to
		// its ring. Draining before they finish would leave their packets behind.
		synchronize_net();
		// After the decrement, queue_count is the index that has just gone out of use: 3 in the
		// case of 4 queues becoming 3. Flow entries naming it must go.
		tun_flow_delete_by_queue(tun, (u16)tun->queue_count);
		tun_queue_drain(tfile);
		tun_set_real_num_queues(tun);
	} else if (tun && clean && tun_queue_is_disabled(tfile)) {
		// Closing a parked queue: it has no slot to give up, so it is unlinked from the detached
		// list and the attachment's reference is dropped.
		tun_queue_enable(tun, tfile);
		sock_put(&tfile->sk);
	}
	if (clean) {
		// The last queue is gone, parked ones included. A persistent interface stays, without
		// carrier, until a file joins it again; another is unregistered, unless it is not yet
		// registered or already on its way out.
		if (tun && tun->queue_count == 0 && tun->disabled_count == 0) {
			netif_carrier_off(tun->dev);
			if (!(tun->flags & IFF_PERSIST) && tun->dev->reg_state == NETREG_REGISTERED)
				unregister_netdevice(tun->dev);
		}
		ptr_ring_cleanup(&tfile->ring, tun_ptr_free);
		sock_put(&tfile->sk);
	}
}

// Cuts all queues loose when the interface goes away. The first pass stops NAPI, wakes sleepers
// and clears bound_to; after a grace period the second pass drains the rings and drops references.
// The files stay open and can be bound again.
void tun_detach_every_queue(struct net_device *dev)
{
	struct tun_device *tun = tun_of(dev);
	struct tun_queue *tfile, *tmp;
	unsigned int n = tun->queue_count;
	for (unsigned int i = 0; i < n; i++) {
		tfile = rcu_dereference_protected(tun->queues[i], true);
		tun_napi_disable(tfile);
		// The shutdown mark has to be set before the wake-up, so a reader that is woken sees it
		// and does not go back to sleep.
		tfile->socket.sk->sk_shutdown = RCV_SHUTDOWN;
		tfile->socket.sk->sk_data_ready(tfile->socket.sk);
		RCU_INIT_POINTER(tfile->bound_to, nullptr);
		--tun->queue_count;
	}
	list_for_each_entry(tfile, &tun->detached_queues, next) {
		tfile->socket.sk->sk_shutdown = RCV_SHUTDOWN;
		tfile->socket.sk->sk_data_ready(tfile->socket.sk);
		RCU_INIT_POINTER(tfile->bound_to, nullptr);
	}
	BUG_ON(tun->queue_count != 0);
	// Waits for readers that got hold of a queue through either pointer before it was cleared.
	// Afterwards nothing new enters the rings, and draining them is final.
	synchronize_net();
	// queue_count is already 0 here, so the loop runs on n, the count saved at the start; the
	// slots themselves are still filled.
	for (unsigned int i = 0; i < n; i++) {
		tfile = rcu_dereference_protected(tun->queues[i], true);
		RCU_INIT_POINTER(tun->queues[i], nullptr);
		tun_napi_del(tfile);
		tun_queue_drain(tfile);
		sock_put(&tfile->sk);
	}
	// The safe form of the loop is needed because tun_queue_enable unlinks the entry being
	// visited.
	list_for_each_entry_safe(tfile, tmp, &tun->detached_queues, next) {
		tun_napi_del(tfile);
		tun_queue_enable(tun, tfile);
		tun_queue_drain(tfile);
		sock_put(&tfile->sk);
	}
	BUG_ON(tun->disabled_count != 0);
	// Returns the module reference that TUNSETPERSIST took, since a persistent interface can be
	// deleted without that flag being cleared first.
	if (tun->flags & IFF_PERSIST)
		module_put(THIS_MODULE);
}

// ---- interface operations ----

void tun_dev_uninit(struct net_device *dev) { tun_detach_every_queue(dev); }

int tun_dev_open(struct net_device *dev)
{
	tun_wake_all(dev);
	return 0;
}

int tun_dev_stop(struct net_device *dev)
{
	netif_tx_stop_all_queues(dev);
	return 0;
}

void tun_dev_set_rx_mode(struct net_device *) {}

// Sums over possible rather than online CPUs, so the counts of a CPU that has gone offline are not
// lost.
void tun_dev_stats(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	struct tun_device *tun = tun_of(dev);
	u64 rx_dropped = 0, tx_dropped = 0, rx_frame_errors = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const struct tun_cpu_counters *c = per_cpu_ptr(tun->counters, cpu);
		stats->rx_packets += READ_ONCE(c->rx_packets);
		stats->rx_bytes += READ_ONCE(c->rx_bytes);
		stats->tx_packets += READ_ONCE(c->tx_packets);
		stats->tx_bytes += READ_ONCE(c->tx_bytes);
		rx_dropped += __atomic_load_n(&c->rx_dropped, __ATOMIC_RELAXED);
		tx_dropped += __atomic_load_n(&c->tx_dropped, __ATOMIC_RELAXED);
		rx_frame_errors += __atomic_load_n(&c->rx_frame_errors, __ATOMIC_RELAXED);
	}
	stats->rx_dropped = rx_dropped;
	stats->rx_frame_errors = rx_frame_errors;
	stats->tx_dropped = tx_dropped;
}

// Bits in TUN_USER_FEATURES pass just when the program behind the file accepted them through
// TUNSETOFFLOAD; other bits pass untouched. If the program did not ask for TSO it is masked out
// here, while scatter-gather is not affected.
netdev_features_t tun_dev_fix_features(struct net_device *dev, netdev_features_t features)
{
	struct tun_device *tun = tun_of(dev);
	return (features & tun->user_features) | (features & ~TUN_USER_FEATURES);
}

// Carrier means that something is attached at the far end, so it cannot be raised while no queue
// is active. Parked queues do not count.
int tun_dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier) {
		if (!tun_of(dev)->queue_count)
			return -EPERM;
		netif_carrier_on(dev);
	} else {
		netif_carrier_off(dev);
	}
	return 0;
}

// The headroom can be raised above TUN_RX_PAD but not lowered below it.
void tun_dev_set_headroom(struct net_device *dev, int new_hr)
{
	tun_of(dev)->rx_headroom = new_hr < TUN_RX_PAD ? TUN_RX_PAD : new_hr;
}

// The address of this table also identifies the kind of interface: tun_bind_interface compares
// netdev_ops with it, and with tap_netdev_ops, before treating a device's private area as a
// tun_device.
const struct net_device_ops tun_netdev_ops = {
	.ndo_uninit = tun_dev_uninit,
	.ndo_open = tun_dev_open,
	.ndo_stop = tun_dev_stop,
	.ndo_start_xmit = tun_dev_xmit,
	.ndo_select_queue = tun_pick_queue,
	.ndo_get_stats64 = tun_dev_stats,
	.ndo_fix_features = tun_dev_fix_features,
	.ndo_change_carrier = tun_dev_change_carrier,
	.ndo_set_rx_headroom = tun_dev_set_headroom,
};

const struct net_device_ops tap_netdev_ops = {
	.ndo_uninit = tun_dev_uninit,
	.ndo_open = tun_dev_open,
	.ndo_stop = tun_dev_stop,
	.ndo_start_xmit = tun_dev_xmit,
	.ndo_features_check = passthru_features_check,
	.ndo_select_queue = tun_pick_queue,
	.ndo_set_rx_mode = tun_dev_set_rx_mode,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = tun_dev_stats,
	.ndo_fix_features = tun_dev_fix_features,
	.ndo_change_carrier = tun_dev_change_carrier,
	.ndo_set_rx_headroom = tun_dev_set_headroom,
};

// ---- device control ----

void tun_ethtool_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	snprintf(info->driver, sizeof(info->driver), "%s", DRV_NAME);
	snprintf(info->version, sizeof(info->version), "%s", DRV_VERSION);
	snprintf(info->bus_info, sizeof(info->bus_info), "%s",
		 (tun_of(dev)->flags & TUN_TYPE_MASK) == IFF_TUN ? "tun" : "tap");
}

u32 tun_ethtool_get_msglevel(struct net_device *) { return (u32)-EOPNOTSUPP; }
void tun_ethtool_set_msglevel(struct net_device *, u32) {}

int tun_ethtool_get_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
	ec->rx_max_coalesced_frames = tun_of(dev)->rx_batch;
	return 0;
}

// A value above TUN_RX_BATCH_MAX is cut down to it without an error, so a caller has to read the
// setting back to learn what took effect.
int tun_ethtool_set_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
	u32 frames = ec->rx_max_coalesced_frames;
	tun_of(dev)->rx_batch = frames > TUN_RX_BATCH_MAX ? TUN_RX_BATCH_MAX : frames;
	return 0;
}

int tun_ethtool_get_link_settings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	memcpy(cmd, &tun_of(dev)->link_settings, sizeof(*cmd));
	return 0;
}

// The settings are just stored and handed back; nothing here acts on speed or duplex.
int tun_ethtool_set_link_settings(struct net_device *dev, const struct ethtool_link_ksettings *cmd)
{
	memcpy(&tun_of(dev)->link_settings, cmd, sizeof(*cmd));
	return 0;
}

const struct ethtool_ops tun_ethtool_ops = {
	.get_drvinfo = tun_ethtool_drvinfo,
	.get_msglevel = tun_ethtool_get_msglevel,
	.set_msglevel = tun_ethtool_set_msglevel,
	.get_link = ethtool_op_get_link,
	.get_coalesce = tun_ethtool_get_coalesce,
	.set_coalesce = tun_ethtool_set_coalesce,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_link_ksettings = tun_ethtool_get_link_settings,
	.set_link_ksettings = tun_ethtool_set_link_settings,
};

void tun_default_link_settings(struct tun_device *tun)
{
	memset(&tun->link_settings, 0, sizeof(tun->link_settings));
	tun->link_settings.base.speed = SPEED_10;
	tun->link_settings.base.duplex = DUPLEX_FULL;
	tun->link_settings.base.port = PORT_TP;
	tun->link_settings.base.phy_address = 0;
	tun->link_settings.base.autoneg = AUTONEG_DISABLE;
}

// Destructor of a registered interface. Uninit has detached the queues by then, which is why a
// non-empty detached list is treated as a bug.
void tun_dev_free(struct net_device *dev)
{
	struct tun_device *tun = tun_of(dev);
	BUG_ON(!list_empty(&tun->detached_queues));
	free_percpu(tun->counters);
	tun_flow_table_flush(tun);
	security_tun_dev_free_security(tun->lsm_blob);
}

// The interface's own files in class "net": its flags, owner and group.
struct tun_device *tun_of_sysfs(struct device *d) { return tun_of(container_of(d, struct net_device, dev)); }

ssize_t tun_flags_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", tun_of_sysfs(d)->flags & 0x7933);
}

// The id is translated into the reader's user namespace, so two readers may see different numbers.
// An interface without an owner shows -1.
ssize_t tun_owner_show(struct device *d, struct device_attribute *, char *buf)
{
	struct tun_device *tun = tun_of_sysfs(d);
	if (!uid_valid(tun->owner))
		return sprintf(buf, "-1\n");
	return sprintf(buf, "%u\n", from_kuid_munged(current_user_ns(), tun->owner));
}

ssize_t tun_group_show(struct device *d, struct device_attribute *, char *buf)
{
	struct tun_device *tun = tun_of_sysfs(d);
	if (!gid_valid(tun->group))
		return sprintf(buf, "-1\n");
	return sprintf(buf, "%u\n", from_kgid_munged(current_user_ns(), tun->group));
}

struct device_attribute dev_attr_tun_flags = __ATTR(tun_flags, 0444, tun_flags_show, nullptr);
struct device_attribute dev_attr_owner = __ATTR(owner, 0444, tun_owner_show, nullptr);
struct device_attribute dev_attr_group = __ATTR(group, 0444, tun_group_show, nullptr);
struct attribute *tun_dev_attrs[] = {&dev_attr_tun_flags.attr, &dev_attr_owner.attr, &dev_attr_group.attr, nullptr};
const struct attribute_group tun_attr_group = {.name = nullptr, .attrs = tun_dev_attrs};

// Runs inside alloc_netdev_mqs, before the interface flags are known. What depends on TUN or TAP
// therefore waits for tun_dev_init_type.
void tun_dev_setup(struct net_device *dev)
{
	struct tun_device *tun = tun_of(dev);
	tun->owner = INVALID_UID;
	tun->group = INVALID_GID;
	tun_default_link_settings(tun);
	dev->ethtool_ops = &tun_ethtool_ops;
	dev->sysfs_groups[0] = &tun_attr_group;
	// Has the networking core free the net_device itself once the destructor has run, so
	// tun_dev_free releases just what hangs off it.
	dev->needs_free_netdev = true;
	dev->priv_destructor = tun_dev_free;
	dev->tx_queue_len = 500;
}

// Needs the type bits in tun->flags, and must run before registration. TUN carries bare packets
// with no link header or address; TAP is set up as Ethernet with a random address.
void tun_dev_init_type(struct net_device *dev)
{
	struct tun_device *tun = tun_of(dev);
	if ((tun->flags & TUN_TYPE_MASK) == IFF_TUN) {
		dev->netdev_ops = &tun_netdev_ops;
		dev->header_ops = nullptr;
		dev->hard_header_len = 0;
		dev->addr_len = 0;
		dev->mtu = 1500;
		dev->type = ARPHRD_NONE;
		dev->flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
	} else {
		dev->netdev_ops = &tap_netdev_ops;
		ether_setup(dev);
		dev->priv_flags &= ~IFF_TX_SKB_SHARING;
		dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
		eth_hw_addr_random(dev);
	}
	dev->min_mtu = ETH_MIN_MTU;
	// Depends on the header length set above: 65535 for TUN, and 65535 - 14 = 65521 for TAP.
	dev->max_mtu = 65535 - dev->hard_header_len;
}

// ---- the link kind: interfaces come only from the device file ----

int tun_rtnl_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
	NL_SET_ERR_MSG(extack, "tun/tap creation via rtnetlink is not supported.");
	return -EOPNOTSUPP;
}

// Must cover the most that tun_rtnl_fill can write, or a dump fails with -EMSGSIZE. It counts nine
// attributes, and each takes 8 bytes with header and padding, 72 in all. Owner, group and the two
// queue counts are reserved even when they are not sent.
size_t tun_rtnl_get_size(const struct net_device *dev)
{
	return nla_total_size(1) + nla_total_size(4) * 2 + nla_total_size(1) * 4 + nla_total_size(4) * 2;
}

int tun_rtnl_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct tun_device *tun = tun_of(dev);
	if (nla_put_u8(skb, IFLA_TUN_TYPE, (u8)(tun->flags & TUN_TYPE_MASK)))
		return -EMSGSIZE;
	if (uid_valid(tun->owner) &&
	    nla_put_u32(skb, IFLA_TUN_OWNER, from_kuid_munged(current_user_ns(), tun->owner)))
		return -EMSGSIZE;
	if (gid_valid(tun->group) &&
	    nla_put_u32(skb, IFLA_TUN_GROUP, from_kgid_munged(current_user_ns(), tun->group)))
		return -EMSGSIZE;
	if (nla_put_u8(skb, IFLA_TUN_PI, !(tun->flags & IFF_NO_PI)) ||
	    nla_put_u8(skb, IFLA_TUN_VNET_HDR, !!(tun->flags & IFF_VNET_HDR)) ||
	    nla_put_u8(skb, IFLA_TUN_PERSIST, !!(tun->flags & IFF_PERSIST)) ||
	    nla_put_u8(skb, IFLA_TUN_MULTI_QUEUE, !!(tun->flags & IFF_MULTI_QUEUE)))
		return -EMSGSIZE;
	if (tun->flags & IFF_MULTI_QUEUE) {
		if (nla_put_u32(skb, IFLA_TUN_NUM_QUEUES, tun->queue_count) ||
		    nla_put_u32(skb, IFLA_TUN_NUM_DISABLED_QUEUES, tun->disabled_count))
			return -EMSGSIZE;
	}
	return 0;
}

// Registered although creation by netlink is refused: it supplies the private size and the
// attributes for dumps, and its address is how tun_netdev_event recognises its own interfaces.
struct rtnl_link_ops tun_link_ops = {
	.kind = DRV_NAME,
	.priv_size = sizeof(struct tun_device),
	.setup = tun_dev_setup,
	.validate = tun_rtnl_validate,
	.get_size = tun_rtnl_get_size,
	.fill_info = tun_rtnl_fill,
};

// ---- TUNSETIFF ----

int tun_bind_interface(struct net *net, struct file *file, struct ifreq *ifr)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct net_device *dev;
	int err;
	// A parked queue still belongs to its interface and has to come back through TUNSETQUEUE.
	if (tfile->detached_from)
		return -EINVAL;
	// ifr_flags is a signed short. Going through u16 keeps a set top bit from being extended:
	// 0x8000 stays 0x8000 and does not become 0xffff8000.
	unsigned int req = (unsigned int)(u16)ifr->ifr_flags;
	if (req & IFF_NAPI_FRAGS) {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		if ((req & 0x1f) != (IFF_TAP | IFF_NAPI | IFF_NAPI_FRAGS))
			return -EINVAL;
	}
	bool napi = req & IFF_NAPI, napi_frags = req & IFF_NAPI_FRAGS;
	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (dev) {
		if (req & IFF_TUN_EXCL)
			return -EBUSY;
		struct tun_device *tun;
		if ((req & IFF_TUN) && dev->netdev_ops == &tun_netdev_ops)
			tun = tun_of(dev);
		else if ((req & IFF_TAP) && dev->netdev_ops == &tap_netdev_ops)
			tun = tun_of(dev);
		else
			return -EINVAL;
		// Both sides must agree on multi-queue, since the number of queues was fixed when the
		// interface was allocated.
		if (!!(req & IFF_MULTI_QUEUE) != !!(tun->flags & IFF_MULTI_QUEUE))
			return -EINVAL;
		if (tun_not_capable(tun))
			return -EPERM;
		err = security_tun_dev_open(tun->lsm_blob);
		if (err < 0)
			return err;
		err = tun_queue_attach(tun, file, req & IFF_NOFILTER, napi, napi_frags, true);
		if (err < 0)
			return err;
		if ((tun->flags & IFF_MULTI_QUEUE) && tun->queue_count + tun->disabled_count > 1) {
			// A further queue of a multi-queue interface changes nothing else.
			netdev_state_change(dev);
			return 0;
		}
		// Reached when this is the interface's sole queue, as when a program takes up a persistent
		// interface again. The request's feature bits then replace the old ones; bits outside
		// TUN_FEATURES keep their value.
		tun->flags = (tun->flags & ~TUN_FEATURES) | (req & TUN_FEATURES);
		netdev_state_change(dev);
	} else {
		const char *name;
		unsigned int flags = 0;
		// The queue arrays of a net_device cannot grow after allocation, so a multi-queue
		// interface gets the maximum at once and tun_set_real_num_queues tells how many are in
		// use.
		unsigned int queues = req & IFF_MULTI_QUEUE ? TUN_MAX_QUEUES : 1;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		err = security_tun_dev_create();
		if (err < 0)
			return err;
		if (req & IFF_TUN) {
			flags |= IFF_TUN;
			name = "tun%d";
		} else if (req & IFF_TAP) {
			flags |= IFF_TAP;
			name = "tap%d";
		} else {
			return -EINVAL;
		}
		if (*ifr->ifr_name)
			name = ifr->ifr_name;
		struct tun_device *tun;
		dev = alloc_netdev_mqs(sizeof(struct tun_device), name, NET_NAME_UNKNOWN, tun_dev_setup, queues, queues);
		if (!dev)
			return -ENOMEM;
		// Turns a pattern into a free name, so "tun%d" becomes tun0 if that is not taken. A plain
		// name is checked and used as it stands.
		err = dev_get_valid_name(net, dev, name);
		if (err < 0)
			goto err_free_dev;
		dev_net_set(dev, net);
		dev->rtnl_link_ops = &tun_link_ops;
		// Zero, the value set at open, lets the core choose an index; TUNSETIFINDEX can ask for a
		// particular one beforehand.
		dev->ifindex = (int)tfile->requested_ifindex;
		tun = tun_of(dev);
		tun->dev = dev;
		tun->flags = flags;
		tun->mac_filter.count = 0;
		tun->vnet_hdr_len = TUN_VNET_HDR_MIN;
		tun->rx_headroom = TUN_RX_PAD;
		tun->classic_filter_on = false;
		tun->send_buffer = tfile->socket.sk->sk_sndbuf;
		tun->rx_batch = 0;
		tun->steering_program = nullptr;
		tun->counters = alloc_percpu(struct tun_cpu_counters);
		if (!tun->counters) {
			err = -ENOMEM;
			goto err_free_dev;
		}
		spin_lock_init(&tun->flow_lock);
		err = security_tun_dev_alloc_security(&tun->lsm_blob);
		if (err < 0)
			goto err_free_stat;
		// Needs the type bits stored in tun->flags above, and has to precede the attach and
		// registration, which rely on the device operations.
		tun_dev_init_type(dev);
		tun_flow_table_init(tun);
		dev->hw_features = NETIF_F_SG | NETIF_F_FRAGLIST | TUN_USER_FEATURES | NETIF_F_HW_VLAN_CTAG_TX |
				   NETIF_F_HW_VLAN_STAG_TX;
		// NETIF_F_LLTX means the core does not take its transmit lock around the driver. It is
		// left out of hw_features so that users cannot switch it off.
		dev->features = dev->hw_features | NETIF_F_LLTX;
		dev->vlan_features = dev->features & ~(NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
		tun->flags = (tun->flags & ~TUN_FEATURES) | (req & TUN_FEATURES);
		INIT_LIST_HEAD(&tun->detached_queues);
		// The queue is attached before registration, so the interface already has one when it
		// becomes visible. The last argument holds back bound_to until registration has succeeded.
		err = tun_queue_attach(tun, file, false, napi, napi_frags, false);
		if (err < 0)
			goto err_free_flow;
		err = register_netdevice(dev);
		if (err < 0)
			goto err_detach;
		// Published only now: a reader that sees the interface sees it registered.
		rcu_assign_pointer(tfile->bound_to, tun);
		goto bound;
err_detach:
		tun_detach_every_queue(dev);
		// The destructor is not run for a device that never registered.
		free_percpu(tun->counters);
		tun_flow_table_flush(tun);
		security_tun_dev_free_security(tun->lsm_blob);
		free_netdev(dev);
		return err;
err_free_flow:
		tun_flow_table_flush(tun);
		security_tun_dev_free_security(tun->lsm_blob);
err_free_stat:
		free_percpu(tun->counters);
err_free_dev:
		free_netdev(dev);
		return err;
	}
bound:
	netif_carrier_on(dev);
	// A new interface is not up yet, but a persistent one may be, with transmit queues still
	// stopped from its time without a reader.
	if (netif_running(dev))
		tun_wake_all(dev);
	// Tells the caller the name that was actually assigned, which it needs if it sent a pattern or
	// an empty name.
	memcpy(ifr->ifr_name, dev->name, IFNAMSIZ);
	return 0;
}

void tun_get_iff(struct tun_device *tun, struct ifreq *ifr)
{
	memcpy(ifr->ifr_name, tun->dev->name, IFNAMSIZ);
	ifr->ifr_flags = (short)(tun->flags & TUN_SHOWN_FLAGS);
}

// Bits are cleared from arg as they are understood, and a remainder means -EINVAL with nothing
// changed, so a program can probe for support by trying. Segmentation depends on checksumming:
// TUN_F_TSO4 without TUN_F_CSUM is left over and refused, as is TUN_F_TSO_ECN without a TSO bit.
int tun_set_offload(struct tun_device *tun, unsigned long arg)
{
	netdev_features_t features = 0;
	if (arg & TUN_F_CSUM) {
		features |= NETIF_F_HW_CSUM;
		arg &= ~TUN_F_CSUM;
		if (arg & (TUN_F_TSO4 | TUN_F_TSO6)) {
			if (arg & TUN_F_TSO_ECN) {
				features |= NETIF_F_TSO_ECN;
				arg &= ~TUN_F_TSO_ECN;
			}
			if (arg & TUN_F_TSO4)
				features |= NETIF_F_TSO;
			if (arg & TUN_F_TSO6)
				features |= NETIF_F_TSO6;
			arg &= ~(TUN_F_TSO4 | TUN_F_TSO6);
		}
		arg &= ~TUN_F_UFO;
	}
	if (arg)
		return -EINVAL;
	// Must be set before netdev_update_features, which calls back into tun_dev_fix_features, where
	// this mask is applied.
	tun->user_features = features;
	tun->dev->wanted_features &= ~TUN_USER_FEATURES;
	tun->dev->wanted_features |= features;
	netdev_update_features(tun->dev);
	return 0;
}

// Installs the list of destination addresses for transmit. The first 8 are matched exactly and the
// rest, which must be multicast, go into a hash mask. Returns the number of exact entries, or 0 if
// the filter is off. With 10 addresses whose last two are multicast, the result is 8.
int tun_update_mac_filter(struct tun_device *tun, void __user *arg)
{
	struct tun_tx_mac_filter *flt = &tun->mac_filter;
	struct tun_filter uf;
	if (copy_from_user(&uf, arg, sizeof(uf)))
		return -EFAULT;
	if (!uf.count) {
		flt->count = 0;
		return 0;
	}
	size_t alen = (size_t)ETH_ALEN * uf.count;
	u8 *addr = (u8 *)memdup_user((const u8 __user *)arg + sizeof(uf), alen);
	if (IS_ERR(addr))
		return (int)PTR_ERR(addr);
	int n, err = 0;
	// Off while it changes: transmit never sees a half-written filter.
	WRITE_ONCE(flt->count, 0);
	smp_wmb();
	for (n = 0; n < uf.count && n < 8; n++)
		memcpy(flt->addr[n], addr + n * ETH_ALEN, ETH_ALEN);
	unsigned int nexact = (unsigned int)n;
	memset(flt->mask, 0, sizeof(flt->mask));
	for (; n < uf.count; n++) {
		// A unicast address beyond the exact slots cannot be expressed by the multicast hash.
		// Leaving the filter off lets too much through rather than dropping wanted frames.
		const u8 *a = addr + n * ETH_ALEN;
		if (!is_multicast_ether_addr(a)) {
			err = 0; // the filter stays off
			goto done;
		}
		u32 bit = tun_mc_hash_bit(a);
		// The upper part of the bit number selects the 32-bit word and the low five bits the
		// position: bit 37 is position 5 of word 1.
		flt->mask[bit >> 5] |= 1U << (bit & 31);
	}
	if (uf.flags & TUN_FLT_ALLMULTI)
		memset(flt->mask, ~0, sizeof(flt->mask));
	// Pairs the contents with the count: the addresses and mask are written out before a non-zero
	// count turns the filter on.
	smp_wmb();
	WRITE_ONCE(flt->count, nexact);
	err = (int)nexact;
done:
	kfree(addr);
	return err;
}

// Handles TUNSETQUEUE, which parks a queue or brings it back without closing the file. It takes
// the RTNL itself, so it must not be called with the lock held.
int tun_queue_control(struct file *file, struct ifreq *ifr)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct tun_device *tun;
	int ret = 0;
	rtnl_lock();
	if (ifr->ifr_flags & IFF_ATTACH_QUEUE) {
		tun = tfile->detached_from;
		if (!tun) {
			ret = -EINVAL;
			goto unlock;
		}
		ret = security_tun_dev_attach_queue(tun->lsm_blob);
		if (ret < 0)
			goto unlock;
		// No fresh filter exemption is given here: a returning queue gets the filter the interface
		// has now, which may have changed while it was parked.
		ret = tun_queue_attach(tun, file, false, tun->flags & IFF_NAPI, tun->flags & IFF_NAPI_FRAGS, true);
	} else if (ifr->ifr_flags & IFF_DETACH_QUEUE) {
		tun = tun_rtnl(tfile);
		if (!tun || !(tun->flags & IFF_MULTI_QUEUE) || tun_queue_is_disabled(tfile))
			ret = -EINVAL;
		else
			tun_queue_detach(tfile, false);
	} else {
		ret = -EINVAL;
	}
	if (ret >= 0)
		netdev_state_change(tun->dev);
unlock:
	rtnl_unlock();
	return ret;
}

// Removes the filter from the first n active queues. The full count serves TUNDETACHFILTER; a
// smaller one undoes an attach that stopped part way.
int tun_classic_filter_detach(struct tun_device *tun, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		struct tun_queue *tfile = rcu_dereference_protected(tun->queues[i], true);
		lock_sock(tfile->socket.sk);
		sk_detach_filter(tfile->socket.sk);
		release_sock(tfile->socket.sk);
	}
	tun->classic_filter_on = false;
	return 0;
}

int tun_classic_filter_attach(struct tun_device *tun)
{
	for (unsigned int i = 0; i < tun->queue_count; i++) {
		struct tun_queue *tfile = rcu_dereference_protected(tun->queues[i], true);
		lock_sock(tfile->socket.sk);
		int ret = sk_attach_filter(sockopt_kernel(&tun->classic_filter), tfile->socket.sk);
		release_sock(tfile->socket.sk);
		if (ret) {
			// If the socket at index 2 refuses the filter, the ones at 0 and 1 lose theirs again,
			// so the active queues do not end up with differing rules.
			tun_classic_filter_detach(tun, i);
			return ret;
		}
	}
	tun->classic_filter_on = true;
	return 0;
}

void tun_set_sndbuf(struct tun_device *tun)
{
	for (unsigned int i = 0; i < tun->queue_count; i++) {
		struct tun_queue *tfile = rcu_dereference_protected(tun->queues[i], true);
		tfile->socket.sk->sk_sndbuf = tun->send_buffer;
	}
}

// Callback for open_related_ns, which expects the namespace to come back with a reference taken
// for the new file.
struct ns_common *tun_get_ns(struct ns_common *ns)
{
	get_net(container_of(ns, struct net, ns));
	return ns;
}

u16 tun_hw_addr_len(unsigned short type)
{
	switch (type) {
	case ARPHRD_TUNNEL6:
	case ARPHRD_IP6GRE:
		return 16;
	case ARPHRD_TUNNEL:
	case ARPHRD_SIT:
	case ARPHRD_IPGRE:
		return 4;
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
		return ETH_ALEN;
	default:
		return 0;
	}
}

// Common body of the native and compat entry points, which differ in ifreq_len. Commands that need
// no interface come first; the rest run under the RTNL with a reference from tun_get that is
// dropped at the end.
long tun_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg, int ifreq_len)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct net *net = sock_net(&tfile->sk);
	void __user *argp = (void __user *)arg;
	struct ifreq ifr;
	int sndbuf, vnet_hdr_sz, le;
	unsigned int ifindex;
	int ret = 0;
	bool do_notify = false;

	// Some commands copy the whole structure back to the user, so bytes that were not filled in
	// must not hold old stack contents.
	memset(&ifr, 0, sizeof(ifr));
	if (cmd == TUNSETIFF || cmd == TUNSETQUEUE || (_IOC_TYPE(cmd) == 0x89 && cmd != SIOCGSKNS)) {
		if (copy_from_user(&ifr, argp, (size_t)ifreq_len))
			return -EFAULT;
	}
	if (cmd == TUNGETFEATURES)
		return put_user((unsigned int)(IFF_TUN | IFF_TAP | TUN_FEATURES), (unsigned int __user *)argp);
	// Has to be dispatched before the rtnl_lock below, because tun_queue_control takes the same
	// lock and it does not nest.
	if (cmd == TUNSETQUEUE)
		return tun_queue_control(file, &ifr);
	if (cmd == SIOCGSKNS) {
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return open_related_ns(&net->ns, tun_get_ns);
	}

	rtnl_lock();
	struct tun_device *tun = tun_get(tfile);
	if (cmd == TUNSETIFF) {
		ret = -EEXIST;
		if (tun)
			goto unlock;
		// The name comes from user space and may lack its terminator, while the lookup by name
		// needs one.
		ifr.ifr_name[IFNAMSIZ - 1] = '\0';
		ret = tun_bind_interface(net, file, &ifr);
		if (ret)
			goto unlock;
		if (copy_to_user(argp, &ifr, (size_t)ifreq_len))
			ret = -EFAULT;
		goto unlock;
	}
	// Accepted just while the file is unbound, because the index is consumed when TUNSETIFF
	// creates the interface.
	if (cmd == TUNSETIFINDEX) {
		ret = -EPERM;
		if (tun)
			goto unlock;
		ret = -EFAULT;
		if (copy_from_user(&ifindex, argp, sizeof(ifindex)))
			goto unlock;
		ret = 0;
		tfile->requested_ifindex = ifindex;
		goto unlock;
	}
	ret = -EBADFD;
	if (!tun)
		goto unlock;
	ret = 0;
	switch (cmd) {
	case TUNGETIFF:
		tun_get_iff(tun, &ifr);
		// Two flags describe this file rather than the interface, so they are added here and not
		// in tun_get_iff: whether its queue is parked, and whether its socket has no filter.
		if (tfile->detached_from)
			ifr.ifr_flags |= IFF_DETACH_QUEUE;
		if (!tfile->socket.sk->sk_filter)
			ifr.ifr_flags |= IFF_NOFILTER;
		if (copy_to_user(argp, &ifr, (size_t)ifreq_len))
			ret = -EFAULT;
		break;
	case TUNSETNOCSUM:
		break;
	case TUNSETPERSIST:
		// Acts on a change of state alone. Setting the flag twice takes one module reference, and
		// clearing it twice gives back one. The reference keeps the driver loaded while the
		// interface exists without an open file.
		if (arg && !(tun->flags & IFF_PERSIST)) {
			tun->flags |= IFF_PERSIST;
			__module_get(THIS_MODULE);
			do_notify = true;
		}
		if (!arg && (tun->flags & IFF_PERSIST)) {
			tun->flags &= ~IFF_PERSIST;
			module_put(THIS_MODULE);
			do_notify = true;
		}
		break;
	case TUNSETOWNER: {
		// arg is an id in the caller's user namespace. One with no mapping there is refused, and
		// the former owner stays.
		kuid_t owner = make_kuid(current_user_ns(), (uid_t)arg);
		if (!uid_valid(owner)) {
			ret = -EINVAL;
			break;
		}
		tun->owner = owner;
		do_notify = true;
		break;
	}
	case TUNSETGROUP: {
		kgid_t group = make_kgid(current_user_ns(), (gid_t)arg);
		if (!gid_valid(group)) {
			ret = -EINVAL;
			break;
		}
		tun->group = group;
		do_notify = true;
		break;
	}
	case TUNSETLINK:
		// The link type and address length can be changed only while the interface is down.
		if (tun->dev->flags & IFF_UP) {
			ret = -EBUSY;
		} else {
			tun->dev->type = (unsigned short)arg;
			tun->dev->addr_len = (unsigned char)tun_hw_addr_len(tun->dev->type);
		}
		break;
	case TUNSETOFFLOAD:
		ret = tun_set_offload(tun, arg);
		break;
	case TUNSETTXFILTER:
		// The filter compares Ethernet destinations, which TUN packets do not have.
		ret = -EINVAL;
		if ((tun->flags & TUN_TYPE_MASK) != IFF_TAP)
			break;
		ret = tun_update_mac_filter(tun, argp);
		break;
	case SIOCGIFHWADDR:
		memcpy(ifr.ifr_hwaddr.sa_data, tun->dev->dev_addr, ETH_ALEN);
		ifr.ifr_hwaddr.sa_family = tun->dev->type;
		if (copy_to_user(argp, &ifr, (size_t)ifreq_len))
			ret = -EFAULT;
		break;
	case SIOCSIFHWADDR:
		ret = dev_set_mac_address_user(tun->dev, &ifr.ifr_hwaddr, nullptr);
		break;
	case TUNGETSNDBUF:
		sndbuf = tfile->socket.sk->sk_sndbuf;
		if (copy_to_user(argp, &sndbuf, sizeof(sndbuf)))
			ret = -EFAULT;
		break;
	case TUNSETSNDBUF:
		if (copy_from_user(&sndbuf, argp, sizeof(sndbuf))) {
			ret = -EFAULT;
			break;
		}
		// Zero or less would leave no room to send, so it is refused before the interface's value
		// and its queues are touched.
		if (sndbuf <= 0) {
			ret = -EINVAL;
			break;
		}
		tun->send_buffer = sndbuf;
		tun_set_sndbuf(tun);
		break;
	case TUNGETVNETHDRSZ:
		vnet_hdr_sz = tun->vnet_hdr_len;
		if (copy_to_user(argp, &vnet_hdr_sz, sizeof(vnet_hdr_sz)))
			ret = -EFAULT;
		break;
	case TUNSETVNETHDRSZ:
		if (copy_from_user(&vnet_hdr_sz, argp, sizeof(vnet_hdr_sz))) {
			ret = -EFAULT;
			break;
		}
		// The header size may be larger than the basic virtio header but not smaller.
		if (vnet_hdr_sz < TUN_VNET_HDR_MIN) {
			ret = -EINVAL;
			break;
		}
		tun->vnet_hdr_len = vnet_hdr_sz;
		break;
	case TUNGETVNETLE:
		le = !!(tun->flags & TUN_VNET_LE);
		if (put_user(le, (int __user *)argp))
			ret = -EFAULT;
		break;
	case TUNSETVNETLE:
		if (get_user(le, (int __user *)argp)) {
			ret = -EFAULT;
			break;
		}
		if (le)
			tun->flags |= TUN_VNET_LE;
		else
			tun->flags &= ~TUN_VNET_LE;
		break;
	case TUNGETVNETBE:
	case TUNSETVNETBE:
		ret = -EINVAL;
		break;
	case TUNATTACHFILTER:
		ret = -EINVAL;
		if ((tun->flags & TUN_TYPE_MASK) != IFF_TAP)
			break;
		ret = -EFAULT;
		if (copy_from_user(&tun->classic_filter, argp, sizeof(tun->classic_filter)))
			break;
		ret = tun_classic_filter_attach(tun);
		break;
	case TUNDETACHFILTER:
		ret = -EINVAL;
		if ((tun->flags & TUN_TYPE_MASK) != IFF_TAP)
			break;
		ret = tun_classic_filter_detach(tun, tun->queue_count);
		break;
	case TUNGETFILTER:
		ret = -EINVAL;
		if ((tun->flags & TUN_TYPE_MASK) != IFF_TAP)
			break;
		ret = 0;
		if (copy_to_user(argp, &tun->classic_filter, sizeof(tun->classic_filter)))
			ret = -EFAULT;
		break;
	case TUNSETCARRIER: {
		int carrier;
		ret = -EFAULT;
		if (copy_from_user(&carrier, argp, sizeof(carrier)))
			break;
		ret = tun_dev_change_carrier(tun->dev, carrier != 0);
		break;
	}
	case TUNGETDEVNETNS:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			break;
		ret = open_related_ns(&dev_net(tun->dev)->ns, tun_get_ns);
		break;
	default:
		// TUNSETDEBUG, and the program commands that have no programs to take yet.
		ret = -EINVAL;
		break;
	}
	if (do_notify)
		netdev_state_change(tun->dev);
unlock:
	rtnl_unlock();
	// tun is what tun_get returned before the command ran. After a successful TUNSETIFF it is
	// still null, so no reference is dropped for the interface just bound.
	if (tun)
		tun_put(tun);
	return ret;
}

long tun_file_ioctl_native(struct file *file, unsigned int cmd, unsigned long arg)
{
	return tun_file_ioctl(file, cmd, arg, IFREQ_NATIVE);
}

long tun_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The 32-bit interface request is 32 bytes; the argument a 32-bit pointer or value.
	return tun_file_ioctl(file, cmd, (unsigned long)(u32)arg, IFREQ_COMPAT);
}

// ---- the device file ----

const struct proto_ops tun_socket_ops = {
	.family = AF_UNSPEC,
	.sendmsg = tun_sock_sendmsg,
	.recvmsg = tun_sock_recvmsg,
	.peek_len = tun_sock_peek_len,
};

// obj_size makes sk_alloc reserve a whole tun_queue. The cast in tun_file_open relies on the sock
// being its first member.
struct proto tun_proto = {
	.name = "tun",
	.obj_size = sizeof(struct tun_queue),
};

// Creates an unbound queue: a socket with an empty ring and no interface. It records the network
// namespace of the opening task, which is where TUNSETIFF later looks up or creates the interface.
int tun_file_open(struct inode *inode, struct file *file)
{
	struct net *net = current->nsproxy->net_ns;
	struct tun_queue *tfile = (struct tun_queue *)sk_alloc(net, AF_UNSPEC, GFP_KERNEL, &tun_proto, 0);
	if (!tfile)
		return -ENOMEM;
	// Size 0 because the interface, and with it the queue length, is not known yet;
	// tun_queue_attach resizes the ring.
	if (ptr_ring_init(&tfile->ring, 0, GFP_KERNEL)) {
		sk_free(&tfile->sk);
		return -ENOMEM;
	}
	mutex_init(&tfile->napi_mutex);
	RCU_INIT_POINTER(tfile->bound_to, nullptr);
	tfile->queue_flags = 0;
	tfile->requested_ifindex = 0;
	tfile->async_queue = nullptr;
	tfile->detached_from = nullptr;
	tfile->napi_on = tfile->napi_frags_on = false;
	INIT_LIST_HEAD(&tfile->next);
	init_waitqueue_head(&tfile->socket.wq.wait);
	tfile->socket.file = file;
	tfile->socket.ops = &tun_socket_ops;
	sock_init_data(&tfile->socket, &tfile->sk);
	tfile->sk.sk_write_space = tun_sock_writable;
	// In effect no limit until TUNSETSNDBUF sets one. A new interface copies this value into
	// send_buffer from its first queue.
	tfile->sk.sk_sndbuf = INT_MAX;
	file->private_data = tfile;
	sock_set_flag(&tfile->sk, SOCK_ZEROCOPY);
	return 0;
}

int tun_file_release(struct inode *inode, struct file *file)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	rtnl_lock();
	struct tun_device *tun = tun_rtnl(tfile);
	if (!tun)
		tun = tfile->detached_from;
	struct net_device *dev = tun ? tun->dev : nullptr;
	if (dev)
		dev_hold(dev);
	tun_queue_detach(tfile, true);
	if (dev) {
		// Closing the last queue may have just unregistered the interface, in which case no
		// further state change is announced.
		if (dev->reg_state == NETREG_REGISTERED)
			netdev_state_change(dev);
		dev_put(dev);
	}
	rtnl_unlock();
	return 0;
}

int tun_file_fasync(int fd, struct file *file, int on)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	int ret = fasync_helper(fd, file, on, &tfile->async_queue);
	if (ret < 0)
		return ret;
	// Signals go to the process that switched async notification on, and TUN_FASYNC records that
	// there is someone to signal.
	if (on) {
		__f_setown(file, task_pid(current), PIDTYPE_TGID, 0);
		tfile->queue_flags |= TUN_FASYNC;
	} else {
		tfile->queue_flags &= ~TUN_FASYNC;
	}
	return 0;
}

__poll_t tun_file_poll(struct file *file, struct poll_table_struct *wait)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct tun_device *tun = tun_get(tfile);
	if (!tun)
		return EPOLLERR;
	struct sock *sk = tfile->socket.sk;
	__poll_t mask = 0;
	// Joins the wait queue before looking at the ring, so a packet that arrives right after the
	// check still wakes the poller.
	poll_wait(file, &tfile->socket.wq.wait, wait);
	if (!ptr_ring_empty_bh(&tfile->ring))
		mask |= EPOLLIN | EPOLLRDNORM;
	// Set the no-space flag before looking again, so a write-space callback that frees
	// room after the first look still wakes us.
	if (tun->dev->flags & IFF_UP &&
	    (sock_writeable(sk) ||
	     (!test_and_set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->flags) && sock_writeable(sk))))
		mask |= EPOLLOUT | EPOLLWRNORM;
	// Overwrites what was gathered above: an interface on its way out reports an error and no
	// readiness.
	if (tun->dev->reg_state != NETREG_REGISTERED)
		mask = EPOLLERR;
	tun_put(tun);
	return mask;
}

// The name is read under the RTNL, since an interface can be renamed. For an unbound file the
// cleared request yields an empty name.
void tun_file_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	rtnl_lock();
	struct tun_device *tun = tun_get(tfile);
	if (tun)
		tun_get_iff(tun, &ifr);
	rtnl_unlock();
	if (tun)
		tun_put(tun);
	seq_printf(m, "iff:\t%s\n", ifr.ifr_name);
}

const struct file_operations tun_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read_iter = tun_file_read,
	.write_iter = tun_file_write,
	.poll = tun_file_poll,
	.unlocked_ioctl = tun_file_ioctl_native,
	.compat_ioctl = tun_file_ioctl_compat,
	.open = tun_file_open,
	.release = tun_file_release,
	.fasync = tun_file_fasync,
	.show_fdinfo = tun_file_show_fdinfo,
};

// Anyone may open the device node, as opening just yields an unbound queue. Rights are checked in
// tun_bind_interface when an interface is created or joined.
struct miscdevice tun_miscdev = {
	.minor = TUN_MINOR,
	.name = "tun",
	.fops = &tun_fops,
	.nodename = "net/tun",
	.mode = 0666,
};

// ---- keeping rings in step with the queue length ----

int tun_rings_resize(struct tun_device *tun)
{
	unsigned int n = tun->queue_count + tun->disabled_count;
	// A persistent interface may have no queue at all. It still gets an array of one entry, so a
	// null result means nothing but lack of memory.
	struct ptr_ring **rings = (struct ptr_ring **)kmalloc_array(n ? n : 1, sizeof(*rings), GFP_KERNEL);
	if (!rings)
		return -ENOMEM;
	unsigned int i;
	for (i = 0; i < tun->queue_count; i++)
		rings[i] = &rcu_dereference_protected(tun->queues[i], true)->ring;
	struct tun_queue *tfile;
	list_for_each_entry(tfile, &tun->detached_queues, next)
		rings[i++] = &tfile->ring;
	// All new rings are allocated before any is swapped in, so a failure leaves the old sizes in
	// place. Packets that no longer fit in a shorter ring go to tun_ptr_free.
	int ret = ptr_ring_resize_multiple(rings, n, (int)tun->dev->tx_queue_len, GFP_KERNEL, tun_ptr_free);
	kfree(rings);
	return ret;
}

int tun_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
	// The notifier hears about all network devices, and tun_of is valid just for those created
	// with this driver's link operations.
	if (dev->rtnl_link_ops != &tun_link_ops)
		return NOTIFY_DONE;
	struct tun_device *tun = tun_of(dev);
	switch (event) {
	case NETDEV_CHANGE_TX_QUEUE_LEN:
		// Passes the failure back to whoever is changing the length, so that the new value is not
		// accepted while the rings keep the old size.
		if (tun_rings_resize(tun))
			return NOTIFY_BAD;
		break;
	case NETDEV_UP:
		for (unsigned int i = 0; i < tun->queue_count; i++) {
			struct tun_queue *tfile = rcu_dereference_protected(tun->queues[i], true);
			tfile->socket.sk->sk_write_space(tfile->socket.sk);
		}
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block tun_notifier_block = {
	.notifier_call = tun_netdev_event,
};

} // namespace

// Registers the link kind, the device file and the notifier in turn. A failure undoes the earlier
// steps in reverse order, so nothing stays registered when an error is returned.
int tun_init(void)
{
	pr_info("tun: %s, %s\n", DRV_DESCRIPTION, DRV_VERSION);
	int ret = rtnl_link_register(&tun_link_ops);
	if (ret) {
		pr_err("tun: Can't register link_ops\n");
		return ret;
	}
	ret = misc_register(&tun_miscdev);
	if (ret) {
		pr_err("tun: Can't register misc device %d\n", TUN_MINOR);
		goto err_misc;
	}
	ret = register_netdevice_notifier(&tun_notifier_block);
	if (ret) {
		pr_err("tun: Can't register netdevice notifier\n");
		goto err_notifier;
	}
	return 0;
err_notifier:
	misc_deregister(&tun_miscdev);
err_misc:
	rtnl_link_unregister(&tun_link_ops);
	return ret;
}

// Lets other kernel code use the queue's socket directly. The file operations pointer proves that
// private_data is a tun_queue. No reference is taken, so the caller must hold the file for as long
// as it uses the socket.
struct socket *tun_get_socket(struct file *file)
{
	if (file->f_op != &tun_fops)
		return (struct socket *)ERR_PTR(-EINVAL);
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	if (!tfile)
		return (struct socket *)ERR_PTR(-EBADFD);
	return &tfile->socket;
}
EXPORT_SYMBOL_GPL(tun_get_socket);

// Same checks and lifetime rule as tun_get_socket. The ring may be resized while the caller holds
// the pointer, so it should go through the ptr_ring functions rather than keep addresses inside
// it.
struct ptr_ring *tun_get_tx_ring(struct file *file)
{
	if (file->f_op != &tun_fops)
		return (struct ptr_ring *)ERR_PTR(-EINVAL);
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	if (!tfile)
		return (struct ptr_ring *)ERR_PTR(-EBADFD);
	return &tfile->ring;
}
EXPORT_SYMBOL_GPL(tun_get_tx_ring);

MODULE_DESCRIPTION(DRV_DESCRIPTION);
MODULE_ALIAS("devname:net/tun");
