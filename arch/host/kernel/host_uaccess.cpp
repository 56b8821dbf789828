// The host port's user memory: one window of user addresses over a buffer of the test's,
// with a fault point from which every access faults; outside the window, the current
// task's address space, translated through its page tables as the processor's walker
// would (valid, user, accessed, and writable for a write), with a miss handled as the
// kernel's own fault on a user address. Byte-exact like the processor's copies.
#include <ombri/sched.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <asm/futex.h>
#include <ombri/preempt.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/pgtable.h>
#include <ombri/rwsem.h>
#include <ombri/task.h>

#if defined(__has_feature) && __has_feature(address_sanitizer)
extern "C" int __asan_address_is_poisoned(void const volatile *addr);
extern "C" void *__asan_region_is_poisoned(void *beg, unsigned long size);
static bool in_red_zone(unsigned long addr) { return __asan_address_is_poisoned(reinterpret_cast<void *>(addr)); }
// How many of the n bytes at addr come before the first red-zone byte.
static unsigned long before_red_zone(unsigned long addr, unsigned long n)
{
	void *bad = __asan_region_is_poisoned(reinterpret_cast<void *>(addr), n);
	return bad ? (unsigned long)bad - addr : n;
}
#else
// Builds without the sanitizer (the benchmarks) have no red zones.
static bool in_red_zone(unsigned long) { return false; }
static unsigned long before_red_zone(unsigned long, unsigned long n) { return n; }
#endif

namespace {
unsigned long window_base, window_size, fault_from = ~0UL, accesses;
unsigned char *window_buf;

u64 user_pte(struct mm_struct *mm, unsigned long addr)
{
	u64 pgd = READ_ONCE(*pgd_offset(mm, addr));
	if (!pgtable_entry_is_table(pgd))
		return 0;
	u64 pmd = READ_ONCE(pgtable_entry_table(pgd)[pmd_index(addr)]);
	if (!pgtable_entry_is_table(pmd))
		return 0;
	return READ_ONCE(pgtable_entry_table(pmd)[pte_index(addr)]);
}

bool walker_allows(u64 pte, bool write)
{
	return pte_valid(pte) && pte_user(pte) && pte_young(pte) && (!write || !(pte & PTE_RDONLY));
}

// What the page-fault handler does for a kernel access to user memory inside the copy
// routines: 0 when the access may be tried again.
int user_fault(struct mm_struct *mm, unsigned long addr, bool write)
{
	if (!down_read_trylock(&mm->mmap_sem))
		down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	vm_fault_t fault = VM_FAULT_SIGSEGV;
	if (vma && (vma->vm_start <= addr || ((vma->vm_flags & VM_GROWSDOWN) && !expand_stack(vma, addr))) &&
	    (vma->vm_flags & (write ? VM_WRITE : VM_READ | VM_WRITE | VM_EXEC)))
		fault = handle_mm_fault(vma, addr & PAGE_MASK,
					FAULT_FLAG_KILLABLE | (write ? FAULT_FLAG_WRITE : 0));
	up_read(&mm->mmap_sem);
	return (fault & VM_FAULT_ERROR) ? -EFAULT : 0;
}

unsigned char *user_byte(unsigned long addr, bool write)
{
	if (addr >= fault_from)
		return nullptr;
	if (addr >= window_base && addr - window_base < window_size)
		return window_buf + (addr - window_base);
	// A task whose limit was raised to the kernel's reaches kernel memory, as on the processor.
	// The sanitizer's red zone past a kernel object stands for the unmapped page the image's
	// word-at-a-time string reads may run into: it faults, and the byte loop takes over.
	if (current->thread_info.addr_limit == ~0UL) // KERNEL_DS
		return in_red_zone(addr) ? nullptr : reinterpret_cast<unsigned char *>(addr);
	struct mm_struct *mm = current->mm;
	if (!mm || addr >= mm->task_size)
		return nullptr;
	for (int tries = 0; tries < 3; tries++) {
		u64 pte = user_pte(mm, addr);
		if (walker_allows(pte, write))
			return (unsigned char *)__va(((u64)pte_pfn(pte) << PAGE_SHIFT) | (addr & ~PAGE_MASK));
		// With page faults disabled (a raised preemption count) the fault handler resolves
		// nothing: the access takes its fixup, as on the processor.
		if (preempt_count() || user_fault(mm, addr, write))
			return nullptr;
	}
	return nullptr;
}
// The translation of addr and how many bytes from it, at most max, sit behind it in one
// piece with the same translation rule: to the end of the window, of the page, or of the
// kernel object. The copies move whole runs and stay byte-exact: a fault is found where
// the next run starts.
unsigned char *user_run(unsigned long addr, bool write, unsigned long max, unsigned long *len)
{
	unsigned char *p = user_byte(addr, write);
	if (!p)
		return nullptr;
	unsigned long n = max;
	if (fault_from - addr < n)
		n = fault_from - addr;
	if (addr >= window_base && addr - window_base < window_size) {
		if (window_size - (addr - window_base) < n)
			n = window_size - (addr - window_base);
	} else {
		// A run outside the window stops where the window starts.
		if (addr < window_base && window_base - addr < n)
			n = window_base - addr;
		if (current->thread_info.addr_limit == ~0UL)
			n = before_red_zone(addr, n) ?: 1;
		else if (PAGE_SIZE - (addr & ~PAGE_MASK) < n)
			n = PAGE_SIZE - (addr & ~PAGE_MASK);
	}
	*len = n;
	return p;
}
} // namespace

u32 *host_user_word(unsigned long addr, bool write)
{
	accesses++;
	if (addr & 3)
		return nullptr;
	// An aligned word never crosses a page, so its first byte's translation holds for all.
	unsigned char *b = user_byte(addr, write);
	if (!b || addr + 3 >= fault_from)
		return nullptr;
	return reinterpret_cast<u32 *>(b);
}

void host_user_window(unsigned long user_base, void *buf, unsigned long size)
{
	window_base = user_base;
	window_buf = static_cast<unsigned char *>(buf);
	window_size = size;
	fault_from = ~0UL;
	accesses = 0;
}

void host_user_fault_from(unsigned long addr) { fault_from = addr; }
unsigned long host_user_accesses(void) { return accesses; }

unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
	accesses++;
	unsigned char *d = static_cast<unsigned char *>(to);
	for (unsigned long i = 0, len; i < n; i += len) {
		unsigned char *s = user_run((unsigned long)from + i, false, n - i, &len);
		if (!s)
			return n - i;
		__builtin_memcpy(d + i, s, len);
	}
	return 0;
}

unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
	accesses++;
	const unsigned char *s = static_cast<const unsigned char *>(from);
	for (unsigned long i = 0, len; i < n; i += len) {
		unsigned char *d = user_run((unsigned long)to + i, true, n - i, &len);
		if (!d)
			return n - i;
		__builtin_memcpy(d, s + i, len);
	}
	return 0;
}

unsigned long raw_clear_user(void *to, unsigned long n)
{
	accesses++;
	for (unsigned long i = 0, len; i < n; i += len) {
		unsigned char *d = user_run((unsigned long)to + i, true, n - i, &len);
		if (!d)
			return n - i;
		__builtin_memset(d, 0, len);
	}
	return 0;
}
