// The shared pieces of device control that drivers and the ioctl both use: the kernel's
// string sets, link-mode conversions, the generic link and time-stamping answers, the RSS
// key and the indirection-table helpers.
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/net_core.h>
#include <ombri/once.h>
#include <ombri/random.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/errno.h>
#include <ombri/bug.h>
#include <uapi/ombri/socket.h>

// A string's position is its meaning to readers of ETH_SS_FEATURES: ethtool_string_set_fill copies
// the whole table in one block, so inserting or moving an entry renumbers those after it. The
// explicit first dimension keeps the table the same length as the count reported by
// ethtool_string_set_count.
const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
	"tx-scatter-gather",
	"tx-checksum-ipv4",
	"",
	"tx-checksum-ip-generic",
	"tx-checksum-ipv6",
	"highdma",
	"tx-scatter-gather-fraglist",
	"tx-vlan-hw-insert",
	"rx-vlan-hw-parse",
	"rx-vlan-filter",
	"vlan-challenged",
	"tx-generic-segmentation",
	"tx-lockless",
	"netns-local",
	"rx-gro",
	"rx-lro",
	"tx-tcp-segmentation",
	"tx-gso-robust",
	"tx-tcp-ecn-segmentation",
	"tx-tcp-mangleid-segmentation",
	"tx-tcp6-segmentation",
	"tx-fcoe-segmentation",
	"tx-gre-segmentation",
	"tx-gre-csum-segmentation",
	"tx-ipxip4-segmentation",
	"tx-ipxip6-segmentation",
	"tx-udp_tnl-segmentation",
	"tx-udp_tnl-csum-segmentation",
	"tx-gso-partial",
	"",
	"tx-sctp-segmentation",
	"tx-esp-segmentation",
	"",
	"tx-udp-segmentation",
	"tx-gso-list",
	"tx-checksum-fcoe-crc",
	"tx-checksum-sctp",
	"fcoe-mtu",
	"rx-ntuple-filter",
	"rx-hashing",
	"rx-checksum",
	"tx-nocache-copy",
	"loopback",
	"rx-fcs",
	"rx-all",
	"tx-vlan-stag-hw-insert",
	"rx-vlan-stag-hw-parse",
	"rx-vlan-stag-filter",
	"l2-fwd-offload",
	"hw-tc-offload",
	"esp-hw-offload",
	"esp-tx-csum-hw-offload",
	"rx-udp_tunnel-port-offload",
	"tls-hw-tx-offload",
	"tls-hw-rx-offload",
	"rx-gro-hw",
	"tls-hw-record",
	"",
	"macsec-hw-offload",
};
EXPORT_SYMBOL(netdev_features_strings);

namespace {

constexpr char rss_hash_func_strings[][ETH_GSTRING_LEN] = {"toeplitz", "xor", "crc32"};
// The enum's count sizes this table and the next, so an extra string fails to compile, while a
// missing one leaves a zero-filled entry. Strings must stay in the order of their tunable ids.
constexpr char tunable_strings[__ETHTOOL_TUNABLE_COUNT][ETH_GSTRING_LEN] = {
	"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout"};
constexpr char phy_tunable_strings[__ETHTOOL_PHY_TUNABLE_COUNT][ETH_GSTRING_LEN] = {
	"Unspec", "phy-downshift", "phy-fast-link-down", "phy-energy-detect-power-down"};

// The PHY layer is not built: a device's PHY never has a driver behind it, so the PHY's
// statistics set is answered as for a PHY without a driver.
bool phy_stats_from_phy(struct net_device *dev)
{
	// A driver with its own get_ethtool_phy_stats makes this false even with a PHY attached; the
	// set is then answered through the driver's ordinary string operations.
	return dev->phydev && !(dev->ethtool_ops && dev->ethtool_ops->get_ethtool_phy_stats);
}

} // namespace

