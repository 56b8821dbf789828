/* The device control peer's device ("ethtool.peer" on the command line): "etht0", a device of
 * a test driver whose complete device-control table answers from a scripted state (a
 * 10,000-byte EEPROM with a known pattern, rings, channels, coalescing per queue, an RSS
 * table and key, classification rules, tunables, a self test and registers), so that every
 * handler is reached by a real ethtool(8) run in the guest. The host tests hold the same
 * driver to each handler's rules; here only the program's view counts. */
#include <ombri/errno.h>
#include <ombri/etherdevice.h>
#include <ombri/ethtool.h>
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/skbuff.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "ethtool_rules.h"

namespace {

// Puts one Ethernet device, "etht0", into the running test image when the boot parameter asks for
// it, and answers ethtool requests on it from a single static state. ethtool_peer_setup() fills
// that state, allocates the device with peer_setup() and registers it under the RTNL. From then on
// requests arrive through peer_ethtool_ops, whose pd_ functions read or change the state. They
// take no lock of their own, so they depend on the caller to serialize them.
constexpr u32 EEPROM_LEN = 10000;
constexpr u32 INDIR_SIZE = 128;
constexpr u32 KEY_SIZE = 40;
constexpr u32 QUEUES = 4;
constexpr u32 MAX_RULES = 8;
constexpr int REGS_LEN = 64;
constexpr int N_TESTS = 2;
constexpr int N_STATS = 3;
// The self test's "failed" flag (bit 0 asks for the offline tests) and the Toeplitz hash's
// bit in the hash-function set.
constexpr u32 TEST_FAILED = 2;
constexpr u8 HASH_TOEPLITZ = 1;

// The EEPROM's byte at an offset (the peer script computes the same pattern).
u8 eeprom_byte(u32 off) { return (u8)((off * 7 + off / 251 + 3) & 0xff); }

// Has no initial values of its own: the static object starts as zeros, and reset_state() must run
// before the device can be reached.
struct peer_state {
	u8 eeprom[EEPROM_LEN];
	struct ethtool_ringparam ring;
	struct ethtool_channels ch;
	struct ethtool_coalesce coalesce[QUEUES];
	u32 indir[INDIR_SIZE];
	u8 key[KEY_SIZE];
	struct ethtool_rx_flow_spec rules[MAX_RULES];
	bool rule_used[MAX_RULES];
	u64 rx_hash_fields;
	u32 rx_copybreak;
	u32 tx_copybreak;
};

// One device, made once at boot: its state lives as long as the machine.
constinit peer_state state = {};

// Leaves the rules and their used marks alone. They are empty because the object starts zeroed and
// this runs once; a second call would keep rules inserted in between.
void reset_state()
{
	for (u32 i = 0; i < EEPROM_LEN; i++)
		state.eeprom[i] = eeprom_byte(i);
	state.ring = {ETHTOOL_GRINGPARAM, 4096, 0, 0, 4096, 512, 0, 0, 512};
	state.ch = {ETHTOOL_GCHANNELS, 0, 0, 1, QUEUES, 0, 0, 1, QUEUES};
	for (u32 q = 0; q < QUEUES; q++) {
		state.coalesce[q].rx_coalesce_usecs = 10 + q;
		state.coalesce[q].rx_max_coalesced_frames = 32;
	}
	// Spreads the entries evenly over the queues: 0, 1, 2, 3, 0 and so on.
	for (u32 i = 0; i < INDIR_SIZE; i++)
		state.indir[i] = i % QUEUES;
	for (u32 i = 0; i < KEY_SIZE; i++)
		state.key[i] = (u8)(0xa0 + i);
	state.rx_hash_fields = 0;
	state.rx_copybreak = 256;
	state.tx_copybreak = 128;
}

// A record answered from the state, its command word kept.
template <typename T> void answer(T *rec, const T &from)
{
	// Saved first because the assignment replaces the whole record, and the coalescing entries
	// start with a command word of 0.
	u32 cmd = rec->cmd;
	*rec = from;
	rec->cmd = cmd;
}

void pd_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	snprintf(info->driver, sizeof(info->driver), "%s", "ethtest");
	snprintf(info->version, sizeof(info->version), "%s", "2.1");
	snprintf(info->bus_info, sizeof(info->bus_info), "%s", "test-bus");
}
int pd_get_regs_len(struct net_device *) { return REGS_LEN; }
void pd_get_regs(struct net_device *, struct ethtool_regs *regs, void *p)
{
	regs->version = 3;
	for (int i = 0; i < REGS_LEN; i++)
		((u8 *)p)[i] = (u8)(0x40 + i);
}
int pd_get_eeprom_len(struct net_device *) { return EEPROM_LEN; }
int pd_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	// Adding in 64 bits keeps a large offset from wrapping past the check. Offset 9999 with length
	// 1 is read; with length 2 the sum is 10001 and it is refused.
	if ((u64)ee->offset + ee->len > EEPROM_LEN)
		return -EINVAL;
	memcpy(data, state.eeprom + ee->offset, ee->len);
	return 0;
}
int pd_get_coalesce(struct net_device *, struct ethtool_coalesce *ec)
{
	// Queue 0 stands for the whole device here, although the queues start with different values;
	// the per-queue request shows the others.
	answer(ec, state.coalesce[0]);
	return 0;
}
int pd_set_coalesce(struct net_device *, struct ethtool_coalesce *ec)
{
	for (auto &c : state.coalesce)
		c = *ec;
	return 0;
}
void pd_get_ringparam(struct net_device *, struct ethtool_ringparam *r) { answer(r, state.ring); }
int pd_set_ringparam(struct net_device *, struct ethtool_ringparam *r)
{
	// Only the current sizes change; the maxima of 4096 stay as reset_state() set them.
	state.ring.rx_pending = r->rx_pending;
	state.ring.tx_pending = r->tx_pending;
	return 0;
}
void pd_self_test(struct net_device *, struct ethtool_test *test, u64 *data)
{
	data[0] = 0;
	data[1] = 5;
	// Added to the flags, so the bits the caller asked with stay in the answer. It belongs to the
	// second result, 5, which is not zero.
	test->flags |= TEST_FAILED;
}
void pd_get_strings(struct net_device *, u32 sset, u8 *data)
{
	// The rows are copied whole, so their number must match pd_get_sset_count() and their order
	// the values written by pd_self_test() and pd_get_ethtool_stats().
	static const char tests[N_TESTS][ETH_GSTRING_LEN] = {"register (offline)", "loopback (offline)"};
	static const char stats[N_STATS][ETH_GSTRING_LEN] = {"rx_frames", "tx_frames", "drops"};
	if (sset == ETH_SS_TEST)
		memcpy(data, tests, sizeof(tests));
	else if (sset == ETH_SS_STATS)
		memcpy(data, stats, sizeof(stats));
}
void pd_get_ethtool_stats(struct net_device *, struct ethtool_stats *, u64 *data)
{
	data[0] = 1000;
	data[1] = 2000;
	data[2] = 3;
}
int pd_get_sset_count(struct net_device *, int sset)
{
	if (sset == ETH_SS_TEST)
		return N_TESTS;
	if (sset == ETH_SS_STATS)
		return N_STATS;
	return -EOPNOTSUPP;
}
int pd_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *rule_locs)
{
	switch (info->cmd) {
	case ETHTOOL_GRXRINGS:
		// Must agree with the queue count the device is allocated with, and with the indirection
		// table, whose entries run from 0 to QUEUES - 1.
		info->data = QUEUES;
		return 0;
	case ETHTOOL_GRXFH:
		info->data = state.rx_hash_fields;
		return 0;
	}
	// The rule commands are shared with the host fixture, so both drivers answer them alike.
	return eth_rules::get(info, rule_locs, state.rules, state.rule_used);
}
int pd_set_rxnfc(struct net_device *, struct ethtool_rxnfc *info)
{
	switch (info->cmd) {
	case ETHTOOL_SRXFH:
		state.rx_hash_fields = info->data;
		return 0;
	}
	return eth_rules::set(info, state.rules, state.rule_used);
}
u32 pd_get_rxfh_key_size(struct net_device *) { return KEY_SIZE; }
u32 pd_get_rxfh_indir_size(struct net_device *) { return INDIR_SIZE; }
int pd_get_rxfh(struct net_device *, u32 *indir, u8 *key, u8 *hfunc)
{
	// Any of the three pointers may be null when the caller wants only a part.
	if (indir)
		memcpy(indir, state.indir, sizeof(state.indir));
	if (key)
		memcpy(key, state.key, sizeof(state.key));
	if (hfunc)
		*hfunc = HASH_TOEPLITZ;
	return 0;
}
int pd_set_rxfh(struct net_device *, const u32 *indir, const u8 *key, const u8 hfunc)
{
	// Checked before anything is copied, so a refused hash function leaves both table and key as
	// they were.
	if (hfunc != ETH_RSS_HASH_NO_CHANGE && hfunc != HASH_TOEPLITZ)
		return -EOPNOTSUPP;
	if (indir)
		memcpy(state.indir, indir, sizeof(state.indir));
	if (key)
		memcpy(state.key, key, sizeof(state.key));
	return 0;
}
void pd_get_channels(struct net_device *, struct ethtool_channels *ch) { answer(ch, state.ch); }
int pd_set_channels(struct net_device *, struct ethtool_channels *ch)
{
	state.ch.combined_count = ch->combined_count;
	state.ch.other_count = ch->other_count;
	return 0;
}
// The one place that maps a tunable's id to its storage, used for both reading and writing. A null
// result becomes -EOPNOTSUPP in the callers, so a new 32-bit tunable needs only a line here.
u32 *copybreak(const struct ethtool_tunable *t)
{
	if (t->id == ETHTOOL_RX_COPYBREAK)
		return &state.rx_copybreak;
	if (t->id == ETHTOOL_TX_COPYBREAK)
		return &state.tx_copybreak;
	return nullptr;
}
int pd_get_tunable(struct net_device *, const struct ethtool_tunable *t, void *data)
{
	u32 *v = copybreak(t);
	if (!v)
		return -EOPNOTSUPP;
	memcpy(data, v, sizeof(*v));
	return 0;
}
int pd_set_tunable(struct net_device *, const struct ethtool_tunable *t, const void *data)
{
	u32 *v = copybreak(t);
	if (!v)
		return -EOPNOTSUPP;
	memcpy(v, data, sizeof(*v));
	return 0;
}
int pd_get_per_queue_coalesce(struct net_device *, u32 queue, struct ethtool_coalesce *ec)
{
	if (queue >= QUEUES)
		return -EINVAL;
	answer(ec, state.coalesce[queue]);
	return 0;
}
int pd_set_per_queue_coalesce(struct net_device *, u32 queue, struct ethtool_coalesce *ec)
{
	// Queues are numbered 0 to 3; the check must stay ahead of the array access.
	if (queue >= QUEUES)
		return -EINVAL;
	state.coalesce[queue] = *ec;
	return 0;
}

