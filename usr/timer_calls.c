/* The sleep and timer calls as a user program makes them, built for both ABIs: nanosleep
 * and clock_nanosleep with their refusals, interruptions and restart after a stop; POSIX
 * timers with their signals and overruns; the interval timers on CPU time; the CPU-time
 * limit. The mode (argv[1]) picks the group; every answer goes into the results area,
 * which handlers reach by its fixed address. */
#include "lib/user.h"

#include "timer_calls_slots.h"

#define UNUSED_IN_A32 __attribute__((unused))

#if USER_ABI_64
#define NR_NANOSLEEP 101
#define NR_GETITIMER 102
#define NR_SETITIMER 103
#define NR_TIMER_CREATE 107
#define NR_TIMER_GETTIME 108
#define NR_TIMER_GETOVERRUN 109
#define NR_TIMER_SETTIME 110
#define NR_TIMER_DELETE 111
#define NR_CLOCK_GETTIME 113
#define NR_CLOCK_NANOSLEEP 115
#define NR_KILL 129
#define NR_RT_SIGSUSPEND 133
#define NR_RT_SIGACTION 134
#define NR_RT_SIGPROCMASK 135
#define NR_SETRLIMIT 164
#define NR_GETPID 172
#define NR_GETPPID 173
#define NR_CLONE 220
#define NR_WAIT4 260
/* The siginfo timer fields: after the 16-byte header. */
#define SI_TID_OFF 16
#define SI_OVERRUN_OFF 20
#define SI_VALUE_OFF 24
#else
#define NR_NANOSLEEP 162
#define NR_GETITIMER 105
#define NR_SETITIMER 104
#define NR_TIMER_CREATE 257
#define NR_TIMER_SETTIME 258
#define NR_TIMER_GETTIME 259
#define NR_TIMER_GETOVERRUN 260
#define NR_TIMER_DELETE 261
#define NR_CLOCK_GETTIME 263
#define NR_CLOCK_NANOSLEEP 265
#define NR_KILL 37
#define NR_RT_SIGSUSPEND 179
#define NR_RT_SIGACTION 174
#define NR_RT_SIGPROCMASK 175
#define NR_SETRLIMIT 75
#define NR_GETPID 20
#define NR_GETPPID 64
#define NR_CLONE 120
#define NR_WAIT4 114
#define SI_TID_OFF 12
#define SI_OVERRUN_OFF 16
#define SI_VALUE_OFF 20
#endif

#define SIGKILL 9
#define SIGUSR1 10
#define SIGALRM 14
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGXCPU 24
#define SIGVTALRM 26
#define SA_SIGINFO 4
#define SA_RESTORER 0x04000000
#define SIG_IGN 1
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIGEV_SIGNAL 0
#define SIGEV_THREAD_ID 4
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define TIMER_ABSTIME 1
#define RLIMIT_CPU 0

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_ALARM 8
/* The caller's process clocks of user + system time and of user time. */
#define CLOCK_OWN_PROF (-8)
#define CLOCK_OWN_VIRT (-7)

#define MS 1000000LL

#define RESULTS_ADDR 0x404000UL

struct user_timespec {
	long tv_sec;
	long tv_nsec;
};
struct user_itimerspec {
	struct user_timespec interval, value;
};
struct user_timeval {
	long tv_sec;
	long tv_usec;
};
struct user_itimerval {
	struct user_timeval interval, value;
};
struct user_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	u32 mask[2];
};
struct user_sigevent {
	unsigned long value;
	int signo;
	int notify;
	int tid;
	int pad[12];
};
struct user_rlimit {
	unsigned long cur, max;
};

static s64 *results(void) { return (s64 *)RESULTS_ADDR; }

static long sys(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }

#if USER_ABI_64
__attribute__((naked)) static void sig_restorer(void)
{
	__asm__ __volatile__("mov x8, #139\n"
			     "svc #0\n");
}
#else
__attribute__((naked)) static void sig_restorer(void)
{
	__asm__ __volatile__("mov r7, #173\n"
			     "svc #0\n");
}
#endif

static long set_action(int sig, void *handler, unsigned long flags)
{
	/* Always the siginfo frame: the restorer is rt_sigreturn's (a 32-bit handler without
	 * SA_SIGINFO would get the old frame, which sigreturn undoes). */
	struct user_sigaction sa = {handler, flags | SA_SIGINFO | SA_RESTORER, (void *)sig_restorer, {0, 0}};
	return sys(NR_RT_SIGACTION, sig, (long)&sa, 0, 8);
}

