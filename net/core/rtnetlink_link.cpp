// Link messages: the record that describes one interface, how large it can get and how it
// is filled, and the requests that get, dump, change, create and delete links.
#include "rtnetlink_internal.h"
#include "dev_internal.h"

#include <ombri/capability.h>
#include <ombri/device/bus.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/byteorder.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/net.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netns_ids.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>

// Entries are positional: the slot in the array is the attribute number, so a new attribute must
// be added at its own index. For NLA_BINARY the length is an upper bound, so a three-byte
// IFLA_ADDRESS passes here for a device with six-byte addresses; rtnl_link_validate and
// rtnl_create_link therefore compare the length with addr_len before copying. NLA_MIN_LEN on
// IFLA_MAP lets its handler read the entire struct without a length test.
const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
	/* IFLA_UNSPEC */ {},
	/* IFLA_ADDRESS */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* IFLA_BROADCAST */ {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
	/* IFLA_IFNAME */ {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	/* IFLA_MTU */ {.type = NLA_U32},
	/* IFLA_LINK */ {.type = NLA_U32},
	/* IFLA_QDISC */ {},
	/* IFLA_STATS */ {},
	/* IFLA_COST */ {},
	/* IFLA_PRIORITY */ {},
	/* IFLA_MASTER */ {.type = NLA_U32},
	/* IFLA_WIRELESS */ {},
	/* IFLA_PROTINFO */ {},
	/* IFLA_TXQLEN */ {.type = NLA_U32},
	/* IFLA_MAP */ {.type = NLA_MIN_LEN, .len = sizeof(struct rtnl_link_ifmap)},
	/* IFLA_WEIGHT */ {.type = NLA_U32},
	/* IFLA_OPERSTATE */ {.type = NLA_U8},
	/* IFLA_LINKMODE */ {.type = NLA_U8},
	/* IFLA_LINKINFO */ {.type = NLA_NESTED},
	/* IFLA_NET_NS_PID */ {.type = NLA_U32},
	/* IFLA_IFALIAS */ {.type = NLA_BINARY, .len = IFALIASZ - 1},
	/* IFLA_NUM_VF */ {},
	/* IFLA_VFINFO_LIST */ {.type = NLA_NESTED},
	/* IFLA_STATS64 */ {},
	/* IFLA_VF_PORTS */ {.type = NLA_NESTED},
	/* IFLA_PORT_SELF */ {.type = NLA_NESTED},
	/* IFLA_AF_SPEC */ {.type = NLA_NESTED},
	/* IFLA_GROUP */ {.type = NLA_U32},
	/* IFLA_NET_NS_FD */ {.type = NLA_U32},
	/* IFLA_EXT_MASK */ {.type = NLA_U32},
	/* IFLA_PROMISCUITY */ {.type = NLA_U32},
	/* IFLA_NUM_TX_QUEUES */ {.type = NLA_U32},
	/* IFLA_NUM_RX_QUEUES */ {.type = NLA_U32},
	/* IFLA_CARRIER */ {.type = NLA_U8},
	/* IFLA_PHYS_PORT_ID */ {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
	/* IFLA_CARRIER_CHANGES */ {.type = NLA_U32},
	/* IFLA_PHYS_SWITCH_ID */ {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
	/* IFLA_LINK_NETNSID */ {.type = NLA_S32},
	/* IFLA_PHYS_PORT_NAME */ {},
	/* IFLA_PROTO_DOWN */ {.type = NLA_U8},
	/* IFLA_GSO_MAX_SEGS */ {.type = NLA_U32},
	/* IFLA_GSO_MAX_SIZE */ {.type = NLA_U32},
	/* IFLA_PAD */ {},
	/* IFLA_XDP */ {.type = NLA_NESTED},
	/* IFLA_EVENT */ {.type = NLA_U32},
	/* IFLA_NEW_NETNSID */ {},
	/* IFLA_TARGET_NETNSID */ {.type = NLA_S32},
	/* IFLA_CARRIER_UP_COUNT */ {.type = NLA_U32},
	/* IFLA_CARRIER_DOWN_COUNT */ {.type = NLA_U32},
	/* IFLA_NEW_IFINDEX */ {},
	/* IFLA_MIN_MTU */ {.type = NLA_U32},
	/* IFLA_MAX_MTU */ {.type = NLA_U32},
};

namespace {

// Used both for creation requests and for the kind filter of a dump. The two data nests are
// checked here only as nests; their contents are parsed later with the policy of the link kind or
// of the master's kind.
const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	/* IFLA_INFO_UNSPEC */ {},
	/* IFLA_INFO_KIND */ {.type = NLA_STRING},
	/* IFLA_INFO_DATA */ {.type = NLA_NESTED},
	/* IFLA_INFO_XSTATS */ {},
	/* IFLA_INFO_SLAVE_KIND */ {.type = NLA_STRING},
	/* IFLA_INFO_SLAVE_DATA */ {.type = NLA_NESTED},
};

// Parsed only when a link is changed. IFLA_XDP_ATTACHED and IFLA_XDP_PROG_ID have types here, yet
// rtnl_link_apply_changes refuses a request that carries either of them.
const struct nla_policy ifla_xdp_policy[IFLA_XDP_MAX + 1] = {
	/* IFLA_XDP_UNSPEC */ {},
	/* IFLA_XDP_FD */ {.type = NLA_S32},
	/* IFLA_XDP_ATTACHED */ {.type = NLA_U8},
	/* IFLA_XDP_FLAGS */ {.type = NLA_U32},
	/* IFLA_XDP_PROG_ID */ {.type = NLA_U32},
};

// The exact lengths are what allow rtnl_link_set_vf to cast the payload straight to the matching
// struct. IFLA_VF_VLAN_LIST is the exception: it is a nest, so its records get their length checks
// by hand in that function.
const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
	/* IFLA_VF_UNSPEC */ {},
	/* IFLA_VF_MAC */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_mac)},
	/* IFLA_VF_VLAN */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_vlan)},
	/* IFLA_VF_TX_RATE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_tx_rate)},
	/* IFLA_VF_SPOOFCHK */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_spoofchk)},
	/* IFLA_VF_LINK_STATE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_link_state)},
	/* IFLA_VF_RATE */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_rate)},
	/* IFLA_VF_RSS_QUERY_EN */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_rss_query_en)},
	/* IFLA_VF_STATS */ {},
	/* IFLA_VF_TRUST */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_trust)},
	/* IFLA_VF_IB_NODE_GUID */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_guid)},
	/* IFLA_VF_IB_PORT_GUID */ {.type = NLA_EXACT_LEN, .len = sizeof(struct ifla_vf_guid)},
	/* IFLA_VF_VLAN_LIST */ {.type = NLA_NESTED},
};

// Shared by the per-VF port entries and by IFLA_PORT_SELF. The parsed table goes to the driver's
// ndo_set_vf_port as it is; the one entry read in this file is IFLA_PORT_VF.
const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
	/* IFLA_PORT_UNSPEC */ {},
	/* IFLA_PORT_VF */ {.type = NLA_U32},
	/* IFLA_PORT_PROFILE */ {.type = NLA_STRING},
	/* IFLA_PORT_VSI_TYPE */ {},
	/* IFLA_PORT_INSTANCE_UUID */ {.type = NLA_BINARY, .len = 16},
	/* IFLA_PORT_HOST_UUID */ {.type = NLA_BINARY, .len = 16},
	/* IFLA_PORT_REQUEST */ {.type = NLA_U8},
	/* IFLA_PORT_RESPONSE */ {.type = NLA_U16},
};

// Set-link status bits.
constexpr int DO_SETLINK_MODIFIED = 0x01;
// Contains the modified bit, so or-ing it in marks the device both changed and worth announcing.
// Testing for it needs a comparison with the full mask: a status of 0x01 also gives a non-zero
// result when and-ed with 0x03.
constexpr int DO_SETLINK_NOTIFY = 0x03;

// The room one virtual function's record takes, and its list's own header.
constexpr size_t VF_INFO_SIZE = 296;
// Counted once for the device's own port and once more for each virtual function.
constexpr size_t VF_PORT_SIZE = 116;

// The parent's bus knows how many virtual functions the device has.
int dev_num_vf(const struct net_device *dev)
{
	struct device *parent = dev->dev.parent;
	// A device without a parent, a parent without a bus and a bus without the callback all count
	// as having no virtual functions, so callers need no checks of their own.
	if (parent && parent->bus && parent->bus->num_vf)
		return parent->bus->num_vf(parent);
	return 0;
}

// The parent device drivers with VFs hang off; "present" for the size and fill rules.
bool dev_has_parent(const struct net_device *dev) { return dev->dev.parent != nullptr; }

// The conditions match those under which rtnl_link_fill_msg considers VF records, since a size
// that left them out would make the fill run out of room. With two VFs the result is 4 + 2 * 296 =
// 596 bytes.
size_t rtnl_vfinfo_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (!dev_has_parent(dev) || !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	return 4 + (size_t)dev_num_vf(dev) * VF_INFO_SIZE;
}

// Follows the same three conditions that rtnl_link_fill_msg tests before it calls rtnl_fill_ports;
// change both together. Without VFs only the device's own port is counted, 116 bytes; with two VFs
// it is 124 + 2 * 116 = 356.
size_t rtnl_port_size(const struct net_device *dev, u32 ext_filter_mask)
{
	if (!dev->netdev_ops->ndo_get_vf_port || !dev_has_parent(dev) || !(ext_filter_mask & RTEXT_FILTER_VF))
		return 0;
	int num_vf = dev_num_vf(dev);
	if (!num_vf)
		return VF_PORT_SIZE;
	return 124 + (size_t)num_vf * VF_PORT_SIZE;
}

