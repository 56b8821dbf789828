// select and poll on the host: the registration table and its overflow pages, the wake
// filter, what poll reports per record (closed, negative, filtered), its chunks and limit,
// a poller woken by a ready file, select's sets and refusals and its stack/heap boundary,
// the slack, the end times and the time written back, and the 32-bit poll's restart.
#include "ready_file.h"
#include "../../kernel/tests/cred_fixture.h"

#include <atomic>
#include <climits>

#include <ombri/compat.h>
#include <ombri/poll.h>
#include <ombri/restart_block.h>
#include <ombri/timekeeping.h>
#include <trace/events/kmem.h>
#include <uapi/ombri/personality.h>

using namespace vfs_test;
using namespace file_test;
using namespace ready_test;
using cred_test::user_memory;

extern "C" {
long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct __kernel_timespec *tsp, const sigset_t *sigmask,
	       size_t sigsetsize);
long sys_pselect6(int n, void *inp, void *outp, void *exp, struct __kernel_timespec *tsp, void *sig);
long compat_sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs);
long compat_sys_select(int n, compat_ulong_t *inp, compat_ulong_t *outp, compat_ulong_t *exp,
		       struct old_timeval32 *tvp);
long compat_sys_pselect6_time32(int n, compat_ulong_t *inp, compat_ulong_t *outp, compat_ulong_t *exp,
				struct old_timespec32 *tsp, void *sig);
}