static s64 clock_ns(int clock)
{
	struct user_timespec ts = {0, 0};
	sys(NR_CLOCK_GETTIME, clock, (long)&ts, 0, 0);
	return (s64)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static s64 now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

/* Milliseconds as a timespec, without a division (the 32-bit build has no divide helpers). */
static struct user_timespec ts_of_ms(long ms)
{
	struct user_timespec ts = {0, 0};
	while (ms >= 1000) {
		ts.tv_sec++;
		ms -= 1000;
	}
	ts.tv_nsec = ms * 1000000L;
	return ts;
}

static void ts_add_ms(struct user_timespec *ts, long ms)
{
	ts->tv_nsec += ms * 1000000L;
	while (ts->tv_nsec >= 1000000000L) {
		ts->tv_sec++;
		ts->tv_nsec -= 1000000000L;
	}
}

#if !USER_ABI_64
/* What the compiler calls to clear a structure in the 32-bit ABI. */
void __aeabi_memclr8(void *d, unsigned long n) { memset(d, 0, n); }
void __aeabi_memclr4(void *d, unsigned long n) { memset(d, 0, n); }
void __aeabi_memclr(void *d, unsigned long n) { memset(d, 0, n); }
#endif

static s64 ns_of(const struct user_timespec *ts) { return (s64)ts->tv_sec * 1000000000LL + ts->tv_nsec; }

static long nanosleep_ms(long ms)
{
	struct user_timespec req = ts_of_ms(ms);
	return sys(NR_NANOSLEEP, (long)&req, 0, 0, 0);
}

static long block(int sig, int how)
{
	u32 set[2] = {0, 0};
	set[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
	return sys(NR_RT_SIGPROCMASK, how, (long)set, 0, 8);
}

/* Waits for a signal with every signal open, as pause() would. */
static long suspend(void)
{
	u32 none[2] = {0, 0};
	return sys(NR_RT_SIGSUSPEND, (long)none, 8, 0, 0);
}

static long fork_child(void) { return sys(NR_CLONE, SIGCHLD, 0, 0, 0); }

static void on_alarm(int sig) { (void)sig; results()[S_ALARMS]++; }

/* A timer's signal: what its siginfo says. */
static void on_timer(int sig, void *info, void *uc)
{
	(void)uc;
	const unsigned char *si = (const unsigned char *)info;
	s64 *r = results();
	r[T_SIGNO] = sig;
	r[T_CODE] = *(const int *)(si + 8);
	r[T_TID] = *(const int *)(si + SI_TID_OFF);
	r[T_VALUE] = *(const int *)(si + SI_VALUE_OFF);
	r[T_HANDLED]++;
}

static void on_ignored_timer(int sig, void *info, void *uc)
{
	(void)sig;
	(void)uc;
	const unsigned char *si = (const unsigned char *)info;
	s64 *r = results();
	r[T_IGNORED_OVERRUN] = *(const int *)(si + SI_OVERRUN_OFF);
	r[T_GETOVERRUN] = sys(NR_TIMER_GETOVERRUN, *(const int *)(si + SI_TID_OFF), 0, 0, 0);
}

static void on_vtalrm(int sig)
{
	(void)sig;
	s64 *r = results();
	if (!r[C_VIRT_SIGNALS]++)
		r[C_VIRT_AT_SIGNAL] = clock_ns(CLOCK_OWN_VIRT);
}

static void on_xcpu(int sig)
{
	(void)sig;
	s64 *r = results();
	if (r[L_XCPU] < 2)
		r[L_XCPU_PROF_NS + r[L_XCPU]] = clock_ns(CLOCK_OWN_PROF);
	r[L_XCPU]++;
}

static void sleeps(s64 *r)
{
	s64 t0 = now_ns();
	r[S_SLEEP_RET] = nanosleep_ms(20);
	r[S_SLEEP_NS] = now_ns() - t0;
	struct user_timespec bad = {0, 1000000000L};
	r[S_SLEEP_BAD_NSEC] = sys(NR_NANOSLEEP, (long)&bad, 0, 0, 0);
	struct user_timespec neg = {0, -1};
	r[S_SLEEP_NEG_NSEC] = sys(NR_NANOSLEEP, (long)&neg, 0, 0, 0);
	r[S_SLEEP_FAULT] = sys(NR_NANOSLEEP, 16, 0, 0, 0);

	/* A signal 10 ms into a 1 s sleep: -EINTR and the rest of the second. */
	set_action(SIGALRM, (void *)on_alarm, 0);
	struct user_itimerval it = {{0, 0}, {0, 10000}};
	sys(NR_SETITIMER, ITIMER_REAL, (long)&it, 0, 0);
	struct user_timespec req = ts_of_ms(1000), rem = {0, 0};
	r[S_INTR_RET] = sys(NR_NANOSLEEP, (long)&req, (long)&rem, 0, 0);
	r[S_INTR_REM_NS] = ns_of(&rem);
	sys(NR_SETITIMER, ITIMER_REAL, (long)&it, 0, 0);
	rem.tv_sec = rem.tv_nsec = 0;
	r[S_CLOCK_INTR_RET] = sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&req, (long)&rem);
	r[S_CLOCK_INTR_REM_NS] = ns_of(&rem);

	struct user_timespec short_req = ts_of_ms(1);
	r[S_ALARM_SLEEP] = sys(NR_CLOCK_NANOSLEEP, CLOCK_REALTIME_ALARM, 0, (long)&short_req, 0);
	r[S_THREAD_CLOCK_SLEEP] = sys(NR_CLOCK_NANOSLEEP, CLOCK_THREAD_CPUTIME_ID, 0, (long)&short_req, 0);
	/* An absolute sleep on the wall clock ends at its time, not before. */
	struct user_timespec until = {0, 0};
	sys(NR_CLOCK_GETTIME, CLOCK_REALTIME, (long)&until, 0, 0);
	ts_add_ms(&until, 15);
	r[S_ABS_SLEEP_RET] = sys(NR_CLOCK_NANOSLEEP, CLOCK_REALTIME, TIMER_ABSTIME, (long)&until, 0);
	r[S_ABS_SLEEP_LATE_NS] = clock_ns(CLOCK_REALTIME) - ns_of(&until);

	/* A null new value disarms (with a warning): the old one comes back. */
	struct user_itimerval later = {{0, 0}, {5, 0}}, old = {{0, 0}, {0, 0}};
	sys(NR_SETITIMER, ITIMER_REAL, (long)&later, 0, 0);
	r[S_SETITIMER_NULL] = sys(NR_SETITIMER, ITIMER_REAL, 0, (long)&old, 0);
	struct user_itimerval now = {{1, 1}, {1, 1}};
	sys(NR_GETITIMER, ITIMER_REAL, (long)&now, 0, 0);
	r[S_SETITIMER_NULL_OLD_US] = (s64)old.value.tv_sec * 1000000 + old.value.tv_usec;
	if (now.value.tv_sec || now.value.tv_usec)
		r[S_SETITIMER_NULL_OLD_US] = -1;

	/* A child stopped and continued in the middle of a 100 ms sleep still sleeps it all. */
	long pid = fork_child();
	if (pid == 0) {
		s64 c0 = now_ns();
		long ret = nanosleep_ms(100);
		r[S_STOPPED_NS] = now_ns() - c0;
		r[S_STOPPED_RET] = ret;
		for (;;)
			user_syscall(USER_NR_EXIT, ret ? 1 : 0, 0, 0);
	}
	nanosleep_ms(20);
	sys(NR_KILL, pid, SIGSTOP, 0, 0);
	nanosleep_ms(30);
	sys(NR_KILL, pid, SIGCONT, 0, 0);
	int status = -1;
	sys(NR_WAIT4, pid, (long)&status, 0, 0);
	r[S_STOPPED_STATUS] = status;
}

static void timers(s64 *r)
{
	int id = -1;
	r[T_CREATE_10] = sys(NR_TIMER_CREATE, 10, 0, (long)&id, 0);
	r[T_CREATE_RAW] = sys(NR_TIMER_CREATE, CLOCK_MONOTONIC_RAW, 0, (long)&id, 0);
	r[T_CREATE_ALARM] = sys(NR_TIMER_CREATE, CLOCK_REALTIME_ALARM, 0, (long)&id, 0);

	/* Without a sigevent: SIGALRM, SI_TIMER, the id as the value. */
	set_action(SIGALRM, (void *)on_timer, SA_SIGINFO);
	block(SIGALRM, SIG_BLOCK);
	r[T_CREATE] = sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, (long)&id, 0);
	r[T_ID] = id;
	struct user_itimerspec once = {{0, 0}, {0, 5000000L}};
	struct user_itimerspec bad = {{0, 0}, {0, 1000000000L}};
	r[T_SETTIME_BAD] = sys(NR_TIMER_SETTIME, id, 0, (long)&bad, 0);
	sys(NR_TIMER_SETTIME, id, 0, (long)&once, 0);
	while (!r[T_HANDLED])
		suspend();
	block(SIGALRM, SIG_UNBLOCK);
	struct user_itimerspec cur = {{1, 1}, {1, 1}};
	sys(NR_TIMER_GETTIME, id, (long)&cur, 0, 0);
	r[T_FIRED_GETTIME] = ns_of(&cur.interval) + ns_of(&cur.value);
	r[T_DELETE] = sys(NR_TIMER_DELETE, id, 0, 0, 0);
	r[T_DELETE_AGAIN] = sys(NR_TIMER_DELETE, id, 0, 0, 0);

	/* A thread of another process cannot be a timer's target. */
	struct user_sigevent ev = {0, SIGUSR1, SIGEV_SIGNAL | SIGEV_THREAD_ID, (int)sys(NR_GETPPID, 0, 0, 0, 0), {0}};
	r[T_OTHER_PROCESS_TID] = sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id, 0);

	/* A 1 ms periodic timer whose signal is ignored for 40 ms: when the signal is taken
	 * again, its overrun counts the periods that went by. */
	set_action(SIGUSR1, (void *)SIG_IGN, 0);
	struct user_sigevent usr1 = {7, SIGUSR1, SIGEV_SIGNAL, 0, {0}};
	int pid_timer = -1;
	sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&usr1, (long)&pid_timer, 0);
	struct user_itimerspec periodic = {{0, 1000000L}, {0, 1000000L}};
	sys(NR_TIMER_SETTIME, pid_timer, 0, (long)&periodic, 0);
	nanosleep_ms(40);
	block(SIGUSR1, SIG_BLOCK);
	set_action(SIGUSR1, (void *)on_ignored_timer, SA_SIGINFO);
	r[T_IGNORED_OVERRUN] = -1;
	while (r[T_IGNORED_OVERRUN] < 0)
		suspend();
	sys(NR_TIMER_DELETE, pid_timer, 0, 0, 0);
}