size_t rtnl_link_info_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	// Folds two sums into one rounding: 8 bytes for the enclosing nest and the kind string with
	// its terminator and 4-byte attribute header, padded to 4. For "veth" that is 8 + 12 = 20, and
	// (4 + 16) & ~3 gives 20 as well.
	size_t size = (strlen(ops->kind) + 16) & ~(size_t)3;
	if (ops->get_size)
		size += ops->get_size(dev) + 8;
	// Adds the 4-byte attribute header and rounds up to a multiple of 4. Ten bytes of statistics
	// take (10 + 7) & ~3 = 16.
	if (ops->get_xstats_size)
		size += (ops->get_xstats_size(dev) + 4 + 3) & ~(size_t)3;
	// The RCU lookup of the master is used because rtnl_min_dump_size reaches this code holding
	// just the RCU read lock. The master's pointer must not be used after the unlock.
	rcu_read_lock();
	struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
	if (master && master->rtnl_link_ops && master->rtnl_link_ops->get_slave_size) {
		const struct rtnl_link_ops *mops = master->rtnl_link_ops;
		// The slave kind's name goes beside the slave data.
		size += (size_t)nla_total_size((int)strlen(mops->kind) + 1);
		size += mops->get_slave_size(master, dev) + 8;
	}
	rcu_read_unlock();
	return size;
}

// Starts with 8 bytes for the outer nest and adds each family's own estimate plus 8. A family
// without get_link_af_size adds nothing, so one that writes data in fill_link_af has to supply the
// size callback too.
size_t rtnl_link_af_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t size = 8;
	const struct rtnl_af_ops *af;
	rcu_read_lock();
	list_for_each_entry_rcu(af, &rtnl_af_ops_list, list) {
		if (af->get_link_af_size)
			size += af->get_link_af_size(dev, ext_filter_mask) + 8;
	}
	rcu_read_unlock();
	return size;
}

} // namespace

// Upper bound used to allocate the buffer that rtnl_link_fill_msg then fills. Both must be given
// the same ext_filter_mask, and an attribute added to the fill must be counted here, otherwise the
// fill ends with -EMSGSIZE and the callers that allocate from this estimate raise a warning.
size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	size_t size = (ext_filter_mask & RTEXT_FILTER_VF) ? 1048 : 1044;
	size += rtnl_vfinfo_size(dev, ext_filter_mask);
	size += rtnl_port_size(dev, ext_filter_mask);
	size += rtnl_link_info_size(dev);
	size += rtnl_link_af_size(dev, ext_filter_mask);
	return size;
}
EXPORT_SYMBOL(rtnl_link_msg_size);

u8 rtnl_link_operstate(const struct net_device *dev)
{
	return netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
}

namespace {

// Writes one nest per virtual function inside IFLA_VFINFO_LIST. If room runs out part way, the
// whole list is cancelled and -EMSGSIZE returned, so a reader does not receive a list cut short.
// The caller has checked that ndo_get_vf_config exists.
int rtnl_fill_vfinfo(struct sk_buff *skb, struct net_device *dev, int vfs_num)
{
	struct nlattr *vfinfo = nla_nest_start_noflag(skb, IFLA_VFINFO_LIST);
	if (!vfinfo)
		return -EMSGSIZE;
	for (int i = 0; i < vfs_num; i++) {
		struct ifla_vf_info ivi = {};
		// Preset to all ones so that a driver which leaves a setting alone reports 0xffffffff,
		// which can be told apart from a real 0 or 1.
		ivi.spoofchk = (u32)-1;
		ivi.rss_query_en = (u32)-1;
		ivi.trust = (u32)-1;
		ivi.linkstate = IFLA_VF_LINK_STATE_AUTO;
		ivi.vlan_proto = cpu_to_be16(ETH_P_8021Q);
		// A VF the driver cannot describe is left out, not an error.
		if (dev->netdev_ops->ndo_get_vf_config(dev, i, &ivi))
			continue;
		struct ifla_vf_mac vf_mac = {};
		struct ifla_vf_broadcast vf_broadcast = {};
		struct ifla_vf_vlan vf_vlan = {};
		struct ifla_vf_rate vf_rate = {};
		struct ifla_vf_tx_rate vf_tx_rate = {};
		struct ifla_vf_spoofchk vf_spoofchk = {};
		struct ifla_vf_link_state vf_linkstate = {};
		struct ifla_vf_rss_query_en vf_rss = {};
		struct ifla_vf_trust vf_trust = {};
		struct ifla_vf_vlan_info vf_vlan_info = {};
		// The index put in the records is the one the driver returned in ivi, not the loop
		// counter, so ndo_get_vf_config has to fill in its vf field.
		vf_mac.vf = vf_vlan.vf = vf_vlan_info.vf = vf_rate.vf = vf_tx_rate.vf = vf_spoofchk.vf =
			vf_linkstate.vf = vf_rss.vf = vf_trust.vf = ivi.vf;
		memcpy(vf_mac.mac, ivi.mac, sizeof(ivi.mac));
		memcpy(vf_broadcast.broadcast, dev->broadcast, dev->addr_len);
		vf_vlan.vlan = ivi.vlan;
		vf_vlan.qos = ivi.qos;
		vf_vlan_info.vlan = ivi.vlan;
		vf_vlan_info.qos = ivi.qos;
		vf_vlan_info.vlan_proto = ivi.vlan_proto;
		// The maximum rate goes out twice: alone in the IFLA_VF_TX_RATE record and together with
		// the minimum in IFLA_VF_RATE, so a reader that knows only the former still finds it.
		vf_tx_rate.rate = ivi.max_tx_rate;
		vf_rate.min_tx_rate = ivi.min_tx_rate;
		vf_rate.max_tx_rate = ivi.max_tx_rate;
		vf_spoofchk.setting = ivi.spoofchk;
		vf_linkstate.link_state = ivi.linkstate;
		vf_rss.setting = ivi.rss_query_en;
		vf_trust.setting = ivi.trust;

		struct nlattr *vf = nla_nest_start_noflag(skb, IFLA_VF_INFO);
		if (!vf)
			goto nla_put_vfinfo_failure;
		if (nla_put(skb, IFLA_VF_MAC, sizeof(vf_mac), &vf_mac) ||
		    nla_put(skb, IFLA_VF_BROADCAST, sizeof(vf_broadcast), &vf_broadcast) ||
		    nla_put(skb, IFLA_VF_VLAN, sizeof(vf_vlan), &vf_vlan) ||
		    nla_put(skb, IFLA_VF_RATE, sizeof(vf_rate), &vf_rate) ||
		    nla_put(skb, IFLA_VF_TX_RATE, sizeof(vf_tx_rate), &vf_tx_rate) ||
		    nla_put(skb, IFLA_VF_SPOOFCHK, sizeof(vf_spoofchk), &vf_spoofchk) ||
		    nla_put(skb, IFLA_VF_LINK_STATE, sizeof(vf_linkstate), &vf_linkstate) ||
		    nla_put(skb, IFLA_VF_RSS_QUERY_EN, sizeof(vf_rss), &vf_rss) ||
		    nla_put(skb, IFLA_VF_TRUST, sizeof(vf_trust), &vf_trust))
			goto nla_put_vf_failure;
		{
			// The block confines this local. C++ does not allow a goto to jump forward over an
			// initialised variable that is still in scope at the label, and the failure labels
			// stand further down in the same loop body.
			struct nlattr *vfvlanlist = nla_nest_start_noflag(skb, IFLA_VF_VLAN_LIST);
			if (!vfvlanlist)
				goto nla_put_vf_failure;
			if (nla_put(skb, IFLA_VF_VLAN_INFO, sizeof(vf_vlan_info), &vf_vlan_info)) {
				nla_nest_cancel(skb, vfvlanlist);
				goto nla_put_vf_failure;
			}
			nla_nest_end(skb, vfvlanlist);
		}
		{
			// Zeroed first, so a driver without ndo_get_vf_stats still yields a complete set of
			// counters, with every value 0.
			struct ifla_vf_stats vf_stats = {};
			if (dev->netdev_ops->ndo_get_vf_stats)
				dev->netdev_ops->ndo_get_vf_stats(dev, i, &vf_stats);
			struct nlattr *vfstats = nla_nest_start_noflag(skb, IFLA_VF_STATS);
			if (!vfstats)
				goto nla_put_vf_failure;
			if (nla_put_u64_64bit(skb, IFLA_VF_STATS_RX_PACKETS, vf_stats.rx_packets, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_TX_PACKETS, vf_stats.tx_packets, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_RX_BYTES, vf_stats.rx_bytes, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_TX_BYTES, vf_stats.tx_bytes, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_BROADCAST, vf_stats.broadcast, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_MULTICAST, vf_stats.multicast, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_RX_DROPPED, vf_stats.rx_dropped, IFLA_VF_STATS_PAD) ||
			    nla_put_u64_64bit(skb, IFLA_VF_STATS_TX_DROPPED, vf_stats.tx_dropped, IFLA_VF_STATS_PAD)) {
				nla_nest_cancel(skb, vfstats);
				goto nla_put_vf_failure;
			}
			nla_nest_end(skb, vfstats);
		}
		nla_nest_end(skb, vf);
		continue;
	nla_put_vf_failure:
		// Reached by goto only, because the normal path leaves through the continue above. The
		// labels fall through from the inner nest to the outer one, so a failure inside a VF
		// record removes that record and then the list around it.
		nla_nest_cancel(skb, vf);
	nla_put_vfinfo_failure:
		nla_nest_cancel(skb, vfinfo);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, vfinfo);
	return 0;
}

// The device's own port is asked for as index -1, then each VF by its number. The driver writes
// straight into the open nest, and its return value decides what becomes of that nest: -EMSGSIZE
// stops the fill, another error drops just that port, and 0 keeps it.
int rtnl_fill_ports(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *port_self = nla_nest_start_noflag(skb, IFLA_PORT_SELF);
	if (!port_self)
		return -EMSGSIZE;
	int err = dev->netdev_ops->ndo_get_vf_port(dev, -1, skb);
	// A driver that cannot describe the device's own port does not stop the walk: the nest is
	// removed and the VFs are still tried.
	if (err) {
		nla_nest_cancel(skb, port_self);
		if (err == -EMSGSIZE)
			return err;
	} else {
		nla_nest_end(skb, port_self);
	}
	int num_vf = dev_num_vf(dev);
	if (!num_vf)
		return 0;
	struct nlattr *vf_ports = nla_nest_start_noflag(skb, IFLA_VF_PORTS);
	if (!vf_ports)
		return -EMSGSIZE;
	for (int vf = 0; vf < num_vf; vf++) {
		struct nlattr *vf_port = nla_nest_start_noflag(skb, IFLA_VF_PORT);
		// The index is written before the driver is called, so each entry names its VF. Cancelling
		// vf_ports also removes the entry being written, as it lies inside that nest.
		if (!vf_port || nla_put_u32(skb, IFLA_PORT_VF, (u32)vf)) {
			nla_nest_cancel(skb, vf_ports);
			return -EMSGSIZE;
		}
		err = dev->netdev_ops->ndo_get_vf_port(dev, vf, skb);
		if (err == -EMSGSIZE) {
			nla_nest_cancel(skb, vf_ports);
			return err;
		}
		if (err)
			nla_nest_cancel(skb, vf_port);
		else
			nla_nest_end(skb, vf_port);
	}
	nla_nest_end(skb, vf_ports);
	return 0;
}

// The interrupt number is cut to 16 bits by the struct's field. The 64-bit variant of the put may
// add an IFLA_PAD attribute in front so that the wide fields line up.
int rtnl_fill_link_ifmap(struct sk_buff *skb, const struct net_device *dev)
{
	struct rtnl_link_ifmap map = {};
	map.mem_start = dev->mem_start;
	map.mem_end = dev->mem_end;
	map.base_addr = dev->base_addr;
	map.irq = (u16)dev->irq;
	map.dma = dev->dma;
	map.port = dev->if_port;
	return nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD) ? -EMSGSIZE : 0;
}

