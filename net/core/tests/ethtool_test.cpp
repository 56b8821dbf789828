// The device control ioctl over a device of the test driver: privilege and the driver's
// begin hook, the EEPROM's page-sized reads, the legacy and the feature-word switches, the
// kernel's string sets, the link settings' size handshake, classification rules, the RSS
// table and key, per-queue coalescing with its roll-back, and the conversions drivers use.
#include <string>
#include <vector>

#include "ethtool_fixture.h"

#include <atomic>

#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/net_core.h>
#include <ombri/timer.h>

namespace {

using namespace eth_test;
using cred_test::user_memory;
using strings = std::vector<std::string>;

// Runs fn with a device "e0" of the test driver, and user memory for its records.
void with_device(std::function<void(struct net_device *, eth_script &, user_memory &)> fn)
{
	net_test::run_in_task([&] {
		user_memory um;
		auto *s = new eth_script;
		struct net_device *dev = eth_device("e0", s);
		fn(dev, *s, um);
		dev_test::gone({dev});
		take_driver_calls();
		delete s;
	});
}

template <typename T> cred_test::uptr<T> record(user_memory &um, u32 cmd, size_t extra = 0)
{
	auto p = um.alloc<char>(sizeof(T) + extra);
	memset(p.k, 0, sizeof(T) + extra);
	*(u32 *)p.k = cmd;
	return {(T *)p.u, (T *)p.k};
}

TEST(Ethtool, QueriesAreOpenToEverybodyAndTheRestNeedsTheCapability)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		cred_test::without_capability nocap(CAP_NET_ADMIN);
		auto gset = record<struct ethtool_cmd>(um, ETHTOOL_GSET);
		EXPECT_EQ(run(&init_net, "e0", gset), 0);
		EXPECT_EQ(gset->speed, 10000);
		EXPECT_EQ(gset->speed_hi, 0);
		EXPECT_EQ(gset->supported, 0xffu) << "the legacy mask keeps bits 0-31";
		auto wol = record<struct ethtool_wolinfo>(um, ETHTOOL_GWOL);
		EXPECT_EQ(run(&init_net, "e0", wol), -EPERM);
		// A per-queue read is a query; the same record asking to set is not.
		auto pq = record<struct ethtool_per_queue_op>(um, ETHTOOL_PERQUEUE, 2 * sizeof(struct ethtool_coalesce));
		pq->sub_command = ETHTOOL_GCOALESCE;
		pq->queue_mask[0] = 0x6;
		EXPECT_EQ(run(&init_net, "e0", pq), 0);
		auto *out = (struct ethtool_coalesce *)(pq.k + 1);
		EXPECT_EQ(out[0].cmd, (u32)ETHTOOL_GCOALESCE);
		EXPECT_EQ(out[0].rx_coalesce_usecs, 11u);
		EXPECT_EQ(out[1].rx_coalesce_usecs, 12u);
		pq->sub_command = ETHTOOL_SCOALESCE;
		EXPECT_EQ(run(&init_net, "e0", pq), -EPERM);
		// Every answer comes bracketed by the driver's hooks; refused ones never reach them.
		EXPECT_EQ(take_driver_calls(), (strings{"begin e0", "get_link_ksettings e0", "complete e0", "begin e0",
							 "complete e0"}));
		// A name no device has, and a record that faults.
		EXPECT_EQ(run(&init_net, "nosuch", gset), -ENODEV);
		EXPECT_EQ(run(&init_net, "e0", um.end<char>()), -EFAULT);
	});
}

TEST(Ethtool, ABeginThatRefusesStopsTheCommandUnrun)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		s.begin_err = -EAGAIN;
		auto gset = record<struct ethtool_cmd>(um, ETHTOOL_GSET);
		EXPECT_EQ(run(&init_net, "e0", gset), -EAGAIN);
		EXPECT_EQ(take_driver_calls(), strings{"begin e0"});
		EXPECT_EQ(gset->speed, 0) << "nothing was written back";
		s.begin_err = 0;
		// Commands without a handler: the privilege check first, then -EOPNOTSUPP.
		for (int cmd : {13, ETHTOOL_GUFO, ETHTOOL_SUFO, ETHTOOL_SRXNTUPLE, ETHTOOL_GRXNTUPLE, 82, 0})
			EXPECT_EQ(run(&init_net, "e0", record<struct ethtool_value>(um, (u32)cmd)), -EOPNOTSUPP) << cmd;
	});
}