static void cpu_time(s64 *r)
{
	set_action(SIGVTALRM, (void *)on_vtalrm, 0);
	struct user_itimerval it = {{0, 0}, {0, 10000}};
	sys(NR_SETITIMER, ITIMER_VIRTUAL, (long)&it, 0, 0);
	struct user_itimerval left = {{0, 0}, {0, 0}};
	sys(NR_GETITIMER, ITIMER_VIRTUAL, (long)&left, 0, 0);
	r[C_VIRT_LEFT_US] = (s64)left.value.tv_sec * 1000000 + left.value.tv_usec;
	/* Spins in user mode until the signal, for 5 s of monotonic time at most. */
	volatile s64 *signals = &r[C_VIRT_SIGNALS];
	s64 give_up = now_ns() + 5000 * MS;
	while (!*signals && now_ns() < give_up)
		;
}

static void cpu_limit(s64 *r)
{
	long pid = fork_child();
	if (pid == 0) {
		set_action(SIGXCPU, (void *)on_xcpu, 0);
		struct user_rlimit lim = {1, 3};
		sys(NR_SETRLIMIT, RLIMIT_CPU, (long)&lim, 0, 0);
		for (;;)
			r[L_LAST_PROF_NS] = clock_ns(CLOCK_OWN_PROF);
	}
	int status = -1;
	sys(NR_WAIT4, pid, (long)&status, 0, 0);
	r[L_STATUS] = status;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	if ((unsigned long)r != RESULTS_ADDR)
		return 2;
	switch (mode) {
	case MODE_SLEEPS:
		sleeps(r);
		break;
	case MODE_TIMERS:
		timers(r);
		break;
	case MODE_CPU:
		cpu_time(r);
		break;
	case MODE_RLIMIT:
		cpu_limit(r);
		break;
	default:
		return 3;
	}
	r[S_DONE] = 1;
	return 0;
}