// Returns the number of ETH_GSTRING_LEN entries in a set, or a negative errno. The kernel's own
// sets are answered from the tables above without asking the driver; other sets go to the driver.
int ethtool_string_set_count(struct net_device *dev, int sset)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	switch (sset) {
	case ETH_SS_FEATURES:
		return NETDEV_FEATURE_COUNT;
	case ETH_SS_RSS_HASH_FUNCS:
		return (int)ARRAY_SIZE(rss_hash_func_strings);
	case ETH_SS_TUNABLES:
		return (int)ARRAY_SIZE(tunable_strings);
	case ETH_SS_PHY_TUNABLES:
		return (int)ARRAY_SIZE(phy_tunable_strings);
	case ETH_SS_PHY_STATS:
		if (phy_stats_from_phy(dev))
			return -EIO;
		break;
	}
	// Both operations are required although only one is called here: ethtool_string_set_fill calls
	// get_strings without checking it, relying on a successful count having come first.
	if (ops && ops->get_sset_count && ops->get_strings)
		return ops->get_sset_count(dev, sset);
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(ethtool_string_set_count);

// The caller must have obtained a count from ethtool_string_set_count for the same device and set,
// and data must have room for that many entries of ETH_GSTRING_LEN bytes. There is no return value
// to report a failure with.
void ethtool_string_set_fill(struct net_device *dev, u32 sset, u8 *data)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	switch (sset) {
	case ETH_SS_FEATURES:
		memcpy(data, netdev_features_strings, sizeof(netdev_features_strings));
		return;
	case ETH_SS_RSS_HASH_FUNCS:
		memcpy(data, rss_hash_func_strings, sizeof(rss_hash_func_strings));
		return;
	case ETH_SS_TUNABLES:
		memcpy(data, tunable_strings, sizeof(tunable_strings));
		return;
	case ETH_SS_PHY_TUNABLES:
		memcpy(data, phy_tunable_strings, sizeof(phy_tunable_strings));
		return;
	case ETH_SS_PHY_STATS:
		// The count for this case is -EIO, so there are no strings to write and data stays
		// untouched.
		if (phy_stats_from_phy(dev))
			return;
		break;
	}
	// The count came from the same driver, so it has both operations.
	ops->get_strings(dev, sset, data);
}
EXPORT_SYMBOL(ethtool_string_set_fill);

void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32)
{
	// The words above the first must be cleared too, or stale bits in dst would show up as link
	// modes 64 and up. Legacy bits 0 to 31 keep their numbers in the first word.
	for (unsigned int i = 0; i < BITS_TO_LONGS(__ETHTOOL_LINK_MODE_MASK_NBITS); i++)
		dst[i] = 0;
	dst[0] = legacy_u32;
}
EXPORT_SYMBOL(ethtool_convert_legacy_u32_to_link_mode);

// Stores the low 32 modes in any case and returns false if a higher mode was set and so lost. With
// only mode 35 set, src[0] >> 32 is 8, so the result is false and *legacy_u32 is 0.
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src)
{
	bool ok = true;
	static_assert(sizeof(unsigned long) == 8, "two words hold the 69 link modes");
	// The second word holds modes 64 to 68, so its mask is (1 << 5) - 1 = 0x1f; bits beyond the
	// last mode are ignored.
	if ((src[0] >> 32) || (src[1] & ((1UL << (__ETHTOOL_LINK_MODE_MASK_NBITS - 64)) - 1)))
		ok = false;
	*legacy_u32 = (u32)src[0];
	return ok;
}
EXPORT_SYMBOL(ethtool_convert_link_mode_to_legacy_u32);

// Narrows dst in place to the modes both sides have. Only the supported and advertising maps are
// touched; lp_advertising and the base settings of dst stay as they were.
void ethtool_intersect_link_masks(struct ethtool_link_ksettings *dst, struct ethtool_link_ksettings *src)
{
	for (unsigned int i = 0; i < BITS_TO_LONGS(__ETHTOOL_LINK_MODE_MASK_NBITS); i++) {
		dst->link_modes.supported[i] &= src->link_modes.supported[i];
		dst->link_modes.advertising[i] &= src->link_modes.advertising[i];
	}
}
EXPORT_SYMBOL(ethtool_intersect_link_masks);