TEST(Ethtool, LegacySettingsRefuseTransmitLimitsBeforeTheDriver)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto sset = record<struct ethtool_cmd>(um, ETHTOOL_SSET);
		sset->speed = 0x86a0; // 100000: its high half in speed_hi
		sset->speed_hi = 0x1;
		sset->duplex = DUPLEX_HALF;
		sset->advertising = 0x3;
		sset->maxtxpkt = 1;
		EXPECT_EQ(run(&init_net, "e0", sset), -EINVAL);
		EXPECT_EQ(take_driver_calls(), (strings{"begin e0", "complete e0"}));
		sset->maxtxpkt = 0;
		sset->maxrxpkt = 1;
		EXPECT_EQ(run(&init_net, "e0", sset), -EINVAL);
		sset->maxrxpkt = 0;
		EXPECT_EQ(run(&init_net, "e0", sset), 0);
		EXPECT_EQ(s.ks.base.speed, 100000u);
		EXPECT_EQ(s.ks.base.duplex, DUPLEX_HALF);
		EXPECT_EQ(s.ks.base.link_mode_masks_nwords, 3);
		EXPECT_EQ(s.ks.link_modes.advertising[0], 0x3UL);
		EXPECT_EQ(s.ks.link_modes.advertising[1], 0UL);
	});
}

TEST(Ethtool, TheEepromIsReadAPageAtATime)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto ee = record<struct ethtool_eeprom>(um, ETHTOOL_GEEPROM, EEPROM_LEN + 16);
		ee->len = EEPROM_LEN;
		EXPECT_EQ(run(&init_net, "e0", ee), 0);
		EXPECT_EQ(s.eeprom_reads, (std::vector<std::pair<u32, u32>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
		EXPECT_EQ(ee->len, EEPROM_LEN);
		EXPECT_EQ(ee->offset, 0u);
		u8 *data = (u8 *)(ee.k + 1);
		for (u32 i = 0; i < EEPROM_LEN; i++)
			ASSERT_EQ(data[i], eeprom_byte(i)) << i;
		EXPECT_EQ(data[EEPROM_LEN], 0) << "nothing past the length asked for";
		// The bounds: the last byte, one past it, an empty read and a wrapping one.
		const struct {
			u32 offset, len;
			int err;
		} cases[] = {{EEPROM_LEN - 1, 1, 0}, {EEPROM_LEN - 1, 2, -EINVAL}, {5, 0, -EINVAL}, {0xfffffff0, 0x20, -EINVAL}};
		for (const auto &c : cases) {
			ee->offset = c.offset;
			ee->len = c.len;
			EXPECT_EQ(run(&init_net, "e0", ee), c.err) << c.offset << "+" << c.len;
		}
		EXPECT_EQ(data[0], eeprom_byte(EEPROM_LEN - 1));
		// Writes: length 0 is refused; a write across a page boundary goes in two pieces.
		auto se = record<struct ethtool_eeprom>(um, ETHTOOL_SEEPROM, 4100);
		EXPECT_EQ(run(&init_net, "e0", se), -EINVAL);
		se->offset = 10;
		se->len = 4100;
		memset(se.k + 1, 0x5a, 4100);
		take_driver_calls();
		EXPECT_EQ(run(&init_net, "e0", se), 0);
		EXPECT_EQ(take_driver_calls(), (strings{"begin e0", "set_eeprom 10 4096 e0", "set_eeprom 4106 4 e0", "complete e0"}));
		EXPECT_EQ(s.eeprom[4109], 0x5a);
		EXPECT_EQ(s.eeprom[4110], eeprom_byte(4110));
	});
}