namespace {

struct file *file_at(unsigned int fd) { return __fcheck_files(current->files, fd); }

// Registrations past the eight inline ones go to pages of 63, newest first; freeing the
// table unhooks every entry and drops its file reference.
TEST(PollTable, OverflowPagesHoldSixtyThreeEntries)
{
	struct {
		int files;
		int pages;
	} cases[] = {{8, 0}, {9, 1}, {71, 1}, {72, 2}, {134, 2}, {135, 3}};
	run_in_task([&] {
		ready_files rf;
		ready_state s;
		own_files t(4096);
		for (int i = 0; i < 135; i++)
			ASSERT_EQ(rf.install(s), i);
		for (auto c : cases) {
			struct poll_wqueues pwq;
			poll_initwait(&pwq);
			for (int i = 0; i < c.files; i++)
				vfs_poll(file_at((unsigned int)i), &pwq.pt);
			int pages = 0;
			for (struct poll_table_page *p = pwq.table; p; p = p->next)
				pages++;
			EXPECT_EQ(pages, c.pages) << c.files;
			EXPECT_EQ(pwq.inline_index, c.files < 8 ? c.files : 8);
			EXPECT_EQ(pwq.error, 0);
			EXPECT_EQ(queued_on(&s.wq), c.files);
			EXPECT_EQ(atomic_long_read(&file_at(0)->f_count), 2);
			poll_freewait(&pwq);
			EXPECT_EQ(queued_on(&s.wq), 0) << c.files;
			EXPECT_EQ(atomic_long_read(&file_at((unsigned int)c.files - 1)->f_count), 1);
		}
	});
}

TEST(PollTable, AWakeUpWakesOnlyWhenItsKeyMeetsTheRegistration)
{
	struct {
		__poll_t registered;
		void *key;
		int triggered;
	} cases[] = {
		{EPOLLIN, poll_to_key(EPOLLOUT), 0},
		{EPOLLIN, poll_to_key(EPOLLIN | EPOLLOUT), 1},
		{EPOLLIN | EPOLLPRI, poll_to_key(EPOLLPRI), 1},
		{EPOLLIN, nullptr, 1},
		{~(__poll_t)0, poll_to_key(EPOLLMSG), 1},
	};
	run_in_task([&] {
		ready_files rf;
		ready_state s;
		own_files t;
		ASSERT_EQ(rf.install(s), 0);
		for (auto c : cases) {
			struct poll_wqueues pwq;
			poll_initwait(&pwq);
			EXPECT_EQ(pwq.pt._key, ~(__poll_t)0);
			pwq.pt._key = c.registered;
			vfs_poll(file_at(0), &pwq.pt);
			__wake_up(&s.wq, TASK_NORMAL, 0, c.key);
			EXPECT_EQ(pwq.triggered, c.triggered) << c.registered << " " << (unsigned long)c.key;
			// A set trigger makes the next sleep return at once, and is cleared by it.
			if (c.triggered) {
				EXPECT_EQ(poll_sleep_until(&pwq, TASK_INTERRUPTIBLE, nullptr, 0), -EINTR);
				EXPECT_EQ(pwq.triggered, 0);
			}
			poll_freewait(&pwq);
		}
	});
}

TEST(Poll, EachRecordReportsWhatItAskedForAndErrors)
{
	run_in_task([] {
		ready_files rf;
		ready_state both, hup, out;
		both.mask = EPOLLIN | EPOLLOUT | EPOLLRDNORM;
		hup.mask = EPOLLHUP | EPOLLIN;
		out.mask = EPOLLOUT;
		own_files t;
		user_memory um;
		int a = rf.install(both), b = rf.install(hup), c = rf.install(out);
		struct {
			int fd;
			short events;
			short revents;
		} cases[] = {
			{-1, POLLIN, 0},                       // a negative descriptor is skipped
			{-100, POLLIN, 0},
			{50, POLLIN, POLLNVAL},                // not open: counted
			{a, POLLIN, POLLIN},
			{a, POLLIN | POLLOUT | POLLPRI, POLLIN | POLLOUT},
			{b, POLLOUT, POLLHUP},                 // hang-up and errors come unasked
			{c, POLLIN, 0},
			{a, 0, 0},
			{a, (short)(0x8000 | 0x4000 | 0x1000 | 0x800 | POLLRDNORM), POLLRDNORM},
		};
		const int n = sizeof(cases) / sizeof(cases[0]);
		auto fds = um.alloc<struct pollfd>(n);
		for (int i = 0; i < n; i++)
			fds.k[i] = {cases[i].fd, cases[i].events, 0x7777};
		auto ts = um.alloc<struct __kernel_timespec>();
		*ts.k = {0, 0};
		EXPECT_EQ(sys_ppoll(fds.u, n, ts.u, nullptr, 0), 5);
		for (int i = 0; i < n; i++)
			EXPECT_EQ(fds.k[i].revents, cases[i].revents) << i;
		// A zero timeout polls once and registers nothing.
		EXPECT_EQ(both.polls, 4);
		EXPECT_EQ(both.registrations + hup.registrations + out.registrations, 0);
		EXPECT_EQ(both.last_key, (__poll_t)(POLLRDNORM | EPOLLERR | EPOLLHUP));
		EXPECT_EQ(ts.k->tv_sec, 0);
		EXPECT_EQ(ts.k->tv_nsec, 0);
	});
}

TEST(Poll, RecordsPastTheLimitAreRefusedEvenIfSkipped)
{
	run_in_task([] {
		own_files t(64);
		user_memory um;
		auto fds = um.alloc<struct pollfd>(65);
		for (int i = 0; i < 65; i++)
			fds.k[i] = {-1, POLLIN, 0};
		EXPECT_EQ(compat_sys_poll(fds.u, 64, 0), 0);
		EXPECT_EQ(compat_sys_poll(fds.u, 65, 0), -EINVAL);
		// The window's last record (descriptor 0, not open) is read in full.
		EXPECT_EQ(compat_sys_poll(um.end<struct pollfd>() - 1, 1, 0), 1);
		EXPECT_EQ(compat_sys_poll(um.end<struct pollfd>(), 1, 0), -EFAULT);
	});
}

// 30 records on the stack, then chunks of 510: results land in their own records across
// both seams.
TEST(Poll, RecordsAcrossChunks)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		s.mask = EPOLLIN;
		own_files t(1024);
		user_memory um;
		int fd = rf.install(s);
		const int n = 30 + 510 + 2;
		const int ready[] = {0, 29, 30, 539, 540, 541};
		auto fds = um.alloc<struct pollfd>(n);
		for (int i = 0; i < n; i++)
			fds.k[i] = {-1, POLLIN, 0x7777};
		for (int i : ready)
			fds.k[i].fd = fd;
		EXPECT_EQ(compat_sys_poll(fds.u, n, 0), 6);
		int seen = 0;
		for (int i = 0; i < n; i++) {
			bool want = false;
			for (int r : ready)
				want |= r == i;
			EXPECT_EQ(fds.k[i].revents, want ? POLLIN : 0) << i;
			seen += want;
		}
		EXPECT_EQ(seen, 6);
	});
}