int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
	// Room is reserved first and filled afterwards; between the two steps the attribute holds no
	// meaningful data. The counters are collected once in sp, and both the 64-bit and the 32-bit
	// attribute are made from that one snapshot, so they agree with each other.
	struct nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64), IFLA_PAD);
	if (!attr)
		return -EMSGSIZE;
	// Attributes are only 4-byte aligned: the counters are gathered aside and copied in.
	struct rtnl_link_stats64 sp = {};
	dev_get_stats(dev, &sp);
	memcpy(nla_data(attr), &sp, sizeof(sp));
	attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
	if (!attr)
		return -EMSGSIZE;
	// The same 24 counters in the same order, each cut to 32 bits.
	const u64 *src = (const u64 *)&sp;
	u32 narrow[sizeof(struct rtnl_link_stats) / 4];
	for (size_t i = 0; i < sizeof(narrow) / 4; i++)
		narrow[i] = (u32)src[i];
	memcpy(nla_data(attr), narrow, sizeof(narrow));
	return 0;
}

// Each of the three identifiers is optional. -EOPNOTSUPP from the lookup means the device has
// none, and the attribute is left out; another error is returned and makes rtnl_link_fill_msg drop
// the message.
int rtnl_fill_phys_ids(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_phys_item_id ppid;
	int err = dev_get_phys_port_id(dev, &ppid);
	if (err) {
		if (err != -EOPNOTSUPP)
			return err;
	} else if (nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id)) {
		return -EMSGSIZE;
	}
	char name[IFNAMSIZ];
	err = dev_get_phys_port_name(dev, name, sizeof(name));
	if (err) {
		if (err != -EOPNOTSUPP)
			return err;
	} else if (nla_put_string(skb, IFLA_PHYS_PORT_NAME, name)) {
		return -EMSGSIZE;
	}
	struct netdev_phys_item_id psid;
	err = dev_get_port_parent_id(dev, &psid, false);
	if (err) {
		if (err != -EOPNOTSUPP)
			return err;
	} else if (nla_put(skb, IFLA_PHYS_SWITCH_ID, psid.id_len, psid.id)) {
		return -EMSGSIZE;
	}
	return 0;
}

// Programs attached to the device's receive path come with their own issue; until then
// nothing is ever attached.
int rtnl_fill_xdp(struct sk_buff *skb, struct net_device *dev)
{
	ASSERT_RTNL();
	struct nlattr *xdp = nla_nest_start_noflag(skb, IFLA_XDP);
	if (!xdp)
		return -EMSGSIZE;
	if (nla_put_u8(skb, IFLA_XDP_ATTACHED, XDP_ATTACHED_NONE)) {
		nla_nest_cancel(skb, xdp);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, xdp);
	return 0;
}

// Describes the device's own kind and, when it has a master with link operations, the slave data
// kept by that master. The caller makes sure that at least one of the two exists, so the nest is
// not left empty. On failure the whole IFLA_LINKINFO nest is taken out.
int rtnl_fill_link_info(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct net_device *master = netdev_master_upper_dev_get((struct net_device *)dev);
	const struct rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;
	struct nlattr *linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	// Stands for the first put, whose own return value is discarded. The later steps overwrite err
	// with a callback's result, so it is set to -EMSGSIZE again before the puts that follow them.
	int err = -EMSGSIZE;
	if (ops) {
		if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
			goto out;
		if (ops->fill_xstats) {
			err = ops->fill_xstats(skb, dev);
			if (err < 0)
				goto out;
		}
		if (ops->fill_info) {
			struct nlattr *data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
			err = -EMSGSIZE;
			if (!data)
				goto out;
			err = ops->fill_info(skb, dev);
			if (err < 0) {
				nla_nest_cancel(skb, data);
				goto out;
			}
			nla_nest_end(skb, data);
		}
	}
	if (mops) {
		err = -EMSGSIZE;
		if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, mops->kind) < 0)
			goto out;
		if (mops->fill_slave_info) {
			struct nlattr *slave_data = nla_nest_start_noflag(skb, IFLA_INFO_SLAVE_DATA);
			if (!slave_data)
				goto out;
			err = mops->fill_slave_info(skb, master, dev);
			if (err < 0) {
				nla_nest_cancel(skb, slave_data);
				goto out;
			}
			nla_nest_end(skb, slave_data);
		}
	}
	nla_nest_end(skb, linkinfo);
	return 0;
out:
	nla_nest_cancel(skb, linkinfo);
	return err;
}

// IFLA_LINK is an index that has meaning only within a namespace. When the lower device lives
// elsewhere, that namespace's id, as seen from src_net, goes with it, and IFLA_LINK is then
// written even if it equals the device's own index, because the equal numbers belong to different
// devices.
int rtnl_fill_link_netnsid(struct sk_buff *skb, const struct net_device *dev, struct net *src_net, gfp_t gfp)
{
	bool put_iflink = false;
	if (dev->rtnl_link_ops && dev->rtnl_link_ops->get_link_net) {
		struct net *link_net = dev->rtnl_link_ops->get_link_net(dev);
		if (!net_eq(dev_net(dev), link_net)) {
			int id = peernet2id_alloc(src_net, link_net, gfp);
			if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
				return -EMSGSIZE;
			put_iflink = true;
		}
	}
	if (put_iflink || dev->ifindex != dev_get_iflink(dev))
		return nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)) ? -EMSGSIZE : 0;
	return 0;
}

// The caller must hold the RCU read lock, because the walk over the registered families depends on
// it. On failure the nests stay open; rtnl_link_fill_msg then cancels the whole message, which
// removes them.
int rtnl_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	struct nlattr *af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
	if (!af_spec)
		return -EMSGSIZE;
	const struct rtnl_af_ops *af_ops;
	list_for_each_entry_rcu(af_ops, &rtnl_af_ops_list, list) {
		if (!af_ops->fill_link_af)
			continue;
		struct nlattr *af = nla_nest_start_noflag(skb, af_ops->family);
		if (!af)
			return -EMSGSIZE;
		int err = af_ops->fill_link_af(skb, dev, ext_filter_mask);
		// Nothing to say for this family: its nest goes, the message stays.
		if (err == -ENODATA)
			nla_nest_cancel(skb, af);
		else if (err < 0)
			return -EMSGSIZE;
		else
			nla_nest_end(skb, af);
	}
	nla_nest_end(skb, af_spec);
	return 0;
}

} // namespace

// Needs the RTNL lock. Appends one complete link message to skb or leaves skb as it was, which
// lets a dump stop at the first device that does not fit and keep those before it. Whatever goes
// wrong inside a helper, the result is -EMSGSIZE. src_net is the namespace whose ids are used for
// other namespaces, not necessarily the one that holds the device.
int rtnl_link_fill_msg(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid,
		       u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
		       int new_ifindex, int tgt_netnsid, gfp_t gfp)
{
	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = AF_UNSPEC;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	// A negative id means that the request did not name another namespace, and then no id is
	// written.
	if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
		goto nla_put_failure;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, rtnl_link_operstate(dev)) ||
	    nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) || nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||
	    nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
	    nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		goto nla_put_failure;
	{
		// The index is copied into the message inside the read section; upper may not be followed
		// after the unlock.
		rcu_read_lock();
		struct net_device *upper = netdev_master_upper_dev_get_rcu(dev);
		int err = upper ? nla_put_u32(skb, IFLA_MASTER, (u32)upper->ifindex) : 0;
		rcu_read_unlock();
		if (err)
			goto nla_put_failure;
	}
	if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
		goto nla_put_failure;
	{
		char buf[IFALIASZ];
		int ret = dev_get_alias(dev, buf, sizeof(buf));
		// A return of 0 means there is no alias, and the attribute is then omitted.
		if (ret > 0 && nla_put_string(skb, IFLA_IFALIAS, buf))
			goto nla_put_failure;
	}
	if (nla_put_u32(skb, IFLA_CARRIER_CHANGES,
			(u32)(atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count))) ||
	    nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down) ||
	    nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, (u32)atomic_read(&dev->carrier_up_count)) ||
	    nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, (u32)atomic_read(&dev->carrier_down_count)))
		goto nla_put_failure;
	if (event && nla_put_u32(skb, IFLA_EVENT, event))
		goto nla_put_failure;
	if (rtnl_fill_link_ifmap(skb, dev))
		goto nla_put_failure;
	// A device type without link-layer addresses has addr_len 0 and gets neither attribute.
	if (dev->addr_len) {
		if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
		    nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
			goto nla_put_failure;
	}
	if (rtnl_fill_phys_ids(skb, dev))
		goto nla_put_failure;
	if (rtnl_fill_stats(skb, dev))
		goto nla_put_failure;
	if ((ext_filter_mask & RTEXT_FILTER_VF) && dev_has_parent(dev)) {
		int num_vf = dev_num_vf(dev);
		if (nla_put_u32(skb, IFLA_NUM_VF, (u32)num_vf))
			goto nla_put_failure;
		if (dev->netdev_ops->ndo_get_vf_config && rtnl_fill_vfinfo(skb, dev, num_vf))
			goto nla_put_failure;
	}
	if (dev->netdev_ops->ndo_get_vf_port && dev_has_parent(dev) && (ext_filter_mask & RTEXT_FILTER_VF) &&
	    rtnl_fill_ports(skb, dev))
		goto nla_put_failure;
	if (rtnl_fill_xdp(skb, dev))
		goto nla_put_failure;
	// A device without link operations can still need this nest when its master has a kind, as the
	// slave data comes from the master.
	if (dev->rtnl_link_ops || netdev_master_upper_dev_get(dev)) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		if ((dev->rtnl_link_ops || (master && master->rtnl_link_ops)) && rtnl_fill_link_info(skb, dev))
			goto nla_put_failure;
	}
	if (rtnl_fill_link_netnsid(skb, dev, src_net, gfp))
		goto nla_put_failure;
	// A null new_nsid and a zero new_ifindex mean "not moving". They are set through
	// rtmsg_ifinfo_newnet for a device that changes its namespace.
	if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid) < 0)
		goto nla_put_failure;
	if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex) < 0)
		goto nla_put_failure;
	{
		rcu_read_lock();
		int err = rtnl_fill_link_af(skb, dev, ext_filter_mask);
		rcu_read_unlock();
		if (err)
			goto nla_put_failure;
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Cuts the buffer back to where this message began, so nests a helper left open go as well.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnl_link_fill_msg);