// C++ wants these initializers in the order the structure declares its members, so a new handler
// has to go in at its proper place. Operations not named are null; there is no begin or complete
// hook, for example.
const struct ethtool_ops peer_ethtool_ops = {
	.get_drvinfo = pd_get_drvinfo,
	.get_regs_len = pd_get_regs_len,
	.get_regs = pd_get_regs,
	.get_link = ethtool_op_get_link,
	.get_eeprom_len = pd_get_eeprom_len,
	.get_eeprom = pd_get_eeprom,
	.get_coalesce = pd_get_coalesce,
	.set_coalesce = pd_set_coalesce,
	.get_ringparam = pd_get_ringparam,
	.set_ringparam = pd_set_ringparam,
	.self_test = pd_self_test,
	.get_strings = pd_get_strings,
	.get_ethtool_stats = pd_get_ethtool_stats,
	.get_sset_count = pd_get_sset_count,
	.get_rxnfc = pd_get_rxnfc,
	.set_rxnfc = pd_set_rxnfc,
	.get_rxfh_key_size = pd_get_rxfh_key_size,
	.get_rxfh_indir_size = pd_get_rxfh_indir_size,
	.get_rxfh = pd_get_rxfh,
	.set_rxfh = pd_set_rxfh,
	.get_channels = pd_get_channels,
	.set_channels = pd_set_channels,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_tunable = pd_get_tunable,
	.set_tunable = pd_set_tunable,
	.get_per_queue_coalesce = pd_get_per_queue_coalesce,
	.set_per_queue_coalesce = pd_set_per_queue_coalesce,
};

