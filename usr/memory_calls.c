/* Memory calls as a user program makes them, built for both ABIs: a memory file mapped
 * shared and privately against read(), shared anonymous memory, advice over a hole, and
 * process_vm_readv of the program's own memory. Every answer goes into the results area;
 * the test that starts the program judges them. */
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

/* At fixed places, the same for both ABIs, in a gigabyte of their own: the starter's
 * hand-made tables for the program's pages must not share a table with them. */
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
	results[M_DONE] = 0x600d;
	return 0;
}
