/* Host tests of device control: a device of the test driver with a complete device-control
 * table over a scripted state (an EEPROM with a known pattern, link settings, rings,
 * channels, coalescing per queue, an RSS table and key, classification rules, tunables, a
 * self test, registers, statistics and private flags), each call written down in the
 * driver's log; and the command records laid out in user memory. */
#ifndef NET_CORE_TESTS_ETHTOOL_FIXTURE_H
#define NET_CORE_TESTS_ETHTOOL_FIXTURE_H

#include "dev_fixture.h"
#include "ethtool_rules.h"

#include <cstring>
#include <string>
#include <vector>

#include <ombri/capability.h>
#include <ombri/ethtool.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/sockios.h>

namespace eth_test {

using dev_test::driver_note;
using dev_test::take_driver_calls;

// Gives a test a network device whose ethtool answers come from ordinary memory that the test can
// read and rewrite. eth_device() allocates the device through eth_driver::setup, keeps the
// script's address in the device's private area and registers it. run() then hands a user record
// to dev_ethtool() under the RTNL, and the handlers it reaches find the script through eth_of() to
// read or change it. Several handlers also leave a note that the test collects with
// take_driver_calls(), so both the resulting state and the order of calls can be compared. The
// script belongs to the test and must outlive the device.
constexpr u32 EEPROM_LEN = 10000;
constexpr u32 INDIR_SIZE = 128;
constexpr u32 KEY_SIZE = 40;
constexpr u32 RINGS = 4;
constexpr u32 QUEUES = 4;
constexpr u32 MAX_RULES = 8;
constexpr int N_STATS = 3;
constexpr int N_TESTS = 2;
constexpr int N_PRIV_FLAGS = 2;
constexpr int REGS_LEN = 64;

// The EEPROM's byte at an offset: a pattern that no shift of it repeats soon.
inline u8 eeprom_byte(u32 off) { return (u8)((off * 7 + off / 251 + 3) & 0xff); }

struct eth_script {
	// The device core's script first, so script_of() finds it.
	dev_test::script base;
	// What begin() returns. With -EAGAIN the command stops there, and the log holds "begin" with
	// no "complete".
	int begin_err = 0;
	u8 eeprom[EEPROM_LEN];
	// The offset and length of each get_eeprom call, in order. A read of all 10000 bytes leaves
	// {0, 4096}, {4096, 4096}, {8192, 1808}.
	std::vector<std::pair<u32, u32>> eeprom_reads;
	struct ethtool_link_ksettings ks = {};
	struct ethtool_ringparam ring = {};
	struct ethtool_channels ch = {};
	struct ethtool_coalesce coalesce[QUEUES] = {};
	// The queue whose per-queue set fails, or -1.
	int fail_queue = -1;
	u32 indir[INDIR_SIZE];
	u8 key[KEY_SIZE];
	// The only hash function that set_rxfh accepts by number, so a set never has to store it.
	u8 hfunc = 1;
	struct ethtool_rx_flow_spec rules[MAX_RULES] = {};
	bool rule_used[MAX_RULES] = {};
	u64 rx_hash_fields = 0;
	// A variable and not the constant, so that a test can report 0 rings and see the default table
	// spread refused.
	u32 rings = RINGS;
	u32 rx_copybreak = 256;
	u32 tx_copybreak = 128;
	u32 priv_flags = 1;
	u32 msglevel = 7;
	struct ethtool_wolinfo wol = {};
	struct ethtool_pauseparam pause = {};
	struct ethtool_eee eee = {};
	struct ethtool_fecparam fec = {};
	// Set by do_ioctl only after its capability check has passed, so it stays false for a refused
	// caller.
	bool ioctl_checked_admin = false;
	// What identifying the port answers to ETHTOOL_ID_ACTIVE (a blink frequency, or 0 when
	// the driver blinks by itself), and after how many on/off steps the caller gets a signal.
	int phys_id_freq = 0;
	int phys_id_signal_after = 0;
	// Counts only the on and off steps. It runs on from one command to the next, so a test sets it
	// back to 0 before each case.
	int phys_id_steps = 0;

