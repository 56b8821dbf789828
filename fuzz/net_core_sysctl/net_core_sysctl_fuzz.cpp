// What an administrator writes to net/core: the text of one write handed to a row's handler
// (the first byte chooses the row), then the row read back. Whatever the text, every row
// keeps the state its bounds and handlers promise: buffer sizes at their minimum or above,
// a flow table of a power-of-two size or none, a power-of-two flow-limit length, device
// weights derived from the values they come from, and a read that fits its buffer.
#include <climits>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/log2.h>
#include <ombri/net_core.h>
#include <ombri/slab.h>

namespace {

unsigned int rows()
{
	unsigned int n = 0;
	while (net_core_table[n].procname)
		n++;
	return n;
}

void check_state()
{
	FUZZ_CHECK(sysctl_wmem_max >= SOCK_MIN_SNDBUF && sysctl_wmem_default >= SOCK_MIN_SNDBUF);
	FUZZ_CHECK(sysctl_rmem_max >= SOCK_MIN_RCVBUF && sysctl_rmem_default >= SOCK_MIN_RCVBUF);
	FUZZ_CHECK(sysctl_max_skb_frags >= 1 && sysctl_max_skb_frags <= MAX_SKB_FRAGS);
	FUZZ_CHECK(is_power_of_2(netdev_flow_limit_table_len));
	// The derived weights: the products, held to the int range.
	long long rx = (long long)weight_p * dev_weight_rx_bias, tx = (long long)weight_p * dev_weight_tx_bias;
	FUZZ_CHECK(dev_rx_weight == (rx > INT_MAX ? INT_MAX : rx < INT_MIN ? INT_MIN : rx));
	FUZZ_CHECK(dev_tx_weight == (tx > INT_MAX ? INT_MAX : tx < INT_MIN ? INT_MIN : tx));
	if (rps_sock_flow_table) {
		u32 size = rps_sock_flow_table->mask + 1;
		FUZZ_CHECK(is_power_of_2(size) && size <= RPS_SOCK_FLOW_MAX);
		FUZZ_CHECK(static_key_enabled(&rps_needed) && static_key_enabled(&rfs_needed));
	} else {
		FUZZ_CHECK(!static_key_enabled(&rps_needed) && !static_key_enabled(&rfs_needed));
	}
	for (unsigned int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
		FUZZ_CHECK(netdev_rss_key[i] == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 256)
		return -1;
	static const unsigned int n = rows();
	struct ctl_table *row = &net_core_table[data[0] % n];
	fuzz::text_input text(data + 1, size - 1);
	// A flow table of up to 2^29 entries is a legal request; the fuzzer asks for at most a
	// million, which the host's memory holds.
	if (!strcmp(row->procname, "rps_sock_flow_entries") && text.len() > 6)
		return -1;
	if (row->mode & 0200) {
		size_t len = text.len();
		loff_t pos = 0;
		int err = row->proc_handler(row, 1, text.str(), &len, &pos);
		FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ENOENT || err == -ERANGE || err == -EOVERFLOW,
			       "%s: %d", row->procname, err);
	}
	check_state();
	char out[256];
	size_t len = sizeof(out);
	loff_t pos = 0;
	int err = row->proc_handler(row, 0, out, &len, &pos);
	FUZZ_CHECK_MSG(err == 0, "%s read: %d", row->procname, err);
	FUZZ_CHECK(len <= sizeof(out));
	return 0;
}