TEST(Ethtool, LegacyFlagsAndFeatureWordsChangeOnlyWhatTheHardwareCan)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto v = record<struct ethtool_value>(um, ETHTOOL_SFLAGS);
		// LRO cannot be changed on this device; a bit outside the five is no flag.
		v->data = ETH_FLAG_LRO | ETH_FLAG_NTUPLE;
		EXPECT_EQ(run(&init_net, "e0", v), -EOPNOTSUPP);
		v->data = 0x1;
		EXPECT_EQ(run(&init_net, "e0", v), -EINVAL);
		v->data = 0;
		EXPECT_EQ(run(&init_net, "e0", v), 0);
		EXPECT_FALSE(dev->features & NETIF_F_NTUPLE);
		v->cmd = ETHTOOL_GFLAGS;
		EXPECT_EQ(run(&init_net, "e0", v), 0);
		EXPECT_EQ(v->data, 0u);
		// Feature words: exactly two blocks, the never-changing bits refused.
		auto sf = record<struct ethtool_sfeatures>(um, ETHTOOL_SFEATURES, 2 * sizeof(struct ethtool_set_features_block));
		auto *blk = (struct ethtool_set_features_block *)(sf.k + 1);
		sf->size = 1;
		EXPECT_EQ(run(&init_net, "e0", sf), -EINVAL);
		sf->size = 2;
		blk[0].valid = (u32)NETIF_F_LLTX;
		EXPECT_EQ(run(&init_net, "e0", sf), -EINVAL);
		// SG off with LRO on: LRO is dropped and flagged, SG applies.
		blk[0].valid = (u32)(NETIF_F_SG | NETIF_F_LRO);
		blk[0].requested = (u32)NETIF_F_LRO;
		EXPECT_EQ(run(&init_net, "e0", sf), ETHTOOL_F_UNSUPPORTED);
		EXPECT_FALSE(dev->features & NETIF_F_SG);
		EXPECT_FALSE(dev->features & NETIF_F_LRO);
		// The driver's fix takes TSO away: asking for it is a wish.
		s.base.fix_away = NETIF_F_TSO;
		blk[0].valid = (u32)NETIF_F_TSO;
		blk[0].requested = (u32)NETIF_F_TSO;
		EXPECT_EQ(run(&init_net, "e0", sf), ETHTOOL_F_WISH);
		s.base.fix_away = 0;
		// The legacy switches: GRO off by value 0, read back; RX checksum via its own pair.
		auto g = record<struct ethtool_value>(um, ETHTOOL_SGRO);
		EXPECT_EQ(run(&init_net, "e0", g), 0);
		g->cmd = ETHTOOL_GGRO;
		g->data = 7;
		EXPECT_EQ(run(&init_net, "e0", g), 0);
		EXPECT_EQ(g->data, 0u);
		g->cmd = ETHTOOL_SGSO; // GSO is not changeable here
		g->data = 1;
		dev->hw_features &= ~NETIF_F_GSO;
		EXPECT_EQ(run(&init_net, "e0", g), -EOPNOTSUPP);
		// Reading the words back: two blocks at most, the fixed set never changing.
		auto gf = record<struct ethtool_gfeatures>(um, ETHTOOL_GFEATURES, 3 * sizeof(struct ethtool_get_features_block));
		gf->size = 3;
		EXPECT_EQ(run(&init_net, "e0", gf), 0);
		EXPECT_EQ(gf->size, 2u);
		auto *gb = (struct ethtool_get_features_block *)(gf.k + 1);
		EXPECT_EQ(gb[0].never_changed, 0x3400u);
		EXPECT_EQ(gb[0].available, (u32)dev->hw_features);
		EXPECT_EQ(gb[0].active & (u32)NETIF_F_GRO, 0u);
		EXPECT_EQ(gb[2].available, 0u) << "no third block";
	});
}

