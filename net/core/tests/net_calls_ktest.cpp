// Network namespaces from a real user program of both ABIs (usr/net_calls.c): unshare and
// setns through their numbers in both tables, /proc/self/ns/net and the reader's own
// /proc/net, somaxconn per namespace, setns's refusals, and 200 namespaces made and torn
// down by children.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/net_calls_slots.h"

KTEST_INCBIN(net_calls_a64, OMBRI_USR_DIR "/net_calls.a64.exec");
KTEST_INCBIN(net_calls_a32, OMBRI_USR_DIR "/net_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/net_calls.a32" : "/net_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(NC_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{NC_MOUNT, 0},
		{NC_OLD_FD, 1},
		{NC_CHILD_UNSHARE, 0},
		{NC_CHILD_LINK, 1},
		{NC_CHILD_STAT, 1},
		{NC_CHILD_WRITE, 3},
		{NC_CHILD_READ, 1},
		{NC_PARENT_READ, 1},
		{NC_CHILD_SETNS, 0},
		{NC_CHILD_BACK, 1},
		{NC_CHILD_STATUS, 0},
		{NC_CLONE, 0},
		{NC_BAD_FILE, -EINVAL},
		{NC_BAD_TYPE, -EINVAL},
		{NC_BAD_FD, -EBADF},
		{NC_UNTOUCHED, 1},
		{NC_SYSCTL_BAD, 3},
		{NC_SYSCTL_KEPT, 1},
		{NC_LIMIT, 1},
		{NC_MANY, 200},
		{NC_REUSED, 1},
		{NC_SETUID, 0},
		{NC_UNPRIV_UNSHARE, -EPERM},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	// The initial namespace's number, and a new one for the child.
	KTEST_EXPECT(t, last.slot(NC_INUM_BEFORE) > 0);
	KTEST_EXPECT(t, last.slot(NC_CHILD_INUM) > 0);
	KTEST_EXPECT(t, last.slot(NC_CHILD_INUM) != last.slot(NC_INUM_BEFORE));
	KTEST_EXPECT(t, last.slot(NC_LIMIT_BACK) > 0);
}

void program_64(struct ktest *t) { run_program(t, net_calls_a64, net_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, net_calls_a32, net_calls_a32_end, true);
}

const struct ktest_case net_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(net_calls, net_calls_cases);