// Announcements.

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex)
{
	struct net *net = dev_net(dev);
	int err = -ENOBUFS;
	// Sized with filter mask 0, and the fill below passes 0 too, so announcements carry no VF
	// data. On failure nobody receives a message; instead the error is set on the listeners of
	// RTNLGRP_LINK, which tells them that they missed one. On success the caller owns the buffer.
	struct sk_buff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
	if (!skb)
		goto errout;
	err = rtnl_link_fill_msg(skb, dev, dev_net(dev), type, 0, 0, change, 0, 0, event, new_nsid, new_ifindex, -1,
				 flags);
	if (err < 0) {
		// The size estimate fell short of what the fill wrote.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	return skb;
errout:
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags)
{
	// Hands the buffer over to the notification code; the caller must not use or free it
	// afterwards. The port id of 0 marks the message as coming from the kernel.
	rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

namespace {

void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
			int *new_nsid, int new_ifindex)
{
	// A device that is not yet registered, or is already being unregistered, is passed over
	// without an error.
	if (dev->reg_state != NETREG_REGISTERED)
		return;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, flags);
}

} // namespace

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
	rtmsg_ifinfo_event(type, dev, change, 0, flags, nullptr, 0);
}

void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex)
{
	rtmsg_ifinfo_event(type, dev, change, 0, flags, new_nsid, new_ifindex);
}

// Requests.

int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len, struct netlink_ext_ack *extack)
{
	// Lets link kinds parse nested link attributes with the same table as the requests here. tb
	// needs room for IFLA_MAX + 1 entries.
	return nla_parse_deprecated(tb, IFLA_MAX, head, len, ifla_policy, extack);
}
EXPORT_SYMBOL(rtnl_nla_parse_ifla);

// Returns a referenced namespace that the caller must release with put_net, or an error pointer.
// The process id wins if both attributes are present; requests refuse that combination earlier
// through rtnl_ensure_unique_netns. With neither, it takes a reference on src_net so that the
// caller's release is the same in every case.
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	struct net *net;
	// Whoever names a namespace by process or file must be allowed into it; the callers check.
	if (tb[IFLA_NET_NS_PID])
		net = get_net_ns_by_pid((pid_t) * (u32 *)nla_data(tb[IFLA_NET_NS_PID]));
	else if (tb[IFLA_NET_NS_FD])
		net = get_net_ns_by_fd((int)*(u32 *)nla_data(tb[IFLA_NET_NS_FD]));
	else
		net = get_net(src_net);
	return net;
}
EXPORT_SYMBOL(rtnl_link_get_net);

u16 rtnl_min_dump_size(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	// A message shorter than ifinfomsg is taken to start with the one-byte rtgenmsg; otherwise
	// attributes would be looked for at the wrong offset.
	int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
								    : (int)sizeof(struct ifinfomsg);
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(hdrlen))
		return NLMSG_GOODSIZE;
	struct nlattr *tb[IFLA_MAX + 1];
	u32 ext_filter_mask = 0;
	if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, nullptr) >= 0 && tb[IFLA_EXT_MASK])
		ext_filter_mask = *(u32 *)nla_data(tb[IFLA_EXT_MASK]);
	// Without a filter mask the messages carry no VF data and the default buffer size is used,
	// which spares the walk over the devices.
	if (!ext_filter_mask)
		return NLMSG_GOODSIZE;
	size_t min_ifinfo_dump_size = 0;
	rcu_read_lock();
	struct net_device *dev;
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		size_t s = rtnl_link_msg_size(dev, ext_filter_mask);
		if (s > min_ifinfo_dump_size)
			min_ifinfo_dump_size = s;
	}
	rcu_read_unlock();
	// The return type holds 16 bits, so a larger need is capped: 70000 would otherwise wrap to
	// 4464 and ask for a buffer far smaller than intended.
	size_t total = (size_t)nlmsg_total_size((int)min_ifinfo_dump_size);
	return total > 0xffff ? (u16)0xffff : (u16)total;
}

namespace {

// Without strict checking, header fields and attributes that a get does not use are ignored. With
// it, non-zero header fields other than the family and index are refused, and so is an attribute
// outside the three listed below. On success tb is filled.
int rtnl_link_get_check(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			struct netlink_ext_ack *extack)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header for get link");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for get link request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= IFLA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case IFLA_IFNAME:
		case IFLA_EXT_MASK:
		case IFLA_TARGET_NETNSID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in get link request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

namespace {

// Get and delete act in the requester's namespace or, with IFLA_TARGET_NETNSID, in the one it
// names (referenced, with the caller's right over it checked); a process or file is refused.
int rtnl_link_target_net(struct sk_buff *skb, struct nlattr **tb, struct netlink_ext_ack *extack,
			 struct net **tgt_net, int *netnsid)
{
	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	// Both outputs are written only on success. The callers start netnsid at -1 and take a value
	// of 0 or more as the sign that they hold a reference on tgt_net to release.
	if (tb[IFLA_TARGET_NETNSID]) {
		int id = *(s32 *)nla_data(tb[IFLA_TARGET_NETNSID]);
		struct net *net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, id);
		if (IS_ERR(net))
			return (int)PTR_ERR(net);
		*tgt_net = net;
		*netnsid = id;
	}
	return 0;
}

} // namespace

// Finds one device by index or else by name, and answers the sender with a freshly allocated
// message. Once the target namespace is resolved, the exits go through out, where its reference is
// dropped. The reply is filled with the requester's own namespace as src_net, so that namespace
// ids in it make sense to the requester.
int rtnl_link_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	struct nlattr *tb[IFLA_MAX + 1];
	int netnsid = -1;
	int err = rtnl_link_get_check(skb, nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_link_target_net(skb, tb, extack, &tgt_net, &netnsid);
	if (err)
		return err;
	char ifname[IFNAMSIZ];
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? *(u32 *)nla_data(tb[IFLA_EXT_MASK]) : 0;

	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	struct net_device *dev = nullptr;
	struct sk_buff *nskb;
	err = -EINVAL;
	// A positive index takes precedence over a name. Neither of them is an invalid request
	// (-EINVAL), while one that matches nothing gives -ENODEV.
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
	else if (tb[IFLA_IFNAME])
		dev = __dev_get_by_name(tgt_net, ifname);
	else
		goto out;
	err = -ENODEV;
	if (!dev)
		goto out;
	err = -ENOBUFS;
	nskb = nlmsg_new(rtnl_link_msg_size(dev, ext_filter_mask), GFP_KERNEL);
	if (!nskb)
		goto out;
	err = rtnl_link_fill_msg(nskb, dev, net, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
				 ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
	if (err < 0) {
		// The estimate is meant to hold every message.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
	} else {
		err = rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
	}
out:
	if (netnsid >= 0)
		put_net(tgt_net);
	return err;
}

namespace {

// A device without a master is filtered out as soon as a master index is given. Index 0 means no
// filter.
bool link_master_filtered(struct net_device *dev, int master_idx)
{
	if (!master_idx)
		return false;
	struct net_device *master = netdev_master_upper_dev_get(dev);
	return !master || master->ifindex != master_idx;
}

bool link_kind_filtered(const struct net_device *dev, const struct rtnl_link_ops *kind_ops)
{
	return kind_ops && dev->rtnl_link_ops != kind_ops;
}

bool link_dump_filtered(struct net_device *dev, int master_idx, const struct rtnl_link_ops *kind_ops)
{
	return link_master_filtered(dev, master_idx) || link_kind_filtered(dev, kind_ops);
}

// Null stands for a missing, malformed or unregistered kind alike, and link_kind_filtered treats
// null as no filter. The result is compared by pointer with the devices' rtnl_link_ops.
const struct rtnl_link_ops *linkinfo_to_kind_ops(const struct nlattr *nla)
{
	struct nlattr *linfo[IFLA_INFO_MAX + 1];
	if (nla_parse_nested_deprecated(linfo, IFLA_INFO_MAX, nla, ifla_info_policy, nullptr) < 0)
		return nullptr;
	if (!linfo[IFLA_INFO_KIND])
		return nullptr;
	char kind[MODULE_NAME_LEN];
	nla_strlcpy(kind, linfo[IFLA_INFO_KIND], sizeof(kind));
	return rtnl_link_ops_find(kind);
}

int rtnl_link_dump_check(const struct nlmsghdr *nlh, bool strict_check, struct nlattr **tb,
			 struct netlink_ext_ack *extack)
{
	if (strict_check) {
		if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
			NL_SET_ERR_MSG(extack, "Invalid header for link dump");
			return -EINVAL;
		}
		const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
		if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
			NL_SET_ERR_MSG(extack, "Invalid values in header for link dump request");
			return -EINVAL;
		}
		if (ifm->ifi_index) {
			NL_SET_ERR_MSG(extack, "Filter by device index not supported for link dumps");
			return -EINVAL;
		}
		return nlmsg_parse_deprecated_strict(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
	}
	// Old programs send the one-byte family header.
	int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
								    : (int)sizeof(struct ifinfomsg);
	if (nlmsg_len(nlh) < hdrlen) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, extack);
}

} // namespace