TEST(Ethtool, TheKernelsStringSets)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto gs = record<struct ethtool_gstrings>(um, ETHTOOL_GSTRINGS, 60 * ETH_GSTRING_LEN);
		gs->string_set = ETH_SS_FEATURES;
		EXPECT_EQ(run(&init_net, "e0", gs), 0);
		EXPECT_EQ(gs->len, 59u);
		const char *names = (const char *)(gs.k + 1);
		int empty = 0;
		std::vector<int> empties;
		for (int i = 0; i < 59; i++)
			if (!names[i * ETH_GSTRING_LEN])
				empties.push_back(i);
		EXPECT_EQ(empties, (std::vector<int>{2, 29, 32, 57}));
		(void)empty;
		EXPECT_STREQ(names, "tx-scatter-gather");
		EXPECT_STREQ(names + 55 * ETH_GSTRING_LEN, "rx-gro-hw");
		EXPECT_STREQ(names + 58 * ETH_GSTRING_LEN, "macsec-hw-offload");
		EXPECT_EQ(names[59 * ETH_GSTRING_LEN], 0) << "nothing past the set";
		// The kernel's small sets, and the driver's own.
		const struct {
			u32 set;
			u32 n;
			const char *first, *last;
		} sets[] = {{ETH_SS_RSS_HASH_FUNCS, 3, "toeplitz", "crc32"},
			    {ETH_SS_TUNABLES, 4, "Unspec", "pfc-prevention-tout"},
			    {ETH_SS_PHY_TUNABLES, 4, "Unspec", "phy-energy-detect-power-down"},
			    {ETH_SS_STATS, 3, "rx_frames", "drops"}};
		for (const auto &c : sets) {
			gs->string_set = c.set;
			EXPECT_EQ(run(&init_net, "e0", gs), 0) << c.set;
			EXPECT_EQ(gs->len, c.n);
			EXPECT_STREQ(names, c.first);
			EXPECT_STREQ(names + (c.n - 1) * ETH_GSTRING_LEN, c.last);
		}
		gs->string_set = ETH_SS_NTUPLE_FILTERS;
		EXPECT_EQ(run(&init_net, "e0", gs), -EOPNOTSUPP);
		// The counts of every set at once: the sets that answered, in bit order.
		auto si = record<struct ethtool_sset_info>(um, ETHTOOL_GSSET_INFO, 8 * 4);
		si->sset_mask = (1 << ETH_SS_STATS) | (1 << ETH_SS_NTUPLE_FILTERS) | (1 << ETH_SS_FEATURES) | (1ULL << 40);
		EXPECT_EQ(run(&init_net, "e0", si), 0);
		EXPECT_EQ(si->sset_mask, (u64)((1 << ETH_SS_STATS) | (1 << ETH_SS_FEATURES)));
		u32 *counts = (u32 *)(si.k + 1);
		EXPECT_EQ(counts[0], 3u);
		EXPECT_EQ(counts[1], 59u);
		EXPECT_EQ(counts[2], 0u);
		// The driver's own counts reach the information record.
		auto di = record<struct ethtool_drvinfo>(um, ETHTOOL_GDRVINFO);
		EXPECT_EQ(run(&init_net, "e0", di), 0);
		EXPECT_STREQ(di->driver, "ethtest");
		EXPECT_EQ(di->n_stats, 3u);
		EXPECT_EQ(di->testinfo_len, 2u);
		EXPECT_EQ(di->n_priv_flags, 2u);
		EXPECT_EQ(di->eedump_len, EEPROM_LEN);
		EXPECT_EQ(di->regdump_len, (u32)REGS_LEN);
	});
}

TEST(Ethtool, LinkSettingsTellTheCallerTheirSizeFirst)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto ls = record<struct ethtool_link_settings>(um, ETHTOOL_GLINKSETTINGS, 36);
		ls->speed = 77;
		EXPECT_EQ(run(&init_net, "e0", ls), 0);
		EXPECT_EQ(ls->link_mode_masks_nwords, -3);
		EXPECT_EQ(ls->speed, 0u);
		EXPECT_EQ(take_driver_calls(), (strings{"begin e0", "complete e0"}));
		ls->link_mode_masks_nwords = 3;
		EXPECT_EQ(run(&init_net, "e0", ls), 0);
		EXPECT_EQ(ls->speed, 10000u);
		u32 *maps = (u32 *)(ls.k + 1);
		EXPECT_EQ(maps[0], 0xffu);
		EXPECT_EQ(maps[1], 0x1u) << "bit 32 of supported";
		EXPECT_EQ(maps[3], 0xffu);
		// Setting: three words or nothing.
		auto ss = record<struct ethtool_link_settings>(um, ETHTOOL_SLINKSETTINGS, 36);
		ss->link_mode_masks_nwords = 2;
		EXPECT_EQ(run(&init_net, "e0", ss), -EINVAL);
		ss->link_mode_masks_nwords = 3;
		ss->speed = 1000;
		((u32 *)(ss.k + 1))[5] = 0xffffffff; // advertising's third word: only 5 bits exist
		EXPECT_EQ(run(&init_net, "e0", ss), 0);
		EXPECT_EQ(s.ks.base.speed, 1000u);
		EXPECT_EQ(s.ks.link_modes.advertising[1], 0x1fUL);
	});
}

