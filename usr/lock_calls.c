/* File locks as user programs take them, built for both ABIs, on a file of a tmpfs the
 * program mounts: four children pinned to four CPUs take F_SETLKW write locks over ranges
 * that overlap their neighbours' and watch that no neighbour is ever inside at the same
 * time; then F_OFD_GETLK and F_GETLK probes (the 64-bit-offset commands in the 32-bit
 * build), refused records, flock between two open files, and a read lease broken by a
 * child's open for writing, with the holder's F_SETSIG signal. /proc/locks is read last.
 * The test that starts it judges the results. */
#include "lib/user.h"
#include "lock_calls_slots.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_FCNTL 25
#define NR_FLOCK 32
#define NR_READ 63
#define NR_FTRUNCATE 46
#define NR_GETPID 172
#define NR_SCHED_SETAFFINITY 122
#define NR_RT_SIGPROCMASK 135
#define NR_RT_SIGTIMEDWAIT 137
#define F_GETLK_CMD 5
#define F_SETLK_CMD 6
#define F_SETLKW_CMD 7
#define SI_FD_OFF 24
#define TMP_DIR "/lk64"
#define PROC_DIR "/lk64p"
typedef long long time_word;
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_FCNTL 221 /* fcntl64 */
#define NR_FLOCK 143
#define NR_READ 3
#define NR_FTRUNCATE 93
#define NR_GETPID 20
#define NR_SCHED_SETAFFINITY 241
#define NR_RT_SIGPROCMASK 175
#define NR_RT_SIGTIMEDWAIT 177
/* The 64-bit-offset commands, with the 32-byte record. */
#define F_GETLK_CMD 12
#define F_SETLK_CMD 13
#define F_SETLKW_CMD 14
#define SI_FD_OFF 16
#define TMP_DIR "/lk32"
#define PROC_DIR "/lk32p"
typedef long time_word;
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0100
#define F_SETSIG 10
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define SIG_BLOCK 0
#define LEASE_SIG 35
#define ROUNDS 200

/* The record of F_GETLK and its kin; the 32-bit build's F_*LK64 record has this layout too. */
struct lock_record {
	short l_type;
	short l_whence;
	long long l_start;
	long long l_len;
	int l_pid;
};

struct timespec_user {
	time_word tv_sec;
	long tv_nsec;
};

static const char file_path[] = TMP_DIR "/f";

static long fcntl(long fd, long cmd, long arg) { return user_syscall(NR_FCNTL, fd, cmd, arg); }
static long open_file(long flags) { return user_syscall6(NR_OPENAT, AT_FDCWD, (long)file_path, flags, 0644, 0, 0); }

static long lock(long fd, long cmd, short type, long long start, long long len)
{
	struct lock_record r = {type, 0, start, len, 0};
	return fcntl(fd, cmd, (long)&r);
}

/* Child i: write locks over [10 i, 10 i + 30), which overlaps the ranges of the children
 * up to two away; inside, none of them may be. */
static void waiter(volatile s64 *results, long i)
{
	unsigned long mask = 1UL << i;
	user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
	long fd = open_file(O_RDWR);
	if (fd < 0)
		user_exit_group(1);
	for (int round = 0; round < ROUNDS; round++) {
		if (lock(fd, F_SETLKW_CMD, F_WRLCK, 10 * i, 30))
			user_exit_group(2);
		__atomic_store_n(&results[L_RANGE_OWNER + i], 1, __ATOMIC_SEQ_CST);
		for (volatile int spin = 0; spin < 200; spin++)
			;
		for (long j = 0; j < 4; j++) {
			long d = j - i;
			if (j != i && d >= -2 && d <= 2 && __atomic_load_n(&results[L_RANGE_OWNER + j], __ATOMIC_SEQ_CST))
				__atomic_fetch_add(&results[L_OVERLAPS], 1, __ATOMIC_SEQ_CST);
		}
		__atomic_store_n(&results[L_RANGE_OWNER + i], 0, __ATOMIC_SEQ_CST);
		if (lock(fd, F_SETLK_CMD, F_UNLCK, 10 * i, 30))
			user_exit_group(3);
		__atomic_fetch_add(&results[L_ROUNDS], 1, __ATOMIC_SEQ_CST);
	}
	user_exit_group(0);
}