// Called again and again until it adds nothing. cb->args keeps the position between calls: args[0]
// is the hash bucket and args[1] the place within it. The request is parsed anew on each call, so
// the namespace reference taken in one call is also dropped in that call.
int rtnl_link_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	const struct rtnl_link_ops *kind_ops = nullptr;
	unsigned int flags = NLM_F_MULTI;
	struct nlattr *tb[IFLA_MAX + 1];
	u32 ext_filter_mask = 0;
	int master_idx = 0;
	int netnsid = -1;
	int err = rtnl_link_dump_check(nlh, cb->strict_check, tb, extack);
	// A request that fails the lenient check is still answered, with an unfiltered dump of the
	// requester's namespace; strict sockets get the error.
	if (err < 0) {
		if (cb->strict_check)
			return err;
		goto walk_entries;
	}
	for (int i = 0; i <= IFLA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case IFLA_TARGET_NETNSID:
			netnsid = *(s32 *)nla_data(tb[i]);
			tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
			if (IS_ERR(tgt_net)) {
				NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
				return (int)PTR_ERR(tgt_net);
			}
			break;
		case IFLA_EXT_MASK:
			ext_filter_mask = *(u32 *)nla_data(tb[i]);
			break;
		case IFLA_MASTER:
			master_idx = (int)*(u32 *)nla_data(tb[i]);
			break;
		case IFLA_LINKINFO:
			kind_ops = linkinfo_to_kind_ops(tb[i]);
			break;
		default:
			if (cb->strict_check) {
				NL_SET_ERR_MSG(extack, "Unsupported attribute in link dump request");
				// The reference may already be held at this point, because attributes are visited
				// in numeric order and IFLA_TARGET_NETNSID can come before the refused one.
				if (netnsid >= 0)
					put_net(tgt_net);
				return -EINVAL;
			}
		}
	}
	// Tells the reader that the list is incomplete on purpose.
	if (master_idx || kind_ops)
		flags |= NLM_F_DUMP_FILTERED;

walk_entries:
	// Resetting s_idx on each step limits the skipping to the bucket in which the last call
	// stopped. If the third device of bucket 3 did not fit, args holds 3 and 2, and the next call
	// passes over places 0 and 1 of bucket 3 and goes on from there.
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		struct hlist_head *head = &tgt_net->dev_index_head[h];
		struct net_device *dev;
		hlist_for_each_entry(dev, head, index_hlist) {
			if (link_dump_filtered(dev, master_idx, kind_ops))
				goto cont;
			if (idx < s_idx)
				goto cont;
			err = rtnl_link_fill_msg(skb, dev, net, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
						 nlh->nlmsg_seq, 0, flags, ext_filter_mask, 0, nullptr, 0, netnsid,
						 GFP_KERNEL);
			if (err < 0) {
				// With messages already in the buffer, a device that does not fit just ends this
				// part, and idx still points at it for the next call. In an empty buffer the
				// device can never fit, so the error is returned instead of trying forever.
				if (likely(skb->len))
					goto out;
				goto out_err;
			}
		cont:
			// Filtered devices are counted too; idx is a position in the chain and not a count of
			// messages sent.
			idx++;
		}
	}
out:
	// Returning the bytes used asks for another call. After the last bucket h equals
	// NETDEV_HASHENTRIES, so the next call skips the loop, adds nothing and returns 0, which ends
	// the dump.
	err = (int)skb->len;
out_err:
	cb->args[1] = idx;
	cb->args[0] = h;
	cb->seq = net->dev_base_seq;
	nl_dump_check_consistent(cb, nlmsg_hdr(skb));
	if (netnsid >= 0)
		put_net(tgt_net);
	return err;
}

namespace {

// Checks what can be checked before something is changed. dev is null for a device still to be
// created; its address length is unknown then, and rtnl_create_link makes the same test later. The
// test for set_link_af matters to rtnl_link_apply_changes, which calls that pointer without
// testing it.
int rtnl_link_validate(const struct net_device *dev, struct nlattr *tb[])
{
	if (dev) {
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;
		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem)
		{
			const struct rtnl_af_ops *af_ops;
			rcu_read_lock();
			af_ops = rtnl_af_ops_find(nla_type(af));
			if (!af_ops) {
				rcu_read_unlock();
				return -EAFNOSUPPORT;
			}
			if (!af_ops->set_link_af) {
				rcu_read_unlock();
				return -EOPNOTSUPP;
			}
			if (af_ops->validate_link_af) {
				int err = af_ops->validate_link_af(dev, af);
				if (err < 0) {
					rcu_read_unlock();
					return err;
				}
			}
			rcu_read_unlock();
		}
	}
	return 0;
}

int rtnl_link_set_vf_vlan(struct net_device *dev, int vf, u32 vlan, u32 qos, __be16 proto)
{
	if (!dev->netdev_ops->ndo_set_vf_vlan)
		return -EOPNOTSUPP;
	return dev->netdev_ops->ndo_set_vf_vlan(dev, vf, (u16)vlan, (u8)qos, proto);
}

// The VF index in every record is the driver's to check against its count; this one bound
// keeps it a valid int.
bool vf_index_bad(u32 vf) { return vf >= 2147483647U; }