// A poller with no timeout registers on its first pass, sleeps, and is woken by the file.
TEST(Poll, APollerSleepsUntilTheFileIsReady)
{
	machine_up();
	ready_state s;
	std::atomic<long> result{-1};
	sim_task poller, waker;
	poller.start(1, [&] {
		ready_files rf;
		own_files t;
		user_memory um;
		int fd = rf.install(s);
		auto fds = um.alloc<struct pollfd>();
		*fds.k = {fd, POLLIN, 0};
		result = sys_ppoll(fds.u, 1, nullptr, nullptr, 0);
		EXPECT_EQ(fds.k->revents, POLLIN);
	});
	waker.start(2, [&] {
		while (!s.registrations)
			schedule();
		s.become(EPOLLIN);
	});
	ASSERT_TRUE(waker.finish());
	ASSERT_TRUE(poller.finish());
	EXPECT_EQ(result, 1);
	EXPECT_EQ(s.registrations, 1) << "later passes only sample";
	EXPECT_GE(s.polls, 2);
	EXPECT_EQ(queued_on(&s.wq), 0);
}

/* ---- select ---- */

// A select set as user space lays it out: 1024 bits.
struct fdbits {
	unsigned long w[16];
};

void set_bit_in(unsigned long *set, int fd) { set[fd / 64] |= 1UL << (fd % 64); }

TEST(Select, SetsReportReadWriteAndExceptionReadiness)
{
	run_in_task([] {
		ready_files rf;
		ready_state in, out, pri, none;
		in.mask = EPOLLIN;
		out.mask = EPOLLOUT;
		pri.mask = EPOLLPRI;
		own_files t;
		user_memory um;
		int a = rf.install(in), b = rf.install(out), c = rf.install(pri), d = rf.install(none);
		auto sets = um.alloc<fdbits>(3);
		memset(sets.k, 0, 3 * sizeof(fdbits));
		for (int fd : {a, b, c, d})
			set_bit_in(sets.k[0].w, fd);
		for (int fd : {a, b, d})
			set_bit_in(sets.k[1].w, fd);
		for (int fd : {a, c})
			set_bit_in(sets.k[2].w, fd);
		auto ts = um.alloc<struct __kernel_timespec>();
		*ts.k = {0, 0};
		EXPECT_EQ(sys_pselect6(d + 1, &sets.u[0], &sets.u[1], &sets.u[2], ts.u, nullptr), 3);
		EXPECT_EQ(sets.k[0].w[0], 1UL << a);
		EXPECT_EQ(sets.k[1].w[0], 1UL << b);
		EXPECT_EQ(sets.k[2].w[0], 1UL << c);
		// The keys name what each descriptor was asked for; exceptions are always asked.
		EXPECT_EQ(none.last_key, (__poll_t)(POLLEX_SET | POLLIN_SET | POLLOUT_SET));
		EXPECT_EQ(pri.last_key, (__poll_t)(POLLEX_SET | POLLIN_SET));

		// Nothing ready within the time: the sets come back empty.
		memset(sets.k, 0, 3 * sizeof(fdbits));
		set_bit_in(sets.k[0].w, d);
		EXPECT_EQ(sys_pselect6(d + 1, &sets.u[0], nullptr, nullptr, ts.u, nullptr), 0);
		EXPECT_EQ(sets.k[0].w[0], 0UL);
		// Bits at n and above are not looked at, open or not.
		set_bit_in(sets.k[0].w, 40);
		set_bit_in(sets.k[0].w, a);
		EXPECT_EQ(sys_pselect6(a + 1, &sets.u[0], nullptr, nullptr, ts.u, nullptr), 1);
		// n past the table is cut to it.
		memset(sets.k, 0, sizeof(fdbits));
		set_bit_in(sets.k[0].w, a);
		EXPECT_EQ(sys_pselect6(INT_MAX, &sets.u[0], nullptr, nullptr, ts.u, nullptr), 1);
		EXPECT_EQ(sys_pselect6(0, nullptr, nullptr, nullptr, ts.u, nullptr), 0);
	});
}

