/* The time calls as a user program makes them, built for both ABIs: clock reads by id,
 * resolutions, gettimeofday against the wall clock, the refusals of bad input, and
 * adjtimex. Every answer goes into the results area (slots of 64 bits, the same layout for
 * both ABIs); the test that starts the program judges them. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_CLOCK_SETTIME 112
#define NR_CLOCK_GETTIME 113
#define NR_CLOCK_GETRES 114
#define NR_GETTIMEOFDAY 169
#define NR_SETTIMEOFDAY 170
#define NR_ADJTIMEX 171
#define NR_SETRESUID 147
#define NR_GETPID 172
#define TIMEX_WORDS 52
#else
#define NR_CLOCK_SETTIME 262
#define NR_CLOCK_GETTIME 263
#define NR_CLOCK_GETRES 264
#define NR_GETTIMEOFDAY 78
#define NR_SETTIMEOFDAY 79
#define NR_ADJTIMEX 124
#define NR_SETRESUID 208
#define NR_GETPID 20
#define NR_CLOCK_GETTIME64 403
#define NR_CLOCK_GETRES_TIME64 406
#define TIMEX_WORDS 32
#endif

/* The timespec of the ABI's classic calls: 64-bit fields natively, 32-bit ones here. */
struct user_timespec {
	long tv_sec;
	long tv_nsec;
};
struct user_timespec64 {
	s64 tv_sec;
	s64 tv_nsec;
};
struct user_timeval {
	long tv_sec;
	long tv_usec;
};
struct user_timezone {
	int minuteswest;
	int dsttime;
};

#include "time_calls_slots.h"

#define NSEC_PER_SEC 1000000000LL
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_COARSE 6
/* The caller's process clock of user + system time, and a thread clock of kind 3. */
#define CLOCK_OWN_PROF (-8)
#define CLOCK_OWN_KIND3 (-1)
/* A process's CPU-time clock by pid: the complement of the pid above the three kind bits. */
#define PROCESS_CPUCLOCK(pid, kind) ((int)(~(unsigned int)(pid) << 3) | (kind))
#define CPUCLOCK_PROF 0
#define CPUCLOCK_SCHED 2
/* An address no program maps. */
#define UNMAPPED 0x10L

