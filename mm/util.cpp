// Copies of strings and memory (kernel or user) in new allocations, the overcommit policy,
// locked-memory charges and a process's command line.
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/mm.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/uaccess.h>
#include <ombri/pagemap.h>
#include <ombri/rmap.h>
#include <ombri/swap.h>
#include <uapi/ombri/resource.h>

#ifndef OMBRI_HOST
extern "C" char __start_rodata[], __end_rodata[];
#endif

// Text in the image's read-only data lives as long as the kernel: no copy is needed. The
// host build has no such section of its own, so everything is copied there.
extern "C" bool is_kernel_rodata(unsigned long addr)
{
#ifdef OMBRI_HOST
	(void)addr;
	return false;
#else
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
#endif
}


char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return NULL;
	size_t len = strlen(s) + 1;
	char *buf = (char *)kmalloc(len, gfp);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return NULL;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s || len == SIZE_MAX)
		return NULL;
	char *buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

// ---- the overcommit policy ----


int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
int sysctl_legacy_va_layout;

struct percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 32;

struct ctl_table vm_overcommit_table[] = {
	{"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, nullptr, overcommit_ratio_handler, nullptr, nullptr,
	 nullptr},
	{"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, nullptr,
	 overcommit_kbytes_handler, nullptr, nullptr, nullptr},
	{"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{"legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

namespace {

constexpr unsigned kb_per_page_shift = 12 - 10;

// The swap of every enabled area adds to the limits.
unsigned long total_swap_pages_now() { return total_swap_pages; }

} // namespace

int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> kb_per_page_shift;
	else
		allowed = totalram_pages() * (unsigned long)sysctl_overcommit_ratio / 100;
	return allowed + total_swap_pages_now();
}

unsigned long vm_memory_committed(void)
{
	return (unsigned long)percpu_counter_read_positive(&vm_committed_as);
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged first, so that racing callers cannot all pass a test of the old total.
	vm_acct_memory(pages);

	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		// Only a request that no amount of reclaim could ever satisfy is refused.
		if ((unsigned long)pages <= totalram_pages() + total_swap_pages_now())
			return 0;
	} else {
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> kb_per_page_shift);
		// One process may not take the last of memory from the others' shells.
		if (mm) {
			long reserve = (long)(sysctl_user_reserve_kbytes >> kb_per_page_shift);
			allowed -= min((long)(mm->total_vm / 32), reserve);
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
	vm_unacct_memory(pages);
	return -ENOMEM;
}

namespace {

unsigned long free_kbytes() { return global_zone_page_state(NR_FREE_PAGES) << kb_per_page_shift; }

} // namespace

// The reserves scale with the memory there is: a thirty-second of it, at most 128 MiB for a
// user and 8 MiB for the administrator.
int init_user_reserve(void)
{
	sysctl_user_reserve_kbytes = min(free_kbytes() / 32, 1UL << 17);
	return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve(void)
{
	sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, 1UL << 13);
	return 0;
}
subsys_initcall(init_admin_reserve);

void mm_compute_batch(void)
{
	u64 nr = num_present_cpus();
	if (!nr)
		nr = 1;
	u64 memsized = min((u64)totalram_pages() / nr / 256, (u64)0x7fffffff);
	vm_committed_as_batch = (s32)max(max(2 * nr, (u64)32), memsized);
}

void mmap_init(void)
{
	// Every private writable mapping is charged to this counter: without it no mapping
	// could be made, so the boot cannot go on.
	if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL))
		panic("mmap_init: cannot allocate the committed-memory counter\n");
	mm_compute_batch();
}