// Applies one VF record in a fixed order, stopping at the first error; settings made before it
// stay in force. Each sub-record carries its own VF index, so one record could address several
// VFs. err starts as -EINVAL, so a record with none of the known attributes is refused.
int rtnl_link_set_vf(struct net_device *dev, struct nlattr **tb)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err = -EINVAL;
	if (tb[IFLA_VF_MAC]) {
		struct ifla_vf_mac *ivm = (struct ifla_vf_mac *)nla_data(tb[IFLA_VF_MAC]);
		if (vf_index_bad(ivm->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_mac ? ops->ndo_set_vf_mac(dev, (int)ivm->vf, ivm->mac) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_VLAN]) {
		struct ifla_vf_vlan *ivv = (struct ifla_vf_vlan *)nla_data(tb[IFLA_VF_VLAN]);
		if (vf_index_bad(ivv->vf))
			return -EINVAL;
		err = rtnl_link_set_vf_vlan(dev, (int)ivv->vf, ivv->vlan, ivv->qos, cpu_to_be16(ETH_P_8021Q));
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_VLAN_LIST]) {
		struct ifla_vf_vlan_info *ivvl[MAX_VLAN_LIST_LEN];
		int len = 0;
		const struct nlattr *attr;
		int rem;
		if (!nla_len(tb[IFLA_VF_VLAN_LIST]))
			return -EINVAL;
		nla_for_each_nested(attr, tb[IFLA_VF_VLAN_LIST], rem)
		{
			if (nla_type(attr) != IFLA_VF_VLAN_INFO || nla_len(attr) < 8)
				return -EINVAL;
			// The bound protects the ivvl array on the stack. Although up to MAX_VLAN_LIST_LEN
			// entries are accepted, the first one is what gets applied below.
			if (len >= MAX_VLAN_LIST_LEN)
				return -EOPNOTSUPP;
			// The record's last field is only read when the attribute holds it.
			if (nla_len(attr) < (int)sizeof(struct ifla_vf_vlan_info))
				return -EINVAL;
			ivvl[len] = (struct ifla_vf_vlan_info *)nla_data(attr);
			len++;
		}
		if (len == 0)
			return -EINVAL;
		if (vf_index_bad(ivvl[0]->vf))
			return -EINVAL;
		err = rtnl_link_set_vf_vlan(dev, (int)ivvl[0]->vf, ivvl[0]->vlan, ivvl[0]->qos, ivvl[0]->vlan_proto);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_TX_RATE]) {
		struct ifla_vf_tx_rate *ivt = (struct ifla_vf_tx_rate *)nla_data(tb[IFLA_VF_TX_RATE]);
		if (vf_index_bad(ivt->vf))
			return -EINVAL;
		if (!ops->ndo_get_vf_config || !ops->ndo_set_vf_rate)
			return -EOPNOTSUPP;
		// This record holds just a maximum, while the driver sets both rates together, so the
		// present minimum is read back and passed along unchanged. If IFLA_VF_RATE is present as
		// well, it is applied afterwards and wins.
		struct ifla_vf_info ivf = {};
		err = ops->ndo_get_vf_config(dev, (int)ivt->vf, &ivf);
		if (err < 0)
			return err;
		err = ops->ndo_set_vf_rate(dev, (int)ivt->vf, (int)ivf.min_tx_rate, (int)ivt->rate);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RATE]) {
		struct ifla_vf_rate *ivt = (struct ifla_vf_rate *)nla_data(tb[IFLA_VF_RATE]);
		if (vf_index_bad(ivt->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_rate
			      ? ops->ndo_set_vf_rate(dev, (int)ivt->vf, (int)ivt->min_tx_rate, (int)ivt->max_tx_rate)
			      : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_SPOOFCHK]) {
		struct ifla_vf_spoofchk *ivs = (struct ifla_vf_spoofchk *)nla_data(tb[IFLA_VF_SPOOFCHK]);
		if (vf_index_bad(ivs->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_spoofchk ? ops->ndo_set_vf_spoofchk(dev, (int)ivs->vf, ivs->setting)
					       : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_LINK_STATE]) {
		struct ifla_vf_link_state *ivl = (struct ifla_vf_link_state *)nla_data(tb[IFLA_VF_LINK_STATE]);
		if (vf_index_bad(ivl->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_link_state ? ops->ndo_set_vf_link_state(dev, (int)ivl->vf, (int)ivl->link_state)
						 : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_RSS_QUERY_EN]) {
		struct ifla_vf_rss_query_en *ivrssq_en = (struct ifla_vf_rss_query_en *)nla_data(tb[IFLA_VF_RSS_QUERY_EN]);
		if (vf_index_bad(ivrssq_en->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_rss_query_en
			      ? ops->ndo_set_vf_rss_query_en(dev, (int)ivrssq_en->vf, ivrssq_en->setting)
			      : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[IFLA_VF_TRUST]) {
		struct ifla_vf_trust *ivt = (struct ifla_vf_trust *)nla_data(tb[IFLA_VF_TRUST]);
		if (vf_index_bad(ivt->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_trust ? ops->ndo_set_vf_trust(dev, (int)ivt->vf, ivt->setting) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	// Both identifiers share one driver call, told apart by the attribute number in the last
	// argument, and they apply to InfiniBand devices alone.
	static const int guid_attrs[] = {IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID};
	for (int t : guid_attrs) {
		if (!tb[t])
			continue;
		struct ifla_vf_guid *ivt = (struct ifla_vf_guid *)nla_data(tb[t]);
		if (vf_index_bad(ivt->vf))
			return -EINVAL;
		if (!ops->ndo_set_vf_guid || dev->type != ARPHRD_INFINIBAND)
			return -EOPNOTSUPP;
		err = ops->ndo_set_vf_guid(dev, (int)ivt->vf, ivt->guid, t);
		if (err < 0)
			return err;
	}
	return err;
}

// Index 0 means release from the master, and naming the present master is a success without a
// change. Moving from one master to another releases first and then adds; if the add fails, the
// device stays without a master. The new master is looked up in the namespace the device is in
// now.
int rtnl_link_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack)
{
	struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
	if (upper_dev) {
		if (upper_dev->ifindex == ifindex)
			return 0;
		const struct net_device_ops *ops = upper_dev->netdev_ops;
		if (!ops->ndo_del_slave)
			return -EOPNOTSUPP;
		int err = ops->ndo_del_slave(upper_dev, dev);
		if (err)
			return err;
	}
	if (ifindex) {
		upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
		if (!upper_dev)
			return -EINVAL;
		const struct net_device_ops *ops = upper_dev->netdev_ops;
		if (!ops->ndo_add_slave)
			return -EOPNOTSUPP;
		int err = ops->ndo_add_slave(upper_dev, dev, extack);
		if (err)
			return err;
	}
	return 0;
}

// Accepts only the moves a user may ask for: to up from dormant or unknown, if the device is not
// marked dormant, and to dormant from up or unknown. Asking for up on a device that is down
// changes nothing, and other requested values are ignored without an error.
void rtnl_link_set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (dev->operstate != operstate) {
		write_lock_bh(&dev_base_lock);
		dev->operstate = operstate;
		write_unlock_bh(&dev_base_lock);
		// Sent after the lock is released, because the notification runs other subsystems'
		// callbacks, which should not run under dev_base_lock with bottom halves off.
		netdev_state_change(dev);
	}
}

// Promiscuous and all-multicast mode can also be switched on by the kernel's own users. For these
// two bits gflags is taken instead of flags, so a request that leaves them alone does not turn a
// kernel user's need into a user setting.
unsigned int rtnl_dev_get_flags(const struct net_device *dev)
{
	return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

// ifi_change selects which bits of ifi_flags count. With current flags 0x1002, flags 0x1 and
// change 0x1, the result is 0x1003. A change mask of 0 selects no masking at all: the flags are
// then taken as the complete new value.
unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
	unsigned int flags = ifm->ifi_flags;
	if (ifm->ifi_change)
		flags = (flags & ifm->ifi_change) | (rtnl_dev_get_flags(dev) & ~ifm->ifi_change);
	return flags;
}

// Resolves IFLA_NET_NS_PID, IFLA_NET_NS_FD or IFLA_TARGET_NETNSID from `from`, with the
// caller's right over the result checked: a referenced namespace or an error pointer.
struct net *rtnl_link_dest_net(struct sk_buff *skb, struct net *from, struct nlattr *tb[])
{
	struct net *net;
	if (tb[IFLA_TARGET_NETNSID]) {
		net = get_net_ns_by_id(from, *(s32 *)nla_data(tb[IFLA_TARGET_NETNSID]));
		if (!net)
			return (struct net *)ERR_PTR(-EINVAL);
	} else {
		net = rtnl_link_get_net(from, tb);
		if (IS_ERR(net))
			return net;
	}
	// The right is needed over the target namespace itself, not just over the one the request came
	// from. The reference is given back before the error is returned.
	if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
		put_net(net);
		return (struct net *)ERR_PTR(-EPERM);
	}
	return net;
}

// Every entry of a list attribute must be of `type` and hold attributes; each is parsed into
// `tb` and handed to `apply`, whose first error ends the walk.
template <typename F>
int rtnl_for_each_list_entry(const struct nlattr *list, int type, struct nlattr **tb, int maxtype,
			     const struct nla_policy *policy, F apply)
{
	const struct nlattr *attr;
	int rem;
	nla_for_each_nested(attr, list, rem)
	{
		// A payload shorter than one attribute header cannot hold an attribute, so an empty entry
		// is an error and not a no-op.
		if (nla_type(attr) != type || nla_len(attr) < NLA_HDRLEN)
			return -EINVAL;
		int err = nla_parse_nested_deprecated(tb, maxtype, attr, policy, nullptr);
		if (err < 0)
			return err;
		err = apply();
		if (err < 0)
			return err;
	}
	return 0;
}

// Carries out a change request step by step, in the order written here. There is no rollback: the
// first error jumps to errout and the earlier steps stay in force. status collects whether
// something changed and whether to announce it; callers that have already changed the device pass
// their bits in.
int rtnl_link_apply_changes(struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
			    struct netlink_ext_ack *extack, struct nlattr **tb, char *ifname, int status)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err = rtnl_link_validate(dev, tb);
	if (err < 0)
		return err;

	// The move comes before the other changes, so the later steps act on the device in its new
	// namespace. In particular, an IFLA_MASTER index in the same request is looked up there.
	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
		struct net *net = rtnl_link_dest_net(skb, dev_net(dev), tb);
		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto errout;
		}
		err = dev_change_net_namespace(dev, net, ifname);
		put_net(net);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MAP]) {
		if (!ops->ndo_set_config) {
			err = -EOPNOTSUPP;
			goto errout;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto errout;
		}
		// The request's fields are wider than those of the driver's struct: base_addr is cut to 16
		// bits and irq to 8.
		struct rtnl_link_ifmap *u_map = (struct rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
		struct ifmap k_map = {};
		k_map.mem_start = (unsigned long)u_map->mem_start;
		k_map.mem_end = (unsigned long)u_map->mem_end;
		k_map.base_addr = (unsigned short)u_map->base_addr;
		k_map.irq = (unsigned char)u_map->irq;
		k_map.dma = u_map->dma;
		k_map.port = u_map->port;
		err = ops->ndo_set_config(dev, &k_map);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_ADDRESS]) {
		// The address part of sockaddr has 14 bytes, and longer hardware addresses need more. Six
		// bytes still allocate the full 16, while a 20-byte InfiniBand address takes 2 + 20 = 22.
		// The copy below may read addr_len bytes because rtnl_link_validate compared the
		// attribute's length with it.
		size_t len = sizeof(__kernel_sa_family_t) + (dev->addr_len > sizeof(struct sockaddr) - sizeof(__kernel_sa_family_t)
							     ? dev->addr_len
							     : sizeof(struct sockaddr) - sizeof(__kernel_sa_family_t));
		struct sockaddr *sa = (struct sockaddr *)kzalloc(len, GFP_KERNEL);
		if (!sa) {
			err = -ENOMEM;
			goto errout;
		}
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address_user(dev, sa, extack);
		kfree(sa);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu_ext(dev, (int)*(u32 *)nla_data(tb[IFLA_MTU]), extack);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, (int)*(u32 *)nla_data(tb[IFLA_GROUP]));
		status |= DO_SETLINK_NOTIFY;
	}
	// With the device named by index, a name is a rename.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS]));
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_BROADCAST]) {
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	// Skipped when both fields are 0; a change mask of 0 would otherwise be read as "replace all
	// flags" and clear the device's flags on a request that did not mention them.
	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
		if (err < 0)
			goto errout;
	}
	if (tb[IFLA_MASTER]) {
		err = rtnl_link_set_master(dev, (int)*(u32 *)nla_data(tb[IFLA_MASTER]), extack);
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, *(u8 *)nla_data(tb[IFLA_CARRIER]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_TXQLEN]) {
		err = dev_change_tx_queue_len(dev, *(u32 *)nla_data(tb[IFLA_TXQLEN]));
		if (err)
			goto errout;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GSO_MAX_SIZE]) {
		u32 max_size = *(u32 *)nla_data(tb[IFLA_GSO_MAX_SIZE]);
		if (max_size > GSO_MAX_SIZE) {
			err = -EINVAL;
			goto errout;
		}
		// The exclusive or is non-zero exactly when the values differ, so setting the present
		// value again does not count as a change.
		if (dev->gso_max_size ^ max_size) {
			dev->gso_max_size = max_size;
			status |= DO_SETLINK_MODIFIED;
		}
	}
	if (tb[IFLA_GSO_MAX_SEGS]) {
		u32 max_segs = *(u32 *)nla_data(tb[IFLA_GSO_MAX_SEGS]);
		// Checked while the value is still 32 bits wide, since the field is a u16 and the cast
		// below would cut a larger number down to one that looks valid.
		if (max_segs > GSO_MAX_SEGS) {
			err = -EINVAL;
			goto errout;
		}
		if (dev->gso_max_segs ^ max_segs) {
			dev->gso_max_segs = (u16)max_segs;
			status |= DO_SETLINK_MODIFIED;
		}
	}
	if (tb[IFLA_OPERSTATE])
		rtnl_link_set_operstate(dev, *(u8 *)nla_data(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		unsigned char value = *(u8 *)nla_data(tb[IFLA_LINKMODE]);
		// dev_base_lock is held for writing across both the comparison and the store, so the
		// decision to announce matches the value that was replaced.
		write_lock_bh(&dev_base_lock);
		if (dev->link_mode ^ value)
			status |= DO_SETLINK_NOTIFY;
		dev->link_mode = value;
		write_unlock_bh(&dev_base_lock);
	}
	if (tb[IFLA_VFINFO_LIST]) {
		struct nlattr *vfinfo[IFLA_VF_MAX + 1];
		// The lambda runs once per VF with vfinfo freshly parsed. It notes success entry by entry,
		// so if the third VF fails, the changes to the first two are still announced at errout.
		err = rtnl_for_each_list_entry(tb[IFLA_VFINFO_LIST], IFLA_VF_INFO, vfinfo, IFLA_VF_MAX, ifla_vf_policy,
					       [&] {
						       int e = rtnl_link_set_vf(dev, vfinfo);
						       if (e >= 0)
							       status |= DO_SETLINK_NOTIFY;
						       return e;
					       });
		if (err < 0)
			goto errout;
	}
	err = 0;
	if (tb[IFLA_VF_PORTS]) {
		err = -EOPNOTSUPP;
		if (!ops->ndo_set_vf_port)
			goto errout;
		struct nlattr *port[IFLA_PORT_MAX + 1];
		// Each entry has to say which VF it is for. Index -1 is used further down for the device's
		// own port.
		err = rtnl_for_each_list_entry(tb[IFLA_VF_PORTS], IFLA_VF_PORT, port, IFLA_PORT_MAX, ifla_port_policy, [&] {
			if (!port[IFLA_PORT_VF])
				return -EOPNOTSUPP;
			int e = ops->ndo_set_vf_port(dev, (int)*(u32 *)nla_data(port[IFLA_PORT_VF]), port);
			if (e >= 0)
				status |= DO_SETLINK_NOTIFY;
			return e;
		});
		if (err < 0)
			goto errout;
	}
	err = 0;
	if (tb[IFLA_PORT_SELF]) {
		struct nlattr *port[IFLA_PORT_MAX + 1];
		err = nla_parse_nested_deprecated(port, IFLA_PORT_MAX, tb[IFLA_PORT_SELF], ifla_port_policy, nullptr);
		if (err < 0)
			goto errout;
		err = -EOPNOTSUPP;
		if (ops->ndo_set_vf_port)
			err = ops->ndo_set_vf_port(dev, -1, port);
		if (err < 0)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;
		nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem)
		{
			rcu_read_lock();
			const struct rtnl_af_ops *af_ops = rtnl_af_ops_find(nla_type(af));
			err = af_ops ? af_ops->set_link_af(dev, af) : -EAFNOSUPPORT;
			rcu_read_unlock();
			if (err < 0)
				goto errout;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	err = 0;
	if (tb[IFLA_PROTO_DOWN]) {
		err = dev_change_proto_down(dev, *(u8 *)nla_data(tb[IFLA_PROTO_DOWN]));
		if (err)
			goto errout;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_XDP]) {
		struct nlattr *xdp[IFLA_XDP_MAX + 1];
		err = nla_parse_nested_deprecated(xdp, IFLA_XDP_MAX, tb[IFLA_XDP], ifla_xdp_policy, nullptr);
		if (err < 0)
			goto errout;
		if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID]) {
			err = -EINVAL;
			goto errout;
		}
		if (xdp[IFLA_XDP_FLAGS]) {
			u32 xdp_flags = *(u32 *)nla_data(xdp[IFLA_XDP_FLAGS]);
			// At most one of the three mode bits may be set, and clearing the lowest set bit must
			// leave nothing. For 0x6, 0x6 & 0x5 is 0x4 and the request is refused; for 0x2, 0x2 &
			// 0x1 is 0 and it passes.
			u32 modes = xdp_flags & 0xe;
			if ((xdp_flags & ~0xfU) || (modes & (modes - 1))) {
				err = -EINVAL;
				goto errout;
			}
		}
		// Receive-path programs come with their own issue.
		if (xdp[IFLA_XDP_FD]) {
			err = -EOPNOTSUPP;
			goto errout;
		}
	}

