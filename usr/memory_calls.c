/* Memory calls as a user program makes them, built for both ABIs: a memory file mapped
 * shared and privately against read(), shared anonymous memory, advice over a hole, and
 * process_vm_readv of the program's own memory; then across fork: a child's writes to a
 * shared memory file and a shared anonymous counter, wipe-on-fork and do-not-fork advice,
 * touches past a shrunk file's end, and reads of a child's memory by root and by another
 * uid. Every answer goes into the results area (shared with the children, since it is a
 * shared file mapping); the test that starts the program judges them. */
#include "lib/user.h"
#include "memory_calls_slots.h"

#if USER_ABI_64
#define NR_MEMFD_CREATE 279
#define NR_MMAP 222
#define NR_MUNMAP 215
#define NR_FTRUNCATE 46
#define NR_LSEEK 62
#define NR_READ 63
#define NR_MADVISE 233
#define NR_PROCESS_VM_READV 270
#define NR_GETPID 172
#define NR_PREAD64 67
#define NR_SETRESUID 147
#define MMAP_OFFSET_UNIT 1
#else
#define NR_MEMFD_CREATE 385
#define NR_MMAP 192 /* mmap2: the offset in pages */
#define NR_MUNMAP 91
#define NR_FTRUNCATE 93
#define NR_LSEEK 19
#define NR_READ 3
#define NR_MADVISE 220
#define NR_PROCESS_VM_READV 376
#define NR_GETPID 20
#define NR_PREAD64 180 /* the offset in an aligned register pair */
#define NR_SETRESUID 208 /* setresuid32 */
#define MMAP_OFFSET_UNIT 4096
#endif

#define PAGE 4096L
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20
#define MAP_FIXED 0x10
#define MFD_ALLOW_SEALING 2
#define MADV_DONTNEED 4
#define MADV_DONTFORK 10
#define MADV_WIPEONFORK 18

/* At fixed places, the same for both ABIs, in a gigabyte of their own, far from the
 * program's image and stack. */
static char *map(long addr, long len, long flags, long fd)
{
	return (char *)user_syscall6(NR_MMAP, addr, len, PROT_RW, flags | MAP_FIXED, fd, 0 / MMAP_OFFSET_UNIT);
}

static int mapped(char *p) { return (unsigned long)p < (unsigned long)-4096L; }

/* The byte of the file at pos, through read(). */
static long file_byte(long fd, long pos, char *buf)
{
	buf[0] = '?';
	if (user_syscall(NR_LSEEK, fd, pos, 0) != pos || user_syscall(NR_READ, fd, (long)buf, 1) != 1)
		return -1;
	return buf[0];
}

static long pread_byte(long fd, long pos)
{
	char c = '?';
#if USER_ABI_64
	long n = user_syscall6(NR_PREAD64, fd, (long)&c, 1, pos, 0, 0);
#else
	long n = user_syscall6(NR_PREAD64, fd, (long)&c, 1, 0, pos, 0);
#endif
	return n == 1 ? c : n;
}

static void wait_for(volatile s64 *word, s64 value)
{
	while (*word != value)
		;
}

