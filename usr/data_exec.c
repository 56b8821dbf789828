/* Code run from a program's data: two instructions (return 42) copied into private
 * anonymous memory mapped readable and writable, into such memory made read-only with
 * mprotect, into a memory file then mapped read-only, and onto the brk heap. Each is called
 * in a child, so that a fault kills only the child; slot DATA_EXEC_<place> gets the child's
 * wait status (0 when the code ran and returned 42). The same program is built twice: as
 * an ordinary one and as one whose header asks for an executable stack, for which every
 * readable mapping is executable. 64-bit programs only: the bytes are A64 code. */
#include "lib/user.h"
#include "data_exec_slots.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MEMFD_CREATE 279
#define NR_WRITE 64
#define NR_MMAP 222
#define NR_MPROTECT 226
#define NR_BRK 214

#define PAGE 4096L
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20

/* mov w0, #42; ret */
static const u32 return_42[2] = {0x52800540, 0xd65f03c0};

/* The copy is data until the instruction side drops what it may hold for the range. */
static void sync_code(void *p)
{
	__asm__ __volatile__("dc cvau, %0\n"
			     "dsb ish\n"
			     "ic ivau, %0\n"
			     "dsb ish\n"
			     "isb\n"
			     :
			     : "r"(p)
			     : "memory");
}

static void put_code(void *p)
{
	u32 *w = (u32 *)p;
	w[0] = return_42[0];
	w[1] = return_42[1];
	sync_code(p);
}

static int mapped(long p) { return (unsigned long)p < (unsigned long)-4096L; }

/* The wait status of a child that calls the code at p; the error when there is none. */
static s64 call_in_child(long p)
{
	if (!mapped(p))
		return p;
	long pid = user_fork();
	if (pid == 0) {
		int (*fn)(void) = (int (*)(void))p;
		user_exit_group(fn() == 42 ? 0 : 1);
	}
	return user_reap(pid);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long anon = user_syscall6(NR_MMAP, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped(anon))
		put_code((void *)anon);
	results[DATA_EXEC_ANON] = call_in_child(anon);

	long ro = user_syscall6(NR_MMAP, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped(ro)) {
		put_code((void *)ro);
		results[DATA_EXEC_MPROTECT_CALL] = user_syscall(NR_MPROTECT, ro, PAGE, PROT_READ);
	}
	results[DATA_EXEC_MPROTECT] = call_in_child(ro);

	long fd = user_syscall(NR_MEMFD_CREATE, (long)"code", 0, 0);
	long file = fd;
	if (fd >= 0) {
		results[DATA_EXEC_WRITE_CALL] = user_syscall(NR_WRITE, fd, (long)return_42, sizeof(return_42));
		file = user_syscall6(NR_MMAP, 0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
		if (mapped(file))
			sync_code((void *)file);
	}
	results[DATA_EXEC_FILE] = call_in_child(file);

	long heap = user_syscall(NR_BRK, 0, 0, 0);
	long top = user_syscall(NR_BRK, heap + PAGE, 0, 0);
	if (top == heap + PAGE)
		put_code((void *)heap);
	else
		heap = -12; /* ENOMEM: the heap did not grow */
	results[DATA_EXEC_BRK] = call_in_child(heap);
	results[DATA_EXEC_DONE] = 0x600d;
	return 0;
}

#endif