TEST(Select, Refusals)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		user_memory um;
		int a = rf.install(s);
		auto sets = um.alloc<fdbits>();
		memset(sets.k, 0, sizeof(fdbits));
		set_bit_in(sets.k->w, a);
		set_bit_in(sets.k->w, 20);
		auto ts = um.alloc<struct __kernel_timespec>();
		*ts.k = {5, 0};
		// A closed descriptor is refused before any waiting.
		EXPECT_EQ(sys_pselect6(21, sets.u, nullptr, nullptr, ts.u, nullptr), -EBADF);
		EXPECT_EQ(s.polls, 0);
		EXPECT_EQ(sys_pselect6(-1, nullptr, nullptr, nullptr, ts.u, nullptr), -EINVAL);
		*ts.k = {0, 1000000000};
		EXPECT_EQ(sys_pselect6(1, sets.u, nullptr, nullptr, ts.u, nullptr), -EINVAL);
		*ts.k = {-1, 0};
		EXPECT_EQ(sys_pselect6(1, sets.u, nullptr, nullptr, ts.u, nullptr), -EINVAL);
		*ts.k = {0, 0};
		EXPECT_EQ(sys_pselect6(1, um.end<fdbits>(), nullptr, nullptr, ts.u, nullptr), -EFAULT);
		EXPECT_EQ(sys_pselect6(1, sets.u, nullptr, nullptr, um.end<struct __kernel_timespec>(), nullptr), -EFAULT);
		EXPECT_EQ(sys_pselect6(1, sets.u, nullptr, nullptr, ts.u, um.end<char>()), -EFAULT);
	});
}

std::atomic<int> bitmap_allocations;
struct task_struct *watched;
void count_bitmaps(void *, unsigned long, const void *, size_t bytes_req, size_t, gfp_t)
{
	// Six bitmaps of six words: the size of the first count past the stack.
	if (current == watched && bytes_req == 6 * 6 * sizeof(long))
		bitmap_allocations++;
}

TEST(Select, ThreeHundredTwentyDescriptorsFitTheStack)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		s.mask = EPOLLIN;
		own_files t(4096);
		user_memory um;
		int a = rf.install(s);
		ASSERT_EQ(f_dupfd(400, file_at((unsigned int)a), 0), 400);
		auto sets = um.alloc<fdbits>();
		memset(sets.k, 0, sizeof(fdbits));
		set_bit_in(sets.k->w, a);
		auto ts = um.alloc<struct __kernel_timespec>();
		*ts.k = {0, 0};
		watched = current;
		ASSERT_EQ(register_trace_kmalloc(count_bitmaps, nullptr), 0);
		struct {
			int n;
			int allocations;
		} cases[] = {{320, 0}, {321, 1}, {384, 1}};
		for (auto c : cases) {
			bitmap_allocations = 0;
			EXPECT_EQ(sys_pselect6(c.n, sets.u, nullptr, nullptr, ts.u, nullptr), 1) << c.n;
			EXPECT_EQ(bitmap_allocations, c.allocations) << c.n;
		}
		unregister_trace_kmalloc(count_bitmaps, nullptr);
		tracepoint_synchronize_unregister();
		watched = nullptr;
	});
}

TEST(Select, ThirtyTwoBitSetsAreArraysOfWords)
{
	run_in_task([] {
		ready_files rf;
		ready_state s, quiet;
		s.mask = EPOLLIN;
		own_files t;
		user_memory um;
		for (int i = 0; i < 33; i++)
			ASSERT_EQ(rf.install(quiet), i);
		ASSERT_EQ(rf.install(s), 33);
		// 65 descriptors are three 32-bit words: the fourth is where 64-bit words would
		// reach, and must stay untouched.
		auto words = um.alloc<u32>(4);
		words.k[0] = 1;        // 0
		words.k[1] = 1u << 1;  // 33
		words.k[2] = 0;
		words.k[3] = 0xdeadbeef;
		auto tv = um.alloc<struct old_timeval32>();
		*tv.k = {0, 0};
		EXPECT_EQ(compat_sys_select(65, words.u, nullptr, nullptr, tv.u), 1);
		EXPECT_EQ(words.k[0], 0u);
		EXPECT_EQ(words.k[1], 1u << 1);
		EXPECT_EQ(words.k[2], 0u);
		EXPECT_EQ(words.k[3], 0xdeadbeefu);
		// Microseconds past a second carry into the seconds; negative times are refused.
		words.k[1] = 1u << 1;
		*tv.k = {0, 1000000};
		EXPECT_EQ(compat_sys_select(65, words.u, nullptr, nullptr, tv.u), 1);
		*tv.k = {-1, 0};
		EXPECT_EQ(compat_sys_select(65, words.u, nullptr, nullptr, tv.u), -EINVAL);
		*tv.k = {0, -1};
		EXPECT_EQ(compat_sys_select(65, words.u, nullptr, nullptr, tv.u), -EINVAL);
	});
}

/* ---- time ---- */

// Now on the monotonic clock, moved by sec (which may be negative) and nsec.
struct timespec64 now_plus(time64_t sec, long nsec)
{
	struct timespec64 now;
	ktime_get_ts64(&now);
	if (sec < 0)
		return {now.tv_sec + sec, now.tv_nsec};
	return timespec64_add_safe(now, {sec, nsec});
}