static void across_fork(volatile s64 *results, char *buf)
{
	static const char name[] = "forked";
	long fd = user_syscall(NR_MEMFD_CREATE, (long)name, 0, 0);
	if (fd < 0 || user_syscall(NR_FTRUNCATE, fd, 3 * PAGE, 0))
		return;
	volatile char *shared = map(0x80400000, 3 * PAGE, MAP_SHARED, fd);
	volatile char *priv = map(0x80500000, PAGE, MAP_PRIVATE, fd);
	volatile s64 *counter = (volatile s64 *)map(0x80600000, PAGE, MAP_SHARED | MAP_ANONYMOUS, -1);
	volatile char *wipe = map(0x80700000, PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	volatile char *dontfork = map(0x80800000, PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped((char *)shared) || !mapped((char *)priv) || !mapped((char *)counter) || !mapped((char *)wipe) ||
	    !mapped((char *)dontfork))
		return;
	*counter = 1;
	wipe[3] = 'W';
	dontfork[3] = 'D';
	priv[11] = 'P';
	if (user_syscall(NR_MADVISE, (long)wipe, PAGE, MADV_WIPEONFORK) ||
	    user_syscall(NR_MADVISE, (long)dontfork, PAGE, MADV_DONTFORK))
		return;
	long pid = user_fork();
	if (pid == 0) {
		shared[2 * PAGE + 9] = 'F';
		*counter += 41;
		results[M_WIPE_CHILD_SAW] = wipe[3];
		user_exit_group(0);
	}
	results[M_FORK_CHILD_STATUS] = user_reap(pid);
	results[M_FORK_SHARED_SEES] = shared[2 * PAGE + 9];
	results[M_FORK_PREAD_SEES] = pread_byte(fd, 11);
	results[M_COUNTER] = *counter;
	results[M_WIPE_PARENT_KEEPS] = wipe[3];
	results[M_DONTFORK_STATUS] = user_touch_in_child(dontfork);

	/* A mapping longer than its file: the last byte inside stays, the next page faults. */
	if (user_syscall(NR_FTRUNCATE, fd, PAGE, 0) == 0) {
		results[M_SHRUNK_LAST_STATUS] = user_touch_in_child(shared + PAGE - 1);
		results[M_SHRUNK_PAST_STATUS] = user_touch_in_child(shared + PAGE);
	}
	if (user_syscall(NR_FTRUNCATE, fd, 0, 0) == 0)
		results[M_ZERO_STATUS] = user_touch_in_child(shared);

	/* Another process's memory: ten bytes over its page boundary, then with the second
	 * page gone, then read by a process of another uid. */
	pid = user_fork();
	if (pid == 0) {
		char *two = map(0x80900000, 2 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
		if (!mapped(two))
			user_exit_group(1);
		for (int i = 0; i < 10; i++)
			two[PAGE - 5 + i] = (char)('a' + i);
		results[M_REMOTE_READY] = 1;
		wait_for(&results[M_REMOTE_STEP], 1);
		user_syscall(NR_MUNMAP, (long)(two + PAGE), PAGE, 0);
		results[M_REMOTE_READY] = 2;
		wait_for(&results[M_REMOTE_STEP], 2);
		user_exit_group(0);
	}
	if (pid < 0)
		return;
	long iov[4] = {(long)buf, 10, 0x80900000 + PAGE - 5, 10};
	wait_for(&results[M_REMOTE_READY], 1);
	results[M_REMOTE_READ] = user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 0);
	int same = 1;
	for (int i = 0; i < 10; i++)
		same &= buf[i] == (char)('a' + i);
	results[M_REMOTE_MATCHES] = same;
	results[M_REMOTE_STEP] = 1;
	wait_for(&results[M_REMOTE_READY], 2);
	for (int i = 0; i < 10; i++)
		buf[i] = '?';
	results[M_REMOTE_PARTIAL] = user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 0);
	same = buf[5] == '?';
	for (int i = 0; i < 5; i++)
		same &= buf[i] == (char)('a' + i);
	results[M_REMOTE_PARTIAL_MATCHES] = same;
	long reader = user_fork();
	if (reader == 0) {
		results[M_REMOTE_SETUID] = user_syscall(NR_SETRESUID, 1000, 1000, 1000);
		results[M_REMOTE_OTHER_UID] =
			user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 0);
		user_exit_group(0);
	}
	user_reap(reader);
	results[M_REMOTE_STEP] = 2;
	user_reap(pid);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char *buf = (char *)(results + M_SLOTS);
	static const char name[] = "shm";
	results[M_MEMFD_BAD] = user_syscall(NR_MEMFD_CREATE, (long)name, 8, 0);
	long fd = user_syscall(NR_MEMFD_CREATE, (long)name, MFD_ALLOW_SEALING, 0);
	results[M_MEMFD] = fd;
	results[M_TRUNCATE] = user_syscall(NR_FTRUNCATE, fd, 3 * PAGE, 0);

	char *shared = map(0x80000000, 3 * PAGE, MAP_SHARED, fd);
	results[M_SHARED_MAP] = mapped(shared);
	if (mapped(shared)) {
		shared[2 * PAGE + 5] = 'S';
		results[M_SHARED_READ] = file_byte(fd, 2 * PAGE + 5, buf);
	}
	char *priv = map(0x80100000, PAGE, MAP_PRIVATE, fd);
	results[M_PRIVATE_MAP] = mapped(priv);
	if (mapped(priv)) {
		priv[7] = 'P';
		results[M_PRIVATE_READ] = file_byte(fd, 7, buf);
		results[M_PRIVATE_SEES] = priv[7];
	}

	char *anon = map(0x80200000, PAGE, MAP_SHARED | MAP_ANONYMOUS, -1);
	if (mapped(anon)) {
		anon[100] = 'A';
		results[M_ANON_SHARED] = anon[100] == 'A';
	}

	char *three = map(0x80300000, 3 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (mapped(three)) {
		three[0] = 'L';
		three[2 * PAGE] = 'R';
		user_syscall(NR_MUNMAP, (long)(three + PAGE), PAGE, 0);
		results[M_HOLE_ADVICE] = user_syscall(NR_MADVISE, (long)three, 3 * PAGE, MADV_DONTNEED);
		results[M_HOLE_LEFT] = three[0];
		results[M_HOLE_RIGHT] = three[2 * PAGE];
		results[M_BAD_ADVICE] = user_syscall(NR_MADVISE, (long)three, PAGE, 14);
	}

	if (mapped(shared)) {
		long pid = user_syscall(NR_GETPID, 0, 0, 0);
		for (int i = 0; i < 10; i++)
			shared[PAGE - 5 + i] = (char)('0' + i);
		long iov[4] = {(long)buf, 10, (long)(shared + PAGE - 5), 10};
		results[M_VM_FLAGS] = user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 1);
		results[M_VM_READ] = user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 0);
		int same = 1;
		for (int i = 0; i < 10; i++)
			same &= buf[i] == (char)('0' + i);
		results[M_VM_MATCHES] = same;
	}
	/* No address: the kernel chooses the place, never page 0. */
	char *anywhere = (char *)user_syscall6(NR_MMAP, 0, PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	results[M_ANYWHERE] = (unsigned long)anywhere;
	if (mapped(anywhere) && anywhere) {
		anywhere[9] = 'W';
		results[M_ANYWHERE_SEES] = anywhere[9];
	}
	across_fork(results, buf);
	results[M_DONE] = 0x600d;
	return 0;
}