errout:
	// Success and failure both end here. The announcement needs both status bits, so a request
	// whose steps set only DO_SETLINK_MODIFIED gets none from this place. After a failure the log
	// tells the administrator that some steps took effect, with a rate limit because the request
	// can be repeated at will.
	if (status & DO_SETLINK_MODIFIED) {
		if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
			netdev_state_change(dev);
		if (err < 0 && net_ratelimit())
			pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
				dev->name);
	}
	return err;
}

// The device a request names by index, else by IFLA_IFNAME; none when it names neither.
struct net_device *rtnl_link_named(struct net *net, const struct ifinfomsg *ifm, struct nlattr *tb[],
				   const char *ifname)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	if (tb[IFLA_IFNAME])
		return __dev_get_by_name(net, ifname);
	return nullptr;
}

int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	// Double negation turns each pointer into 0 or 1, so n counts the attributes present.
	// Rejecting more than one keeps the outcome from depending on the order in which
	// rtnl_link_dest_net looks at them.
	int n = !!tb[IFLA_NET_NS_PID] + !!tb[IFLA_NET_NS_FD] + !!tb[IFLA_TARGET_NETNSID];
	if (n > 1) {
		NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
		return -EINVAL;
	}
	return 0;
}

int rtnl_link_parse(struct nlmsghdr *nlh, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
}

} // namespace

// Changes one existing device, found by index or by name. An empty ifname tells
// rtnl_link_apply_changes that no new name was given. A name that was used to find the device does
// not rename it, as the rename step also requires a positive index.
int rtnl_link_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	int err = rtnl_link_parse(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
		return -EINVAL;
	struct net_device *dev = rtnl_link_named(net, ifm, tb, ifname);
	if (!dev)
		return -ENODEV;
	return rtnl_link_apply_changes(skb, dev, ifm, extack, tb, ifname, 0);
}

// dellink puts the device, and whatever else has to go with it, on list_kill;
// unregister_netdevice_many then removes them as one batch. Kinds without dellink cannot be
// deleted on request.
int rtnl_delete_link(struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	LIST_HEAD(list_kill);
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_delete_link);

namespace {

int rtnl_group_dellink(const struct net *net, int group)
{
	struct net_device *dev, *aux;
	LIST_HEAD(list_kill);
	bool found = false;
	// The default group holds every device nobody grouped: never all at once.
	if (!group)
		return -EPERM;
	// The first walk changes nothing; it makes sure that each device in the group can be deleted.
	// The second can then call dellink without tests, and a group with one undeletable device is
	// refused before any deletion starts.
	for_each_netdev(net, dev) {
		if (dev->group == group) {
			found = true;
			const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
			if (!ops || !ops->dellink)
				return -EOPNOTSUPP;
		}
	}
	if (!found)
		return -ENODEV;
	// The next entry is remembered before dellink runs, since that call may take the current
	// device off the list.
	for_each_netdev_safe(net, dev, aux) {
		if (dev->group == group)
			dev->rtnl_link_ops->dellink(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
	return 0;
}

} // namespace

int rtnl_link_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	struct nlattr *tb[IFLA_MAX + 1];
	int netnsid = -1;
	int err = rtnl_link_parse(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack);
	if (err < 0)
		return err;
	err = rtnl_link_target_net(skb, tb, extack, &tgt_net, &netnsid);
	if (err)
		return err;
	char ifname[IFNAMSIZ] = "";
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	struct net_device *dev = nullptr;
	err = -EINVAL;
	// An index or a name selects a single device and takes precedence; the group counts only when
	// neither is given. With none of the three, the -EINVAL set above is returned.
	if (ifm->ifi_index > 0 || tb[IFLA_IFNAME]) {
		dev = rtnl_link_named(tgt_net, ifm, tb, ifname);
		err = dev ? rtnl_delete_link(dev) : -ENODEV;
	} else if (tb[IFLA_GROUP]) {
		err = rtnl_group_dellink(tgt_net, (int)*(u32 *)nla_data(tb[IFLA_GROUP]));
	}
	if (netnsid >= 0)
		put_net(tgt_net);
	return err;
}

// Called once a new device is registered, to apply the requested flags and announce it. The first
// call finds the state RTNL_LINK_INITIALIZING, set by rtnl_create_link, and reports all flags as
// changed, so listeners take the device as new. On a later call only the bits that differ are
// reported.
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
	unsigned int old_flags = dev->flags;
	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
		if (err < 0)
			return err;
	}
	if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
		__dev_notify_flags(dev, old_flags, dev->flags ^ old_flags);
	} else {
		dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
		__dev_notify_flags(dev, old_flags, ~0U);
	}
	return 0;
}
EXPORT_SYMBOL(rtnl_configure_link);

