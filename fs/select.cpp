// select and poll: a per-call table through which the files' poll handlers queue the caller
// on their wait queues, the scans that ask each descriptor for its readiness, the sleep to
// an absolute deadline with slack, and the results and the time left copied back.
//
// Registration happens on the first pass only, and stops as soon as one descriptor is
// ready: a later pass only samples. Correctness rests on every handler queueing before it
// samples (poll_wait first), on the wake filter setting `triggered` after a write barrier,
// and on the sleep not starting once it is set.
#include <ombri/poll.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/gfp.h>
#include <ombri/hrtimer.h>
#include <ombri/kernel.h>
#include <ombri/ktime.h>
#include <ombri/mm.h>
#include <ombri/rcupdate.h>
#include <ombri/restart_block.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_compat.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/resource.h>

// Waits on many descriptors at once and reports which are ready. The system calls at the end turn
// their timeout into an absolute end time and reach one of two scans, select_scan over bitmaps or
// poll_scan over chunks of pollfd copies. Both scans share one poll_wqueues for registrations and
// errors and one scan_wait for busy polling, sleeping and the timeout. The order is fixed:
// poll_initwait, then the scan_wait, then the passes, then poll_freewait, which must run before
// the table's stack frame goes away. A signal surfaces as -ERESTARTNOHAND, which
// select_poll_finish or the poll restart block then settles.
static_assert(sizeof(struct poll_table_entry) == 64, "eight registrations fit the stack budget");
static_assert(N_INLINE_POLL_ENTRIES == 8, "inline registrations");
static_assert(sizeof(struct pollfd) == 8, "pollfd");

/* ---- the registration table ---- */

void poll_initwait(struct poll_wqueues *pwq)
{
	// Installs pollwait_register as the callback the poll handlers reach through poll_wait; the
	// scans later clear _qproc to stop registering.
	init_poll_funcptr(&pwq->pt, pollwait_register);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = NULL;
	pwq->inline_index = 0;
}

