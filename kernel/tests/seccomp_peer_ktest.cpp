// Filters libseccomp made on the build machine (kernel/tests/seccomp_peer_filters.py) in
// programs of the matching ABI (usr/seccomp_peer.c): the checker takes them, each call gets
// the action libseccomp was told, and a program under the other architecture's filter is
// killed by the filter's own architecture test.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/seccomp_peer_slots.h"

KTEST_INCBIN(seccomp_peer_a64, OMBRI_USR_DIR "/seccomp_peer.a64.exec");
KTEST_INCBIN(seccomp_peer_a32, OMBRI_USR_DIR "/seccomp_peer.a32.exec");
KTEST_INCBIN(peer_filter_a64, OMBRI_SECCOMP_PEER_DIR "/aarch64.bpf");
KTEST_INCBIN(peer_filter_a32, OMBRI_SECCOMP_PEER_DIR "/arm.bpf");

namespace {

exec_program::results last;

bool run(struct ktest *t, bool aarch32, bool other_filter)
{
	bool filter32 = aarch32 != other_filter;
	const char *f = filter32 ? peer_filter_a32 : peer_filter_a64;
	const char *fend = filter32 ? peer_filter_a32_end : peer_filter_a64_end;
	KTEST_EXPECT_EQ(t, exec_program::install("/seccomp_peer.bpf", f, (size_t)(fend - f), 0644), 0);
	int status = aarch32 ? exec_program::run_image(&last, "/seccomp_peer.a32", seccomp_peer_a32, seccomp_peer_a32_end,
						       other_filter)
			     : exec_program::run_image(&last, "/seccomp_peer.a64", seccomp_peer_a64, seccomp_peer_a64_end,
						       other_filter);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(SP_READ), (s64)(fend - f));
	return last.slot(SP_DONE) == 0x600d;
}

void actions(struct ktest *t, bool aarch32)
{
	if (!run(t, aarch32, false))
		return;
	KTEST_EXPECT_EQ(t, last.slot(SP_INSTALL), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_GETPPID), -EPERM);
	KTEST_EXPECT_EQ(t, last.slot(SP_GETUID_SIGNO), 31);
	// libseccomp's numbers for getuid: the 64-bit table's and the 32-bit one's 16-bit call.
	KTEST_EXPECT_EQ(t, last.slot(SP_GETUID_SYSCALL), aarch32 ? 24 : 174);
	KTEST_EXPECT_EQ(t, last.slot(SP_GETUID_RAN), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_GETGID), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_GETEGID_STATUS) & 0x7f, 31);
}

void actions_64(struct ktest *t) { actions(t, false); }

void actions_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	actions(t, true);
}

// The 32-bit architecture's filter in a 64-bit program: its first test refuses the record.
void other_architecture(struct ktest *t)
{
	if (run(t, false, true))
		KTEST_EXPECT_EQ(t, last.slot(SP_OTHER_STATUS) & 0x7f, 31);
}

const struct ktest_case seccomp_peer_cases[] = {
	KTEST_CASE(actions_64),
	KTEST_CASE(actions_32),
	KTEST_CASE(other_architecture),
	{},
};

} // namespace

KTEST_SUITE(seccomp_peer, seccomp_peer_cases);