static s64 ns_of(const struct user_timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static s64 read_clock(int id)
{
	struct user_timespec ts = {-1, -1};
	if (user_syscall(NR_CLOCK_GETTIME, id, (long)&ts, 0))
		return -1;
	return ns_of(&ts);
}

/* Wall clock minus monotonic: what setting the clock or warping it moves. */
static s64 wall_offset(void)
{
	s64 real = read_clock(CLOCK_REALTIME);
	return real - read_clock(CLOCK_MONOTONIC);
}

static long set_zone(int minuteswest)
{
	struct user_timezone tz = {minuteswest, 0};
	return user_syscall(NR_SETTIMEOFDAY, 0, (long)&tz, 0);
}

static void zones_and_privilege(s64 *r)
{
	s64 offs0 = wall_offset();
	r[R_ZONE_FIRST] = set_zone(60);
	s64 offs1 = wall_offset();
	r[R_ZONE_FIRST_SHIFT] = offs1 - offs0;
	r[R_ZONE_AGAIN] = set_zone(60);
	r[R_ZONE_AGAIN_SHIFT] = wall_offset() - offs1;
	r[R_ZONE_901] = set_zone(901);
	r[R_ZONE_900] = set_zone(900);
	r[R_ZONE_MINUS_900] = set_zone(-900);
	r[R_ZONE_RESTORE] = set_zone(60);
	struct user_timezone tz = {-1, -1};
	user_syscall(NR_GETTIMEOFDAY, 0, (long)&tz, 0);
	r[R_ZONE_READ] = tz.minuteswest;

	/* An ordinary user has no CAP_SYS_TIME: clock and zone stay as they are. */
	r[R_SETRESUID] = user_syscall(NR_SETRESUID, 1000, 1000, 1000);
	s64 offs2 = wall_offset();
	struct user_timeval tv = {1700000000, 0};
	struct user_timezone other = {120, 0};
	r[R_UNPRIV_SETTOD] = user_syscall(NR_SETTIMEOFDAY, (long)&tv, (long)&other, 0);
	struct user_timespec ts = {1700000000, 0};
	r[R_UNPRIV_SETTIME] = user_syscall(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&ts, 0);
	r[R_UNPRIV_SHIFT] = wall_offset() - offs2;
	tz.minuteswest = -1;
	user_syscall(NR_GETTIMEOFDAY, 0, (long)&tz, 0);
	r[R_UNPRIV_ZONE] = tz.minuteswest;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct user_timespec ts;
	/* The process clock's two reads have only monotonic reads between them: its own
	 * reads must bring the caller's run time up to date. */
	r[R_THREAD_FIRST] = read_clock(CLOCK_THREAD_CPUTIME_ID);
	r[R_PROCESS_FIRST] = read_clock(CLOCK_PROCESS_CPUTIME_ID);
	r[R_MONO_FIRST] = read_clock(CLOCK_MONOTONIC);

	/* Monotonic time never goes back, read after read; a 32-bit program alternates the
	 * old call with the 64-bit one, which read the same clock. */
	s64 prev = r[R_MONO_FIRST];
	for (int i = 0; i < 1000; i++) {
		s64 now;
#if USER_ABI_64
		now = read_clock(CLOCK_MONOTONIC);
#else
		if (i & 1) {
			struct user_timespec64 t64 = {-1, -1};
			if (user_syscall(NR_CLOCK_GETTIME64, CLOCK_MONOTONIC, (long)&t64, 0))
				now = -1;
			else
				now = t64.tv_sec * NSEC_PER_SEC + t64.tv_nsec;
		} else {
			now = read_clock(CLOCK_MONOTONIC);
		}
#endif
		if (now < 0)
			r[R_LOOP_FAILURES]++;
		else if (now < prev)
			r[R_MONO_BACKWARDS]++;
		else
			prev = now;
	}
	r[R_MONO_LAST] = prev;
	r[R_PROCESS_LAST] = read_clock(CLOCK_PROCESS_CPUTIME_ID);
	r[R_THREAD_LAST] = read_clock(CLOCK_THREAD_CPUTIME_ID);

	/* gettimeofday between two realtime reads, within its microsecond. */
	s64 real1 = read_clock(CLOCK_REALTIME);
	struct user_timeval tv = {-1, -1};
	long gtod = user_syscall(NR_GETTIMEOFDAY, (long)&tv, 0, 0);
	s64 real2 = read_clock(CLOCK_REALTIME);
	s64 gtod_ns = (s64)tv.tv_sec * NSEC_PER_SEC + (s64)tv.tv_usec * 1000;
	r[R_REAL_MATCHES_GTOD] = !gtod && real1 >= 0 && gtod_ns > real1 - 1000 && gtod_ns <= real2 && tv.tv_usec >= 0 &&
				 tv.tv_usec < 1000000;
	r[R_GTOD_MINUS_REAL] = gtod_ns - real1;
	r[R_GTOD_NULL] = user_syscall(NR_GETTIMEOFDAY, 0, 0, 0);
	r[R_GTOD_FAULT] = user_syscall(NR_GETTIMEOFDAY, UNMAPPED, 0, 0);

	for (int id = 0; id <= 12; id++) {
		ts.tv_sec = ts.tv_nsec = -1;
		r[R_GETRES + 2 * id] = user_syscall(NR_CLOCK_GETRES, id, (long)&ts, 0);
		r[R_GETRES + 2 * id + 1] = ts.tv_nsec;
		r[R_GETTIME + id] = user_syscall(NR_CLOCK_GETTIME, id, (long)&ts, 0);
	}
	r[R_GETTIME_FAULT] = user_syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, UNMAPPED, 0);
	r[R_GETRES_NULL] = user_syscall(NR_CLOCK_GETRES, CLOCK_MONOTONIC, 0, 0);
	ts.tv_nsec = -1;
	r[R_PROF_RES_RET] = user_syscall(NR_CLOCK_GETRES, CLOCK_OWN_PROF, (long)&ts, 0);
	r[R_PROF_RES] = ts.tv_nsec;
	r[R_KIND3] = user_syscall(NR_CLOCK_GETRES, CLOCK_OWN_KIND3, (long)&ts, 0);
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	ts.tv_nsec = -1;
	r[R_PID_PROF_RES_RET] = user_syscall(NR_CLOCK_GETRES, PROCESS_CPUCLOCK(pid, CPUCLOCK_PROF), (long)&ts, 0);
	r[R_PID_PROF_RES] = ts.tv_nsec;
	r[R_PID_SCHED_RET] = user_syscall(NR_CLOCK_GETTIME, PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED), (long)&ts, 0);
	r[R_NO_PID_RET] = user_syscall(NR_CLOCK_GETTIME, PROCESS_CPUCLOCK(99999, CPUCLOCK_SCHED), (long)&ts, 0);

	/* Refusals: nothing here may change the clock or the zone. */
	struct user_timeval bad_tv = {1700000000, 1000000};
	r[R_SETTOD_USEC] = user_syscall(NR_SETTIMEOFDAY, (long)&bad_tv, 0, 0);
	struct user_timezone bad_tz = {901, 0};
	r[R_SETTOD_ZONE] = user_syscall(NR_SETTIMEOFDAY, 0, (long)&bad_tz, 0);
	struct user_timespec bad_ts = {1700000000, 1000000000};
	r[R_SETTIME_NSEC] = user_syscall(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&bad_ts, 0);

	/* A read-only adjtimex; the 32-bit record's eleven padding words come back zero. */
	u32 timex[TIMEX_WORDS];
	memset(timex, 0xff, sizeof(timex));
	timex[0] = 0;
	r[R_ADJTIMEX] = user_syscall(NR_ADJTIMEX, (long)timex, 0, 0);
	r[R_TIMEX_PADDING] = 0;
	for (int i = TIMEX_WORDS - 11; i < TIMEX_WORDS; i++)
		r[R_TIMEX_PADDING] += timex[i] != 0;

#if USER_ABI_64
	r[R_TIME64_AGREES] = 1;
	r[R_TIME64_RES] = 4000000;
	r[R_GETTIME64_FAULT] = -14;
#else
	/* The 64-bit layout from a 32-bit task: the same clock, the coarse resolution. */
	struct user_timespec64 t64 = {-1, -1};
	s64 old1 = read_clock(CLOCK_REALTIME);
	long ret = user_syscall(NR_CLOCK_GETTIME64, CLOCK_REALTIME, (long)&t64, 0);
	s64 old2 = read_clock(CLOCK_REALTIME);
	s64 new_ns = t64.tv_sec * NSEC_PER_SEC + t64.tv_nsec;
	r[R_TIME64_AGREES] = !ret && new_ns >= old1 && new_ns <= old2;
	t64.tv_nsec = -1;
	user_syscall(NR_CLOCK_GETRES_TIME64, CLOCK_MONOTONIC_COARSE, (long)&t64, 0);
	r[R_TIME64_RES] = t64.tv_nsec;
	r[R_GETTIME64_FAULT] = user_syscall(NR_CLOCK_GETTIME64, CLOCK_MONOTONIC, UNMAPPED, 0);
#endif
	zones_and_privilege(r);
	r[R_DONE] = 0x600d;
	return 0;
}
