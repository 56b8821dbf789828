// System-call filtering from a real user program of both ABIs (usr/seccomp_calls.c): strict
// mode, each filter action, chains and their budget, the installation's refusals, and a
// supervisor answering through the notification file.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/seccomp_calls_slots.h"

KTEST_INCBIN(seccomp_calls_a64, OMBRI_USR_DIR "/seccomp_calls.a64.exec");
KTEST_INCBIN(seccomp_calls_a32, OMBRI_USR_DIR "/seccomp_calls.a32.exec");
KTEST_INCBIN(seccomp_status_a64, OMBRI_USR_DIR "/seccomp_status.a64.exec");

namespace {

exec_program::results last;

// Wait statuses: a signal in the low seven bits, 0x80 for a core dump, an exit code above.
constexpr s64 kKilledBy(int sig) { return sig; }

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/seccomp_calls.a32" : "/seccomp_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(SC_DONE), 0x600d);
	const s64 getppid = aarch32 ? 64 : 173;
	const s64 arch = aarch32 ? 0x40000028 : 0xc00000b7;
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{SC_STRICT, 0},
		{SC_STRICT_WRITE, 3},
		{SC_STRICT_AFTER, 0},
		{SC_STRICT_STATUS, kKilledBy(9)},
		{SC_STRICT_FLAGS, -EINVAL},
		{SC_STRICT_PTR, -EINVAL},
		{SC_FILTER_THEN_STRICT, -EINVAL},
		{SC_ERRNO_5000, -4095},
		{SC_ERRNO_1, -EPERM},
		{SC_PRCTL_MODE, 2},
		{SC_TRAP_SIGNO, 31},
		{SC_TRAP_CODE, 1},
		{SC_TRAP_ERRNO, 77},
		{SC_TRAP_ARCH, arch},
		{SC_TRAP_SYSCALL, getppid},
		{SC_TRAP_ADDR_OK, 1},
		{SC_TRAP_RAN, 0},
		{SC_TRAP_LOG_SIGNO, 31},
		{SC_TRACE_NO_TRACER, -ENOSYS},
		{SC_KILL_PROCESS_STATUS, kKilledBy(31) | 0x80},
		{SC_UNKNOWN_STATUS, kKilledBy(31)},
		{SC_TWO_FILTERS_SIGNO, 31},
		{SC_BIG_ACCEPTED, 7},
		{SC_BIG_EIGHTH, -ENOMEM},
		{SC_LEN_0, -EINVAL},
		{SC_LEN_4097, -EINVAL},
		{SC_NO_PRIVS, -EACCES},
		{SC_BAD_FLAGS, -EINVAL},
		{SC_TSYNC_LISTENER, -EINVAL},
		{SC_AVAIL_NOTIF, 0},
		{SC_AVAIL_BAD, -EOPNOTSUPP},
		{SC_SIZES, 80 | 24 << 16 | 64LL << 32},
		{SC_KILL_THREAD_STATUS, 7 << 8},
		{SC_KILL_THREAD_OTHER, 1},
		{SC_TSYNC_SIBLING, 0},
		{SC_NOTIF_DIRTY, -EINVAL},
		{SC_NOTIF_BUSY, -EBUSY},
		{SC_NOTIF_RECV, 0},
		{SC_NOTIF_NR, getppid},
		{SC_NOTIF_ARCH, arch},
		{SC_NOTIF_ARG0, 0},
		{SC_NOTIF_PID_OK, 1},
		{SC_NOTIF_VALID, 0},
		{SC_NOTIF_SEND, 0},
		{SC_NOTIF_SEND_AGAIN, -EINPROGRESS},
		{SC_NOTIF_RESULT, 42},
		{SC_NOTIF_EPERM, -EPERM},
		{SC_NOTIF_CLOSED, -ENOSYS},
		{SC_AVAIL_TEXT, 1},
		{SC_LOGGED_TEXT, 1},
		{SC_LOGGED_ALLOW, -EINVAL},
		{SC_LOGGED_TRAP, 4},
		{SC_LOGGED_TRAP_TEXT, 1},
		{SC_LOGGED_UID, -EPERM},
		{SC_HOSTNAME, 5},
		{SC_HOSTNAME_UNAME, 1},
		{SC_OSTYPE_OPEN, -EACCES},
		{SC_NLINK_DELTA, 3},
		{SC_NLINK_BACK, 1},
		{SC_TRACE_STOP, 5 | 7 << 8}, // SIGTRAP with the seccomp event
		{SC_TRACE_MSG, 55},
		{SC_TRACE_SKIPPED, 777},
		{SC_TRACE_CHANGED, -9},
		{SC_TRACE_EXIT, 0},
		{SC_NOTIF_POLL_IN, 1},	// readable only
		{SC_NOTIF_POLL_OUT, 4}, // writable only
		{SC_NOTIF_RESTARTED, 1},
		{SC_NOTIF_OLD_ID, -ENOENT},
		{SC_NOTIF_HANDLER, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	// The call under log ran: getppid gave the program's pid.
	if (last.slot(SC_LOG_RUNS) <= 0)
		ktest_fail(t, __FILE__, __LINE__, "getppid under log gave %lld", (long long)last.slot(SC_LOG_RUNS));
	if (aarch32) {
		// sigreturn is not strict mode's; rt_sigreturn is, and then fails on the missing frame.
		KTEST_EXPECT_EQ(t, last.slot(SC_SIGRETURN_STATUS) & 0x7f, 9);
		KTEST_EXPECT_EQ(t, last.slot(SC_RT_SIGRETURN_STATUS) & 0x7f, 11);
	}
}

void program_64(struct ktest *t) { run_program(t, seccomp_calls_a64, seccomp_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, seccomp_calls_a32, seccomp_calls_a32_end, true);
}

// The status file's line follows the mode.
void status_line(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/seccomp_status.a64", seccomp_status_a64, seccomp_status_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(1), 1);
	KTEST_EXPECT_EQ(t, last.slot(2), 1);
}

const struct ktest_case seccomp_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	KTEST_CASE(status_line),
	{},
};

} // namespace

KTEST_SUITE(seccomp_calls, seccomp_calls_cases);
