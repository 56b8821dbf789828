// Checks on the kernel side of every user copy whose size is only known at run time: the
// kernel buffer must be one legitimate object (a slab object inside its cache's user-copy
// window, or lie wholly on the task's stack) and never the kernel's code. A copy that fails
// is an attack or a kernel bug that would expose or overwrite memory, so it stops the
// system instead of going ahead.
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <asm/memory.h>
#include <asm/sections.h>

bool bypass_usercopy_checks;

namespace {

bool enable_checks = true;

// Objects at these addresses are NULL or the zero-size allocation, never real buffers.
constexpr unsigned long usercopy_null_limit = 16;

const char *usercopy_kind(bool to_user) { return to_user ? "exposure" : "overwrite"; }
const char *usercopy_dir(bool to_user) { return to_user ? "from" : "to"; }

bool overlaps(unsigned long ptr, unsigned long n, unsigned long low, unsigned long high)
{
	return ptr < high && low < ptr + n;
}

// Whether ptr is an address of the linear map with a memory-map entry behind it.
bool linear_addr_valid(unsigned long ptr)
{
#ifdef PAGE_OFFSET
	if (ptr < PAGE_OFFSET || ptr >= PAGE_END)
		return false;
#endif
	return pfn_valid(PHYS_PFN(__pa(ptr)));
}

void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
	if (!linear_addr_valid((unsigned long)ptr))
		return;
	struct page *page = virt_to_head_page(ptr);
	if (PageSlab(page))
		__check_heap_object(ptr, n, page, to_user);
}

// 1: wholly on the stack (good, nothing more to check); 0: not on it; -1: partly on it.
int check_stack_object(unsigned long ptr, unsigned long n)
{
	unsigned long stack = (unsigned long)current->stack, stack_end = stack + THREAD_STACK_SIZE;
	if (ptr + n <= stack || stack_end <= ptr)
		return 0;
	if (stack <= ptr && ptr + n <= stack_end)
		return 1;
	return -1;
}

void check_kernel_text_object(unsigned long ptr, unsigned long n, bool to_user)
{
	struct kernel_text_bounds text = arch_kernel_text();
	if (overlaps(ptr, n, text.start, text.end))
		usercopy_abort("kernel text", nullptr, to_user, ptr - text.start, n);
	if (text.lm_start && overlaps(ptr, n, text.lm_start, text.lm_start + (text.end - text.start)))
		usercopy_abort("linear kernel text", nullptr, to_user, ptr - text.lm_start, n);
}

} // namespace

void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset, unsigned long len)
{
	WARN_ONCE(1,
		  "Bad or missing usercopy whitelist? Kernel memory %s attempt detected %s %s%s%s%s "
		  "(offset %lu, size %lu)!\n",
		  usercopy_kind(to_user), usercopy_dir(to_user), name ? name : "unknown?!", detail ? " '" : "",
		  detail ? detail : "", detail ? "'" : "", offset, len);
}

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset, unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 usercopy_kind(to_user), usercopy_dir(to_user), name ? name : "unknown?!", detail ? " '" : "",
		 detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (__atomic_load_n(&bypass_usercopy_checks, __ATOMIC_RELAXED) || n == 0)
		return;
	unsigned long addr = (unsigned long)ptr;
	if (addr + n - 1 < addr)
		usercopy_abort("wrapped address", nullptr, to_user, 0, addr + n);
	if (addr <= usercopy_null_limit)
		usercopy_abort("null address", nullptr, to_user, addr, n);
	check_heap_object(ptr, n, to_user);
	switch (check_stack_object(addr, n)) {
	case 1:
		return;
	case -1:
		usercopy_abort("process stack", nullptr, to_user, 0, n);
	default:
		break;
	}
	check_kernel_text_object(addr, n, to_user);
}

// "hardened_usercopy=" takes a yes/no word; anything else keeps the checks.
extern "C" int parse_hardened_usercopy(char *str)
{
	if (!str || kstrtobool(str, &enable_checks)) {
		pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str ? str : "");
		enable_checks = true;
	}
	return 1;
}
__setup("hardened_usercopy=", parse_hardened_usercopy);

// The bypass is set once, at the late level, never while start-up code is still copying.
extern "C" int set_hardened_usercopy(void)
{
	if (!enable_checks)
		__atomic_store_n(&bypass_usercopy_checks, true, __ATOMIC_RELAXED);
	return 0;
}
late_initcall(set_hardened_usercopy);
