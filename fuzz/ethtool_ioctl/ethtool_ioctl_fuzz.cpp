// Device control command records from outside, handed to the ioctl for a device of the
// test driver with a complete control table. The input's first byte chooses whether the
// caller lacks the administration capability, the next two how many bytes of user memory
// follow the record's start before the window ends (a record cut there faults), the next
// two the command and, for the per-queue command, its sub-command; the rest is the record
// after its command word. Every answer is 0, a positive SFEATURES flag set or one of the
// commands' errors; nothing is written past the room the command's record gives it, nor
// before its start; every buffer is freed; and the device's features are what their
// re-evaluation gives. The identify command sleeps until a signal and is left out.
#include <cstring>
#include <vector>

#include "../../net/core/tests/ethtool_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>

namespace {

using namespace eth_test;

struct net_device *dev;
eth_script *script;
eth_script pristine;
cred_test::user_memory *um;
u8 *window;
netdev_features_t start_features, start_wanted;

constexpr size_t WINDOW = 1 << 20;
constexpr u8 CANARY = 0xa5;

u32 word(const u8 *rec, size_t off) { u32 v; memcpy(&v, rec + off, 4); return v; }

// The most bytes from the record's start that the command may write back.
size_t room(u32 cmd, const u8 *rec)
{
	switch (cmd) {
	case ETHTOOL_GSET: return sizeof(struct ethtool_cmd);
	case ETHTOOL_GDRVINFO: return sizeof(struct ethtool_drvinfo);
	case ETHTOOL_GREGS: return sizeof(struct ethtool_regs) + REGS_LEN;
	case ETHTOOL_GWOL: return sizeof(struct ethtool_wolinfo);
	case ETHTOOL_GMSGLVL: case ETHTOOL_GLINK: case ETHTOOL_GFLAGS: case ETHTOOL_GPFLAGS:
	case ETHTOOL_GRXCSUM: case ETHTOOL_GTXCSUM: case ETHTOOL_GSG: case ETHTOOL_GTSO:
	case ETHTOOL_GGSO: case ETHTOOL_GGRO: case ETHTOOL_RESET:
		return sizeof(struct ethtool_value);
	case ETHTOOL_GEEPROM: case ETHTOOL_GMODULEEEPROM:
		return sizeof(struct ethtool_eeprom) + word(rec, 12);
	case ETHTOOL_GCOALESCE: return sizeof(struct ethtool_coalesce);
	case ETHTOOL_GRINGPARAM: return sizeof(struct ethtool_ringparam);
	case ETHTOOL_GPAUSEPARAM: return sizeof(struct ethtool_pauseparam);
	case ETHTOOL_TEST: return sizeof(struct ethtool_test) + N_TESTS * 8;
	case ETHTOOL_GSTRINGS: return sizeof(struct ethtool_gstrings) + 59 * ETH_GSTRING_LEN;
	case ETHTOOL_GSTATS: return sizeof(struct ethtool_stats) + N_STATS * 8;
	case ETHTOOL_GPERMADDR: return sizeof(struct ethtool_perm_addr) + 6;
	case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_SRXCLSRLINS:
		return sizeof(struct ethtool_rxnfc);
	case ETHTOOL_GRXCLSRLALL: return offsetof(struct ethtool_rxnfc, rule_locs) + (size_t)word(rec, 184) * 4;
	case ETHTOOL_GSSET_INFO: {
		u64 mask;
		memcpy(&mask, rec + 8, 8);
		return sizeof(struct ethtool_sset_info) + 4 * (size_t)__builtin_popcountll(mask);
	}
	case ETHTOOL_GRXFHINDIR: return sizeof(struct ethtool_rxfh_indir) + INDIR_SIZE * 4;
	case ETHTOOL_GFEATURES: return sizeof(struct ethtool_gfeatures) + 2 * sizeof(struct ethtool_get_features_block);
	case ETHTOOL_GCHANNELS: return sizeof(struct ethtool_channels);
	case ETHTOOL_GET_TS_INFO: return sizeof(struct ethtool_ts_info);
	case ETHTOOL_GEEE: return sizeof(struct ethtool_eee);
	case ETHTOOL_GRSSH: return sizeof(struct ethtool_rxfh) + INDIR_SIZE * 4 + KEY_SIZE;
	case ETHTOOL_SRSSH: return sizeof(struct ethtool_rxfh);
	case ETHTOOL_GTUNABLE: return sizeof(struct ethtool_tunable) + 4;
	case ETHTOOL_PERQUEUE: {
		size_t n = 0;
		for (size_t w = 0; w < MAX_NUM_QUEUE / 32; w++)
			n += (size_t)__builtin_popcount(word(rec, 8 + 4 * w));
		return sizeof(struct ethtool_per_queue_op) + n * sizeof(struct ethtool_coalesce);
	}
	case ETHTOOL_GLINKSETTINGS: return sizeof(struct ethtool_link_settings) + 36;
	case ETHTOOL_GFECPARAM: return sizeof(struct ethtool_fecparam);
	}
	return 0;
}

bool known_error(int ret)
{
	switch (ret) {
	case -EFAULT: case -EPERM: case -EOPNOTSUPP: case -EINVAL: case -ENOMEM: case -EBUSY:
	case -ETOOSMALL: case -EIO: case -ENOENT: case -EMSGSIZE: case -ENODEV:
		return true;
	}
	return false;
}

void one_input(const uint8_t *data, size_t size)
{
	bool unprivileged = data[0] & 1;
	script->fail_queue = (data[0] >> 1) & 7;
	if (script->fail_queue >= (int)QUEUES)
		script->fail_queue = -1;
	size_t cut = (size_t)data[1] | (size_t)data[2] << 8;
	u32 cmd = data[3] % 83;
	if (cmd == ETHTOOL_PHYS_ID)
		cmd = ETHTOOL_GSET;
	u32 sub = data[4] % 83;
	data += 5;
	size -= 5;
	if (cut < 4)
		cut = 4;
	// The record: the command, the sub-command word when it has one, then the input.
	std::vector<u8> rec(cut, CANARY);
	memcpy(rec.data(), &cmd, 4);
	size_t at = 4;
	if (cmd == ETHTOOL_PERQUEUE && cut >= 8) {
		memcpy(rec.data() + 4, &sub, 4);
		at = 8;
	}
	size_t n = size < cut - at ? size : cut - at;
	memcpy(rec.data() + at, data, n);
	// The room is reckoned on a copy padded past the cut, as the kernel would read it.
	std::vector<u8> padded(rec);
	padded.resize(cut + 1024, 0);
	size_t allowed = room(cmd == ETHTOOL_PERQUEUE ? ETHTOOL_PERQUEUE : cmd, padded.data());
	if (cmd == ETHTOOL_PERQUEUE && sub != ETHTOOL_GCOALESCE)
		allowed = 0;

	memset(window + WINDOW - cut - 64, CANARY, 64);
	memcpy(window + WINDOW - cut, rec.data(), cut);
	void *user = (void *)(cred_test::user_memory::BASE + WINDOW - cut);

	fuzz::heap_watch watch;
	int ret;
	if (unprivileged) {
		cred_test::without_capability nocap(CAP_NET_ADMIN);
		ret = run(&init_net, "fz0", user);
	} else {
		ret = run(&init_net, "fz0", user);
	}
	FUZZ_CHECK_MSG(ret == 0 || known_error(ret) || (cmd == ETHTOOL_SFEATURES && ret > 0 && ret <= 3),
		       "command %u answered %d", cmd, ret);
	for (size_t i = 0; i < 64; i++)
		FUZZ_CHECK_MSG(window[WINDOW - cut - 64 + i] == CANARY, "command %u wrote before its record", cmd);
	for (size_t i = allowed > 4 ? allowed : 4; i < cut; i++)
		FUZZ_CHECK_MSG(window[WINDOW - cut + i] == rec[i], "command %u wrote byte %zu, room %zu", cmd, i, allowed);
	rtnl_lock();
	FUZZ_CHECK_MSG(__netdev_update_features(dev) == 0, "features %llx not settled after command %u",
		       (unsigned long long)dev->features, cmd);
	FUZZ_CHECK(!(dev->features & ~(dev->hw_features | start_features)));
	// Back to the device every input finds.
	*script = pristine;
	dev->hw_features = start_features;
	dev->wanted_features = start_wanted;
	dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
	__netdev_update_features(dev);
	rtnl_unlock();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	net_test::machine_up();
	vfs_test::run_in_task([] {
		script = new eth_script;
		dev = eth_device("fz0", script);
		pristine = *script;
		start_features = dev->features;
		start_wanted = dev->wanted_features;
	});
	um = new cred_test::user_memory;
	window = um->alloc<u8>(WINDOW).k;
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 5 || size > 16384)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
