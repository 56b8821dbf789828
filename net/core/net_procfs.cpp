// The device files of each namespace's /proc/net: "dev" (traffic counters), "softnet_stat"
// (per-CPU receive counters), "ptype" (packet-type handlers) and "dev_mcast" (link-layer
// multicast addresses). The device walks go through the name hash, whose position encodes
// the bucket and the offset within it, so a read in chunks resumes at the right device.
#include "dev_internal.h"

#include <ombri/byteorder.h>
#include <ombri/errno.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/netdev_datapath.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/proc_fs.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/if_link.h>

extern struct list_head ptype_all_list;
// The 16 must match the array's definition, because the loop in ptype_get_idx takes its end from
// this declaration.
extern struct list_head ptype_base[16];

namespace {

// The bucket takes the high bits and the offset the low ones, 31 bits in all, so a valid position
// fits a positive 32-bit int. If NETDEV_HASHBITS were 8, 23 bits would be left for the offset, and
// bucket 2 with offset 3 would be position 16777219.
constexpr unsigned int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr loff_t get_bucket(loff_t x) { return x >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t x) { return x & ((1 << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t b, loff_t o) { return b << BUCKET_SPACE | o; }

struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct hlist_head *h = &net->dev_name_head[get_bucket(*pos)];
	loff_t count = 0, offset = get_offset(*pos);
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, h, name_hlist) {
		// Offsets count from 1, which leaves position 0 free for the header: position 1 is the
		// first device of bucket 0.
		if (++count == offset)
			return dev;
	}
	return nullptr;
}

// When a bucket has no device at the offset, the search goes on at offset 1 of the next. The
// position is written back, so the following read starts where the device was really found.
struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
	do {
		struct net_device *dev = dev_from_same_bucket(seq, pos);
		if (dev)
			return dev;
		loff_t bucket = get_bucket(*pos) + 1;
		*pos = set_bucket_offset(bucket, 1);
	} while (get_bucket(*pos) < NETDEV_HASHENTRIES);
	return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before any return, because seq_file calls stop even when start gives null, and stop
	// always unlocks.
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	// A finished walk leaves the position one past the last bucket; without this test, the next
	// read would index beyond dev_name_head.
	if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
		return nullptr;
	return dev_from_bucket(seq, pos);
}

void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return dev_from_bucket(seq, pos);
}

void dev_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct rtnl_link_stats64 temp;
	// The counters are read through the returned pointer, not through temp, which is only offered
	// as a buffer.
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
	// Several columns are sums: 3 dropped and 2 missed packets show as 5 under receive drop, and
	// the four kinds of framing error share one column.
	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
		   "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
		   stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

/* ---- softnet_stat ---- */

struct softnet_data *softnet_get_online(loff_t *pos)
{
	// The position is the CPU number, and offline CPUs are stepped over. With 4 possible ids and
	// CPUs 0 and 2 online, the rows come from positions 0 and 2, and the walk ends at 4.
	while (*pos < nr_cpu_ids) {
		if (cpu_online((unsigned int)*pos))
			return &per_cpu(softnet_data, (unsigned int)*pos);
		++*pos;
	}
	return nullptr;
}

void *softnet_seq_start(struct seq_file *, loff_t *pos) { return softnet_get_online(pos); }

void *softnet_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return softnet_get_online(pos);
}

void softnet_seq_stop(struct seq_file *, void *) {}

int softnet_seq_show(struct seq_file *seq, void *v)
{
	auto *sd = (struct softnet_data *)v;
	unsigned int flow_limit_count = 0;
	rcu_read_lock();
	// The table is optional and may be replaced, hence the RCU section; a CPU without one reports
	// 0.
	struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
	if (fl)
		flow_limit_count = (unsigned int)fl->count;
	rcu_read_unlock();
	// The zeros keep the later columns in their places for programs that read the file by column
	// number.
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
		   sd->time_squeeze, 0, 0, 0, 0, 0, 0, sd->received_rps, flow_limit_count);
	return 0;
}

const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

/* ---- ptype ---- */

// The handler at a position: the devices' all-protocol lists, the global one, then the
// type hash, counting only what this namespace may see.
bool ptype_visible(struct seq_file *seq, struct packet_type *pt)
{
	// A handler tied to no device is shown in every namespace.
	return !pt->dev || net_eq(dev_net(pt->dev), seq_file_net(seq));
}

struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
	// Counted afresh from the first list on each call. With one device handler and two visible
	// global ones, position 2 is the second global one.
	loff_t i = 0;
	struct packet_type *pt;
	struct net_device *dev;
	// No visibility test is needed here, as the walk covers only this namespace's own devices.
	list_for_each_entry_rcu(dev, &seq_file_net(seq)->dev_base_head, dev_list) {
		list_for_each_entry_rcu(pt, &dev->ptype_all, list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	list_for_each_entry_rcu(pt, &ptype_all_list, list) {
		// Hidden handlers are skipped without being counted, so the positions seen by a namespace
		// have no gaps.
		if (!ptype_visible(seq, pt))
			continue;
		if (i == pos)
			return pt;
		++i;
	}
	for (auto &head : ptype_base) {
		list_for_each_entry_rcu(pt, &head, list) {
			if (!ptype_visible(seq, pt))
				continue;
			if (i == pos)
				return pt;
			++i;
		}
	}
	return nullptr;
}

void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	// Position 0 is the header, so handler number n sits at position n + 1.
	return *pos ? (void *)ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *ptype_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return ptype_get_idx(seq, *pos - 1);
}

void ptype_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int ptype_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	auto *pt = (struct packet_type *)v;
	if (pt->type == cpu_to_be16(ETH_P_ALL))
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", be16_to_cpu(pt->type));
	// %ps prints the handler function's symbol name rather than a bare address.
	seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
	return 0;
}

const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

/* ---- dev_mcast ---- */

int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	// This file has no header line, but it shares the walk of "dev", which begins with the token.
	if (v == SEQ_START_TOKEN)
		return 0;
	auto *dev = (struct net_device *)v;
	struct netdev_hw_addr *ha;
	// Keeps the address list still while it is printed; bottom halves are off because the lock is
	// also taken from there.
	netif_addr_lock_bh(dev);
	netdev_hw_addr_list_for_each(ha, &dev->mc) {
		// Prints addr_len bytes as unseparated hex: 33:33:00:00:00:01 comes out as 333300000001.
		seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount,
			   ha->global_use ? 1 : 0, (int)dev->addr_len, ha->addr);
	}
	netif_addr_unlock_bh(dev);
	return 0;
}

const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

// Must remove what it created when a later step fails, since pernet_ops_init does not call exit
// for an init that failed. The labels undo in reverse order.
int dev_proc_net_init(struct net *net)
{
	if (!proc_create_net_data("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(struct seq_net_private), nullptr))
		goto out;
	if (!proc_create_net_data("softnet_stat", 0444, net->proc_net, &softnet_seq_ops, sizeof(struct seq_net_private),
				  nullptr))
		goto out_dev;
	if (!proc_create_net_data("ptype", 0444, net->proc_net, &ptype_seq_ops, sizeof(struct seq_net_private),
				  nullptr))
		goto out_softnet;
	// The wireless-extension file of this step belongs to the 802.11 configuration, which
	// is not built.
	return 0;
out_softnet:
	remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
	remove_proc_entry("dev", net->proc_net);
out:
	return -ENOMEM;
}

void dev_proc_net_exit(struct net *net)
{
	remove_proc_entry("ptype", net->proc_net);
	remove_proc_entry("softnet_stat", net->proc_net);
	remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

int dev_mc_net_init(struct net *net)
{
	if (!proc_create_net_data("dev_mcast", 0444, net->proc_net, &dev_mc_seq_ops, sizeof(struct seq_net_private),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void dev_mc_net_exit(struct net *net) { remove_proc_entry("dev_mcast", net->proc_net); }

struct pernet_operations dev_mc_net_ops = {
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

} // namespace

int dev_proc_init(void)
{
	// Both or neither: if the second registration fails, unregistering the first also removes its
	// files from every namespace that already has them.
	int ret = register_pernet_subsys(&dev_proc_ops);
	if (!ret) {
		ret = register_pernet_subsys(&dev_mc_net_ops);
		if (ret)
			unregister_pernet_subsys(&dev_proc_ops);
	}
	return ret;
}