TEST(SelectTime, SlackIsAThousandthOfWhatIsLeftCappedAtATenthOfASecond)
{
	struct {
		int nice;
		time64_t sec;
		long nsec;
		u64 slack;
	} cases[] = {
		{0, 1, 0, 1000000},
		{0, 10, 0, 10000000},
		{0, 0, 50000000, 50000},
		{0, 99, 999999999, 99999999},
		{0, 100, 0, 100000000},
		{0, 100, 1, 100000000},
		{0, 101, 0, 100000000},
		{0, 100000, 0, 100000000},
		// Niced tasks get five times as much, reaching the cap at 20 s.
		{5, 1, 0, 5000000},
		{5, 19, 999999999, 99999999},
		{5, 20, 0, 100000000},
		{5, 21, 0, 100000000},
		{-5, 10, 0, 10000000},
		// An end in the past gets none.
		{0, -1, 0, 0},
	};
	run_in_task([&] {
		int saved_prio = current->static_prio, saved_dyn = current->prio;
		u64 saved_slack = current->timer_slack_ns;
		current->timer_slack_ns = 0;
		for (auto c : cases) {
			current->static_prio = NICE_TO_PRIO(c.nice);
			struct timespec64 end = now_plus(c.sec, c.nsec);
			// The estimate reads the clock again; with nothing ticking it has not moved.
			EXPECT_EQ(select_estimate_accuracy(&end), c.slack) << c.nice << " " << c.sec << " " << c.nsec;
		}
		current->static_prio = saved_prio;
		struct timespec64 end = now_plus(1, 0);
		current->timer_slack_ns = 2000000;
		EXPECT_EQ(select_estimate_accuracy(&end), 2000000u) << "the task's own slack when larger";
		current->prio = 50;
		EXPECT_EQ(select_estimate_accuracy(&end), 0u) << "real-time tasks get none";
		current->prio = saved_dyn;
		current->timer_slack_ns = saved_slack;
	});
}

TEST(SelectTime, EndTimes)
{
	run_in_task([] {
		struct timespec64 to;
		EXPECT_EQ(poll_select_set_timeout(&to, 0, 0), 0);
		EXPECT_EQ(to.tv_sec, 0);
		EXPECT_EQ(to.tv_nsec, 0);
		struct timespec64 want = now_plus(3, 999999999);
		EXPECT_EQ(poll_select_set_timeout(&to, 3, 999999999), 0);
		EXPECT_EQ(to.tv_sec, want.tv_sec);
		EXPECT_EQ(to.tv_nsec, want.tv_nsec);
		EXPECT_EQ(poll_select_set_timeout(&to, 0, 1000000000), -EINVAL);
		EXPECT_EQ(poll_select_set_timeout(&to, 0, -1), -EINVAL);
		EXPECT_EQ(poll_select_set_timeout(&to, -1, 0), -EINVAL);
		EXPECT_EQ(poll_select_set_timeout(&to, LLONG_MAX, 999999999), 0);
		EXPECT_EQ(to.tv_sec, LLONG_MAX) << "saturates";
	});
}

