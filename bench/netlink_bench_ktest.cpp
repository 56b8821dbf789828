// Benchmark under QEMU, one run: a generic-netlink CTRL_CMD_GETFAMILY request and its reply
// against a Unix datagram socket pair carrying a request and a reply of the same sizes,
// timed by the program in the guest (usr/netlink_bench.c).
//   tools/qemu-run --image build/image/Image-test --ktest netlink_bench --smp 4
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(netlink_bench_a64, OMBRI_USR_DIR "/netlink_bench.a64.exec");

namespace {

enum { NB_DONE, NB_NETLINK, NB_UNIX, NB_REQ_LEN, NB_REPLY_LEN, NB_ERRORS };

void netlink_against_unix(struct ktest *t)
{
	exec_program::results r;
	int status = exec_program::run_image(&r, "/netlink_bench.a64", netlink_bench_a64, netlink_bench_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(NB_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(NB_ERRORS), 0);
	KTEST_EXPECT_EQ(t, r.slot(NB_REQ_LEN), 32);
	s64 ours = r.slot(NB_NETLINK) / 2000, peer = r.slot(NB_UNIX) / 2000;
	if (ours <= 0 || peer <= 0)
		return;
	// The peer is the Unix pair: the ratio is its time over netlink's.
	printk("bench-row\tGETFAMILY request and %lld-byte reply, netlink against a Unix datagram pair\t%lld ns\t%lld ns\t%lld.%02lld\n",
	       (long long)r.slot(NB_REPLY_LEN), (long long)ours, (long long)peer, (long long)(peer / ours),
	       (long long)(peer * 100 / ours % 100));
}

const struct ktest_case netlink_bench_cases[] = {
	KTEST_CASE(netlink_against_unix),
	{},
};

} // namespace

KTEST_SUITE(netlink_bench, netlink_bench_cases);