TEST(Ethtool, ClassificationRulesAndTheirLimits)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto ins = record<struct ethtool_rxnfc>(um, ETHTOOL_SRXCLSRLINS);
		ins->fs.flow_type = TCP_V4_FLOW;
		ins->fs.location = 0xffffffff;
		ins->fs.ring_cookie = 2;
		EXPECT_EQ(run(&init_net, "e0", ins), 0);
		EXPECT_EQ(ins->fs.location, 0u) << "the driver's choice comes back";
		ins->fs.location = 5;
		EXPECT_EQ(run(&init_net, "e0", ins), 0);
		auto all = record<struct ethtool_rxnfc>(um, ETHTOOL_GRXCLSRLALL, 4 * 4);
		all->rule_cnt = 4;
		EXPECT_EQ(run(&init_net, "e0", all), 0);
		EXPECT_EQ(all->rule_cnt, 2u);
		EXPECT_EQ(all->rule_locs[0], 0u);
		EXPECT_EQ(all->rule_locs[1], 5u);
		EXPECT_EQ(all.k->rule_locs[2], 0u);
		// The largest array: one past it is refused before the driver.
		take_driver_calls();
		all->rule_cnt = 1048577;
		EXPECT_EQ(run(&init_net, "e0", all), -ENOMEM);
		EXPECT_EQ(take_driver_calls(), (strings{"begin e0", "complete e0"}));
		// A record whose command differs from the one dispatched.
		all->cmd = ETHTOOL_GRXCLSRULE;
		all->fs.location = 5;
		EXPECT_EQ(run(&init_net, "e0", all), 0);
		EXPECT_EQ(all->fs.ring_cookie, 2u);
		auto bad = record<struct ethtool_rxnfc>(um, ETHTOOL_GRXCLSRLCNT);
		bad->cmd = ETHTOOL_GRXCLSRLCNT;
		EXPECT_EQ(run(&init_net, "e0", bad), 0);
		EXPECT_EQ(bad->rule_cnt, 2u);
		// The hash fields travel in the short form only: bytes past 16 are untouched.
		auto fh = record<struct ethtool_rxnfc>(um, ETHTOOL_SRXFH);
		fh->data = 0xf0;
		EXPECT_EQ(run(&init_net, "e0", fh), 0);
		EXPECT_EQ(s.rx_hash_fields, 0xf0u);
		fh->cmd = ETHTOOL_GRXFH;
		fh->data = 0;
		fh->fs.location = 0x1234;
		EXPECT_EQ(run(&init_net, "e0", fh), 0);
		EXPECT_EQ(fh->data, 0xf0u);
		EXPECT_EQ(fh->fs.location, 0x1234u);
	});
}

TEST(Ethtool, TheIndirectionTableAndKey)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto ind = record<struct ethtool_rxfh_indir>(um, ETHTOOL_GRXFHINDIR, INDIR_SIZE * 4);
		EXPECT_EQ(run(&init_net, "e0", ind), 0) << "a size query";
		EXPECT_EQ(ind->size, INDIR_SIZE);
		ind->size = INDIR_SIZE - 1;
		EXPECT_EQ(run(&init_net, "e0", ind), -EINVAL);
		ind->size = INDIR_SIZE;
		EXPECT_EQ(run(&init_net, "e0", ind), 0);
		EXPECT_EQ(ind->ring_index[5], 1u);
		// Setting: an entry equal to the ring count is refused with the table unchanged.
		auto set = record<struct ethtool_rxfh_indir>(um, ETHTOOL_SRXFHINDIR, INDIR_SIZE * 4);
		set->size = INDIR_SIZE;
		for (u32 i = 0; i < INDIR_SIZE; i++)
			set.k->ring_index[i] = RINGS - 1;
		set.k->ring_index[INDIR_SIZE - 1] = RINGS;
		EXPECT_EQ(run(&init_net, "e0", set), -EINVAL);
		EXPECT_EQ(s.indir[0], 0u);
		EXPECT_FALSE(dev->priv_flags & IFF_RXFH_CONFIGURED);
		set.k->ring_index[INDIR_SIZE - 1] = RINGS - 1;
		EXPECT_EQ(run(&init_net, "e0", set), 0);
		EXPECT_EQ(s.indir[0], RINGS - 1);
		EXPECT_TRUE(dev->priv_flags & IFF_RXFH_CONFIGURED);
		// With the table configured, fewer channels than it points at are refused.
		auto ch = record<struct ethtool_channels>(um, ETHTOOL_SCHANNELS);
		ch->combined_count = RINGS - 1;
		EXPECT_EQ(run(&init_net, "e0", ch), -EINVAL);
		// A driver without rings has no default spread to give.
		s.rings = 0;
		set->size = 0;
		EXPECT_EQ(run(&init_net, "e0", set), -EINVAL);
		s.rings = RINGS;
		// Size 0 is the default spread and forgets the user's table.
		EXPECT_EQ(run(&init_net, "e0", set), 0);
		EXPECT_EQ(s.indir[5], 1u);
		EXPECT_FALSE(dev->priv_flags & IFF_RXFH_CONFIGURED);
		EXPECT_EQ(run(&init_net, "e0", ch), 0);
		// The RSS record: asking for no change at all is refused.
		auto rss = record<struct ethtool_rxfh>(um, ETHTOOL_SRSSH, INDIR_SIZE * 4 + KEY_SIZE);
		rss->indir_size = ETH_RXFH_INDIR_NO_CHANGE;
		EXPECT_EQ(run(&init_net, "e0", rss), -EINVAL);
		// Only a key: it is read at byte 24 and the table stays.
		rss->key_size = KEY_SIZE;
		memset((u8 *)(rss.k + 1), 0x33, KEY_SIZE);
		EXPECT_EQ(run(&init_net, "e0", rss), 0);
		EXPECT_EQ(s.key[KEY_SIZE - 1], 0x33);
		EXPECT_EQ(s.indir[5], 1u);
		rss->key_size = KEY_SIZE - 1;
		EXPECT_EQ(run(&init_net, "e0", rss), -EINVAL);
		rss->key_size = 0;
		rss->rsvd32 = 1;
		rss->hfunc = 1;
		EXPECT_EQ(run(&init_net, "e0", rss), -EINVAL) << "a reserved word";
		rss->rsvd32 = 0;
		rss->rss_context = 3;
		EXPECT_EQ(run(&init_net, "e0", rss), -EOPNOTSUPP) << "no contexts";
		// Reading back: the sizes always, then the hash function, table and key.
		auto get = record<struct ethtool_rxfh>(um, ETHTOOL_GRSSH, INDIR_SIZE * 4 + KEY_SIZE);
		EXPECT_EQ(run(&init_net, "e0", get), 0);
		EXPECT_EQ(get->indir_size, INDIR_SIZE);
		EXPECT_EQ(get->key_size, KEY_SIZE);
		EXPECT_EQ(get->hfunc, 1);
		EXPECT_EQ(get.k->rss_config[5], 0u) << "no table asked for";
		get->indir_size = INDIR_SIZE;
		get->key_size = KEY_SIZE;
		EXPECT_EQ(run(&init_net, "e0", get), 0);
		EXPECT_EQ(get.k->rss_config[5], 1u);
		EXPECT_EQ(((u8 *)&get.k->rss_config[INDIR_SIZE])[0], 0x33);
	});
}

