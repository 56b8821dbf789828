// Descriptor controls from user space, both ABIs: usr/fcntl_poll.c makes fcntl, poll,
// select, pselect6, ioctl and getdents calls on a memory file and the root directory, takes
// SIGRTMIN readiness signals from a real pipe and has a poll stopped past its deadline; this
// suite runs each build as a process and judges what it found.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "exec_program.h"
#include "../../usr/fcntl_poll_slots.h"

KTEST_INCBIN(fcntl_poll_a64, OMBRI_USR_DIR "/fcntl_poll.a64.exec");
KTEST_INCBIN(fcntl_poll_a32, OMBRI_USR_DIR "/fcntl_poll.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/fcntl_poll.a32" : "/fcntl_poll.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(F_DONE), 0x600d);
	s64 fd = slot(F_MEMFD);
	KTEST_EXPECT(t, fd >= 0 && fd < 10);
	KTEST_EXPECT_EQ(t, slot(F_GETFL_MODE), 2);
	KTEST_EXPECT_EQ(t, slot(F_DUPFD_10), 10);
	KTEST_EXPECT_EQ(t, slot(F_CLOEXEC_DUP), 11);
	KTEST_EXPECT_EQ(t, slot(F_CLOEXEC_FLAG), 1);
	KTEST_EXPECT_EQ(t, slot(F_SETFL_NONBLOCK), 1);
	// The write seal waits for the shared writable mapping to go.
	KTEST_EXPECT_EQ(t, slot(F_SEAL_BUSY), -EBUSY);
	KTEST_EXPECT_EQ(t, slot(F_SEAL_AFTER), 0);
	KTEST_EXPECT_EQ(t, slot(F_SEALS), 8);
	KTEST_EXPECT_EQ(t, slot(F_PIPE_SZ), -EBADF);
	// A negative descriptor is not counted, a closed one is, as 0x20.
	KTEST_EXPECT_EQ(t, slot(F_POLL_COUNT), 2);
	KTEST_EXPECT_EQ(t, slot(F_POLL_READY), 0x5);
	KTEST_EXPECT_EQ(t, slot(F_POLL_NEG), 0);
	KTEST_EXPECT_EQ(t, slot(F_POLL_CLOSED), 0x20);
	KTEST_EXPECT_EQ(t, slot(F_SELECT_CLOSED), -EBADF);
	// Ready at once: nearly all of the 3 s is written back, never more.
	KTEST_EXPECT_EQ(t, slot(F_PSELECT), 1);
	s64 left = slot(F_PSELECT_SEC) * 1000000000LL + slot(F_PSELECT_NSEC);
	KTEST_EXPECT(t, left <= 3000000000LL && left > 2000000000LL);
	KTEST_EXPECT_EQ(t, slot(F_TIMED), 0);
	KTEST_EXPECT_EQ(t, slot(F_TIMED_LEFT), 0);
	KTEST_EXPECT_EQ(t, slot(F_TIMED_POLL), 0);
	// FIOCLEX is the VFS's own command in either ABI.
	KTEST_EXPECT_EQ(t, slot(F_IOCTL_CLEX), 0);
	KTEST_EXPECT_EQ(t, slot(F_IOCTL_FLAG), 1);
	KTEST_EXPECT(t, slot(F_DIR) >= 0);
	// The listing starts with "." in a record of 24 bytes (16 in the old 32-bit form,
	// whose last byte is the type).
	KTEST_EXPECT(t, slot(F_DENTS) >= 48);
	KTEST_EXPECT_EQ(t, slot(F_DENTS_FIRST), '.');
	KTEST_EXPECT_EQ(t, slot(F_DENTS_RECLEN), 24);
	if (aarch32) {
		KTEST_EXPECT(t, slot(F_DENTS32) >= 32);
		KTEST_EXPECT_EQ(t, slot(F_DENTS32_RECLEN), 16);
		KTEST_EXPECT_EQ(t, slot(F_DENTS32_TYPE), 4);
	}
	KTEST_EXPECT_EQ(t, slot(F_OWNER), 0);
	KTEST_EXPECT_EQ(t, slot(F_SETSIG_65), -EINVAL);

	// A pipe holds no seals; its readiness signal carries the reason, the band and the end.
	KTEST_EXPECT_EQ(t, slot(F_PIPE), 0);
	KTEST_EXPECT_EQ(t, slot(F_PIPE_SEALS), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(F_PIPE_SETSIG), 0);
	KTEST_EXPECT_EQ(t, slot(F_SIG_WAIT), 34);
	KTEST_EXPECT_EQ(t, slot(F_SIG_CODE), 1);
	KTEST_EXPECT_EQ(t, slot(F_SIG_BAND), 0x41);
	KTEST_EXPECT_EQ(t, slot(F_SIG_FD), slot(F_PIPE_RD));
	// Stopped inside its 1 s poll (0x137f: stopped by SIGSTOP) at least 300 ms in, and
	// continued 2 s later, the child ends with the timeout's 0 and never waits a fresh second.
	// The 32-bit poll restarts against its first deadline, which has passed, so it ends at
	// once; ppoll wrote back the time left and waits only that.
	KTEST_EXPECT_EQ(t, slot(F_STOP_STATUS), 0x137f);
	KTEST_EXPECT_EQ(t, slot(F_RESUMED_STATUS), 0);
	KTEST_EXPECT(t, slot(F_RESUMED_MS) >= 0 && slot(F_RESUMED_MS) < (aarch32 ? 400 : 900));
	printk("# poll resumed %lld ms after SIGCONT\n", (long long)slot(F_RESUMED_MS));
}

void native_program(struct ktest *t) { run_and_judge(t, fcntl_poll_a64, fcntl_poll_a64_end, false); }

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_and_judge(t, fcntl_poll_a32, fcntl_poll_a32_end, true);
}

const struct ktest_case fcntl_poll_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(fcntl_poll, fcntl_poll_cases);