// The caller must hold the RTNL. On -EOPNOTSUPP the output is left unwritten; otherwise it is
// cleared before the driver runs, so fields the driver does not set read as zero.
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings)
{
	ASSERT_RTNL();
	if (!dev->ethtool_ops || !dev->ethtool_ops->get_link_ksettings)
		return -EOPNOTSUPP;
	memset(link_ksettings, 0, sizeof(*link_ksettings));
	return dev->ethtool_ops->get_link_ksettings(dev, link_ksettings);
}
EXPORT_SYMBOL(__ethtool_get_link_ksettings);

void ethtool_link_ksettings_to_legacy(struct ethtool_cmd *legacy, const struct ethtool_link_ksettings *ks)
{
	memset(legacy, 0, sizeof(*legacy));
	// The return values of these conversions are dropped, so modes above bit 31 disappear from the
	// legacy record without an error.
	ethtool_convert_link_mode_to_legacy_u32(&legacy->supported, ks->link_modes.supported);
	ethtool_convert_link_mode_to_legacy_u32(&legacy->advertising, ks->link_modes.advertising);
	ethtool_convert_link_mode_to_legacy_u32(&legacy->lp_advertising, ks->link_modes.lp_advertising);
	// The speed is split over two 16-bit fields: 100000 is 0x186a0, giving speed 0x86a0 and
	// speed_hi 1. Readers must join both halves, as ethtool_link_ksettings_from_legacy does.
	legacy->speed = (u16)ks->base.speed;
	legacy->speed_hi = (u16)(ks->base.speed >> 16);
	legacy->duplex = ks->base.duplex;
	legacy->port = ks->base.port;
	legacy->phy_address = ks->base.phy_address;
	legacy->autoneg = ks->base.autoneg;
	legacy->mdio_support = ks->base.mdio_support;
	legacy->eth_tp_mdix = ks->base.eth_tp_mdix;
	legacy->eth_tp_mdix_ctrl = ks->base.eth_tp_mdix_ctrl;
	legacy->transceiver = ks->base.transceiver;
}

// Fills ks completely even when it returns false. False means the legacy record carried a nonzero
// maxtxpkt or maxrxpkt, which have no place in the new form; the caller decides whether that is an
// error.
bool ethtool_link_ksettings_from_legacy(struct ethtool_link_ksettings *ks, const struct ethtool_cmd *legacy)
{
	memset(ks, 0, sizeof(*ks));
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.supported, legacy->supported);
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.advertising, legacy->advertising);
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.lp_advertising, legacy->lp_advertising);
	ks->base.speed = (u32)legacy->speed | (u32)legacy->speed_hi << 16;
	ks->base.duplex = legacy->duplex;
	ks->base.port = legacy->port;
	ks->base.phy_address = legacy->phy_address;
	ks->base.autoneg = legacy->autoneg;
	ks->base.mdio_support = legacy->mdio_support;
	ks->base.eth_tp_mdix = legacy->eth_tp_mdix;
	ks->base.eth_tp_mdix_ctrl = legacy->eth_tp_mdix_ctrl;
	return !legacy->maxtxpkt && !legacy->maxrxpkt;
}

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
EXPORT_SYMBOL(ethtool_op_get_link);

int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	// Describes software time-stamping only, for drivers with no hardware support: the stack
	// stamps both directions, and an index of -1 means that no PTP hardware clock belongs to the
	// device.
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}
EXPORT_SYMBOL(ethtool_op_get_ts_info);

namespace {
void rss_key_init(void) { get_random_bytes(netdev_rss_key, NETDEV_RSS_KEY_LEN); }
} // namespace

