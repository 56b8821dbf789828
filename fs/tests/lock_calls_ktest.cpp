// File locks from user space, both ABIs: usr/lock_calls.c has four processes on four CPUs
// wait for overlapping write locks on a tmpfs file, probes locks with F_GETLK and
// F_OFD_GETLK (the 64-bit-offset commands from 32-bit code), has bad records refused, takes
// flock locks and a lease that a child's open for writing breaks; this suite runs each
// build as a process and holds both to the same answers.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "exec_program.h"
#include "../../usr/lock_calls_slots.h"

KTEST_INCBIN(lock_calls_a64, OMBRI_USR_DIR "/lock_calls.a64.exec");
KTEST_INCBIN(lock_calls_a32, OMBRI_USR_DIR "/lock_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/lock_calls.a32" : "/lock_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(L_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, slot(L_SETUP), 0);
	// Every wait ends, and no two overlapping ranges were ever held at once.
	KTEST_EXPECT_EQ(t, slot(L_WAITERS), 4);
	KTEST_EXPECT_EQ(t, slot(L_ROUNDS), 800);
	KTEST_EXPECT_EQ(t, slot(L_OVERLAPS), 0);
	KTEST_EXPECT_EQ(t, slot(L_SET), 0);
	KTEST_EXPECT_EQ(t, slot(L_PROBE), 0);
	KTEST_EXPECT_EQ(t, slot(L_PROBE_TYPE), 1);
	KTEST_EXPECT_EQ(t, slot(L_PROBE_START), 100);
	KTEST_EXPECT_EQ(t, slot(L_PROBE_LEN), 50);
	KTEST_EXPECT_EQ(t, slot(L_PROBE_PID), 1);
	KTEST_EXPECT_EQ(t, slot(L_OFD_SET), 0);
	KTEST_EXPECT_EQ(t, slot(L_OFD_PROBE), 0);
	KTEST_EXPECT_EQ(t, slot(L_OFD_TYPE), 0);
	KTEST_EXPECT_EQ(t, slot(L_OFD_START), 200);
	KTEST_EXPECT_EQ(t, slot(L_OFD_LEN), 0);
	KTEST_EXPECT_EQ(t, slot(L_OFD_PID), -1);
	KTEST_EXPECT_EQ(t, slot(L_BAD_WHENCE), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(L_BAD_TYPE), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(L_BAD_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, slot(L_UNCHANGED), 1);
	KTEST_EXPECT_EQ(t, slot(L_FLOCK_EX), 0);
	KTEST_EXPECT_EQ(t, slot(L_FLOCK_SH_NB), -EAGAIN);
	KTEST_EXPECT_EQ(t, slot(L_FLOCK_UN), 0);
	KTEST_EXPECT_EQ(t, slot(L_FLOCK_SH_AFTER), 0);
	// The opener waits for the holder, who is told by its F_SETSIG signal with the
	// descriptor, sees the lease breaking and gives it up.
	KTEST_EXPECT_EQ(t, slot(L_LEASE), 0);
	KTEST_EXPECT_EQ(t, slot(L_LEASE_SIG), 35);
	KTEST_EXPECT_EQ(t, slot(L_LEASE_SIG_CODE), 3); // POLL_MSG
	KTEST_EXPECT_EQ(t, slot(L_LEASE_SIG_FD), slot(L_LEASE_FD));
	KTEST_EXPECT_EQ(t, slot(L_LEASE_BREAKING), 2); // F_UNLCK: it must go
	KTEST_EXPECT_EQ(t, slot(L_OPENED_EARLY), 0);
	KTEST_EXPECT_EQ(t, slot(L_LEASE_CHILD), 0);
	KTEST_EXPECT_EQ(t, slot(L_PROC_LOCKS), 0);
}

void native_program(struct ktest *t) { run_and_judge(t, lock_calls_a64, lock_calls_a64_end, false); }

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_and_judge(t, lock_calls_a32, lock_calls_a32_end, true);
}

const struct ktest_case lock_calls_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(lock_calls, lock_calls_cases);