	// The starting values differ from place to place, so an answer taken from the wrong offset,
	// queue or field shows up in a comparison.
	eth_script()
	{
		for (u32 i = 0; i < EEPROM_LEN; i++)
			eeprom[i] = eeprom_byte(i);
		ks.base.speed = 10000;
		ks.base.duplex = DUPLEX_FULL;
		ks.base.autoneg = AUTONEG_ENABLE;
		// Bits 0-7 and bit 32. Bit 32 does not fit the legacy 32-bit mask, so ETHTOOL_GSET shows
		// 0xff while the newer record carries a 1 in its second word.
		ks.link_modes.supported[0] = 0x1000000ffUL;
		ks.link_modes.advertising[0] = 0xffUL;
		// In field order: the command, the maxima (4096 for receive and transmit, 0 for mini and
		// jumbo), then the current sizes (512, 0, 0, 512).
		ring = {ETHTOOL_GRINGPARAM, 4096, 0, 0, 4096, 512, 0, 0, 512};
		// The maxima come first, then the current counts: no separate receive or transmit
		// channels, one other and QUEUES combined.
		ch = {ETHTOOL_GCHANNELS, 0, 0, 1, QUEUES, 0, 0, 1, QUEUES};
		for (u32 q = 0; q < QUEUES; q++) {
			// Queues 0 to 3 get 10, 11, 12 and 13, so a test can tell which queue answered and
			// whether a roll-back put the right value back.
			coalesce[q].rx_coalesce_usecs = 10 + q;
			coalesce[q].rx_max_coalesced_frames = 32;
		}
		// An even spread over the rings: entry 5 points at ring 1. A reset to the default spread
		// gives the same value there.
		for (u32 i = 0; i < INDIR_SIZE; i++)
			indir[i] = i % RINGS;
		for (u32 i = 0; i < KEY_SIZE; i++)
			key[i] = (u8)(0xa0 + i);
	}
};

// The cast holds only while base is the first member of eth_script, because script_of() returns
// the address of that member. The device must come from eth_device().
inline eth_script *eth_of(struct net_device *dev) { return (eth_script *)dev_test::script_of(dev); }

// A driver without state of its own: its functions are static and reach the script through the
// device, so devices with different scripts can share the one table.
struct eth_driver {
	static void get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
	{
		// The lengths count the terminating zero: 7 + 1, 3 + 1 and 8 + 1 bytes. A longer string
		// needs its length changed with it.
		memcpy(info->driver, "ethtest", 8);
		memcpy(info->version, "2.1", 4);
		memcpy(info->bus_info, "test-bus", 9);
	}
	static int get_regs_len(struct net_device *) { return REGS_LEN; }
	static void get_regs(struct net_device *dev, struct ethtool_regs *regs, void *p)
	{
		regs->version = 3;
		// Fills exactly the length get_regs_len reports, with 0x40 up to 0x7f. A test that asks
		// for more checks that the byte after these stays 0.
		for (int i = 0; i < REGS_LEN; i++)
			((u8 *)p)[i] = (u8)(0x40 + i);
	}
	static void get_wol(struct net_device *dev, struct ethtool_wolinfo *wol) { *wol = eth_of(dev)->wol; }
	static int set_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
	{
		eth_of(dev)->wol = *wol;
		return 0;
	}
	static u32 get_msglevel(struct net_device *dev) { return eth_of(dev)->msglevel; }
	static void set_msglevel(struct net_device *dev, u32 v) { eth_of(dev)->msglevel = v; }
	static int nway_reset(struct net_device *dev)
	{
		driver_note(dev, "nway_reset");
		return 0;
	}
	static int get_eeprom_len(struct net_device *) { return EEPROM_LEN; }
	static int get_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
	{
		eth_script *s = eth_of(dev);
		s->eeprom_reads.push_back({ee->offset, ee->len});
		// The sum is taken in 64 bits, since an offset of 0xfffffff0 plus 0x20 would wrap to 0x10
		// in 32 bits and pass.
		EXPECT_LE((u64)ee->offset + ee->len, EEPROM_LEN);
		// Holds the caller to pieces of at most 4096 bytes, however long the user's read is.
		EXPECT_LE(ee->len, 4096u);
		memcpy(data, s->eeprom + ee->offset, ee->len);
		return 0;
	}
	static int set_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
	{
		// The note shows how a write was split: 4100 bytes at offset 10 arrive as "set_eeprom 10
		// 4096" and "set_eeprom 4106 4".
		driver_note(dev, "set_eeprom " + std::to_string(ee->offset) + " " + std::to_string(ee->len));
		memcpy(eth_of(dev)->eeprom + ee->offset, data, ee->len);
		return 0;
	}
	static int get_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
	{
		// The copy below replaces the whole record, and the scripted entries start with a command
		// word of 0. Without saving it, the caller would get its record back with the wrong
		// command.
		u32 cmd = ec->cmd;
		*ec = eth_of(dev)->coalesce[0];
		ec->cmd = cmd;
		return 0;
	}
	static int set_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
	{
		// A device-wide set reaches all the queues, while the matching get answers from queue 0
		// alone.
		for (auto &c : eth_of(dev)->coalesce)
			c = *ec;
		return 0;
	}
	static void get_ringparam(struct net_device *dev, struct ethtool_ringparam *r)
	{
		u32 cmd = r->cmd;
		*r = eth_of(dev)->ring;
		r->cmd = cmd;
	}
	static int set_ringparam(struct net_device *dev, struct ethtool_ringparam *r)
	{
		eth_script *s = eth_of(dev);
		// Only the current sizes are taken over. The maxima stay as scripted, so a set cannot move
		// the limits that later requests are compared with.
		s->ring.rx_pending = r->rx_pending;
		s->ring.tx_pending = r->tx_pending;
		return 0;
	}
	static void get_pauseparam(struct net_device *dev, struct ethtool_pauseparam *p) { *p = eth_of(dev)->pause; }
	static int set_pauseparam(struct net_device *dev, struct ethtool_pauseparam *p)
	{
		eth_of(dev)->pause = *p;
		return 0;
	}
	static void self_test(struct net_device *dev, struct ethtool_test *test, u64 *data)
	{
		// One result for each name in the test string set, in the same order.
		data[0] = 0;
		data[1] = 5;
		test->flags |= 1; // one failed
	}
	static void get_strings(struct net_device *dev, u32 sset, u8 *data)
	{
		// Fixed-width rows, padded with zeros and copied whole. The number of rows must match what
		// get_sset_count reports for the set, and their order gives the meaning of the values and
		// flag bits.
		static const char stats[N_STATS][ETH_GSTRING_LEN] = {"rx_frames", "tx_frames", "drops"};
		static const char tests[N_TESTS][ETH_GSTRING_LEN] = {"register (offline)", "loopback (offline)"};
		static const char flags[N_PRIV_FLAGS][ETH_GSTRING_LEN] = {"fast-path", "legacy-rx"};
		if (sset == ETH_SS_STATS)
			memcpy(data, stats, sizeof(stats));
		else if (sset == ETH_SS_TEST)
			memcpy(data, tests, sizeof(tests));
		else if (sset == ETH_SS_PRIV_FLAGS)
			memcpy(data, flags, sizeof(flags));
	}
	static int set_phys_id(struct net_device *dev, enum ethtool_phys_id_state state)
	{
		// The lock state goes into the note, so a step made without the RTNL reads "phys_id 2
		// unlocked" and no longer equals the expected call.
		driver_note(dev, "phys_id " + std::to_string((int)state) + (rtnl_is_locked() ? "" : " unlocked"));
		eth_script *s = eth_of(dev);
		if (state == ETHTOOL_ID_ACTIVE)
			return s->phys_id_freq;
		// The count rises only for on and off, because the state test comes first. With
		// phys_id_signal_after at 5, the fifth step raises the signal; 0 or -1 matches no step,
		// since the count is already 1 at the first comparison.
		if ((state == ETHTOOL_ID_ON || state == ETHTOOL_ID_OFF) && ++s->phys_id_steps == s->phys_id_signal_after)
			set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		return 0;
	}
	static void get_ethtool_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
	{
		// In the order of the statistics names: rx_frames, tx_frames, drops.
		data[0] = 1000;
		data[1] = 2000;
		data[2] = 3;
	}
	static int begin(struct net_device *dev)
	{
		// Noted before the result is known, so a refusal is visible in the log too.
		driver_note(dev, "begin");
		return eth_of(dev)->begin_err;
	}
	static void complete(struct net_device *dev) { driver_note(dev, "complete"); }
	static u32 get_priv_flags(struct net_device *dev) { return eth_of(dev)->priv_flags; }
	static int set_priv_flags(struct net_device *dev, u32 flags)
	{
		// Two private flags exist, so only bits 0 and 1 are accepted: 2 is stored, 4 is refused
		// with the old value kept.
		if (flags & ~3U)
			return -EINVAL;
		eth_of(dev)->priv_flags = flags;
		return 0;
	}
	static int get_sset_count(struct net_device *dev, int sset)
	{
		switch (sset) {
		case ETH_SS_STATS:
			return N_STATS;
		case ETH_SS_TEST:
			return N_TESTS;
		case ETH_SS_PRIV_FLAGS:
			return N_PRIV_FLAGS;
		}
		// A set the driver does not have is an error and not a count of 0, which is how the caller
		// can leave it out of the sets that answered.
		return -EOPNOTSUPP;
	}
	static int get_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs)
	{
		eth_script *s = eth_of(dev);
		driver_note(dev, "get_rxnfc " + std::to_string(info->cmd));
		switch (info->cmd) {
		case ETHTOOL_GRXRINGS:
			info->data = s->rings;
			return 0;
		case ETHTOOL_GRXFH:
			info->data = s->rx_hash_fields;
			return 0;
		}
		// What is left are the rule commands, answered from the script's table; anything unknown
		// there comes back as -EOPNOTSUPP.
		return eth_rules::get(info, rule_locs, s->rules, s->rule_used);
	}
	static int set_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info)
	{
		eth_script *s = eth_of(dev);
		switch (info->cmd) {
		case ETHTOOL_SRXFH:
			s->rx_hash_fields = info->data;
			return 0;
		}
		// An insertion writes the place it chose into the record, so info must stay the caller's
		// own and not a copy.
		return eth_rules::set(info, s->rules, s->rule_used);
	}
	static u32 get_rxfh_key_size(struct net_device *) { return KEY_SIZE; }
	static u32 get_rxfh_indir_size(struct net_device *) { return INDIR_SIZE; }
	static int get_rxfh(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc)
	{
		eth_script *s = eth_of(dev);
		// A null pointer means that part was not asked for. The others must have room for the full
		// table of 128 entries or the full key of 40 bytes.
		if (indir)
			memcpy(indir, s->indir, sizeof(s->indir));
		if (key)
			memcpy(key, s->key, sizeof(s->key));
		if (hfunc)
			*hfunc = s->hfunc;
		return 0;
	}
	static int set_rxfh(struct net_device *dev, const u32 *indir, const u8 *key, const u8 hfunc)
	{
		eth_script *s = eth_of(dev);
		driver_note(dev, "set_rxfh");
		// 0 keeps the current function and 1 is the one already in use. Others are refused before
		// the table or key is touched, so a refused call changes nothing.
		if (hfunc && hfunc != 1)
			return -EOPNOTSUPP;
		if (indir)
			memcpy(s->indir, indir, sizeof(s->indir));
		if (key)
			memcpy(s->key, key, sizeof(s->key));
		return 0;
	}
	static void get_channels(struct net_device *dev, struct ethtool_channels *ch)
	{
		u32 cmd = ch->cmd;
		*ch = eth_of(dev)->ch;
		ch->cmd = cmd;
	}
	static int set_channels(struct net_device *dev, struct ethtool_channels *ch)
	{
		// Only these two counts can be set; the maxima and the separate receive and transmit
		// counts keep their scripted values.
		eth_of(dev)->ch.combined_count = ch->combined_count;
		eth_of(dev)->ch.other_count = ch->other_count;
		return 0;
	}
	static int get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
	{
		return ethtool_op_get_ts_info(dev, info);
	}
	static int get_eee(struct net_device *dev, struct ethtool_eee *e)
	{
		*e = eth_of(dev)->eee;
		return 0;
	}
	static int set_eee(struct net_device *dev, struct ethtool_eee *e)
	{
		eth_of(dev)->eee = *e;
		return 0;
	}
	static int get_tunable(struct net_device *dev, const struct ethtool_tunable *t, void *data)
	{
		eth_script *s = eth_of(dev);
		// Both tunables are 32-bit values, hence four bytes. The length the user gave is not
		// looked at here.
		if (t->id == ETHTOOL_RX_COPYBREAK)
			memcpy(data, &s->rx_copybreak, 4);
		else if (t->id == ETHTOOL_TX_COPYBREAK)
			memcpy(data, &s->tx_copybreak, 4);
		else
			return -EOPNOTSUPP;
		return 0;
	}
	static int set_tunable(struct net_device *dev, const struct ethtool_tunable *t, const void *data)
	{
		eth_script *s = eth_of(dev);
		if (t->id == ETHTOOL_RX_COPYBREAK)
			memcpy(&s->rx_copybreak, data, 4);
		else if (t->id == ETHTOOL_TX_COPYBREAK)
			memcpy(&s->tx_copybreak, data, 4);
		else
			return -EOPNOTSUPP;
		return 0;
	}
	static int get_per_queue_coalesce(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec)
	{
		if (queue >= QUEUES)
			return -EINVAL;
		u32 cmd = ec->cmd;
		*ec = eth_of(dev)->coalesce[queue];
		ec->cmd = cmd;
		return 0;
	}
	static int set_per_queue_coalesce(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec)
	{
		eth_script *s = eth_of(dev);
		// Noted before the checks, so the refused attempt is logged as well. With queues 0, 1 and
		// 3 and fail_queue 3, the log shows 100, 101 and 102 being set, then 10 and 11 put back.
		driver_note(dev, "set_queue_coalesce " + std::to_string(queue) + " " + std::to_string(ec->rx_coalesce_usecs));
		// The range check comes first, so the cast sees only 0 to 3 and a fail_queue of -1 matches
		// none of them.
		if (queue >= QUEUES || (int)queue == s->fail_queue)
			return -EINVAL;
		s->coalesce[queue] = *ec;
		return 0;
	}
	static int get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ks)
	{
		driver_note(dev, "get_link_ksettings");
		*ks = eth_of(dev)->ks;
		return 0;
	}
	static int set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *ks)
	{
		driver_note(dev, "set_link_ksettings");
		eth_of(dev)->ks = *ks;
		return 0;
	}
	static int get_fecparam(struct net_device *dev, struct ethtool_fecparam *f)
	{
		*f = eth_of(dev)->fec;
		return 0;
	}
	static int set_fecparam(struct net_device *dev, struct ethtool_fecparam *f)
	{
		eth_of(dev)->fec = *f;
		return 0;
	}
	static const struct ethtool_ops *ops()
	{
		// Built once, on first use, and shared by all devices. It starts zeroed, so an operation
		// not assigned here is null.
		static struct ethtool_ops o = [] {
			struct ethtool_ops r = {};
			r.get_drvinfo = get_drvinfo;
			r.get_regs_len = get_regs_len;
			r.get_regs = get_regs;
			r.get_wol = get_wol;
			r.set_wol = set_wol;
			r.get_msglevel = get_msglevel;
			r.set_msglevel = set_msglevel;
			r.nway_reset = nway_reset;
			r.get_link = ethtool_op_get_link;
			r.get_eeprom_len = get_eeprom_len;
			r.get_eeprom = get_eeprom;
			r.set_eeprom = set_eeprom;
			r.get_coalesce = get_coalesce;
			r.set_coalesce = set_coalesce;
			r.get_ringparam = get_ringparam;
			r.set_ringparam = set_ringparam;
			r.get_pauseparam = get_pauseparam;
			r.set_pauseparam = set_pauseparam;
			r.self_test = self_test;
			r.get_strings = get_strings;
			r.set_phys_id = set_phys_id;
			r.get_ethtool_stats = get_ethtool_stats;
			r.begin = begin;
			r.complete = complete;
			r.get_priv_flags = get_priv_flags;
			r.set_priv_flags = set_priv_flags;
			r.get_sset_count = get_sset_count;
			r.get_rxnfc = get_rxnfc;
			r.set_rxnfc = set_rxnfc;
			r.get_rxfh_key_size = get_rxfh_key_size;
			r.get_rxfh_indir_size = get_rxfh_indir_size;
			r.get_rxfh = get_rxfh;
			r.set_rxfh = set_rxfh;
			r.get_channels = get_channels;
			r.set_channels = set_channels;
			r.get_ts_info = get_ts_info;
			r.get_eee = get_eee;
			r.set_eee = set_eee;
			r.get_tunable = get_tunable;
			r.set_tunable = set_tunable;
			r.get_per_queue_coalesce = get_per_queue_coalesce;
			r.set_per_queue_coalesce = set_per_queue_coalesce;
			r.get_link_ksettings = get_link_ksettings;
			r.set_link_ksettings = set_link_ksettings;
			r.get_fecparam = get_fecparam;
			r.set_fecparam = set_fecparam;
			return r;
		}();
		return &o;
	}
	// Driver-private requests: the driver checks its caller's rights itself.
	static int do_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
	{
		// The right is looked up in the user namespace that owns the device's network namespace,
		// not in the initial one.
		if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		eth_of(dev)->ioctl_checked_admin = true;
		driver_note(dev, "ioctl " + std::to_string(cmd));
		return 0;
	}
	static const struct net_device_ops *netdev_ops()
	{
		static struct net_device_ops o = [] {
			// Starts from a copy of the base test driver's table, so everything except the private
			// ioctl behaves as it does there.
			struct net_device_ops r = *dev_test::test_driver::ops();
			r.ndo_do_ioctl = do_ioctl;
			return r;
		}();
		return &o;
	}
	static void setup(struct net_device *dev)
	{
		// The base setup runs first, so that the assignments after it have the last word.
		dev_test::test_setup(dev);
		dev->netdev_ops = netdev_ops();
		dev->ethtool_ops = ops();
		dev->type = 1;
		// Gives 02:03:04:05:06:07 as both the current and the permanent address.
		for (int i = 0; i < 6; i++)
			dev->perm_addr[i] = dev->dev_addr[i] = (unsigned char)(0x02 + i);
		// LRO is left out on purpose of the changeable set: the feature tests need one flag that
		// this device refuses.
		dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_GRO | NETIF_F_RXCSUM | NETIF_F_NTUPLE;
		dev->features = dev->hw_features;
		dev->wanted_features = dev->hw_features;
	}
};

