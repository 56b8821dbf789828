/* The POSIX clocks by id: the clock descriptions (one per static id, one for the CPU-time
 * clocks of negative ids), the encoding of CPU-time clock ids, and the user-visible calls. */
#ifndef OMBRI_POSIX_TIMERS_H
#define OMBRI_POSIX_TIMERS_H

#include <ombri/alarmtimer.h>
#include <ombri/hrtimer.h>
#include <ombri/ktime.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/time64.h>
#include <ombri/timerqueue.h>
#include <ombri/posix-timers_types.h>

struct __kernel_timex;
struct k_itimer;
struct pid;
struct restart_block;
struct sigqueue;
struct signal_struct;
struct kernel_siginfo;
struct task_struct;

/* CPU-time clock ids: bits 0-1 the sample kind, bit 2 a thread (not process) clock, the bits
 * above the complement of the pid (0 = the caller). Kind 3 in the low three bits of a
 * negative id marks a descriptor clock instead. */
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CLOCKFD CPUCLOCK_MAX
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((clockid_t)(~(unsigned int)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

/* How many static clock ids there are (10 is unused). */
#define MAX_CLOCKS 12

/* One clock's operations; an empty slot is an operation the clock does not offer. */
struct k_clock {
	int (*getres)(const clockid_t which_clock, struct timespec64 *tp);
	int (*set)(const clockid_t which_clock, const struct timespec64 *tp);
	int (*get)(const clockid_t which_clock, struct timespec64 *tp);
	int (*adjust)(const clockid_t which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nanosleep)(const clockid_t which_clock, int flags, const struct timespec64 *rqtp);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_delete)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

/* A timer on a CPU-time clock: queued on its target's base of the sample kind, with the
 * expiry in nanoseconds of that kind. */
struct cpu_timer {
	struct timerqueue_node node;
	struct timerqueue_head *head;
	/* The thread, or the process's leader, whose time it measures (a reference is held). */
	struct task_struct *task;
	/* On the tick's local list of timers to fire. */
	struct list_head elist;
	int firing;
};

/* The process's interval timer on CPU time (ITIMER_PROF, ITIMER_VIRTUAL), in ns. */
struct cpu_itimer {
	u64 expires;
	u64 incr;
};

/* A POSIX timer of a process. */
struct k_itimer {
	struct list_head list;
	struct hlist_node t_hash;
	spinlock_t it_lock;
	const struct k_clock *kclock;
	clockid_t it_clock;
	int it_id;
	int it_active;
	s64 it_overrun;
	s64 it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	ktime_t it_interval;
	/* The owning process; cleared when the timer is deleted. */
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
		} real;
		struct cpu_timer cpu;
		struct {
			struct alarm alarmtimer;
		} alarm;
	} it;
	struct rcu_head rcu;
};

/* The requeue counter's bit 0 marks a timer whose signal is queued and still to be
 * delivered; the counter itself tells a queued signal from a stale one. */
#define REQUEUE_PENDING 1

static inline void posix_cputimers_init(struct posix_cputimers *pct)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++) {
		pct->bases[i].nextevt = CPU_TIMER_NONE;
		timerqueue_init_head(&pct->bases[i].tqhead);
	}
	pct->timers_active = 0;
	pct->expiry_active = 0;
}

/* The real-time CPU-time limit's watchdog: a thread timer on the scheduler clock due at
 * `runtime`, so the next look at the thread's timers checks the limit. */
static inline void posix_cputimers_rt_watchdog(struct posix_cputimers *pct, u64 runtime)
{
	pct->bases[CPUCLOCK_SCHED].nextevt = runtime;
	__atomic_store_n(&pct->timers_active, 1, __ATOMIC_RELAXED);
}

__BEGIN_DECLS
extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_posix_dynamic;
extern const struct k_clock clock_process;
extern const struct k_clock clock_thread;
extern const struct k_clock alarm_clock;

/* Sends the timer's signal; true when the target ignores it, so that no delivery will
 * re-arm the timer. */
bool posix_timer_event(struct k_itimer *timr, int si_private);
/* Signal delivery of a timer signal whose entry asks for it: re-arms a periodic timer. */
void posixtimer_rearm(struct kernel_siginfo *info);
/* The teardown of a process's POSIX timers when its last thread exits. */
void exit_itimers(struct signal_struct *sig);
/* The interval timers: ITIMER_REAL's expiry, and the re-arm on SIGALRM's dequeue. */
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
void itimer_real_rearm(struct signal_struct *sig);
/* Copies a sleep's remaining time to where the restart block says; -ERESTART_RESTARTBLOCK
 * when done, -EFAULT when the copy failed. */
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);
long hrtimer_nanosleep(const struct timespec64 *rqtp, const enum hrtimer_mode mode, const clockid_t clockid);
/* CPU timers and limits. */
void run_posix_cpu_timers(void);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, u64 *newval, u64 *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
/* Arms the process CPU timers the group's RLIMIT_CPU asks for (fork). */
void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit);

/* The description of a clock id, or none for an id that names no clock. */
const struct k_clock *clockid_to_kclock(const clockid_t id);
/* The settimeofday path: checks, the security hook, then the time and the zone. */
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);

/* The time system calls by their bodies, for the kernel and its tests. */
struct old_timespec32;
struct old_timeval32;
struct old_timex32;
long sys_gettimeofday(struct __kernel_old_timeval *tv, struct timezone *tz);
long sys_settimeofday(struct __kernel_old_timeval *tv, struct timezone *tz);
long sys_adjtimex(struct __kernel_timex *txc_p);
long sys_clock_settime(const clockid_t which_clock, const struct __kernel_timespec *tp);
long sys_clock_gettime(const clockid_t which_clock, struct __kernel_timespec *tp);
long sys_clock_getres(const clockid_t which_clock, struct __kernel_timespec *tp);
long sys_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *utx);
long compat_sys_gettimeofday(struct old_timeval32 *tv, struct timezone *tz);
long compat_sys_settimeofday(struct old_timeval32 *tv, struct timezone *tz);
long compat_sys_adjtimex(struct old_timex32 *utp);
long compat_sys_clock_settime32(clockid_t which_clock, struct old_timespec32 *tp);
long compat_sys_clock_gettime32(clockid_t which_clock, struct old_timespec32 *tp);
long compat_sys_clock_getres_time32(clockid_t which_clock, struct old_timespec32 *tp);
long compat_sys_clock_adjtime32(clockid_t which_clock, struct old_timex32 *utp);
long compat_sys_clock_settime64(clockid_t which_clock, const struct __kernel_timespec *tp);
long compat_sys_clock_gettime64(clockid_t which_clock, struct __kernel_timespec *tp);
long compat_sys_clock_getres_time64(clockid_t which_clock, struct __kernel_timespec *tp);
long compat_sys_clock_adjtime64(clockid_t which_clock, struct __kernel_timex *utx);
struct __kernel_old_itimerval;
struct sigevent;
long sys_getitimer(int which, struct __kernel_old_itimerval *value);
long sys_setitimer(int which, struct __kernel_old_itimerval *value, struct __kernel_old_itimerval *ovalue);
long sys_nanosleep(struct __kernel_timespec *rqtp, struct __kernel_timespec *rmtp);
long sys_clock_nanosleep(const clockid_t which_clock, int flags, const struct __kernel_timespec *rqtp,
			 struct __kernel_timespec *rmtp);
long sys_timer_create(const clockid_t which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const struct __kernel_itimerspec *new_setting,
		       struct __kernel_itimerspec *old_setting);
long sys_timer_gettime(int timer_id, struct __kernel_itimerspec *setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
__END_DECLS

#endif