// Allocates a device and sets it up from the attributes but does not register it. The caller owns
// the result and must register or free it; on an error the device is already freed here and an
// error pointer is returned. The kind's setup runs within the allocation, so attributes applied
// afterwards override its defaults.
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack)
{
	unsigned int num_tx_queues = 1, num_rx_queues = 1;
	if (tb[IFLA_NUM_TX_QUEUES])
		num_tx_queues = *(u32 *)nla_data(tb[IFLA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx_queues = ops->get_num_tx_queues();
	if (tb[IFLA_NUM_RX_QUEUES])
		num_rx_queues = *(u32 *)nla_data(tb[IFLA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx_queues = ops->get_num_rx_queues();
	// A count from the request and one supplied by the kind both pass this check, and it comes
	// before the allocation, whose size depends on the counts.
	if (num_tx_queues < 1 || num_tx_queues > 4096) {
		NL_SET_ERR_MSG(extack, "Invalid number of transmit queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}
	if (num_rx_queues < 1 || num_rx_queues > 4096) {
		NL_SET_ERR_MSG(extack, "Invalid number of receive queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}
	struct net_device *dev =
		alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues, num_rx_queues);
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENOMEM);
	dev_net_set(dev, net);
	dev->rtnl_link_ops = ops;
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
	if (tb[IFLA_MTU]) {
		u32 mtu = *(u32 *)nla_data(tb[IFLA_MTU]);
		// The limits tested are those that the kind's setup left in the device, which is why this
		// check cannot be made before the allocation.
		int err = dev_validate_mtu(dev, (int)mtu, extack);
		if (err) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(err);
		}
		dev->mtu = mtu;
	}
	if (tb[IFLA_ADDRESS]) {
		// The address must fill the device's address: a shorter one would leave stale bytes.
		if (nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(-EINVAL);
		}
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[IFLA_BROADCAST]) {
		if (nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(-EINVAL);
		}
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
	}
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = *(u32 *)nla_data(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		rtnl_link_set_operstate(dev, *(u8 *)nla_data(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = *(u8 *)nla_data(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev_set_group(dev, (int)*(u32 *)nla_data(tb[IFLA_GROUP]));
	if (tb[IFLA_GSO_MAX_SIZE]) {
		u32 v = *(u32 *)nla_data(tb[IFLA_GSO_MAX_SIZE]);
		// Bounded as a change of a registered device is.
		if (v > GSO_MAX_SIZE) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(-EINVAL);
		}
		dev->gso_max_size = v;
	}
	if (tb[IFLA_GSO_MAX_SEGS]) {
		u32 v = *(u32 *)nla_data(tb[IFLA_GSO_MAX_SEGS]);
		if (v > GSO_MAX_SEGS) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(-EINVAL);
		}
		dev->gso_max_segs = (u16)v;
	}
	return dev;
}
EXPORT_SYMBOL(rtnl_create_link);

namespace {

// What one creation request holds; too large for the stack with its three tables.
struct rtnl_newlink_tbs {
	struct nlattr *tb[IFLA_MAX + 1];
	// The kind's maxtype is checked against RTNL_MAX_TYPE before parsing, because the parser
	// clears and fills maxtype + 1 entries.
	struct nlattr *attr[RTNL_MAX_TYPE + 1];
	struct nlattr *slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
};

// Applies one request to all devices of a group, stopping at the first failure; devices handled
// before it keep their changes, and a group without members is a success. The empty name prevents
// a rename, since a single name cannot serve several devices. The next entry is saved because a
// change may move the current device to another namespace.
int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group, struct ifinfomsg *ifm,
			  struct netlink_ext_ack *extack, struct nlattr **tb)
{
	struct net_device *dev, *aux;
	char none[1] = "";
	for_each_netdev_safe(net, dev, aux) {
		if (dev->group == group) {
			int err = rtnl_link_apply_changes((struct sk_buff *)skb, dev, ifm, extack, tb, none, 0);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

// One pass over a request that either changes an existing device or creates one. It checks the
// attributes, finds the kind's operations, then branches on whether the named device exists. A
// true retry means that nothing has been done yet and the caller must start over; the return value
// is then meaningless.
int __rtnl_link_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct rtnl_newlink_tbs *tbs,
		    struct netlink_ext_ack *extack, bool *retry)
{
	struct nlattr **tb = tbs->tb;
	struct net *net = sock_net(skb->sk);
	const struct rtnl_link_ops *ops = nullptr;
	const struct rtnl_link_ops *m_ops = nullptr;
	struct net_device *master_dev = nullptr;
	char kind[MODULE_NAME_LEN];
	char ifname[IFNAMSIZ];
	struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
	struct nlattr **data = nullptr, **slave_data = nullptr;
	struct net *dest_net, *link_net = nullptr;
	unsigned char name_assign_type = NET_NAME_USER;
	struct net_device *dev;
	int err;

	*retry = false;
	err = rtnl_link_parse(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';

	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(net, ifm->ifi_index);
	else if (ifname[0])
		dev = __dev_get_by_name(net, ifname);
	else
		dev = nullptr;
	if (dev) {
		// The slave data in a request is meant for the device's present master, so that master's
		// operations decide how it is parsed and applied. A device still to be created has no
		// master, and its slave data is not parsed.
		master_dev = netdev_master_upper_dev_get(dev);
		if (master_dev)
			m_ops = master_dev->rtnl_link_ops;
	}

	err = rtnl_link_validate(dev, tb);
	if (err < 0)
		return err;

	if (tb[IFLA_LINKINFO]) {
		err = nla_parse_nested_deprecated(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy, nullptr);
		if (err < 0)
			return err;
	} else {
		// Later tests read linkinfo even when the attribute is absent, so the entries must be null
		// then.
		memset(linkinfo, 0, sizeof(linkinfo));
	}
	if (linkinfo[IFLA_INFO_KIND]) {
		nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		ops = rtnl_link_ops_find(kind);
	} else {
		kind[0] = '\0';
	}

	if (ops) {
		if (ops->maxtype > RTNL_MAX_TYPE)
			return -EINVAL;
		// data stays null if the kind takes no attributes or the request has none, so a kind's
		// validate and newlink must cope with null.
		if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
			err = nla_parse_nested_deprecated(tbs->attr, (int)ops->maxtype, linkinfo[IFLA_INFO_DATA],
							  ops->policy, extack);
			if (err < 0)
				return err;
			data = tbs->attr;
		}
		if (ops->validate) {
			err = ops->validate(tb, data, extack);
			if (err < 0)
				return err;
		}
	}
	if (m_ops) {
		if (m_ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE)
			return -EINVAL;
		if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
			err = nla_parse_nested_deprecated(tbs->slave_attr, (int)m_ops->slave_maxtype,
							  linkinfo[IFLA_INFO_SLAVE_DATA], m_ops->slave_policy, extack);
			if (err < 0)
				return err;
			slave_data = tbs->slave_attr;
		}
	}

	if (dev) {
		int status = 0;
		// The device exists. NLM_F_EXCL asked for a new one, and replacing a device in place is
		// not offered.
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		if (linkinfo[IFLA_INFO_DATA]) {
			// The kind named in the request must be the device's own; data parsed with another
			// kind's policy must not reach this device's changelink.
			if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
				return -EOPNOTSUPP;
			err = ops->changelink(dev, tb, data, extack);
			if (err < 0)
				return err;
			status |= DO_SETLINK_NOTIFY;
		}
		if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
			if (!m_ops || !m_ops->slave_changelink)
				return -EOPNOTSUPP;
			err = m_ops->slave_changelink(master_dev, dev, tb, slave_data, extack);
			if (err < 0)
				return err;
			status |= DO_SETLINK_NOTIFY;
		}
		// The kind-specific changes are already in force, so their status is passed on and they
		// are announced even if a general change fails afterwards.
		return rtnl_link_apply_changes(skb, dev, ifm, extack, tb, ifname, status);
	}

	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		// Without NLM_F_CREATE, a request that gives a group and neither an index nor a known name
		// changes the whole group.
		if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
			return rtnl_group_changelink(skb, net, (int)*(u32 *)nla_data(tb[IFLA_GROUP]), ifm, extack, tb);
		return -ENODEV;
	}

	if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
		return -EOPNOTSUPP;

	if (!ops) {
		if (kind[0]) {
			// The kind may be a module's: ask for it once, with the lock free for it.
			__rtnl_unlock();
			request_module("rtnl-link-%s", kind);
			rtnl_lock();
			ops = rtnl_link_ops_find(kind);
			// While the lock was released, devices and namespaces may have changed, so nothing
			// looked up before can be relied on. The request is run again from the start instead
			// of going on from here. The next pass finds the kind at its first lookup, which is
			// what ends the loop.
			if (ops) {
				*retry = true;
				return 0;
			}
		}
		return -EOPNOTSUPP;
	}
	if (!ops->setup)
		return -EOPNOTSUPP;

	if (!ifname[0]) {
		// Builds a name pattern, not a name: for the kind "veth" the result is "veth%d", and the
		// number is filled in when the device gets its final name.
		snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		name_assign_type = NET_NAME_ENUM;
	}

	// From here on a reference on dest_net is held, so the exits below have to pass through out.
	dest_net = rtnl_link_dest_net(skb, net, tb);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);

	if (tb[IFLA_LINK_NETNSID]) {
		int id = *(s32 *)nla_data(tb[IFLA_LINK_NETNSID]);
		// The id is looked up among the ids that dest_net knows, and the caller also needs the
		// right over the namespace found.
		link_net = get_net_ns_by_id(dest_net, id);
		if (!link_net) {
			NL_SET_ERR_MSG(extack, "Unknown network namespace id");
			err = -EINVAL;
			goto out;
		}
		err = -EPERM;
		if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN))
			goto out;
	}

	// With a link namespace, the device is first created there, so the kind can find its lower
	// device by index, and is moved to dest_net after registration.
	dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, extack);
	if (IS_ERR(dev)) {
		err = (int)PTR_ERR(dev);
		goto out;
	}
	// Set before registration: 0 leaves the choice of an index to registration, while another
	// value asks for that index.
	dev->ifindex = ifm->ifi_index;

	if (ops->newlink)
		err = ops->newlink(link_net ? link_net : net, dev, tb, data, extack);
	else
		err = register_netdevice(dev);
	if (err < 0) {
		// A device that never got registered is the caller's to free.
		if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_UNREGISTERED)
			free_netdev(dev);
		goto out;
	}

	err = rtnl_configure_link(dev, ifm);
	if (err < 0)
		goto out_unregister;
	if (link_net) {
		err = dev_change_net_namespace(dev, dest_net, ifname);
		if (err < 0)
			goto out_unregister;
	}
	if (tb[IFLA_MASTER]) {
		err = rtnl_link_set_master(dev, (int)*(u32 *)nla_data(tb[IFLA_MASTER]), extack);
		if (err)
			goto out_unregister;
	}
out:
	if (link_net)
		put_net(link_net);
	put_net(dest_net);
	return err;
out_unregister:
	// Undo mirrors creation: a device set up by the kind's newlink goes away through its dellink,
	// which also takes down what newlink built around it, and one registered directly is
	// unregistered directly. A kind with newlink must therefore have dellink by the time it gets
	// here.
	if (ops->newlink) {
		LIST_HEAD(list_kill);
		ops->dellink(dev, &list_kill);
		unregister_netdevice_many(&list_kill);
	} else {
		unregister_netdevice(dev);
	}
	goto out;
}

} // namespace

// Owns the parse tables for the whole request and reuses them on a retry. They are cleared before
// each pass, so pointers parsed in the previous one do not carry over. retry needs no initial
// value because __rtnl_link_new clears it before its first return.
int rtnl_link_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct rtnl_newlink_tbs *tbs = (struct rtnl_newlink_tbs *)kmalloc(sizeof(*tbs), GFP_KERNEL);
	if (!tbs)
		return -ENOMEM;
	bool retry;
	int ret;
	do {
		memset(tbs, 0, sizeof(*tbs));
		ret = __rtnl_link_new(skb, nlh, tbs, extack, &retry);
	} while (retry);
	kfree(tbs);
	return ret;
}
