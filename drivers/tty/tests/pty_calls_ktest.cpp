// Pseudo-terminals and /dev/hwrng from user space, both ABIs: usr/pty_calls.c run through
// exec makes /dev/ptmx, mounts devpts on /dev/pts and uses a pair as a terminal program
// would.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/pty_calls_slots.h"

KTEST_INCBIN(pty_calls_a64, OMBRI_USR_DIR "/pty_calls.a64.exec");
KTEST_INCBIN(pty_calls_a32, OMBRI_USR_DIR "/pty_calls.a32.exec");

namespace {

exec_program::results last;

void pty_calls(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	int status = aarch32 ? exec_program::run_image(&last, "/pty_calls.a32", pty_calls_a32, pty_calls_a32_end)
			     : exec_program::run_image(&last, "/pty_calls.a64", pty_calls_a64, pty_calls_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(P_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(P_MOUNT_DEVPTS), 0);
	KTEST_EXPECT(t, last.slot(P_OPEN_PTMX) >= 0);
	KTEST_EXPECT_EQ(t, last.slot(P_GET_PTN), 0);
	s64 n = last.slot(P_PTN);
	// Each run mounts a new instance, whose first pair is 0.
	KTEST_EXPECT_EQ(t, n, 0);
	KTEST_EXPECT_EQ(t, last.slot(P_OPEN_LOCKED), -EIO);
	KTEST_EXPECT_EQ(t, last.slot(P_UNLOCK), 0);
	KTEST_EXPECT(t, last.slot(P_OPEN_SLAVE) >= 0);

	char want[32];
	snprintf(want, sizeof(want), "tty-index:\t%lld\n", (long long)n);
	s64 len = last.slot(P_FDINFO_READ);
	KTEST_EXPECT(t, len > 0 && len <= P_TEXT_MAX);
	char text[P_TEXT_MAX + 1];
	memcpy(text, last.bytes + P_TEXT_OFF, (size_t)clamp_t(s64, len, 0, P_TEXT_MAX));
	text[clamp_t(s64, len, 0, P_TEXT_MAX)] = '\0';
	KTEST_EXPECT(t, exec_program::text_contains(text, want));

	KTEST_EXPECT_EQ(t, last.slot(P_SIG_KILL), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(P_SIG_INT), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_PKT_ON), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_CLEAR_IXON), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_PKT_READ), 1);
	KTEST_EXPECT_EQ(t, last.slot(P_PKT_BYTE), 16); // TIOCPKT_NOSTOP
	KTEST_EXPECT_EQ(t, last.slot(P_FLUSH), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_FLUSH_READ), 1);
	KTEST_EXPECT_EQ(t, last.slot(P_FLUSH_BYTE), 2); // TIOCPKT_FLUSHWRITE
	KTEST_EXPECT_EQ(t, last.slot(P_SET_CS7), 0);
	// CS8 (060) and CREAD (0200) forced, PARENB (0400) gone.
	KTEST_EXPECT_EQ(t, last.slot(P_CFLAG) & 0760, 0260);
	KTEST_EXPECT(t, last.slot(P_PEER) >= 0);
	KTEST_EXPECT_EQ(t, last.slot(P_PEER_WRITE), 1);
	KTEST_EXPECT_EQ(t, last.slot(P_PEER_READ), 2); // TIOCPKT_DATA, then the byte
	KTEST_EXPECT_EQ(t, last.slot(P_PEER_BYTE), 'x');
	KTEST_EXPECT_EQ(t, last.slot(P_CLOSE_MASTER), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_SLAVE_EOF), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_PEER_EOF), 0);

	KTEST_EXPECT_EQ(t, last.slot(P_HWRNG_OPEN_RW), -EINVAL);
	KTEST_EXPECT(t, last.slot(P_HWRNG_OPEN) >= 0);
	KTEST_EXPECT_EQ(t, last.slot(P_HWRNG_READ), -ENODEV);

	// /proc/<pid>/stat names the controlling terminal (major 136, the pair's number) and
	// its foreground group, and 0 for both while there is none.
	KTEST_EXPECT_EQ(t, last.slot(P_STAT_TTY_NONE), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_STAT_PGRP_NONE), 0);
	KTEST_EXPECT_EQ(t, last.slot(P_SETSID), last.slot(P_SESSION_PID));
	KTEST_EXPECT_EQ(t, last.slot(P_PTN2), 1);
	KTEST_EXPECT(t, last.slot(P_OPEN_CTTY) >= 0);
	KTEST_EXPECT_EQ(t, last.slot(P_STAT_TTY), 0x8801);
	KTEST_EXPECT_EQ(t, last.slot(P_STAT_PGRP), last.slot(P_SESSION_PID));
}

void pty_calls_64(struct ktest *t) { pty_calls(t, false); }
void pty_calls_32(struct ktest *t) { pty_calls(t, true); }

struct ktest_case pty_calls_cases[] = {
	KTEST_CASE(pty_calls_64),
	KTEST_CASE(pty_calls_32),
	{},
};

} // namespace

KTEST_SUITE(pty_calls, pty_calls_cases);
