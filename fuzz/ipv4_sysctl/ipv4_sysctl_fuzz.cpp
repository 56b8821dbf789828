// What an administrator writes to net/ipv4: the text of one write handed to a row of the
// namespace's table (the first byte chooses the row), then the row read back. Whatever the
// text, the port range stays ordered and above the unprivileged start, the ping group range
// is ordered or the empty one, the default TTL stays 1 to 255, the bitmaps keep to their
// 65536 bits, and every read fits its buffer.
#include <cstring>

#include "../../net/core/tests/rtnl_fixture.h"
#include "../../net/ipv4/sysctl_net_ipv4.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/sysctl.h>

namespace {

void check_state()
{
	int lo, hi;
	inet_get_local_port_range(&init_net, &lo, &hi);
	FUZZ_CHECK_MSG(1 <= lo && lo <= hi && hi <= 65535, "range %d %d", lo, hi);
	FUZZ_CHECK_MSG(lo >= inet_prot_sock(&init_net), "range %d below start %d", lo, inet_prot_sock(&init_net));
	FUZZ_CHECK(inet_prot_sock(&init_net) >= 0 && inet_prot_sock(&init_net) <= 65535);
	kgid_t glo = init_net.ipv4.ping_group_range.range[0], ghi = init_net.ipv4.ping_group_range.range[1];
	FUZZ_CHECK((glo.val == 1 && ghi.val == 0) || (glo.val <= ghi.val && ghi.val <= (gid_t)INT_MAX));
	int ttl = init_net.ipv4.sysctl_ip_default_ttl;
	FUZZ_CHECK(ttl >= 1 && ttl <= 255);
	FUZZ_CHECK(init_net.ipv4.sysctl_ip_fwd_update_priority == 0 || init_net.ipv4.sysctl_ip_fwd_update_priority == 1);
}

void one_input(const uint8_t *data, size_t size)
{
	struct ctl_table *row = &ipv4_net_table[data[0] % ipv4_net_table_rows];
	fuzz::text_input text(data + 1, size - 1);
	if (row->mode & 0200) {
		size_t len = text.len();
		loff_t pos = 0;
		int err = row->proc_handler(row, 1, text.str(), &len, &pos);
		FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ENOENT || err == -ERANGE || err == -EOVERFLOW ||
				       err == -EOPNOTSUPP,
			       "%s: %d", row->procname, err);
	}
	check_state();
	char out[256];
	size_t len = sizeof(out);
	loff_t pos = 0;
	int err = row->proc_handler(row, 0, out, &len, &pos);
	FUZZ_CHECK_MSG(err == 0, "%s read: %d", row->procname, err);
	FUZZ_CHECK(len <= sizeof(out));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 256)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