// Hands out the first len bytes of one system-wide key, so callers asking for the same length get
// the same key. len must not exceed NETDEV_RSS_KEY_LEN, or the kernel stops at the BUG_ON.
void netdev_rss_key_fill(void *buffer, size_t len)
{
	BUG_ON(len > NETDEV_RSS_KEY_LEN);
	// The random bytes are drawn on the first call only; redrawing later would give devices
	// differing keys.
	DO_ONCE(rss_key_init);
	memcpy(buffer, netdev_rss_key, len);
}
EXPORT_SYMBOL(netdev_rss_key_fill);

/* ---- legacy offload flags ---- */

namespace {
// Pairs a bit of the old flags word with its feature bit. The getter and the setter both walk the
// table below, so a new pair there must also be added to ETH_ALL_FLAGS, or the setter rejects its
// flag.
struct legacy_flag {
	u32 flag;
	netdev_features_t feature;
};
constexpr legacy_flag legacy_flags[] = {
	{ETH_FLAG_TXVLAN, NETIF_F_HW_VLAN_CTAG_TX}, {ETH_FLAG_RXVLAN, NETIF_F_HW_VLAN_CTAG_RX},
	{ETH_FLAG_LRO, NETIF_F_LRO},		    {ETH_FLAG_NTUPLE, NETIF_F_NTUPLE},
	{ETH_FLAG_RXHASH, NETIF_F_RXHASH},
};
constexpr u32 ETH_ALL_FLAGS = ETH_FLAG_TXVLAN | ETH_FLAG_RXVLAN | ETH_FLAG_LRO | ETH_FLAG_NTUPLE | ETH_FLAG_RXHASH;
} // namespace

u32 ethtool_flags_get(struct net_device *dev)
{
	u32 flags = 0;
	for (const auto &f : legacy_flags)
		if (dev->features & f.feature)
			flags |= f.flag;
	return flags;
}

// The flags word is a complete state, not a list of changes: a known flag left out of data asks
// for its feature to be turned off.
int ethtool_flags_set(struct net_device *dev, u32 data)
{
	if (data & ~ETH_ALL_FLAGS)
		return -EINVAL;
	netdev_features_t mask = 0, wanted = 0;
	for (const auto &f : legacy_flags) {
		mask |= f.feature;
		if (data & f.flag)
			wanted |= f.feature;
	}
	// Every feature that would change must be changeable.
	netdev_features_t changed = (wanted ^ dev->features) & mask;
	// If some of the changes are possible and others are not, the answer is -EINVAL; if none is
	// possible, -EOPNOTSUPP. Either way nothing has been modified yet.
	if (changed & ~dev->hw_features)
		return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
	// Only the changed bits are replaced, so earlier wishes about other features survive. The wish
	// must be stored before __netdev_update_features, which works out the active features from it.
	dev->wanted_features = (dev->wanted_features & ~changed) | (wanted & changed);
	__netdev_update_features(dev);
	return 0;
}

/* ---- indirection tables ---- */

int ethtool_rxfh_max_ring(struct net_device *dev, u32 *max)
{
	// Reads the driver's current indirection table into a temporary buffer and reports the highest
	// ring number in it. *max is written only on success, so callers must check the return value
	// first.
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	u32 size = ops->get_rxfh_indir_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	u32 *indir = (u32 *)kcalloc(size, sizeof(*indir), GFP_USER);
	if (!indir)
		return -ENOMEM;
	int err = ops->get_rxfh(dev, indir, nullptr, nullptr);
	if (!err) {
		u32 m = 0;
		for (u32 i = 0; i < size; i++)
			m = indir[i] > m ? indir[i] : m;
		*max = m;
	}
	kfree(indir);
	return err;
}

// indir must have room for size entries. The check runs on the kernel's copy, so the caller
// changing its memory afterwards has no effect. Valid rings are 0 to ring_count - 1; after -EINVAL
// the buffer holds the rejected table.
int ethtool_indir_copy_check(u32 *indir, const void __user *useraddr, u32 ring_count, u32 size)
{
	if (copy_from_user(indir, useraddr, (unsigned long)size * sizeof(indir[0])))
		return -EFAULT;
	for (u32 i = 0; i < size; i++)
		if (indir[i] >= ring_count)
			return -EINVAL;
	return 0;
}