// A registered device of the test driver, with QUEUES queues each way.
inline struct net_device *eth_device(const char *name, eth_script *s, struct net *net = &init_net)
{
	// The private area holds one pointer, the script's address, and must have it before
	// registration can call into the driver.
	struct net_device *dev = alloc_netdev_mqs(sizeof(void *), name, NET_NAME_USER, eth_driver::setup, QUEUES, QUEUES);
	EXPECT_NE(dev, nullptr);
	*(eth_script **)netdev_priv(dev) = s;
	dev_net_set(dev, net);
	rtnl_lock();
	EXPECT_EQ(register_netdevice(dev), 0);
	rtnl_unlock();
	// Throws away whatever registration logged, so a test's first look at the log shows only its
	// own commands.
	dev_test::take_driver_calls();
	return dev;
}

// One command: the record in user memory named by an interface request, run as the ioctl
// runs it (under the RTNL).
inline int run(struct net *net, const char *dev, void *user_record)
{
	struct ifreq ifr;
	// The name is copied without its terminator and cut to IFNAMSIZ - 1 bytes; the zeroed request
	// is what terminates it.
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, dev, strnlen(dev, IFNAMSIZ - 1));
	ifr.ifr_data = user_record;
	rtnl_lock();
	int ret = dev_ethtool(net, &ifr);
	rtnl_unlock();
	return ret;
}

} // namespace eth_test

#endif