static void probes(volatile s64 *results)
{
	long a = open_file(O_RDWR), b = open_file(O_RDWR);
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	results[L_SET] = lock(a, F_SETLK_CMD, F_WRLCK, 100, 50);
	struct lock_record r = {F_WRLCK, 0, 0, 0, 0};
	results[L_PROBE] = fcntl(b, F_OFD_GETLK, (long)&r);
	results[L_PROBE_TYPE] = r.l_type;
	results[L_PROBE_START] = r.l_start;
	results[L_PROBE_LEN] = r.l_len;
	results[L_PROBE_PID] = r.l_pid == pid;
	results[L_OFD_SET] = lock(a, F_OFD_SETLK, F_RDLCK, 200, 0);
	struct lock_record o = {F_WRLCK, 0, 150, 0, 0};
	results[L_OFD_PROBE] = fcntl(b, F_GETLK_CMD, (long)&o);
	results[L_OFD_TYPE] = o.l_type;
	results[L_OFD_START] = o.l_start;
	results[L_OFD_LEN] = o.l_len;
	results[L_OFD_PID] = o.l_pid;

	struct lock_record bad = {F_UNLCK, 3, 100, 50, 0};
	results[L_BAD_WHENCE] = fcntl(a, F_SETLK_CMD, (long)&bad);
	bad.l_whence = 0;
	bad.l_type = 7;
	results[L_BAD_TYPE] = fcntl(a, F_SETLK_CMD, (long)&bad);
	results[L_BAD_ADDR] = fcntl(a, F_SETLK_CMD, 0x10);
	struct lock_record again = {F_WRLCK, 0, 0, 0, 0};
	fcntl(b, F_OFD_GETLK, (long)&again);
	results[L_UNCHANGED] = again.l_type == F_WRLCK && again.l_start == 100 && again.l_len == 50;

	results[L_FLOCK_EX] = user_syscall(NR_FLOCK, a, LOCK_EX, 0);
	results[L_FLOCK_SH_NB] = user_syscall(NR_FLOCK, b, LOCK_SH | LOCK_NB, 0);
	results[L_FLOCK_UN] = user_syscall(NR_FLOCK, a, LOCK_UN, 0);
	results[L_FLOCK_SH_AFTER] = user_syscall(NR_FLOCK, b, LOCK_SH | LOCK_NB, 0);
	user_syscall(NR_CLOSE, a, 0, 0);
	user_syscall(NR_CLOSE, b, 0, 0);
}

static void lease(volatile s64 *results, unsigned char *info)
{
	long fd = open_file(O_RDONLY);
	results[L_LEASE_FD] = fd;
	unsigned int set[2] = {0, 1U << (LEASE_SIG - 33)};
	user_syscall6(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)set, 0, 8, 0, 0);
	results[L_LEASE] = fcntl(fd, F_SETSIG, LEASE_SIG) | fcntl(fd, F_SETLEASE, F_RDLCK);
	if (results[L_LEASE])
		return;
	long pid = user_fork();
	if (pid == 0) {
		long w = open_file(O_WRONLY);
		__atomic_store_n(&results[L_CHILD_OPENED], 1, __ATOMIC_SEQ_CST);
		user_exit_group(w >= 0 ? 0 : 1);
	}
	for (int i = 0; i < 128; i++)
		info[i] = 0;
	struct timespec_user ten = {10, 0};
	results[L_LEASE_SIG] = user_syscall6(NR_RT_SIGTIMEDWAIT, (long)set, (long)info, (long)&ten, 8, 0, 0);
	results[L_LEASE_SIG_CODE] = *(int *)(info + 8);
	results[L_LEASE_SIG_FD] = *(int *)(info + SI_FD_OFF);
	results[L_LEASE_BREAKING] = fcntl(fd, F_GETLEASE, 0);
	results[L_OPENED_EARLY] = __atomic_load_n(&results[L_CHILD_OPENED], __ATOMIC_SEQ_CST);
	fcntl(fd, F_SETLEASE, F_UNLCK);
	results[L_LEASE_CHILD] = user_reap(pid);
	user_syscall(NR_CLOSE, fd, 0, 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	unsigned char *buf = (unsigned char *)(results + L_SLOTS + 8);

	long setup = user_syscall(NR_MKDIRAT, AT_FDCWD, (long)TMP_DIR, 0755);
	setup |= user_syscall6(NR_MOUNT, (long)"none", (long)TMP_DIR, (long)"tmpfs", 0, 0, 0);
	setup |= user_syscall(NR_MKDIRAT, AT_FDCWD, (long)PROC_DIR, 0555);
	setup |= user_syscall6(NR_MOUNT, (long)"proc", (long)PROC_DIR, (long)"proc", 0, 0, 0);
	long fd = open_file(O_RDWR | O_CREAT);
	setup |= fd < 0 ? fd : user_syscall(NR_FTRUNCATE, fd, 4096, 0);
	user_syscall(NR_CLOSE, fd, 0, 0);
	results[L_SETUP] = setup;
	if (setup)
		return 0;

	long pids[4];
	for (long i = 0; i < 4; i++) {
		pids[i] = user_fork();
		if (pids[i] == 0)
			waiter(results, i);
	}
	for (long i = 0; i < 4; i++)
		results[L_WAITERS] += user_reap(pids[i]) == 0;

	probes(results);
	lease(results, buf);

	long locks = user_syscall6(NR_OPENAT, AT_FDCWD, (long)PROC_DIR "/locks", O_RDONLY, 0, 0, 0);
	long total = locks < 0 ? locks : 0;
	for (long n = 1; locks >= 0 && n > 0; total += n > 0 ? n : 0)
		n = user_syscall(NR_READ, locks, (long)buf, 512);
	results[L_PROC_LOCKS] = total;
	results[L_DONE] = 0x600d;
	return 0;
}