TEST(Ethtool, AFailedPerQueueSetRestoresTheQueuesBefore)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto pq = record<struct ethtool_per_queue_op>(um, ETHTOOL_PERQUEUE, 3 * sizeof(struct ethtool_coalesce));
		pq->sub_command = ETHTOOL_SCOALESCE;
		pq->queue_mask[0] = 0xb; // queues 0, 1 and 3
		auto *in = (struct ethtool_coalesce *)(pq.k + 1);
		for (int i = 0; i < 3; i++)
			in[i].rx_coalesce_usecs = 100 + (u32)i;
		s.fail_queue = 3;
		EXPECT_EQ(run(&init_net, "e0", pq), -EINVAL);
		EXPECT_EQ(s.coalesce[0].rx_coalesce_usecs, 10u);
		EXPECT_EQ(s.coalesce[1].rx_coalesce_usecs, 11u);
		EXPECT_EQ(s.coalesce[3].rx_coalesce_usecs, 13u);
		EXPECT_EQ(take_driver_calls(),
			  (strings{"begin e0", "set_queue_coalesce 0 100 e0", "set_queue_coalesce 1 101 e0",
				   "set_queue_coalesce 3 102 e0", "set_queue_coalesce 0 10 e0", "set_queue_coalesce 1 11 e0",
				   "complete e0"}));
		s.fail_queue = -1;
		EXPECT_EQ(run(&init_net, "e0", pq), 0);
		EXPECT_EQ(s.coalesce[3].rx_coalesce_usecs, 102u);
		// A record whose sub-command is not the one first read, and one that is no coalescing.
		pq->sub_command = ETHTOOL_GRINGPARAM;
		EXPECT_EQ(run(&init_net, "e0", pq), -EOPNOTSUPP);
	});
}

