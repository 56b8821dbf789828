/* Futexes between threads of one program, for both ABIs: the order in which waiters wake,
 * bitsets, requeue and wake-op over real sleepers, the PI hand-over and priority inversion
 * on one CPU with and without priority inheritance, and what a thread's death does to the
 * robust futexes it held. The threads are children that share the address space; every
 * answer goes into a result slot. The program pins itself to CPU 0 and runs as FIFO 90, so
 * the threads it makes run only when it sleeps or waits. */
#include "lib/user.h"
#include "futex_threads_slots.h"

#if USER_ABI_64
#define NR_FUTEX 98
#define NR_SET_ROBUST_LIST 99
#define NR_GET_ROBUST_LIST 100
#define NR_CLOCK_GETTIME 113
#define NR_SCHED_SETSCHEDULER 119
#define NR_SCHED_SETAFFINITY 122
#define NR_SETRESUID 147
#define NR_GETPID 172
#define NR_GETTID 178
#define NR_MMAP 222
#define NR_WAIT4 260
#else
#define NR_FUTEX 422 /* futex_time64: the 64-bit timespec */
#define NR_SET_ROBUST_LIST 338
#define NR_GET_ROBUST_LIST 339
#define NR_CLOCK_GETTIME 403 /* clock_gettime64 */
#define NR_SCHED_SETSCHEDULER 156
#define NR_SCHED_SETAFFINITY 241
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_GETPID 20
#define NR_GETTID 224
#define NR_MMAP 192
#define NR_WAIT4 114
#endif

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_PRIVATE 128
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define CLONE_VM 0x100
#define SIGCHLD 17
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define CLOCK_MONOTONIC 1
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22

#define STACK_SIZE 4096
#define NR_STACKS 16
#define LOOP_ENTRIES 2100
#define ROBUST_LIMIT 2048
/* How long the inversion spinner keeps CPU 0: long enough for a balancer or a missed
 * preemption to let the owner in, short enough that every spin of a boot stays inside the
 * CPU's real-time budget (950 ms a second). Once spent, the budget rightly lets the owner
 * run, and whether it is spent depends on where the budget period falls: the suite runs both
 * ABIs' programs back to back, so their four spins, 1.2 s of almost unbroken FIFO time at
 * 300 ms each, filled one period in some boots. Four of these with their gaps stay under
 * half a period. */
#define INVERSION_SPIN_NS 100000000LL

struct ts64 {
	s64 tv_sec;
	s64 tv_nsec;
};

/* The state the threads share, at the start of the mapping. */
struct shared {
	u32 w[8];	       /* futex words */
	volatile s32 order[8]; /* the place in which each waiter woke, from 1 */
	volatile s32 woken;
	volatile s32 step;
	volatile s32 ready;
	volatile s32 spin_done;
	volatile s32 got_while_spinning;
	volatile u32 seen;
	volatile s32 ret;
	u32 sleep_word;
	unsigned long robust_head[3]; /* next, futex_offset, list_op_pending */
	unsigned long robust_rec[1];  /* the one listed entry: its next pointer */
	unsigned long head_out;
	unsigned long len_out;
	/* The children's stacks and arguments (a program has no writable data of its own). */
	char *stacks;
	struct job *jobs;
	int next_stack;
	s64 *results;
};

/* What a child runs: the shared state and its argument. */
struct job {
	struct shared *sh;
	long arg;
};

static long futex(u32 *uaddr, long op, long val, void *utime, u32 *uaddr2, long val3)
{
	return user_syscall6(NR_FUTEX, (long)uaddr, op, val, (long)utime, (long)uaddr2, val3);
}

static s64 now_ns(void)
{
	struct ts64 clk;
	user_syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)&clk, 0);
	return clk.tv_sec * 1000000000LL + clk.tv_nsec;
}

/* Sleeps about a millisecond, letting the threads of lower priority run. */
static void nap(struct shared *sh)
{
	struct ts64 ts = {0, 1000000};
	futex(&sh->sleep_word, FUTEX_WAIT | FUTEX_PRIVATE, sh->sleep_word, &ts, 0, 0);
}

