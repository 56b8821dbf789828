// Timers and signals read as files, on the host's virtual clock: the clocks and values
// timerfd refuses, five expiries of a periodic timer read as one count, a disarmed timer's
// zeros, cancel-on-set reported once after the clock is set; signalfd's mask size and flags,
// records of 128 bytes (a 300-byte read takes two), a mask of SIGKILL alone that never
// reports, and an update of an existing signalfd.
#include "event_files_fixture.h"
#include "../../kernel/time/tests/time_fixture.h"

#include <ombri/poll.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/timerfd.h>
#include <uapi/ombri/signalfd.h>
#include <uapi/ombri/time_types.h>

using cred_test::user_memory;
using event_files_test::run_with_event_files;
using namespace time_fixture;

extern "C" {
long sys_timerfd_create(int, int);
long sys_timerfd_settime(int, int, const struct __kernel_itimerspec *, struct __kernel_itimerspec *);
long sys_timerfd_gettime(int, struct __kernel_itimerspec *);
long sys_signalfd4(int, const sigset_t *, size_t, int);
long sys_signalfd(int, const sigset_t *, size_t);
}

namespace {

// The virtual clock is set up once, from a task: registering a clock source may sleep.
void clock_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	jiffies_64 = INITIAL_JIFFIES;
	virt_cycles = 1000000;
	timekeeping_init();
	jiffies_clocksource_init();
	cs_boot_finish();
	clocksource_register_hz(&virt_counter, 62500000);
	hrtimers_init();
}

void run_on_virtual_clock(std::function<void(user_memory &)> fn)
{
	run_with_event_files([&](user_memory &um) {
		clock_up();
		fn(um);
	});
}

long read_u64(int fd, size_t len, __u64 *out)
{
	struct file *f = fget((unsigned int)fd);
	char buf[16] = {};
	loff_t pos = 0;
	long n = kernel_read(f, buf, len, &pos);
	memcpy(out, buf, 8);
	fput(f);
	return n;
}

void step_ms(int ms)
{
	for (int i = 0; i < ms * 10; i++) {
		advance_ns(NSEC_PER_MSEC / 10);
		hrtimer_run_queues();
	}
}

TEST(TimerFd, RefusesClocksFlagsAndValues)
{
	run_on_virtual_clock([](user_memory &um) {
		EXPECT_EQ(sys_timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0), -EINVAL);
		EXPECT_EQ(sys_timerfd_create(CLOCK_MONOTONIC, TFD_TIMER_ABSTIME), -EINVAL);
		EXPECT_EQ(sys_timerfd_create(10, 0), -EINVAL);
		int fd = (int)sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
		ASSERT_GE(fd, 0);
		auto its = um.alloc<struct __kernel_itimerspec>();
		struct {
			long long sec, nsec;
			int flags;
			long want;
		} cases[] = {
			{0, 999999999, 0, 0},
			{0, 1000000000, 0, -EINVAL},
			{-1, 0, 0, -EINVAL},
			{0, -1, 0, -EINVAL},
			{1, 0, 4, -EINVAL},
			{1, 0, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, 0},
		};
		for (auto &c : cases) {
			*its = {};
			its->it_value.tv_sec = c.sec;
			its->it_value.tv_nsec = c.nsec;
			EXPECT_EQ(sys_timerfd_settime(fd, c.flags, its, nullptr), c.want) << c.sec << "." << c.nsec;
			// The interval is checked the same way.
			*its = {};
			its->it_value.tv_sec = 1;
			its->it_interval.tv_sec = c.sec;
			its->it_interval.tv_nsec = c.nsec;
			if (!c.flags)
				EXPECT_EQ(sys_timerfd_settime(fd, 0, its, nullptr), c.want) << "interval " << c.sec;
		}
		__u64 v;
		EXPECT_EQ(read_u64(fd, 7, &v), -EINVAL);
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
		EXPECT_EQ(sys_timerfd_gettime(99, its), -EBADF);
		EXPECT_EQ(sys_timerfd_gettime(0, its), fd == 0 ? 0 : -EINVAL);
	});
}

TEST(TimerFd, PeriodicTimerCountsEveryExpiry)
{
	run_on_virtual_clock([](user_memory &um) {
		int fd = (int)sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
		ASSERT_GE(fd, 0);
		auto its = um.alloc<struct __kernel_itimerspec>();
		auto cur = um.alloc<struct __kernel_itimerspec>();
		// Disarmed: zeros.
		ASSERT_EQ(sys_timerfd_gettime(fd, cur), 0);
		EXPECT_EQ(cur->it_value.tv_sec + cur->it_value.tv_nsec + cur->it_interval.tv_nsec, 0);
		*its = {};
		its->it_value.tv_nsec = 10 * NSEC_PER_MSEC;
		its->it_interval.tv_nsec = 10 * NSEC_PER_MSEC;
		ASSERT_EQ(sys_timerfd_settime(fd, 0, its, nullptr), 0);
		__u64 v = 0;
		step_ms(9);
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
		// 9 + 46 = 55 ms: expiries at 10, 20, 30, 40 and 50.
		step_ms(46);
		ASSERT_EQ(read_u64(fd, 8, &v), 8);
		EXPECT_EQ(v, 5u);
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
		// Re-armed past now: the next at 60 ms, 5 ms away.
		ASSERT_EQ(sys_timerfd_gettime(fd, cur), 0);
		EXPECT_EQ(cur->it_value.tv_sec, 0);
		EXPECT_EQ(cur->it_value.tv_nsec, 5 * NSEC_PER_MSEC);
		EXPECT_EQ(cur->it_interval.tv_nsec, 10 * NSEC_PER_MSEC);
		step_ms(5);
		ASSERT_EQ(read_u64(fd, 8, &v), 8);
		EXPECT_EQ(v, 1u);
	});
}

