// Event files from real user programs of both ABIs (usr/event_calls.c): epoll over pipes,
// an eventfd, a periodic timerfd and a signalfd, their fdinfo lines, a wait into a buffer
// that ends in an unmapped page, one counter signalled by four children at once, inotify's
// rename pair and unmount records on tmpfs, and 64 KiB written and read back through AIO. Both
// builds answer in the same slots.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "exec_program.h"
#include "../../usr/event_calls_slots.h"

KTEST_INCBIN(event_calls_a64, OMBRI_USR_DIR "/event_calls.a64.exec");
KTEST_INCBIN(event_calls_a32, OMBRI_USR_DIR "/event_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/event_calls.a32" : "/event_calls.a64", start, end);
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, last.slot(EC_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(EC_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{EC_EPOLL, 1},
		{EC_EPOLL_BADFLAGS, -EINVAL},
		{EC_CTL, 0},
		{EC_WAIT_NONE, 0},
		{EC_WAIT_ONE, 1},
		{EC_WAIT_DATA, 0x5eed0002},
		{EC_WAIT_EVENTS, 1},
		{EC_WAIT_STRIDE, 0},
		{EC_WAIT_MAXEVENTS, -EINVAL},
		{EC_FAULT, 1},
		{EC_FAULT_AGAIN, 2},
		{EC_FDINFO_EPOLL, 0},
		{EC_EVENTFD_BADFLAGS, -EINVAL},
		{EC_FDINFO_EVENTFD, 0},
		{EC_EVENTFD_EPOLL, 0xefd},
		{EC_EVENTFD, 5},
		{EC_TIMERFD_BADCLOCK, -EINVAL},
		{EC_TIMERFD_EPOLL, 1},
		{EC_FDINFO_TIMERFD, 0},
		{EC_SIGNALFD_BADFLAGS, -EINVAL},
		{EC_SIGNALFD_EPOLL, 1},
		{EC_SIGNALFD_READ, 128},
		{EC_SIGNALFD_SIGNO, 10},
		{EC_COUNT4, 400000},
		{EC_INOTIFY_BADFLAGS, -EINVAL},
		{EC_INOTIFY_BADMASK, -EINVAL},
		{EC_INOTIFY_WD, 1},
		{EC_INOTIFY_RENAME, 0},
		{EC_INOTIFY_UNMOUNT, 0},
		{EC_AIO_SETUP, 0},
		{EC_AIO_SETUP_AGAIN, -EINVAL},
		{EC_AIO_RING, 0},
		{EC_AIO_WRITE, 1},
		{EC_AIO_WRITE_RES, 65536},
		{EC_AIO_OBJ, 0},
		{EC_AIO_READ_RES, 65536},
		{EC_AIO_SAME, 0},
		{EC_AIO_NOOP, -EINVAL},
		{EC_AIO_RESERVED, -EINVAL},
		{EC_AIO_FAULT, 1},
		{EC_AIO_DESTROY, 0},
		{EC_AIO_GONE, -EINVAL},
		{EC_AIO_ZERO, -EINVAL},
		{EC_AIO_MAXNR, -EAGAIN},
		{EC_AIO_BADFD2, 1},
		{EC_AIO_POLL_TAIL, 1},
		{EC_AIO_POLL_RES, 1},
		{EC_AIO_OLD_HANDLE, -EINVAL},
		{EC_AIO_NEW_HANDLE, 0},
		{EC_AIO_FILL, 126},
		{EC_AIO_FULL, -EAGAIN},
		{EC_AIO_FULL_DESTROY, 0},
		{EC_AIO_PGET, 0},
		{EC_AIO_PGET64, 0},
		{EC_AIO_PGET_BADSIG, -EINVAL},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	// One expiry at 10 ms seen through epoll, then about 25 ms more: two periods at least,
	// however slowly the emulated machine runs.
	KTEST_EXPECT(t, last.slot(EC_TIMERFD_TICKS) >= 2);
}

void program_64(struct ktest *t) { run_program(t, event_calls_a64, event_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, event_calls_a32, event_calls_a32_end, true);
}

const struct ktest_case event_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(event_calls, event_calls_cases);