static long set_policy(int policy, int prio)
{
	int param = prio;
	return user_syscall(NR_SCHED_SETSCHEDULER, 0, policy, (long)&param);
}

/* Waiters queued on w now: a requeue of the word onto itself moves them all in place and
 * counts them. */
static long queued(u32 *w, int private_)
{
	for (;;) {
		long r = futex(w, FUTEX_CMP_REQUEUE | (private_ ? FUTEX_PRIVATE : 0), 0, (void *)0x7fffffff, w, *w);
		if (r != -11)
			return r;
	}
}

static void wait_queued(struct shared *sh, u32 *w, int private_, long n)
{
	for (int i = 0; i < 5000 && queued(w, private_) != n; i++)
		nap(sh);
}

static void wait_for(struct shared *sh, volatile s32 *v, s32 want)
{
	for (int i = 0; i < 5000 && *v != want; i++)
		nap(sh);
}

static long spawn(struct shared *sh, void (*fn)(long), long arg)
{
	struct job *j = &sh->jobs[sh->next_stack];
	j->sh = sh;
	j->arg = arg;
	unsigned long top = (unsigned long)(sh->stacks + (sh->next_stack + 1) * STACK_SIZE);
	sh->next_stack = (sh->next_stack + 1) % NR_STACKS;
	return user_spawn(CLONE_VM | SIGCHLD, top, fn, (long)j);
}

/* Reaps a child, giving up after some seconds: the line of the first child that did not end
 * goes into FT_STUCK, so a lost wake-up shows as a result instead of a hung test. */
static void reap_at(struct shared *sh, long pid, int line)
{
	int status;
	if (pid <= 0)
		return;
	for (int i = 0; i < 3000; i++) {
		if (user_syscall6(NR_WAIT4, pid, (long)&status, 1 /* WNOHANG */, 0, 0, 0) == pid)
			return;
		nap(sh);
	}
	if (!sh->results[FT_STUCK])
		sh->results[FT_STUCK] = line;
}
#define reap(pid) reap_at(sh, pid, __LINE__)

/* ---- Wait and wake ---- */

/* arg: the waiter's number, 3 for the FIFO one, plus 0x100 for a bitset-2 wait on w[1]. */
static void waiter(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	set_policy((j->arg & 0xff) == 3 ? SCHED_FIFO : SCHED_NORMAL, (j->arg & 0xff) == 3 ? 50 : 0);
	if (j->arg & 0x100) {
		futex(&sh->w[1], FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, 0, 0, 2);
		__atomic_fetch_add(&sh->woken, 1, __ATOMIC_SEQ_CST);
		return;
	}
	futex(&sh->w[0], FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0);
	sh->order[j->arg] = __atomic_add_fetch(&sh->woken, 1, __ATOMIC_SEQ_CST);
}