// Takes the entry off its wait queue before dropping the file reference: the queue may live in an
// object the file keeps alive, so the opposite order could touch freed memory.
static void poll_entry_release(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

// Undoes each registration, first the inline ones, then those in the pages. After it no waker can
// reach the table any more.
void poll_freewait(struct poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		poll_entry_release(pwq->inline_entries + i);
	struct poll_table_page *p = pwq->table;
	while (p) {
		struct poll_table_entry *entry = p->entry;
		// The do-while relies on no page being empty: poll_get_entry hands out a slot of a new
		// page at once, so entry is at least one past entries here.
		do {
			entry--;
			poll_entry_release(entry);
		} while (entry > p->entries);
		// The next pointer lives in the page itself, so it is read before the page is freed.
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
	pwq->table = NULL;
	pwq->inline_index = 0;
}

// Hands out the next free slot: the eight inline ones first, then slots from whole pages, the
// newest page at the head of the list. Slots are not given back one by one, only by poll_freewait.
static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	if ((size_t)p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	struct poll_table_page *table = p->table;
	if (!table || POLL_TABLE_FULL(table)) {
		auto *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			// The handler has no way to return this failure, so it is left in the table, where the
			// scan picks it up after a pass that found nothing ready.
			p->error = -ENOMEM;
			return NULL;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

// Runs from the waker's side on the wait queue. A waker that passes a key is ignored unless it
// shares a bit with the events asked for at registration; a null key carries no event information
// and so wakes the poller.
int pollwait_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	if (key && !(key_to_poll(key) & entry->key))
		return 0;
	auto *pwq = (struct poll_wqueues *)wait->private_;
	// Wake the poller as if it had queued itself.
	DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
	// The waker's state change must be visible before the poller sees `triggered`.
	smp_wmb();
	pwq->triggered = 1;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

void pollwait_register(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	// Holds the file until poll_entry_release, since the scan drops its own descriptor reference
	// right after vfs_poll.
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwait_wake);
	entry->wait.private_ = pwq;
	// Must come last: once the entry is queued a waker may call pollwait_wake at any moment, and
	// that reads key and private_.
	add_wait_queue(wait_address, &entry->wait);
}

// Returns 0 only when the deadline passed, and -EINTR when woken or when a wake-up had already
// arrived. A null expires sleeps with no time limit.
int poll_sleep_until(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;
	// The state is set before triggered is read. A waker that sets triggered after the test then
	// finds the task in the sleeping state and makes it runnable, so the wake-up is not lost.
	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range_clock(expires, slack, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
	__set_current_state(TASK_RUNNING);
	// A wake-up after this point must make the next sleep return at once.
	smp_store_mb(pwq->triggered, 0);
	return rc;
}

/* ---- time ---- */

#define MAX_SLACK (100 * NSEC_PER_MSEC)

// Slack is a fraction of the time left: a thousandth, or a two-hundredth for a task with positive
// nice, at most 100 ms. With 10 s left that gives 10 ms at nice 0 and 50 ms at nice 5.
static u64 slack_for(struct timespec64 left)
{
	if (left.tv_sec < 0)
		return 0;
	long divfactor = task_nice(current) > 0 ? 200 : 1000;
	long per_sec = NSEC_PER_SEC / divfactor;
	// Settles long waits before the multiplication below, which a huge tv_sec could overflow. At
	// nice 0 per_sec is 1,000,000 ns, so anything above 100 whole seconds takes the cap.
	if (left.tv_sec > MAX_SLACK / per_sec)
		return MAX_SLACK;
	u64 slack = (u64)left.tv_sec * (u64)per_sec + (u64)(left.tv_nsec / divfactor);
	return slack > MAX_SLACK ? MAX_SLACK : slack;
}

// Takes an absolute end time and returns the slack in nanoseconds. Real-time tasks get none;
// others get at least their own timer_slack_ns, even when the end time has already passed.
u64 select_estimate_accuracy(struct timespec64 *tv)
{
	if (rt_task(current))
		return 0;
	struct timespec64 now;
	ktime_get_ts64(&now);
	u64 ret = slack_for(timespec64_sub(*tv, now));
	return ret < current->timer_slack_ns ? current->timer_slack_ns : ret;
}

// Turns a relative timeout into an absolute time on the monotonic clock, the same clock
// poll_sleep_until uses. An invalid timespec gives -EINVAL and leaves *to untouched.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
	struct timespec64 ts = {.tv_sec = sec, .tv_nsec = nsec};
	if (!timespec64_valid(&ts))
		return -EINVAL;
	// Zero is kept as zero instead of becoming the current time: end_time_is_zero recognises it
	// later as a request not to sleep.
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

// A null end time is not zero: it means waiting without limit.
static bool end_time_is_zero(const struct timespec64 *t) { return t && !t->tv_sec && !t->tv_nsec; }

/* ---- busy polling ---- */

struct busy_poll {
	__poll_t flag;            // POLL_BUSY_LOOP while busy polling may still happen
	unsigned long start;      // µs; 0 until the first busy pass
};

// Shifting by 10 divides by 1024, a cheap approximation of nanoseconds to microseconds: 1,000,000
// ns gives 976.
static unsigned long busy_loop_current_time(void) { return (unsigned long)(local_clock() >> 10); }

static struct busy_poll busy_poll_begin(void) { return {sysctl_net_busy_poll ? POLL_BUSY_LOOP : 0, 0}; }

// Whether a pass that found nothing but saw busy-capable files should run again at once.
static bool busy_poll_again(struct busy_poll *b, bool can_busy_loop)
{
	// The first busy pass only records the start, so the clock is not read for calls that never
	// spin. Later passes go on until sysctl_net_busy_poll units have gone by, or until another
	// task needs the CPU.
	if (can_busy_loop && !need_resched()) {
		if (!b->start) {
			b->start = busy_loop_current_time();
			return true;
		}
		if (b->start + READ_ONCE(sysctl_net_busy_poll) >= busy_loop_current_time())
			return true;
	}
	// Clearing the flag is final for this call: the scans pass it to the handlers through _key, so
	// later passes no longer ask for busy polling.
	b->flag = 0;
	return false;
}

// The waiting side both scans share: a zero end time means one pass that registers
// nothing, the slack is computed once, and each sleep goes to the absolute deadline.
struct scan_wait {
	struct poll_wqueues *table;
	struct timespec64 *end_time;
	int timed_out = 0;
	u64 slack = 0;
	ktime_t expire = 0, *to = NULL;
	struct busy_poll busy;

	// Needs a table already set up by poll_initwait, because for a zero end time it clears the
	// callback installed there.
	scan_wait(struct poll_wqueues *t, struct timespec64 *e) : table(t), end_time(e), busy(busy_poll_begin())
	{
		if (end_time_is_zero(e)) {
			t->pt._qproc = NULL;
			// Marks the deadline as reached before the first pass, so the scan leaves its loop
			// after that pass without sleeping.
			timed_out = 1;
		} else if (e) {
			slack = select_estimate_accuracy(e);
		}
	}
	// After a pass that found nothing: spins once more while busy polling may, else sleeps
	// until woken or the deadline, which ends the call after one more pass.
	void wait_more(bool can_busy_loop)
	{
		if (busy.flag && busy_poll_again(&busy, can_busy_loop))
			return;
		// Once the call is about to sleep, busy polling is over for good, even if a later pass
		// meets busy-capable files.
		busy.flag = 0;
		// The conversion happens before the first sleep only; as the deadline is absolute, later
		// sleeps reuse it and repeated wake-ups do not lengthen the wait.
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_sleep_until(table, TASK_INTERRUPTIBLE, to, (unsigned long)slack))
			timed_out = 1;
	}
};

/* ---- select ---- */

struct select_bitmaps {
	// Six sets of equal size in one buffer: the requests, which the scan only reads, and the
	// results, which go back to the caller.
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

#define FDS_BITPERLONG (8 * sizeof(long))
// Rounds up to whole native words: 64 descriptors take one long, 65 take two.
#define FDS_LONGS(nr) (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr) (FDS_LONGS(nr) * sizeof(long))

// Checks the requested descriptors against the open ones; the highest requested + 1.
static int select_max_fd(unsigned long n, struct select_bitmaps *fds)
{
	// The table may be replaced while it is read, so the caller holds the RCU read lock.
	struct fdtable *fdt = files_fdtable(current->files);
	unsigned long *open_fds = fdt->open_fds;
	unsigned long max = 0;
	for (unsigned long i = 0; i < FDS_LONGS(n); i++) {
		unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
		// Drops bits at or above n in the last, partial word. For n = 70, word 1 keeps its low 6
		// bits, descriptors 64 to 69.
		if (i == n / FDS_BITPERLONG && n % FDS_BITPERLONG)
			set &= ~(~0UL << (n % FDS_BITPERLONG));
		if (!set)
			continue;
		// A single requested descriptor that is not open fails the whole call.
		if (set & ~open_fds[i])
			return -EBADF;
		// Words are visited in rising order, so the last non-empty one decides. If word 1 has bit
		// 5 as its highest, clzl gives 58 and max is 64 + 64 - 58 = 70, one past descriptor 69.
		max = i * FDS_BITPERLONG + FDS_BITPERLONG - (unsigned long)__builtin_clzl(set);
	}
	return (int)max;
}

// Returns the number of result bits set, not of descriptors: one that is both readable and
// writable, and asked for both, counts twice. It returns 0 for a timeout and for a signal alike;
// select_front_end tells them apart.
static int select_scan(int n, struct select_bitmaps *fds, struct timespec64 *end_time)
{
	rcu_read_lock();
	int retval = select_max_fd((unsigned long)n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	// Narrows the scan to the highest requested descriptor, so a large n with few bits costs
	// little. With no bits at all n becomes 0 and the loop is a plain sleep.
	n = retval;

	struct poll_wqueues table;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	struct scan_wait sw(&table, end_time);
	struct busy_poll &busy = sw.busy;

	retval = 0;
	for (;;) {
		bool can_busy_loop = false;
		for (int i = 0, w = 0; i < n; w++) {
			unsigned long in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
			unsigned long all_bits = in | out | ex;
			if (!all_bits) {
				// Skips a word with no requests in one step. i may go past n here, which simply
				// ends the loop.
				i += FDS_BITPERLONG;
				continue;
			}
			unsigned long res_in = 0, res_out = 0, res_ex = 0, bit = 1;
			for (unsigned int j = 0; j < FDS_BITPERLONG && i < n; j++, i++, bit <<= 1) {
				if (!(bit & all_bits))
					continue;
				// Stands for a descriptor closed since select_max_fd checked it, when fdget finds
				// no file.
				__poll_t mask = EPOLLNVAL;
				struct fd f = fdget((unsigned int)i);
				if (f.file) {
					// Exceptional conditions and errors are asked for on each descriptor; read and
					// write interest is added by set. The same key filters wake-ups in
					// pollwait_wake.
					wait->_key = POLLEX_SET | busy.flag;
					if (in & bit)
						wait->_key |= POLLIN_SET;
					if (out & bit)
						wait->_key |= POLLOUT_SET;
					mask = vfs_poll(f.file, wait);
					fdput(f);
				}
				// The mask may hold events of a set the descriptor was not in, so the request bit
				// is tested as well.
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = NULL;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = NULL;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = NULL;
				}
				// Once there is a result the call will not wait, so busy polling is switched off
				// for the rest of the pass.
				if (retval) {
					can_busy_loop = false;
					busy.flag = 0;
				} else if (busy.flag & mask) {
					can_busy_loop = true;
				}
			}
			// Zero words need no store, since select_front_end cleared the result sets.
			if (res_in)
				fds->res_in[w] = res_in;
			if (res_out)
				fds->res_out[w] = res_out;
			if (res_ex)
				fds->res_ex[w] = res_ex;
			cond_resched();
		}
		wait->_qproc = NULL;
		// Results come first, so a ready descriptor is reported even with a signal pending or
		// after a failed registration.
		if (retval || sw.timed_out || signal_pending(current))
			break;
		// Sleeping with a registration missing could miss its wake-up for ever, so the call fails
		// instead.
		if (table.error) {
			retval = table.error;
			break;
		}
		sw.wait_more(can_busy_loop);
	}
	poll_freewait(&table);
	return retval;
}

// The front end shared by both tables: the 32-bit sets are arrays of 32-bit words, which on
// this little-endian machine hold the same bytes as the native words, so only the byte
// count copied differs.
static int select_front_end(int n, void __user *inp, void __user *outp, void __user *exp,
			    struct timespec64 *end_time, bool compat)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	unsigned int max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	// Clamps n to the table size, which keeps select_max_fd inside the open_fds bitmap; higher
	// bits are ignored without an error.
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
	size_t size = FDS_BYTES((unsigned long)n);
	// For n = 32 a 32-bit caller supplies 4 bytes while the kernel's set takes 8; copying the full
	// 8 would touch user memory beyond the caller's set.
	size_t user_bytes = compat ? ((size_t)n + 31) / 32 * 4 : size;
	void *bits = stack_fds;
	// The stack buffer serves only if all six sets fit in it.
	if (size > sizeof(stack_fds) / 6) {
		if (size > (SIZE_MAX / 6))
			return -ENOMEM;
		bits = compat ? kmalloc(6 * size, GFP_KERNEL) : kvmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	struct select_bitmaps fds;
	fds.in = (unsigned long *)bits;
	fds.out = (unsigned long *)((char *)bits + size);
	fds.ex = (unsigned long *)((char *)bits + 2 * size);
	fds.res_in = (unsigned long *)((char *)bits + 3 * size);
	fds.res_out = (unsigned long *)((char *)bits + 4 * size);
	fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

	int ret = -EFAULT;
	void __user *const user_sets[3] = {inp, outp, exp};
	unsigned long *const requested[3] = {fds.in, fds.out, fds.ex};
	unsigned long *const results[3] = {fds.res_in, fds.res_out, fds.res_ex};
	for (int s = 0; s < 3; s++) {
		// Clearing first matters for 32-bit callers, whose copy may leave the upper half of the
		// last native word unwritten.
		memset(requested[s], 0, size);
		memset(results[s], 0, size);
		// A null set counts as empty and gets nothing written back.
		if (user_sets[s] && copy_from_user(requested[s], user_sets[s], user_bytes))
			goto out;
	}

	ret = select_scan(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		// On a signal the user's sets are left as they were, because a restarted call reads its
		// requests from them again. On a timeout the zeroed results are copied out.
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	for (int s = 0; s < 3; s++) {
		if (user_sets[s] && copy_to_user(user_sets[s], results[s], user_bytes)) {
			ret = -EFAULT;
			break;
		}
	}
out:
	// The freeing call has to match the allocator picked above, kmalloc for 32-bit callers and
	// kvmalloc for native ones.
	if (bits != stack_fds) {
		if (compat)
			kfree(bits);
		else
			kvfree(bits);
	}
	return ret;
}

int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		    struct timespec64 *end_time)
{
	return select_front_end(n, inp, outp, exp, end_time, false);
}

/* ---- poll ---- */

struct poll_chunk {
	// One piece of the kernel's copy of the pollfd array. The first lies on the stack with up to
	// 30 entries, the others are allocated with up to 510: 600 descriptors split into 30, 510 and
	// 60.
	struct poll_chunk *next;
	int len;
	struct pollfd entries[];
};
// With 4096-byte pages the 16 bytes of the struct leave 4080, room for 510 entries of 8 bytes.
#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_chunk)) / sizeof(struct pollfd))
#define N_STACK_PPS ((POLL_STACK_ALLOC - sizeof(struct poll_chunk)) / sizeof(struct pollfd))
static_assert(N_STACK_PPS == 30 && POLLFD_PER_PAGE == 510, "poll chunk sizes");

/* The events a pollfd may ask for: IN..MSG and RDHUP. */
#define POLL_REQUESTABLE 0x27FF

// Samples one entry and stores its revents. A negative fd is skipped with revents 0, and one that
// is not open reports EPOLLNVAL.
static __poll_t poll_one(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, __poll_t busy_flag)
{
	__poll_t mask = 0;
	int fd = pollfd->fd;
	if (fd >= 0) {
		mask = EPOLLNVAL;
		struct fd f = fdget((unsigned int)fd);
		if (f.file) {
			// Errors and hang-ups are reported whether asked for or not.
			__poll_t filter = ((__poll_t)(u16)pollfd->events & POLL_REQUESTABLE) | EPOLLERR | EPOLLHUP;
			pwait->_key = filter | busy_flag;
			mask = vfs_poll(f.file, pwait);
			if (mask & busy_flag)
				*can_busy_poll = true;
			// Also strips the busy flag, which has been noted in can_busy_poll and must not reach
			// revents.
			mask &= filter;
			fdput(f);
		}
	}
	pollfd->revents = (short)mask;
	return mask;
}

// Returns the number of entries with any event, each counted once whatever its mask, or a negative
// error.
static int poll_scan(struct poll_chunk *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	int count = 0;
	struct scan_wait sw(wait, end_time);
	struct busy_poll &busy = sw.busy;

	for (;;) {
		bool can_busy_loop = false;
		for (struct poll_chunk *walk = list; walk; walk = walk->next) {
			for (int i = 0; i < walk->len; i++) {
				if (poll_one(&walk->entries[i], pt, &can_busy_loop, busy.flag)) {
					count++;
					pt->_qproc = NULL;
					busy.flag = 0;
					can_busy_loop = false;
				}
			}
		}
		pt->_qproc = NULL;
		// Errors and signals count only when nothing is ready; a pending signal replaces a
		// registration error.
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || sw.timed_out)
			break;
		sw.wait_more(can_busy_loop);
	}
	return count;
}

// Copies the array in, scans it and writes back only the revents fields. With nfds 0 it is a plain
// sleep until the end time or a signal.
long poll_sys_common(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	auto *const head = (struct poll_chunk *)stack_pps;
	struct poll_chunk *walk = head;
	unsigned long todo = nfds;
	long err = -EFAULT;
	unsigned long len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
	for (;;) {
		// The link is cleared before anything can fail, so the cleanup at out_fds finds a
		// terminated list.
		walk->next = NULL;
		walk->len = (int)len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + (nfds - todo), sizeof(struct pollfd) * len))
			goto out_fds;
		todo -= len;
		if (!todo)
			break;
		len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
		// The result is stored in the old chunk's next as well, so a failed allocation also leaves
		// the list terminated.
		walk = walk->next =
			(struct poll_chunk *)kmalloc(sizeof(struct poll_chunk) + sizeof(struct pollfd) * len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	{
		struct poll_wqueues table;
		poll_initwait(&table);
		int fdcount = poll_scan(head, &table, end_time);
		poll_freewait(&table);

		// The records need not be aligned: revents is found by its offset.
		char __user *u = (char __user *)ufds + __builtin_offsetof(struct pollfd, revents);
		// The chunks hold the entries in the caller's order, so one pointer advancing by a pollfd
		// walks the user array. If a write fails, err is still -EFAULT and the count is lost.
		for (walk = head; walk; walk = walk->next) {
			for (int j = 0; j < walk->len; j++, u += sizeof(struct pollfd))
				if (put_user(walk->entries[j].revents, (short __user *)u))
					goto out_fds;
		}
		err = fdcount;
	}
out_fds:
	// Starts after the head, which is on the stack and must not be freed.
	walk = head->next;
	while (walk) {
		struct poll_chunk *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

// Continues an interrupted poll from the saved arguments. The saved end time is absolute, so time
// already spent waiting, or handling the signal, counts against the timeout.
long poll_restart(struct restart_block *restart_block)
{
	auto *ufds = (struct pollfd __user *)restart_block->poll.ufds;
	unsigned int nfds = (unsigned int)restart_block->poll.nfds;
	struct timespec64 end_time, *to = NULL;
	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
		end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
		to = &end_time;
	}
	long ret = poll_sys_common(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		// Another interruption arms the block again; its saved arguments still hold, as the
		// deadline does not move.
		restart_block->fn = poll_restart;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

/* ---- the time left ---- */

long select_poll_finish(struct timespec64 *end_time, void __user *p, enum poll_time_kind pt_type, long ret)
{
	// When a signal cut the wait short, the temporary mask stays in place so the signal is
	// delivered under it; otherwise the saved mask returns now.
	restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
	if (!p)
		return ret;
	if (!(current->personality & STICKY_TIMEOUTS)) {
		// A zero timeout had nothing left to report, and the zero marker is not a clock time to
		// subtract from.
		if (end_time_is_zero(end_time))
			return ret;
		struct timespec64 rts;
		ktime_get_ts64(&rts);
		rts = timespec64_sub(*end_time, rts);
		// A deadline already passed is reported as zero, not as a negative time.
		if (rts.tv_sec < 0)
			rts.tv_sec = rts.tv_nsec = 0;
		switch (pt_type) {
		case PT_TIMEVAL: {
			struct __kernel_old_timeval rtv = {};
			rtv.tv_sec = rts.tv_sec;
			rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
			// Once the remaining time is stored, ret goes back unchanged: a restart then reads the
			// shortened timeout and does not begin the full wait again.
			if (!copy_to_user(p, &rtv, sizeof(rtv)))
				return ret;
			break;
		}
		case PT_OLD_TIMEVAL: {
			struct old_timeval32 rtv = {};
			rtv.tv_sec = (s32)rts.tv_sec;
			rtv.tv_usec = (s32)(rts.tv_nsec / NSEC_PER_USEC);
			if (!copy_to_user(p, &rtv, sizeof(rtv)))
				return ret;
			break;
		}
		case PT_TIMESPEC:
			if (!put_timespec64(&rts, (struct __kernel_timespec __user *)p))
				return ret;
			break;
		case PT_OLD_TIMESPEC:
			if (!put_old_timespec32(&rts, (struct old_timespec32 __user *)p))
				return ret;
			break;
		}
	}
	// The time could not be written (or is never written): a restart would wait the
	// whole timeout again, so the caller sees the interruption.
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

/* ---- the system calls ---- */

static int timeout_from_user(struct timespec64 *end_time, void __user *tsp, enum poll_time_kind kind)
{
	struct timespec64 ts;
	// The layout of the timeout depends on kind alone, not on whether the caller is 32-bit, since
	// 32-bit callers may use either form.
	if (kind == PT_TIMESPEC) {
		if (get_timespec64(&ts, (const struct __kernel_timespec __user *)tsp))
			return -EFAULT;
	} else if (get_old_timespec32(&ts, (const struct old_timespec32 __user *)tsp)) {
		return -EFAULT;
	}
	if (poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec))
		return -EINVAL;
	return 0;
}

// What pselect6 and ppoll share around their waits: the timeout read and turned into an
// end time, the signal mask installed (native callers give a sigset_t and its size, 32-bit
// callers a compat_sigset_t), the wait itself, then the mask and the time left settled.
template <typename Wait>
static long wait_with_mask(void __user *tsp, const void __user *sigmask, size_t sigsetsize, enum poll_time_kind kind,
			   bool compat, Wait wait)
{
	// to stays null without a timeout and means waiting for ever; end_time is then not read, as
	// select_poll_finish returns early on a null tsp.
	struct timespec64 end_time = {}, *to = NULL;
	if (tsp) {
		to = &end_time;
		int err = timeout_from_user(to, tsp, kind);
		if (err)
			return err;
	}
	// The mask is installed after the timeout has been checked, so a bad timeout returns with no
	// mask to restore.
	long ret = compat ? set_compat_user_sigmask(sigmask, sigsetsize)
			  : set_user_sigmask((const sigset_t __user *)sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = wait(to);
	return select_poll_finish(&end_time, tsp, kind, ret);
}

static long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
		       const void __user *sigmask, size_t sigsetsize, enum poll_time_kind kind, bool compat)
{
	return wait_with_mask(tsp, sigmask, sigsetsize, kind, compat, [&](struct timespec64 *to) {
		return (long)select_front_end(n, inp, outp, exp, to, compat);
	});
}

static long do_ppoll(struct pollfd __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
		     size_t sigsetsize, enum poll_time_kind kind, bool compat)
{
	return wait_with_mask(tsp, sigmask, sigsetsize, kind, compat,
			      [&](struct timespec64 *to) { return poll_sys_common(ufds, nfds, to); });
}

/* pselect6's sixth argument: a pointer to (mask pointer, mask size). */
struct sigset_argpack {
	sigset_t __user *p;
	size_t size;
};
struct compat_sigset_argpack {
	compat_uptr_t p;
	compat_size_t size;
};
static_assert(sizeof(struct sigset_argpack) == 16 && sizeof(struct compat_sigset_argpack) == 8, "argpacks");

static int get_argpack(const void __user *sig, bool compat, const void __user **mask, size_t *size)
{
	*mask = NULL;
	*size = 0;
	// Without a pack the mask stays null and the size 0, which is not an error.
	if (!sig)
		return 0;
	if (compat) {
		struct compat_sigset_argpack x;
		if (copy_from_user(&x, sig, sizeof(x)))
			return -EFAULT;
		*mask = compat_ptr(x.p);
		*size = x.size;
	} else {
		struct sigset_argpack x;
		if (copy_from_user(&x, sig, sizeof(x)))
			return -EFAULT;
		*mask = x.p;
		*size = x.size;
	}
	return 0;
}

static long pselect6_common(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
			    void __user *sig, enum poll_time_kind kind, bool compat)
{
	const void __user *mask;
	size_t size;
	if (get_argpack(sig, compat, &mask, &size))
		return -EFAULT;
	return do_pselect(n, inp, outp, exp, tsp, mask, size, kind, compat);
}

SYSCALL_DEFINE6(pselect6, int, n, unsigned long __user *, inp, unsigned long __user *, outp, unsigned long __user *, exp,
		struct __kernel_timespec __user *, tsp, void __user *, sig)
{
	return pselect6_common(n, inp, outp, exp, tsp, sig, PT_TIMESPEC, false);
}

SYSCALL_DEFINE5(ppoll, struct pollfd __user *, ufds, unsigned int, nfds, struct __kernel_timespec __user *, tsp,
		const sigset_t __user *, sigmask, size_t, sigsetsize)
{
	return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, PT_TIMESPEC, false);
}

COMPAT_SYSCALL_DEFINE6(pselect6_time32, int, n, compat_ulong_t __user *, inp, compat_ulong_t __user *, outp,
		       compat_ulong_t __user *, exp, struct old_timespec32 __user *, tsp, void __user *, sig)
{
	return pselect6_common(n, inp, outp, exp, tsp, sig, PT_OLD_TIMESPEC, true);
}

// A 32-bit caller with the 64-bit timespec: compat governs the sets and the mask, while the kind
// governs only the timeout.
COMPAT_SYSCALL_DEFINE6(pselect6_time64, int, n, compat_ulong_t __user *, inp, compat_ulong_t __user *, outp,
		       compat_ulong_t __user *, exp, struct __kernel_timespec __user *, tsp, void __user *, sig)
{
	return pselect6_common(n, inp, outp, exp, tsp, sig, PT_TIMESPEC, true);
}

COMPAT_SYSCALL_DEFINE5(ppoll_time32, struct pollfd __user *, ufds, unsigned int, nfds,
		       struct old_timespec32 __user *, tsp, const compat_sigset_t __user *, sigmask,
		       compat_size_t, sigsetsize)
{
	return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, PT_OLD_TIMESPEC, true);
}

COMPAT_SYSCALL_DEFINE5(ppoll_time64, struct pollfd __user *, ufds, unsigned int, nfds,
		       struct __kernel_timespec __user *, tsp, const compat_sigset_t __user *, sigmask,
		       compat_size_t, sigsetsize)
{
	return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, PT_TIMESPEC, true);
}

COMPAT_SYSCALL_DEFINE5(select, int, n, compat_ulong_t __user *, inp, compat_ulong_t __user *, outp,
		       compat_ulong_t __user *, exp, struct old_timeval32 __user *, tvp)
{
	struct timespec64 end_time = {}, *to = NULL;
	if (tvp) {
		struct old_timeval32 tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		// Whole seconds inside tv_usec are carried over: 1 s and 2,500,000 µs become 3 s and
		// 500,000,000 ns.
		if (poll_select_set_timeout(to, (time64_t)tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	long ret = select_front_end(n, inp, outp, exp, to, true);
	return select_poll_finish(&end_time, tvp, PT_OLD_TIMEVAL, ret);
}

COMPAT_SYSCALL_DEFINE3(poll, struct pollfd __user *, ufds, unsigned int, nfds, int, timeout_msecs)
{
	struct timespec64 end_time, *to = NULL;
	// A negative timeout leaves to null and waits without limit.
	if (timeout_msecs >= 0) {
		to = &end_time;
		// 1500 ms becomes 1 s and 500,000,000 ns. The result needs no check, since the split
		// always yields a valid timespec.
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					NSEC_PER_MSEC * (long)(timeout_msecs % MSEC_PER_SEC));
	}
	long ret = poll_sys_common(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		// Saves the absolute end time, not the milliseconds, so poll_restart does not start the
		// timeout afresh. A zero timeout is saved as zero and still means a single pass.
		struct restart_block *restart_block = &current->restart_block;
		restart_block->fn = poll_restart;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = (int)nfds;
		if (to) {
			restart_block->poll.has_timeout = 1;
			restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
			restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}