TEST(SelectTime, TheTimeLeftIsWrittenBackUnlessSticky)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		s.mask = EPOLLIN;
		own_files t;
		user_memory um;
		int a = rf.install(s);
		auto fds = um.alloc<struct pollfd>();
		*fds.k = {a, POLLIN, 0};
		auto ts = um.alloc<struct __kernel_timespec>();
		// Ready at once: the whole timeout is left, as the clock has not moved.
		*ts.k = {5, 250};
		EXPECT_EQ(sys_ppoll(fds.u, 1, ts.u, nullptr, 0), 1);
		EXPECT_EQ(ts.k->tv_sec, 5);
		EXPECT_EQ(ts.k->tv_nsec, 250);
		auto ots = um.alloc<struct old_timespec32>();
		*ots.k = {7, 3};
		auto sets = um.alloc<fdbits>();
		memset(sets.k, 0, sizeof(fdbits));
		set_bit_in(sets.k->w, a);
		EXPECT_EQ(compat_sys_pselect6_time32(a + 1, (compat_ulong_t *)sets.u, nullptr, nullptr, ots.u, nullptr), 1);
		EXPECT_EQ(ots.k->tv_sec, 7);
		EXPECT_EQ(ots.k->tv_nsec, 3);
		auto tv = um.alloc<struct old_timeval32>();
		*tv.k = {1, 1500000 - 1000000};
		EXPECT_EQ(compat_sys_select(a + 1, (compat_ulong_t *)sets.u, nullptr, nullptr, tv.u), 1);
		EXPECT_EQ(tv.k->tv_sec, 1);
		EXPECT_EQ(tv.k->tv_usec, 500000);

		// An end already passed is written as zero, never negative.
		struct timespec64 past = now_plus(-3, 0);
		EXPECT_EQ(select_poll_finish(&past, ts.u, PT_TIMESPEC, 0), 0);
		EXPECT_EQ(ts.k->tv_sec, 0);
		EXPECT_EQ(ts.k->tv_nsec, 0);
		// A zero timeout is left as given.
		struct timespec64 zero = {0, 0};
		*ts.k = {0, 0};
		EXPECT_EQ(select_poll_finish(&zero, ts.u, PT_TIMESPEC, 0), 0);
		EXPECT_EQ(ts.k->tv_sec, 0);

		// An interrupted call writes the time left, so its restart waits only for that.
		signal_process proc;
		proc.pend_caught(SIGUSR1);
		struct timespec64 end = now_plus(9, 0);
		*ts.k = {5, 5};
		EXPECT_EQ(select_poll_finish(&end, ts.u, PT_TIMESPEC, -ERESTARTNOHAND), -ERESTARTNOHAND);
		EXPECT_EQ(ts.k->tv_sec, 9);
		// With sticky timeouts nothing is written, and an interruption cannot restart.
		unsigned int saved = current->personality;
		current->personality |= STICKY_TIMEOUTS;
		*ts.k = {5, 5};
		EXPECT_EQ(select_poll_finish(&end, ts.u, PT_TIMESPEC, 2), 2);
		EXPECT_EQ(select_poll_finish(&end, ts.u, PT_TIMESPEC, -ERESTARTNOHAND), -EINTR);
		EXPECT_EQ(ts.k->tv_sec, 5);
		current->personality = saved;
		// So is a timeout that cannot be written back.
		EXPECT_EQ(select_poll_finish(&end, um.end<struct __kernel_timespec>(), PT_TIMESPEC, -ERESTARTNOHAND),
			  -EINTR);
		EXPECT_EQ(select_poll_finish(&end, um.end<struct __kernel_timespec>(), PT_TIMESPEC, 1), 1)
			<< "a count stands";
	});
}

// A signal ends a 32-bit poll with nothing ready; it resumes with the same deadline.
TEST(Poll, AnInterruptedThirtyTwoBitPollResumesWithItsDeadline)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		signal_process proc;
		user_memory um;
		int a = rf.install(s);
		auto fds = um.alloc<struct pollfd>();
		*fds.k = {a, POLLIN, 0};
		proc.pend_caught(SIGUSR1);

		struct timespec64 want = now_plus(5, 0);
		EXPECT_EQ(compat_sys_poll(fds.u, 1, 5000), -ERESTART_RESTARTBLOCK);
		struct restart_block *rb = &current->restart_block;
		EXPECT_EQ(rb->fn, poll_restart);
		EXPECT_EQ(rb->poll.ufds, (void *)fds.u);
		EXPECT_EQ(rb->poll.nfds, 1);
		EXPECT_EQ(rb->poll.has_timeout, 1);
		EXPECT_EQ((time64_t)rb->poll.tv_sec, want.tv_sec);
		EXPECT_EQ((long)rb->poll.tv_nsec, want.tv_nsec);
		// Interrupted again, it re-arms itself the same way.
		EXPECT_EQ(rb->fn(rb), -ERESTART_RESTARTBLOCK);
		EXPECT_EQ((time64_t)rb->poll.tv_sec, want.tv_sec);

		kernel_siginfo_t info;
		EXPECT_EQ(signal_process::take(&info), SIGUSR1);
		s.mask = EPOLLIN;
		EXPECT_EQ(rb->fn(rb), 1);
		EXPECT_EQ(fds.k->revents, POLLIN);
		// Without a timeout the block says so.
		s.mask = 0;
		ASSERT_EQ(send_sig(SIGUSR1, current, 1), 0);
		EXPECT_EQ(compat_sys_poll(fds.u, 1, -1), -ERESTART_RESTARTBLOCK);
		EXPECT_EQ(rb->poll.has_timeout, 0);
		current->restart_block.fn = do_no_restart_syscall;
	});
}

} // namespace