// ---- allocations that may fall back to virtually contiguous memory ----

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	// vmalloc allocates its page tables with GFP_KERNEL: a caller that cannot allow all
	// of it gets the contiguous attempt alone.
	if ((flags & GFP_KERNEL) != GFP_KERNEL)
		return kmalloc_node(size, flags, node);
	gfp_t kmalloc_flags = flags;
	// With a fallback there, a large contiguous attempt neither warns nor calls the OOM
	// killer.
	if (size > PAGE_SIZE) {
		kmalloc_flags |= __GFP_NOWARN;
		if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
			kmalloc_flags |= __GFP_NORETRY;
	}
	void *ret = kmalloc_node(size, kmalloc_flags, node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	return __vmalloc_node_flags_caller(size, node, flags, __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (!ZERO_OR_NULL_PTR(addr)) {
		memzero_explicit((void *)addr, len);
		kvfree(addr);
	}
}

// ---- copies of user memory ----

namespace {

// len user bytes in an allocation of len + extra bytes, attributed to caller.
void *dup_from_user(const void __user *src, size_t len, size_t extra, gfp_t gfp, unsigned long caller)
{
	void *p = __kmalloc_track_caller(len + extra, gfp, caller);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

} // namespace

void *memdup_user(const void __user *src, size_t len)
{
	// The caller is told of a size the user asked for in vain; the log is not.
	return dup_from_user(src, len, 0, GFP_USER | __GFP_NOWARN, (unsigned long)__builtin_return_address(0));
}

void *vmemdup_user(const void __user *src, size_t len)
{
	void *p = kvmalloc(len, GFP_USER);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(const char __user *s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)memdup_user(s, (size_t)length);
	// The string may have changed between the measure and the copy: it ends where it was
	// measured to end.
	if (!IS_ERR(p))
		p[length - 1] = '\0';
	return p;
}

char *memdup_user_nul(const void __user *src, size_t len)
{
	// No room would be left for the terminator.
	if (len == SIZE_MAX)
		return (char *)ERR_PTR(-ENOMEM);
	char *p = (char *)dup_from_user(src, len, 1, GFP_KERNEL, (unsigned long)__builtin_return_address(0));
	if (!IS_ERR(p))
		p[len] = '\0';
	return p;
}

// ---- locked memory, command lines, page comparison ----

int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim)
{
	unsigned long locked_vm = mm->locked_vm;
	if (inc) {
		if (!bypass_rlim) {
			unsigned long limit = task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
			if (locked_vm + pages > limit)
				return -ENOMEM;
		}
		mm->locked_vm = locked_vm + pages;
		return 0;
	}
	// Releasing more than was charged is a caller's fault; the count stops at zero rather
	// than wrap into a charge no later lock could pass.
	if (WARN_ON_ONCE(pages > locked_vm))
		pages = locked_vm;
	mm->locked_vm = locked_vm - pages;
	return 0;
}

int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc)
{
	if (pages == 0 || !mm)
		return 0;
	down_write(&mm->mmap_sem);
	int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
	up_write(&mm->mmap_sem);
	return ret;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	// Exec sets the bounds before the address space is anyone's; they are read once.
	unsigned long arg_start = READ_ONCE(mm->arg_start), arg_end = READ_ONCE(mm->arg_end);
	unsigned long env_start = READ_ONCE(mm->env_start), env_end = READ_ONCE(mm->env_end);
	if (arg_end && buflen > 0) {
		unsigned long len = arg_end - arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);
		// A process that rewrote its argument area (a title setter) may have run its text
		// on into the environment's.
		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			int text = (int)strnlen(buffer, (size_t)res);
			if (text < res) {
				res = text;
			} else {
				unsigned long more = env_end - env_start;
				if (more > (unsigned long)(buflen - res))
					more = (unsigned long)(buflen - res);
				res += access_process_vm(task, env_start, buffer + res, (int)more, FOLL_FORCE);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
	mmput(mm);
	return res;
}

int memcmp_pages(struct page *page1, struct page *page2)
{
	return memcmp(page_address(page1), page_address(page2), PAGE_SIZE);
}

int __page_mapcount(struct page *page)
{
	int ret = atomic_read(&page->_mapcount) + 1;
	// Whole-page mappings of a compound page are counted once, in its first tail.
	if (PageAnon(page) && PageCompound(page))
		ret += atomic_read(&compound_head(page)[1].compound_mapcount) + 1;
	return ret;
}

struct address_space *page_mapping_file(struct page *page)
{
	if (PageSwapCache(page))
		return nullptr;
	return page_mapping(page);
}