TEST(Ethtool, TunablesStatisticsAndSmallRecords)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		auto t = record<struct ethtool_tunable>(um, ETHTOOL_STUNABLE, 4);
		t->id = ETHTOOL_RX_COPYBREAK;
		t->type_id = ETHTOOL_TUNABLE_U32;
		t->len = 2;
		EXPECT_EQ(run(&init_net, "e0", t), -EINVAL);
		t->len = 4;
		*(u32 *)(t.k + 1) = 512;
		EXPECT_EQ(run(&init_net, "e0", t), 0);
		EXPECT_EQ(s.rx_copybreak, 512u);
		t->cmd = ETHTOOL_GTUNABLE;
		t->id = ETHTOOL_TX_COPYBREAK;
		EXPECT_EQ(run(&init_net, "e0", t), 0);
		EXPECT_EQ(*(u32 *)(t.k + 1), 128u);
		t->cmd = ETHTOOL_PHY_GTUNABLE;
		t->id = ETHTOOL_PHY_DOWNSHIFT;
		t->type_id = ETHTOOL_TUNABLE_U8;
		t->len = 1;
		EXPECT_EQ(run(&init_net, "e0", t), -EOPNOTSUPP) << "no PHY";
		// Statistics and the self test hand back the driver's counts and values.
		auto st = record<struct ethtool_stats>(um, ETHTOOL_GSTATS, 4 * 8);
		EXPECT_EQ(run(&init_net, "e0", st), 0);
		EXPECT_EQ(st->n_stats, 3u);
		EXPECT_EQ(st.k->data[1], 2000u);
		EXPECT_EQ(st.k->data[3], 0u);
		auto ts = record<struct ethtool_test>(um, ETHTOOL_TEST, 2 * 8);
		EXPECT_EQ(run(&init_net, "e0", ts), 0);
		EXPECT_EQ(ts->len, 2u);
		EXPECT_EQ(ts->flags, 1u);
		EXPECT_EQ(ts.k->data[1], 5u);
		auto phy = record<struct ethtool_stats>(um, ETHTOOL_GPHYSTATS, 8);
		EXPECT_EQ(run(&init_net, "e0", phy), -EOPNOTSUPP);
		// The permanent address: a buffer smaller than the address is refused.
		auto pa = record<struct ethtool_perm_addr>(um, ETHTOOL_GPERMADDR, 8);
		pa->size = 5;
		EXPECT_EQ(run(&init_net, "e0", pa), -ETOOSMALL);
		pa->size = 6;
		EXPECT_EQ(run(&init_net, "e0", pa), 0);
		EXPECT_EQ(pa.k->data[5], 0x07);
		// Registers: the user's length is clamped to the driver's.
		auto rg = record<struct ethtool_regs>(um, ETHTOOL_GREGS, REGS_LEN + 8);
		rg->len = REGS_LEN + 8;
		EXPECT_EQ(run(&init_net, "e0", rg), 0);
		EXPECT_EQ(rg->len, (u32)REGS_LEN);
		EXPECT_EQ(rg->version, 3u);
		EXPECT_EQ(rg.k->data[REGS_LEN - 1], 0x40 + REGS_LEN - 1);
		EXPECT_EQ(rg.k->data[REGS_LEN], 0);
		// Rings above their maxima are refused.
		auto rp = record<struct ethtool_ringparam>(um, ETHTOOL_SRINGPARAM);
		rp->rx_pending = 4096;
		rp->tx_pending = 4097;
		EXPECT_EQ(run(&init_net, "e0", rp), -EINVAL);
		rp->tx_pending = 4096;
		EXPECT_EQ(run(&init_net, "e0", rp), 0);
		EXPECT_EQ(s.ring.tx_pending, 4096u);
		// Time stamping, link, private flags.
		auto tsi = record<struct ethtool_ts_info>(um, ETHTOOL_GET_TS_INFO);
		EXPECT_EQ(run(&init_net, "e0", tsi), 0);
		EXPECT_EQ(tsi->so_timestamping, 0x1au);
		EXPECT_EQ(tsi->phc_index, -1);
		auto pf = record<struct ethtool_value>(um, ETHTOOL_SPFLAGS);
		pf->data = 4;
		EXPECT_EQ(run(&init_net, "e0", pf), -EINVAL);
		pf->data = 2;
		EXPECT_EQ(run(&init_net, "e0", pf), 0);
		EXPECT_EQ(s.priv_flags, 2u);
	});
}

TEST(Ethtool, ADeviceWithoutOperationsAnswersFromTheCore)
{
	net_test::run_in_task([] {
		user_memory um;
		dev_test::script sc;
		struct net_device *dev = dev_test::registered("t0", &sc);
		EXPECT_EQ(dev->ethtool_ops, &default_ethtool_ops);
		auto ts = record<struct ethtool_ts_info>(um, ETHTOOL_GET_TS_INFO);
		EXPECT_EQ(run(&init_net, "t0", ts), 0);
		EXPECT_EQ(ts->so_timestamping, 0x18u) << "software receive stamps only";
		EXPECT_EQ(run(&init_net, "t0", record<struct ethtool_drvinfo>(um, ETHTOOL_GDRVINFO)), -EOPNOTSUPP);
		EXPECT_EQ(run(&init_net, "t0", record<struct ethtool_cmd>(um, ETHTOOL_GSET)), -EOPNOTSUPP);
		auto gs = record<struct ethtool_gstrings>(um, ETHTOOL_GSTRINGS, 59 * ETH_GSTRING_LEN);
		gs->string_set = ETH_SS_FEATURES;
		EXPECT_EQ(run(&init_net, "t0", gs), 0);
		EXPECT_EQ(gs->len, 59u);
		dev_test::gone({dev});
	});
}