netdev_tx_t pd_xmit(struct sk_buff *skb, struct net_device *)
{
	// The driver owns the packet once it returns NETDEV_TX_OK, so it must free it. Nothing is ever
	// sent.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops peer_netdev_ops = {
	.ndo_start_xmit = pd_xmit,
};

void peer_setup(struct net_device *dev)
{
	// Fills in the Ethernet defaults first; the lines below then replace or add to them.
	ether_setup(dev);
	dev->netdev_ops = &peer_netdev_ops;
	dev->ethtool_ops = &peer_ethtool_ops;
	// Lets the core free the device after it is unregistered, since no code here would do it.
	dev->needs_free_netdev = true;
	dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_GRO | NETIF_F_RXCSUM | NETIF_F_NTUPLE;
	// Everything that can be switched starts switched on.
	dev->features = dev->hw_features;
	eth_hw_addr_random(dev);
}

} // namespace

int ethtool_peer_setup(void)
{
	// Only the parameter's presence counts; the value read into the buffer is not used. Without it
	// the boot goes on with no device, and that is a success.
	char buf[8];
	if (!ktest_param("ethtool.peer", buf, sizeof(buf)))
		return 0;
	// Before registration, because requests can arrive as soon as the device is registered.
	reset_state();
	// No private area is needed, as the state is a static object.
	struct net_device *dev = alloc_netdev_mqs(0, "etht0", NET_NAME_USER, peer_setup, QUEUES, QUEUES);
	if (!dev)
		return -ENOMEM;
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	if (err)
		free_netdev(dev);
	return err;
}
// Runs late in the boot, after the earlier initcall levels, so the networking core is ready for a
// registration.
late_initcall(ethtool_peer_setup);