static void wake_order(s64 *results, struct shared *sh)
{
	long pids[4];
	sh->w[0] = 0;
	sh->woken = 0;
	for (int i = 0; i < 4; i++) {
		pids[i] = spawn(sh, waiter, i);
		wait_queued(sh, &sh->w[0], 1, i + 1);
	}
	for (int n = 1; n <= 4; n++) {
		futex(&sh->w[0], FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
		wait_for(sh, &sh->woken, n);
	}
	for (int i = 0; i < 4; i++) {
		reap(pids[i]);
		results[FT_ORDER + i] = sh->order[i];
	}

	sh->w[1] = 0;
	sh->woken = 0;
	long pid = spawn(sh, waiter, 0x100);
	wait_queued(sh, &sh->w[1], 1, 1);
	results[FT_BITSET_WAKE] = futex(&sh->w[1], FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, 0, 0, 1);
	nap(sh);
	results[FT_BITSET_ASLEEP] = queued(&sh->w[1], 1);
	results[FT_BITSET_WAKE2] = futex(&sh->w[1], FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, 0, 0, 6);
	reap(pid);
}

/* ---- Requeue and wake-op ---- */

/* Waits on w[arg], then counts itself woken. */
static void plain_waiter(long a)
{
	struct job *j = (struct job *)a;
	futex(&j->sh->w[j->arg], FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0);
	__atomic_fetch_add(&j->sh->woken, 1, __ATOMIC_SEQ_CST);
}

static void requeue_and_wake_op(s64 *results, struct shared *sh)
{
	long pids[5];
	sh->w[2] = sh->w[3] = 0;
	sh->woken = 0;
	for (int i = 0; i < 5; i++) {
		pids[i] = spawn(sh, plain_waiter, 2);
		wait_queued(sh, &sh->w[2], 1, i + 1);
	}
	results[FT_CMP_STALE] = futex(&sh->w[2], FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)10, &sh->w[3], 1);
	results[FT_CMP_STALE_LEFT] = queued(&sh->w[2], 1);
	results[FT_REQUEUE] = futex(&sh->w[2], FUTEX_REQUEUE | FUTEX_PRIVATE, 1, (void *)10, &sh->w[3], 0);
	wait_for(sh, &sh->woken, 1);
	results[FT_REQUEUE_MOVED] = queued(&sh->w[3], 1);
	futex(&sh->w[3], FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0);
	for (int i = 0; i < 5; i++)
		reap(pids[i]);

	/* Two waiters on word 4, two on word 5 (which holds 0). */
	sh->w[4] = sh->w[5] = 0;
	sh->woken = 0;
	for (int i = 0; i < 4; i++) {
		pids[i] = spawn(sh, plain_waiter, 4 + i / 2);
		wait_queued(sh, &sh->w[4 + i / 2], 1, i % 2 + 1);
	}
	unsigned long op = (1UL << 28) | (1UL << 12) | (4UL << 24); /* ADD 1, CMP_GT 0 */
	results[FT_WAKE_OP_ZERO] = futex(&sh->w[4], FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)5, &sh->w[5], op);
	results[FT_WAKE_OP_POS] = futex(&sh->w[4], FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)5, &sh->w[5], op);
	for (int i = 0; i < 4; i++)
		reap(pids[i]);
}

/* ---- PI ---- */

