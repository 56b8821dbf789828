/* For in-kernel suites: the calling kernel thread runs in a fresh user address space until
 * the guard goes (use_mm, so the user copies and faults reach it); then it keeps it lazily
 * until the next switch drops it. map_anon places private anonymous memory at a fixed
 * address in it. */
#ifndef MM_TESTS_OWN_ADDRESS_SPACE_H
#define MM_TESTS_OWN_ADDRESS_SPACE_H

#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/sched.h>
#include <ombri/task.h>

struct own_address_space {
	struct mm_struct *mm;
	own_address_space()
	{
		mm = mm_alloc();
		if (!mm)
			return;
		mm->task_size = 1UL << 39;
		use_mm(mm);
	}
	~own_address_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
	own_address_space(const own_address_space &) = delete;
	own_address_space &operator=(const own_address_space &) = delete;

	// The address, or a negative error.
	static long map_anon(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
	{
		return ksys_mmap_pgoff(addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (unsigned long)-1, 0);
	}
};

#endif
