// The randomised layout of a new user address space: where the stack top, the mmap base
// and the heap start land for the task that execs, by its word size.
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/resource.h>

extern int sysctl_legacy_va_layout;
extern unsigned long stack_guard_gap;

int mmap_rnd_bits = MMAP_RND_BITS_MIN;
int mmap_rnd_compat_bits = MMAP_RND_COMPAT_BITS_MIN;

namespace {

constexpr unsigned long MIN_GAP = 128UL << 20;

bool randomised() { return current->flags & PF_RANDOMIZE; }

bool mmap_is_legacy(const struct rlimit *rlim_stack)
{
	return (current->personality & ADDR_COMPAT_LAYOUT) || rlim_stack->rlim_cur == RLIM_INFINITY ||
	       sysctl_legacy_va_layout;
}

// The top-down base: below the stack's room (its limit, the guard gap and the largest
// random stack offset), kept between 128 MiB and five sixths of the stack top.
unsigned long mmap_base(unsigned long rnd, const struct rlimit *rlim_stack)
{
	unsigned long gap = rlim_stack->rlim_cur;
	unsigned long pad = stack_guard_gap;
	if (randomised())
		pad += STACK_RND_MASK << PAGE_SHIFT;
	if (gap + pad > gap)
		gap += pad;
	unsigned long max_gap = STACK_TOP / 6 * 5;
	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > max_gap)
		gap = max_gap;
	return PAGE_ALIGN(STACK_TOP - gap - rnd);
}

} // namespace

unsigned long randomize_stack_top(unsigned long stack_top)
{
	unsigned long random_variable = 0;
	if (randomised()) {
		random_variable = (unsigned long)get_random_u64() & STACK_RND_MASK;
		random_variable <<= PAGE_SHIFT;
	}
	return PAGE_ALIGN(stack_top) - random_variable;
}

unsigned long arch_mmap_rnd(void)
{
	int bits = is_compat_task() ? mmap_rnd_compat_bits : mmap_rnd_bits;
	return ((unsigned long)get_random_u64() & ((1UL << bits) - 1)) << PAGE_SHIFT;
}

unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	unsigned long start = mm->brk;
	unsigned long range = is_compat_task() ? BRK_RND_RANGE_32 : BRK_RND_RANGE_64;
	if (start & ~PAGE_MASK) {
		range -= PAGE_ALIGN(start) - start;
		start = PAGE_ALIGN(start);
	}
	if (start > ~0UL - range)
		range = ~0UL - start;
	range >>= PAGE_SHIFT;
	if (range == 0)
		return start;
	return start + ((get_random_u64() % range) << PAGE_SHIFT);
}

void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack)
{
	unsigned long random_factor = randomised() ? arch_mmap_rnd() : 0;
	if (mmap_is_legacy(rlim_stack)) {
		mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
		mm->get_unmapped_area = arch_get_unmapped_area;
	} else {
		mm->mmap_base = mmap_base(random_factor, rlim_stack);
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	}
}
