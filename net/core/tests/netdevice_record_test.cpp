// The device record's numbers that drivers built apart from the kernel and user space
// depend on: flag and feature bits, the operations table and where the private area lies.
#include <gtest/gtest.h>

#include <ombri/netdevice.h>

namespace {

// Bit numbers repeat in the table because it spans separate sets: IFF_UP, IFF_802_1Q_VLAN and
// NETIF_F_SG are all bit 0 without clashing.
TEST(NetdeviceRecord, FlagBits)
{
	const struct {
		// Wide enough for feature bits above 31; NETIF_F_HW_MACSEC, for one, is 1ULL << 58.
		unsigned long long value;
		int bit;
	} cases[] = {
		{IFF_UP, 0},         {IFF_LOOPBACK, 3},          {IFF_RUNNING, 6},         {IFF_PROMISC, 8},
		{IFF_ALLMULTI, 9},   {IFF_MASTER, 10},           {IFF_SLAVE, 11},          {IFF_MULTICAST, 12},
		{IFF_LOWER_UP, 16},  {IFF_DORMANT, 17},          {IFF_ECHO, 18},           {IFF_802_1Q_VLAN, 0},
		{IFF_BONDING, 2},    {IFF_XMIT_DST_RELEASE, 5},  {IFF_UNICAST_FLT, 12},    {IFF_LIVE_ADDR_CHANGE, 15},
		{IFF_XMIT_DST_RELEASE_PERM, 17}, {IFF_NO_QUEUE, 19}, {IFF_TEAM, 22},       {IFF_NO_RX_HANDLER, 26},
		{IFF_L3MDEV_RX_HANDLER, 29}, {IFF_LIVE_RENAME_OK, 30},
		{NETIF_F_SG, 0},     {NETIF_F_IP_CSUM, 1},       {NETIF_F_HW_CSUM, 3},     {NETIF_F_HW_VLAN_CTAG_FILTER, 9},
		{NETIF_F_NETNS_LOCAL, 13}, {NETIF_F_LRO, 15},    {NETIF_F_TSO, 16},        {NETIF_F_TSO6, 20},
		{NETIF_F_GSO_PARTIAL, 28}, {NETIF_F_GSO_FRAGLIST, 34}, {NETIF_F_FCOE_CRC, 35}, {NETIF_F_RXCSUM, 40},
		{NETIF_F_HW_VLAN_STAG_FILTER, 47}, {NETIF_F_GRO_HW, 55}, {NETIF_F_HW_MACSEC, 58},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.value, 1ULL << c.bit) << "bit " << c.bit;
	// Equals the bit of NETIF_F_TSO, since GSO types shifted left by this amount become feature
	// bits.
	EXPECT_EQ(NETIF_F_GSO_SHIFT, 16);
}

TEST(NetdeviceRecord, OperationsAndPrivateArea)
{
	// Counts slots of eight bytes: ndo_validate_addr in slot 10 lies at byte 80. A member inserted
	// before it would shift it and leave separately built drivers calling the wrong slot.
	EXPECT_EQ(sizeof(struct net_device_ops), 66 * 8u);
	EXPECT_EQ(offsetof(struct net_device_ops, ndo_validate_addr), 10 * 8u);
	EXPECT_EQ(offsetof(struct net_device_ops, ndo_change_mtu), 13 * 8u);
	EXPECT_EQ(offsetof(struct net_device_ops, ndo_set_features), 39 * 8u);
	EXPECT_EQ(offsetof(struct net_device_ops, ndo_bpf), 62 * 8u);
	// Only addresses are computed from this storage, so the device is never initialised.
	alignas(64) static unsigned char area[sizeof(struct net_device) + 64];
	auto *dev = (struct net_device *)area;
	uintptr_t priv = (uintptr_t)netdev_priv(dev) - (uintptr_t)dev;
	EXPECT_GE(priv, sizeof(struct net_device));
	// Together the three checks leave one possible offset, the record's size rounded up to 32: a
	// size of 2500 would give 2528.
	EXPECT_LT(priv, sizeof(struct net_device) + 32);
	EXPECT_EQ(priv % 32, 0u);
	EXPECT_EQ(sizeof(struct netdev_queue) % 64, 0u);
	EXPECT_EQ(offsetof(struct netdev_queue, _xmit_lock) % 64, 0u);
}

} // namespace