TEST(TimerFd, CancelOnSetReportsOnceAfterTheClockIsSet)
{
	run_on_virtual_clock([](user_memory &um) {
		int fd = (int)sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
		int plain = (int)sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
		ASSERT_GE(fd, 0);
		auto its = um.alloc<struct __kernel_itimerspec>();
		*its = {};
		its->it_value.tv_sec = ktime_get_real_seconds() + 3600;
		ASSERT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, its, nullptr), 0);
		ASSERT_EQ(sys_timerfd_settime(plain, TFD_TIMER_ABSTIME, its, nullptr), 0);
		__u64 v;
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
		struct timespec64 now = {ktime_get_real_seconds() + 100, 0};
		ASSERT_EQ(do_settimeofday64(&now), 0);
		EXPECT_EQ(read_u64(fd, 8, &v), -ECANCELED);
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
		// Without the flag, nothing is reported.
		EXPECT_EQ(read_u64(plain, 8, &v), -EAGAIN);
		// Set again, and settime consumes the cancellation.
		now.tv_sec += 100;
		ASSERT_EQ(do_settimeofday64(&now), 0);
		EXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, its, nullptr), -ECANCELED);
		EXPECT_EQ(read_u64(fd, 8, &v), -EAGAIN);
	});
}

long read_records(int fd, size_t len)
{
	struct file *f = fget((unsigned int)fd);
	std::vector<char> buf(len);
	loff_t pos = 0;
	long n = kernel_read(f, buf.data(), len, &pos);
	fput(f);
	return n;
}

TEST(SignalFd, RecordsMasksAndUpdates)
{
	run_with_event_files([](user_memory &um) {
		auto mask = um.alloc<sigset_t>();
		sigemptyset(mask.k);
		sigaddset(mask.k, SIGUSR1);
		sigaddset(mask.k, SIGUSR2);
		EXPECT_EQ(sys_signalfd4(-1, mask, 4, 0), -EINVAL);
		EXPECT_EQ(sys_signalfd4(-1, mask, 16, 0), -EINVAL);
		EXPECT_EQ(sys_signalfd4(-1, mask, 8, O_APPEND), -EINVAL);
		int fd = (int)sys_signalfd4(-1, mask, 8, SFD_NONBLOCK);
		ASSERT_GE(fd, 0);
		sigset_t block, saved;
		sigemptyset(&block);
		sigaddset(&block, SIGUSR1);
		sigaddset(&block, SIGUSR2);
		sigaddset(&block, SIGHUP);
		sigprocmask(SIG_BLOCK, &block, &saved);
		EXPECT_EQ(read_records(fd, 128), -EAGAIN);
		EXPECT_EQ(read_records(fd, 127), -EINVAL);
		send_sig(SIGUSR1, current, 0);
		send_sig(SIGUSR2, current, 0);
		send_sig(SIGHUP, current, 0);
		struct file *f = fget((unsigned int)fd);
		EXPECT_EQ(vfs_poll(f, nullptr), EPOLLIN);
		// Two records fit in 300 bytes; SIGHUP is not in the mask and stays.
		EXPECT_EQ(read_records(fd, 300), 256);
		EXPECT_EQ(vfs_poll(f, nullptr), 0u);
		EXPECT_TRUE(sigismember(&current->pending.signal, SIGHUP));
		// A mask of SIGKILL alone never reports.
		sigemptyset(mask.k);
		sigaddset(mask.k, SIGKILL);
		int kill_only = (int)sys_signalfd(-1, mask, 8);
		ASSERT_GE(kill_only, 0);
		struct file *kf = fget((unsigned int)kill_only);
		EXPECT_EQ(vfs_poll(kf, nullptr), 0u);
		// Updating the first to SIGHUP makes it take the pending one.
		sigemptyset(mask.k);
		sigaddset(mask.k, SIGHUP);
		EXPECT_EQ(sys_signalfd4(fd, mask, 8, 0), fd);
		EXPECT_EQ(vfs_poll(f, nullptr), EPOLLIN);
		std::vector<char> rec(128);
		loff_t pos = 0;
		ASSERT_EQ(kernel_read(f, rec.data(), 128, &pos), 128);
		struct signalfd_siginfo si;
		memcpy(&si, rec.data(), 128);
		EXPECT_EQ(si.ssi_signo, (unsigned)SIGHUP);
		EXPECT_EQ(si.ssi_code, 0); // SI_USER: sent by a task
		EXPECT_EQ(sys_signalfd4(kill_only + 100, mask, 8, 0), -EBADF);
		fput(kf);
		fput(f);
		sigprocmask(SIG_SETMASK, &saved, nullptr);
	});
}

} // namespace
