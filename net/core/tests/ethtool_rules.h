/* The classification rules of the tests' device-control drivers (the host fixture's and the
 * test image's "etht0"): a table of N places, answered as a driver with a rule store does. */
#ifndef NET_CORE_TESTS_ETHTOOL_RULES_H
#define NET_CORE_TESTS_ETHTOOL_RULES_H

#include <ombri/errno.h>
#include <ombri/ethtool.h>

namespace eth_rules {

// The rule commands of get_rxnfc; -EOPNOTSUPP for the others.
template <u32 N>
int get(struct ethtool_rxnfc *info, u32 *rule_locs, const struct ethtool_rx_flow_spec (&rules)[N],
	const bool (&used)[N])
{
	switch (info->cmd) {
	case ETHTOOL_GRXCLSRLCNT: {
		u32 n = 0;
		for (bool u : used)
			n += u;
		info->rule_cnt = n;
		info->data = N;
		return 0;
	}
	case ETHTOOL_GRXCLSRULE:
		if (info->fs.location >= N || !used[info->fs.location])
			return -ENOENT;
		info->fs = rules[info->fs.location];
		return 0;
	case ETHTOOL_GRXCLSRLALL: {
		u32 n = 0;
		for (u32 i = 0; i < N; i++) {
			if (!used[i])
				continue;
			if (n == info->rule_cnt)
				return -EMSGSIZE;
			rule_locs[n++] = i;
		}
		info->rule_cnt = n;
		info->data = N;
		return 0;
	}
	}
	return -EOPNOTSUPP;
}

// The rule commands of set_rxnfc (an insertion at location ~0 takes the first free place);
// -EOPNOTSUPP for the others.
template <u32 N>
int set(struct ethtool_rxnfc *info, struct ethtool_rx_flow_spec (&rules)[N], bool (&used)[N])
{
	switch (info->cmd) {
	case ETHTOOL_SRXCLSRLINS: {
		u32 loc = info->fs.location;
		if (loc == 0xffffffff) {
			for (loc = 0; loc < N && used[loc]; loc++)
				;
			info->fs.location = loc;
		}
		if (loc >= N)
			return -EINVAL;
		rules[loc] = info->fs;
		used[loc] = true;
		return 0;
	}
	case ETHTOOL_SRXCLSRLDEL:
		if (info->fs.location >= N || !used[info->fs.location])
			return -ENOENT;
		used[info->fs.location] = false;
		return 0;
	}
	return -EOPNOTSUPP;
}

} // namespace eth_rules

#endif