TEST(Ethtool, LinkModeConversionsAndTheRssKey)
{
	unsigned long modes[2] = {(1UL << 40) | 0x12345678UL, 0};
	u32 legacy = 0;
	EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, modes));
	EXPECT_EQ(legacy, 0x12345678u);
	modes[0] = 0xffffffffUL;
	EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, modes));
	modes[1] = 1UL << 4; // bit 68, the last mode
	EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, modes));
	ethtool_convert_legacy_u32_to_link_mode(modes, 0x5);
	EXPECT_EQ(modes[0], 0x5UL);
	EXPECT_EQ(modes[1], 0UL);
	u8 a[NETDEV_RSS_KEY_LEN], b[NETDEV_RSS_KEY_LEN], c[4] = {};
	netdev_rss_key_fill(a, sizeof(a));
	netdev_rss_key_fill(b, sizeof(b));
	EXPECT_EQ(NETDEV_RSS_KEY_LEN, 52);
	EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
	netdev_rss_key_fill(c, 3);
	EXPECT_EQ(memcmp(a, c, 3), 0);
	EXPECT_EQ(c[3], 0);
	bool all_zero = true;
	for (u8 x : a)
		all_zero &= x == 0;
	EXPECT_FALSE(all_zero);
}

} // namespace

namespace {

// Identifying the port: a driver that blinks by itself is left to it until the time asked
// is over or a signal comes; one that gives a frequency is switched on and off, under the
// RTNL each time, for the seconds asked or, with 0 seconds, until a signal; the indicator
// goes back at the end. Virtual time moves meanwhile.
TEST(Ethtool, IdentifyingThePortBlinksOnAndOff)
{
	with_device([](struct net_device *, eth_script &s, user_memory &um) {
		strings blink_a_second = {"phys_id 1"};
		for (int i = 0; i < HZ; i++)
			blink_a_second.push_back(i & 1 ? "phys_id 3" : "phys_id 2");
		blink_a_second.push_back("phys_id 0");
		struct {
			int freq;
			u32 seconds;
			int signal_after; // -1: a signal waits already
			strings calls;
		} cases[] = {
			{0, 0, -1, {"phys_id 1", "phys_id 0"}},
			{HZ / 2, 1, 0, blink_a_second},
			{HZ / 2, 0, 5, {"phys_id 1", "phys_id 2", "phys_id 3", "phys_id 2", "phys_id 3", "phys_id 2", "phys_id 0"}},
		};
		for (auto &c : cases) {
			s.phys_id_freq = c.freq;
			s.phys_id_signal_after = c.signal_after;
			s.phys_id_steps = 0;
			auto v = record<struct ethtool_value>(um, ETHTOOL_PHYS_ID);
			v->data = c.seconds;
			if (c.signal_after < 0)
				set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			// Virtual time moves while the command sleeps between steps: a task on this
			// CPU gives the ticks and runs the timers they make due.
			struct ticker {
				std::atomic<bool> stop{false};
				static int main(void *p)
				{
					auto *t = (ticker *)p;
					while (!t->stop.load()) {
						jiffies_advance(1);
						local_bh_disable();
						timer_softirq_action(nullptr);
						local_bh_enable();
						yield();
					}
					return 0;
				}
			} tick;
			struct task_struct *tt = kthread_create_on_cpu(ticker::main, &tick, raw_smp_processor_id(), "ticker/%u");
			ASSERT_FALSE(IS_ERR(tt));
			get_task_struct(tt);
			wake_up_process(tt);
			EXPECT_EQ(run(&init_net, "e0", v), 0);
			tick.stop = true;
			kthread_stop(tt);
			put_task_struct(tt);
			clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			strings calls;
			for (auto &call : take_driver_calls())
				if (call.rfind("phys_id", 0) == 0)
					calls.push_back(call.substr(0, call.rfind(' ')));
			EXPECT_EQ(calls, c.calls) << "freq " << c.freq << ", " << c.seconds << " s";
		}
	});
}

} // namespace