static void pi_waiter(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	set_policy(SCHED_NORMAL, 0);
	long r = futex(&sh->w[6], FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	sh->seen = r == 0 ? sh->w[6] : 0;
	futex(&sh->w[6], FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
}

static void pi_handover(s64 *results, struct shared *sh)
{
	sh->w[6] = 0;
	sh->seen = 0;
	u32 me = (u32)user_syscall(NR_GETTID, 0, 0, 0);
	futex(&sh->w[6], FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	long pid = spawn(sh, pi_waiter, 0);
	wait_queued(sh, &sh->w[6], 1, -22); /* a PI waiter is no plain one: the probe refuses */
	for (int i = 0; i < 5000 && sh->w[6] != (me | FUTEX_WAITERS); i++)
		nap(sh);
	nap(sh);
	results[FT_PI_UNLOCK] = futex(&sh->w[6], FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
	reap(pid);
	results[FT_PI_HANDOVER] = sh->seen == ((u32)pid | FUTEX_WAITERS);
}

/* The lock of the inversion case: a PI futex, or a plain futex mutex (0 free, 1 held, 2 held
 * with waiters). */
static void mutex_lock(struct shared *sh, int pi)
{
	u32 *w = &sh->w[7];
	if (pi) {
		futex(w, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
		return;
	}
	u32 zero = 0;
	if (__atomic_compare_exchange_n(w, &zero, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;
	while (__atomic_exchange_n(w, 2, __ATOMIC_ACQUIRE) != 0)
		futex(w, FUTEX_WAIT | FUTEX_PRIVATE, 2, 0, 0, 0);
}

static void mutex_unlock(struct shared *sh, int pi)
{
	u32 *w = &sh->w[7];
	if (pi) {
		futex(w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0);
		return;
	}
	if (__atomic_exchange_n(w, 0, __ATOMIC_RELEASE) == 2)
		futex(w, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
}

static void inv_owner(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	set_policy(SCHED_NORMAL, 0);
	mutex_lock(sh, (int)j->arg);
	sh->ready = 1;
	/* Runs again only when it may: boosted, or once the spinner is through. */
	while (sh->step < 1)
		;
	mutex_unlock(sh, (int)j->arg);
}

static void inv_spinner(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	set_policy(SCHED_FIFO, 30);
	sh->ready = 2;
	s64 end = now_ns() + INVERSION_SPIN_NS;
	while (now_ns() < end)
		;
	sh->spin_done = 1;
}

static void inv_waiter(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	set_policy(SCHED_FIFO, 50);
	mutex_lock(sh, (int)j->arg);
	sh->got_while_spinning = !sh->spin_done;
	mutex_unlock(sh, (int)j->arg);
	sh->ready = 3;
}

static s64 inversion(struct shared *sh, int pi)
{
	sh->w[7] = 0;
	sh->step = 0;
	sh->ready = 0;
	sh->spin_done = 0;
	sh->got_while_spinning = -1;
	long owner = spawn(sh, inv_owner, pi);
	wait_for(sh, &sh->ready, 1);
	long spinner = spawn(sh, inv_spinner, pi);
	wait_for(sh, &sh->ready, 2);
	/* The owner cannot see this until something lets it run. */
	sh->step = 1;
	long waiter_ = spawn(sh, inv_waiter, pi);
	wait_for(sh, &sh->ready, 3);
	wait_for(sh, &sh->spin_done, 1);
	reap(waiter_);
	reap(spinner);
	reap(owner);
	return sh->got_while_spinning;
}

/* ---- Robust lists ---- */

/* Holds w[0] by its id as a robust futex with one listed entry (arg 0), or leaves w[1] as
 * the pending entry with the word 0 (arg 1); then dies when told. */
static void robust_holder(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	u32 me = (u32)user_syscall(NR_GETTID, 0, 0, 0);
	unsigned long *head = sh->robust_head;
	if (j->arg) {
		sh->w[1] = 0;
		head[0] = (unsigned long)head;
		head[1] = 0; /* the entry is the word itself */
		head[2] = (unsigned long)&sh->w[1];
	} else {
		sh->w[0] = me;
		/* A record of its own links back to the head; its offset reaches the word. */
		sh->robust_rec[0] = (unsigned long)head;
		head[0] = (unsigned long)sh->robust_rec;
		head[1] = (unsigned long)&sh->w[0] - (unsigned long)sh->robust_rec;
		head[2] = 0;
	}
	user_syscall(NR_SET_ROBUST_LIST, (long)head, sizeof(unsigned long) * 3, 0);
	sh->ready = 1;
	while (sh->step < 1)
		nap(sh);
}

static void robust_waiter(long a)
{
	struct job *j = (struct job *)a;
	u32 *w = &j->sh->w[j->arg];
	futex(w, FUTEX_WAIT, *w, 0, 0, 0);
	__atomic_fetch_add(&j->sh->woken, 1, __ATOMIC_SEQ_CST);
}

/* A thread holding 2100 words in a list that loops back into itself. */
static void loop_holder(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	u32 me = (u32)user_syscall(NR_GETTID, 0, 0, 0);
	/* Each record: the next pointer, then the word. */
	unsigned long *rec = (unsigned long *)j->arg;
	for (int i = 0; i < LOOP_ENTRIES; i++) {
		rec[2 * i] = (unsigned long)&rec[2 * (i + 1 < LOOP_ENTRIES ? i + 1 : 10)];
		*(u32 *)&rec[2 * i + 1] = me;
	}
	unsigned long *head = sh->robust_head;
	head[0] = (unsigned long)rec;
	head[1] = sizeof(unsigned long);
	head[2] = 0;
	user_syscall(NR_SET_ROBUST_LIST, (long)head, sizeof(unsigned long) * 3, 0);
}

static void unprivileged_get(long a)
{
	struct job *j = (struct job *)a;
	struct shared *sh = j->sh;
	long r = user_syscall(NR_SETRESUID, 1000, 1000, 1000);
	sh->ret = r ? (s32)r : (s32)user_syscall(NR_GET_ROBUST_LIST, j->arg, (long)&sh->head_out, (long)&sh->len_out);
}

static void robust(s64 *results, struct shared *sh, unsigned long *loop_area)
{
	/* Held with two waiters: the death marks it and wakes one. */
	sh->ready = 0;
	sh->step = 0;
	sh->woken = 0;
	long holder = spawn(sh, robust_holder, 0);
	wait_for(sh, &sh->ready, 1);
	sh->w[0] |= FUTEX_WAITERS;
	long w1 = spawn(sh, robust_waiter, 0), w2 = spawn(sh, robust_waiter, 0);
	wait_queued(sh, &sh->w[0], 0, 2);
	sh->step = 1;
	reap(holder);
	wait_for(sh, &sh->woken, 1);
	nap(sh);
	results[FT_ROBUST_WORD] = sh->w[0];
	results[FT_ROBUST_WOKEN] = sh->woken;
	futex(&sh->w[0], FUTEX_WAKE, 10, 0, 0, 0);
	reap(w1);
	reap(w2);

	/* A pending entry whose word is already 0: one waiter woken, the word left alone. */
	sh->ready = 0;
	sh->step = 0;
	sh->woken = 0;
	holder = spawn(sh, robust_holder, 1);
	wait_for(sh, &sh->ready, 1);
	w1 = spawn(sh, robust_waiter, 1);
	wait_queued(sh, &sh->w[1], 0, 1);
	sh->step = 1;
	reap(holder);
	wait_for(sh, &sh->woken, 1);
	results[FT_PENDING_WORD] = sh->w[1];
	results[FT_PENDING_WOKEN] = sh->woken;
	reap(w1);

	/* A looped list: 2048 entries handled, then the walk stops. */
	holder = spawn(sh, loop_holder, (long)loop_area);
	reap(holder);
	u32 last = *(u32 *)&loop_area[2 * (ROBUST_LIMIT - 1) + 1];
	u32 next = *(u32 *)&loop_area[2 * ROBUST_LIMIT + 1];
	results[FT_LOOP_LAST] = last == FUTEX_OWNER_DIED;
	results[FT_LOOP_NEXT] = next != 0 && !(next & FUTEX_OWNER_DIED);

	/* Another user may not read a root process's head. */
	holder = spawn(sh, unprivileged_get, user_syscall(NR_GETPID, 0, 0, 0));
	reap(holder);
	results[FT_ROBUST_EPERM] = sh->ret;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long size = 4096 + NR_STACKS * STACK_SIZE + 4096 + LOOP_ENTRIES * 2 * sizeof(unsigned long) + 4096;
	char *buf = (char *)user_syscall6(NR_MMAP, 0, (long)size, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	if ((unsigned long)buf > -4096UL) {
		results[FT_SETUP] = (long)buf;
		return 1;
	}
	struct shared *sh = (struct shared *)buf;
	sh->results = results;
	sh->jobs = (struct job *)(buf + 2048);
	sh->stacks = buf + 4096;
	unsigned long *loop_area = (unsigned long *)(sh->stacks + NR_STACKS * STACK_SIZE + 4096);
	unsigned long cpu0[2] = {1, 0};
	long r = user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(cpu0), (long)cpu0);
	if (!r)
		r = set_policy(SCHED_FIFO, 90);
	results[FT_SETUP] = r;
	if (r)
		return 2;
	/* The mode picks the groups to run (bits 0 to 3); the suite runs each in a process of
	 * its own. */
	if (mode & 1)
		wake_order(results, sh);
	if (mode & 2)
		requeue_and_wake_op(results, sh);
	if (mode & 4) {
		pi_handover(results, sh);
		results[FT_INVERSION_PI] = inversion(sh, 1);
		results[FT_INVERSION_PLAIN] = inversion(sh, 0);
	}
	if (mode & 8)
		robust(results, sh, loop_area);
	results[FT_DONE] = 0x600d;
	return 0;
}
