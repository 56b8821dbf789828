/* User programs for in-kernel tests, until exec exists: a child kernel thread of the test
 * takes an address space from mm_alloc, maps up to four code pages and a stack page by hand,
 * installs it, maps the vDSO as exec will (and for a 32-bit program the vectors page), and
 * returns to EL0 at the code's start. 64-bit programs find their results area (the stack
 * page's start) in x19 and a mode the test chooses in x20; 32-bit ones the results area in
 * r4. The stack starts as exec leaves it: an empty argument count, argument and environment
 * lists, then the auxiliary vector with AT_SYSINFO_EHDR. The test reads the results after
 * reaping the program. */
#ifndef ARM64_KERNEL_TESTS_EL0_PROGRAM_H
#define ARM64_KERNEL_TESTS_EL0_PROGRAM_H

#include <asm/boot.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/mm_struct.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/asm-generic/signal.h>
#include <uapi/ombri/auxvec.h>
#include <uapi/ombri/wait.h>

#include "pmu_count.h"

namespace el0_program {

constexpr unsigned CODE_PAGES = 4;
constexpr u64 USER_CODE = 0x400000, USER_STACK = USER_CODE + CODE_PAGES * 4096;

alignas(4096) inline u64 user_l2[512];
alignas(4096) inline u64 user_l3[512];
alignas(4096) inline u8 code_pages[CODE_PAGES][4096];
alignas(4096) inline u8 stack_page[4096];

inline u64 pa(const void *p) { return (u64)p - kimage_voffset; }

template <typename T> T result(unsigned off)
{
	T v;
	memcpy(&v, stack_page + off, sizeof(v));
	return v;
}

// An address space with the code and stack pages mapped, as exec will build one.
inline struct mm_struct *user_mm()
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return nullptr;
	constexpr u64 page = 3 | (4 << 2) | (1 << 6) | (3 << 8) | (1 << 10) | (1 << 11) | (1UL << 53);
	user_l2[(USER_CODE >> 21) & 511] = pa(user_l3) | 3;
	for (unsigned i = 0; i < CODE_PAGES; i++)
		user_l3[((USER_CODE >> 12) + i) & 511] = pa(code_pages[i]) | page;
	user_l3[(USER_STACK >> 12) & 511] = pa(stack_page) | page;
	mm->pgd[0] = pa(user_l2) | 3;
	dsb(ishst);
	return mm;
}

struct el0_image {
	const void *code;
	size_t len;
	bool aarch32;
	u64 mode;
};

// Exec's start of the stack, in the program's word size: argc 0, no arguments, no
// environment, then the auxiliary vector (AT_SYSINFO_EHDR only with a vDSO). Returns the
// stack pointer, 16-byte aligned.
template <typename word> u64 push_start_words(struct mm_struct *mm)
{
	word vdso = (word)(unsigned long)mm->context.vdso;
	const word start[] = {0, 0, 0, vdso ? (word)AT_SYSINFO_EHDR : (word)AT_NULL, vdso, AT_NULL, 0};
	constexpr size_t len = (sizeof(start) + 15) & ~15UL;
	memcpy(stack_page + sizeof(stack_page) - len, start, sizeof(start));
	return USER_STACK + sizeof(stack_page) - len;
}

// The starter: the child kernel thread becomes a user process and returns to EL0.
inline int el0_starter(void *arg)
{
	const el0_image *img = static_cast<const el0_image *>(arg);
	struct mm_struct *mm = user_mm();
	if (!mm || img->len > sizeof(code_pages))
		do_exit(ENOMEM << 8);
	memcpy(code_pages, img->code, img->len);
	for (unsigned long a = (unsigned long)code_pages; a < (unsigned long)code_pages + img->len; a += 4)
		__asm__ __volatile__("dc cvau, %0" ::"r"(a) : "memory");
	dsb(ish);
	__asm__ __volatile__("ic iallu" ::: "memory");
	dsb(ish);
	isb();
	// Exec's switch of the address space: the borrowed one goes, this one is the task's.
	task_lock(current);
	struct mm_struct *active = current->active_mm;
	current->mm = mm;
	current->active_mm = mm;
	unsigned long flags = arch_local_irq_save();
	switch_mm(active, mm, current);
	arch_local_irq_restore(flags);
	task_unlock(current);
	if (active)
		mmdrop(active);
	current->flags &= ~PF_KTHREAD;
	if (img->aarch32)
		mm->task_size = TASK_SIZE_32;
	int err = img->aarch32 ? aarch32_setup_additional_pages(nullptr, 0) : arch_setup_additional_pages(nullptr, 0);
	if (err)
		do_exit((-err) << 8);
	u64 sp = img->aarch32 ? push_start_words<u32>(mm) : push_start_words<u64>(mm);
	struct pt_regs *regs = current_pt_regs();
	memset(regs, 0, sizeof(*regs));
	regs->pc = USER_CODE;
	regs->sp = sp;
	regs->syscallno = NO_SYSCALL;
	if (img->aarch32) {
		set_thread_flag(TIF_32BIT);
		regs->pstate = PSR_AA32_MODE_USR;
		regs->regs[13] = sp;
		regs->regs[4] = USER_STACK;
		regs->regs[5] = img->mode;
	} else {
		regs->pstate = PSR_MODE_EL0t;
		regs->regs[19] = USER_STACK;
		regs->regs[20] = img->mode;
	}
	return 0;
}

inline el0_image image;

inline pid_t start_el0(const void *code, size_t len, bool aarch32, u64 mode = 0)
{
	memset(stack_page, 0, sizeof(stack_page));
	image = {code, len, aarch32, mode};
	return kernel_thread(el0_starter, &image, SIGCHLD);
}

inline bool has_aarch32_el0() { return (read_sysreg(id_aa64pfr0_el1) & 0xf) == 2; }

// wait4 for the test itself, a kernel thread: its status word goes to a user page, so for
// the call the thread borrows an address space that maps the stack page.
inline long wait4_status(pid_t pid, int *status)
{
	struct mm_struct *mm = user_mm();
	task_lock(current);
	struct mm_struct *active = current->active_mm;
	if (active != mm) {
		mmgrab(mm);
		current->active_mm = mm;
	}
	current->mm = mm;
	unsigned long flags = arch_local_irq_save();
	switch_mm(active, mm, current);
	arch_local_irq_restore(flags);
	task_unlock(current);
	if (active && active != mm)
		mmdrop(active);
	long ret = kernel_wait4(pid, (int *)(USER_STACK + 0xf00), 0, nullptr);
	*status = result<int>(0xf00);
	// Back to a kernel thread: the address space stays the lazy one until the next switch.
	task_lock(current);
	current->mm = nullptr;
	task_unlock(current);
	mmput(mm);
	return ret;
}

// Instructions of a whole run of n loops (the program's mode), on this CPU: the test and its
// processes share it.
inline u64 run_counted(const char *start, const char *end, u64 n)
{
	u64 before = pmu_instructions();
	pid_t pid = start_el0(start, end - start, false, n);
	struct waitid_info info = {};
	waitid_common(P_PID, pid, &info, WEXITED, nullptr);
	return pmu_instructions() - before;
}

// Per loop: the difference between runs of 2n and n loops, so start-up and reaping drop out.
inline u64 per_op(const char *start, const char *end, u64 n)
{
	u64 once = run_counted(start, end, n), twice = run_counted(start, end, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

} // namespace el0_program

#endif
