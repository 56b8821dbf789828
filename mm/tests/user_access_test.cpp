// Kernel services over user memory, in tasks with address spaces of their own: copies of
// user memory into new allocations, the fault-free probes, locked-memory charges, a
// process's command line, a kernel thread borrowing an address space, and the per-page
// state of locked memory.
#include "tmpfs_fixture.h"

#include <string>

#include <ombri/err.h>
#include <ombri/pagemap.h>
#include <ombri/shmem_fs.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <uapi/ombri/resource.h>

using namespace tmpfs_test;

namespace {

constexpr unsigned long kAddr = 0x20000000UL;

std::string stderr_of(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

size_t count_of(const std::string &text, const char *what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

// Two pages at kAddr, the second unmapped: text is written to end at the hole.
void text_before_hole(const std::string &text)
{
	ASSERT_EQ(map_anon(kAddr, 2 * kPg), (long)kAddr);
	ASSERT_EQ(vm_munmap(kAddr + kPg, kPg), 0);
	ASSERT_TRUE(user_write(kAddr + kPg - text.size(), text));
}

TEST(UserCopies, DuplicatesOfUserMemory)
{
	in_process([](struct mm_struct *) {
		text_before_hole(std::string("hello", 5));
		const unsigned long at = kAddr + kPg - 5;
		char *p = (char *)memdup_user((const void __user *)at, 5);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(std::string(p, 5), "hello");
		kfree(p);
		// One byte into the hole.
		EXPECT_EQ(PTR_ERR(memdup_user((const void __user *)at, 6)), -EFAULT);
		EXPECT_EQ(PTR_ERR(vmemdup_user((const void __user *)at, 6)), -EFAULT);
		EXPECT_EQ(PTR_ERR(memdup_user_nul((const void __user *)at, 6)), -EFAULT);
		p = memdup_user_nul((const void __user *)at, 3);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_STREQ(p, "hel");
		kfree(p);
		p = (char *)vmemdup_user((const void __user *)at, 5);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(std::string(p, 5), "hello");
		kvfree(p);
	});
}

TEST(UserCopies, StrndupUserCountsTheTerminatorInItsLimit)
{
	in_process([](struct mm_struct *) {
		text_before_hole(std::string("abcdefg\0", 8));
		const unsigned long at = kAddr + kPg - 8;
		struct {
			unsigned long addr;
			long n;
			long err;
		} cases[] = {
			{at, 8, 0},           // exactly n bytes with the terminator
			{at, 7, -EINVAL},     // one byte longer than n
			{at, 100, 0},
			{at + 7, 1, 0},       // the empty string
			{kAddr + kPg, 8, -EFAULT},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.n);
			char *p = strndup_user((const char __user *)c.addr, c.n);
			if (c.err) {
				EXPECT_EQ(PTR_ERR(p), c.err);
				continue;
			}
			ASSERT_FALSE(IS_ERR(p));
			EXPECT_STREQ(p, c.addr == at ? "abcdefg" : "");
			kfree(p);
		}
	});
}

TEST(UserCopies, ProbesNeverFaultPagesInAndRestoreTheLimit)
{
	in_process([](struct mm_struct *) {
		ASSERT_EQ(map_anon(kAddr, 2 * kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, "probe"));
		const u64 limit = current->thread_info.addr_limit;
		const int preempt = preempt_count();
		char buf[8] = {};
		EXPECT_EQ(probe_user_read(buf, (const void __user *)kAddr, 5), 0);
		EXPECT_STREQ(buf, "probe");
		EXPECT_EQ(probe_user_write((void __user *)(kAddr + 8), "xy", 2), 0);
		EXPECT_EQ(user_read(kAddr + 8, 2), "xy");
		// The second page was never touched: a probe may not fault it in.
		EXPECT_EQ(probe_user_read(buf, (const void __user *)(kAddr + kPg), 1), -EFAULT);
		EXPECT_EQ(probe_user_write((void __user *)(kAddr + kPg), "z", 1), -EFAULT);
		EXPECT_FALSE(user_read(kAddr + kPg, 1) == "z");
		// Past the user range.
		EXPECT_EQ(probe_user_read(buf, (const void __user *)(USER_DS + 1), 1), -EFAULT);

		// Kernel memory: a fault point stands for the end of a mapping.
		static char kernel_text[32] = "abcdef";
		EXPECT_EQ(probe_kernel_read(buf, kernel_text, 7), 0);
		EXPECT_STREQ(buf, "abcdef");
		static char target[8];
		char src[3] = "kw";
		EXPECT_EQ(probe_kernel_write(target, src, 3), 0);
		EXPECT_STREQ(target, "kw");
		host_user_fault_from((unsigned long)kernel_text + 4);
		EXPECT_EQ(probe_kernel_read(buf, kernel_text, 7), -EFAULT);
		host_user_fault_from(~0UL);
		EXPECT_EQ(current->thread_info.addr_limit, limit);
		EXPECT_EQ(preempt_count(), preempt);
	});
}

TEST(UserCopies, UnsafeStringCopiesAreAlwaysTerminated)
{
	in_process([](struct mm_struct *) {
		static char kernel_text[16] = "abcdef";
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, std::string("abcdef\0", 7)));
		struct {
			long count;
			long ret;
			const char *text;
		} cases[] = {
			{4, 4, "abc"},        // a full buffer loses its last character
			{6, 6, "abcde"},
			{7, 7, "abcdef"},     // room for the terminator
			{10, 7, "abcdef"},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.count);
			char buf[16];
			memset(buf, 'X', sizeof(buf));
			EXPECT_EQ(strncpy_from_unsafe(buf, kernel_text, c.count), c.ret);
			EXPECT_STREQ(buf, c.text);
			memset(buf, 'X', sizeof(buf));
			EXPECT_EQ(strncpy_from_unsafe_user(buf, (const void __user *)kAddr, c.count), c.ret);
			EXPECT_STREQ(buf, c.text);
		}
		char buf[16] = "untouched";
		EXPECT_EQ(strncpy_from_unsafe(buf, kernel_text, 0), 0);
		EXPECT_EQ(strncpy_from_unsafe_user(buf, (const void __user *)kAddr, 0), 0);
		EXPECT_STREQ(buf, "untouched");
		EXPECT_EQ(strnlen_unsafe_user((const void __user *)kAddr, 10), 7);
		// A fault after three bytes: an error, and what was copied is terminated.
		host_user_fault_from((unsigned long)kernel_text + 3);
		EXPECT_EQ(strncpy_from_unsafe(buf, kernel_text, 10), -EFAULT);
		host_user_fault_from(~0UL);
		EXPECT_STREQ(buf, "abc");
		EXPECT_EQ(strncpy_from_unsafe_user(buf, (const void __user *)(kAddr + kPg), 10), -EFAULT);
	});
}

TEST(LockedMemory, ChargesStopAtTheLimitAndReleasesAtZero)
{
	in_process([](struct mm_struct *mm) {
		struct rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 16 * kPg;
		EXPECT_EQ(__account_locked_vm(mm, 16, true, current, false), 0);
		EXPECT_EQ(__account_locked_vm(mm, 1, true, current, false), -ENOMEM) << "17 pages: one over";
		EXPECT_EQ(mm->locked_vm, 16u);
		EXPECT_EQ(__account_locked_vm(mm, 1, true, current, true), 0) << "bypassing the limit";
		EXPECT_EQ(account_locked_vm(mm, 3, true), 0) << "CAP_IPC_LOCK";
		EXPECT_EQ(mm->locked_vm, 20u);
		EXPECT_EQ(account_locked_vm(mm, 0, true), 0);
		EXPECT_EQ(account_locked_vm(nullptr, 5, true), 0);
		EXPECT_EQ(account_locked_vm(mm, 5, false), 0);
		EXPECT_EQ(mm->locked_vm, 15u);
		std::string log = stderr_of([&] { EXPECT_EQ(account_locked_vm(mm, 16, false), 0); });
		EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
		EXPECT_EQ(mm->locked_vm, 0u) << "no wrap below zero";
		current->signal->rlim[RLIMIT_MEMLOCK] = saved;
	});
}

TEST(CommandLine, ReadsTheArgumentAreaAsTheProcessLeftIt)
{
	run_in_task([] {
		tmpfs_up();
		char buf[64];
		EXPECT_EQ(get_cmdline(current, buf, sizeof(buf)), 0) << "a kernel thread";
	});
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		struct {
			const char *what;
			std::string args, env;
			int buflen;
			std::string want;
		} cases[] = {
			{"arguments as exec left them", std::string("ls\0-l\0", 6), std::string("A=1\0", 4), 64,
			 std::string("ls\0-l\0", 6)},
			{"cut by the buffer", std::string("ls\0-l\0", 6), std::string("A=1\0", 4), 4, std::string("ls\0-", 4)},
			{"a title over the arguments runs on into the environment", "title", std::string("-more\0B=2\0", 10),
			 64, "title-more"},
			{"a rewritten area ending early", std::string("ab\0cd", 5), std::string("E\0", 2), 64, "ab"},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			ASSERT_TRUE(user_write(kAddr, c.args + c.env));
			mm->arg_start = kAddr;
			mm->arg_end = mm->env_start = kAddr + c.args.size();
			mm->env_end = mm->env_start + c.env.size();
			char buf[64];
			int n = get_cmdline(current, buf, c.buflen);
			EXPECT_EQ(std::string(buf, (size_t)(n > 0 ? n : 0)), c.want);
		}
		mm->arg_end = 0;
		char buf[8];
		EXPECT_EQ(get_cmdline(current, buf, sizeof(buf)), 0) << "no argument area yet";
	});
}

TEST(UseMm, AKernelThreadBorrowsAnAddressSpaceAndKeepsItLazily)
{
	run_in_task([] {
		tmpfs_up();
		struct mm_struct *mm = nullptr;
		// Made in a process, which leaves it with data at kAddr.
		with_address_space([&](struct mm_struct *m) {
			ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
			ASSERT_TRUE(user_write(kAddr, "from the process"));
			mmget(m);
			mm = m;
		});
		ASSERT_NE(mm, nullptr);
		ASSERT_TRUE(current->flags & PF_KTHREAD);
		EXPECT_FALSE(user_write(kAddr, "x")) << "no address space yet";

		int count = atomic_read(&mm->mm_count);
		use_mm(mm);
		EXPECT_EQ(current->mm, mm);
		EXPECT_EQ(current->active_mm, mm);
		EXPECT_EQ(atomic_read(&mm->mm_count), count + 1);
		EXPECT_EQ(user_read(kAddr, 16), "from the process");
		EXPECT_TRUE(user_write(kAddr, "from the thread!"));

		unuse_mm(mm);
		EXPECT_EQ(current->mm, nullptr);
		EXPECT_EQ(current->active_mm, mm) << "lazily";
		EXPECT_FALSE(user_write(kAddr, "y"));
		// Taking back the space it still runs in takes no second count.
		use_mm(mm);
		EXPECT_EQ(atomic_read(&mm->mm_count), count + 1);
		EXPECT_EQ(user_read(kAddr, 16), "from the thread!");
		unuse_mm(mm);
		mmput(mm);
	});
}

struct page *page_of(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = follow_page(find_vma(mm, addr), addr, FOLL_GET);
	if (IS_ERR_OR_NULL(page))
		return nullptr;
	put_page(page);
	return page;
}

TEST(LockedMemory, PagesMappedBeforeTheLockAreLockedAndUnlockedByThePage)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, 4 * kPg), (long)kAddr);
		for (unsigned long i = 0; i < 4; i++)
			ASSERT_TRUE(user_write(kAddr + i * kPg, "t"));
		lru_add_drain();
		long before = (long)global_zone_page_state(NR_MLOCK);
		ASSERT_EQ(do_mlock(kAddr, 4 * kPg, VM_LOCKED), 0);
		for (unsigned long i = 0; i < 4; i++) {
			struct page *page = page_of(mm, kAddr + i * kPg);
			ASSERT_NE(page, nullptr);
			EXPECT_TRUE(PageMlocked(page)) << i;
		}
		EXPECT_EQ((long)global_zone_page_state(NR_MLOCK) - before, 4);

		ASSERT_EQ(do_munlock(kAddr, 2 * kPg), 0);
		lru_add_drain();
		for (unsigned long i = 0; i < 4; i++) {
			struct page *page = page_of(mm, kAddr + i * kPg);
			EXPECT_EQ(PageMlocked(page), i >= 2) << i;
			EXPECT_EQ(PageUnevictable(page), i >= 2) << i;
		}
		EXPECT_EQ((long)global_zone_page_state(NR_MLOCK) - before, 2);
		ASSERT_EQ(vm_munmap(kAddr, 4 * kPg), 0);
		EXPECT_EQ((long)global_zone_page_state(NR_MLOCK) - before, 0);
	});
}

TEST(PageQueries, MappingsOfPagesAndTheFileAreasOfAddresses)
{
	in_process([](struct mm_struct *mm) {
		struct file *file = shmem_file_setup("as_print", 4 * kPg, VM_NORESERVE);
		ASSERT_FALSE(IS_ERR(file));
		ASSERT_EQ(vm_mmap(file, kAddr, 2 * kPg, PROT_READ, MAP_SHARED | MAP_FIXED, 0), kAddr);
		ASSERT_EQ(map_anon(kAddr + 4 * kPg, kPg), (long)(kAddr + 4 * kPg));
		ASSERT_TRUE(user_write(kAddr + 4 * kPg, "a"));
		struct page *anon = follow_page(find_vma(mm, kAddr + 4 * kPg), kAddr + 4 * kPg, FOLL_GET);
		ASSERT_FALSE(IS_ERR_OR_NULL(anon));
		EXPECT_EQ(__page_mapcount(anon), 1);
		EXPECT_EQ(page_mapping(anon), nullptr);
		put_page(anon);
		// A slab page's cache pointer shares the mapping slot, and is no address space.
		void *obj = kmalloc(256, GFP_KERNEL);
		ASSERT_NE(obj, nullptr);
		EXPECT_TRUE(PageSlab(virt_to_head_page(obj)));
		EXPECT_EQ(page_mapping(virt_to_page(obj)), nullptr);
		kfree(obj);
		EXPECT_EQ(user_read(kAddr, 1), std::string(1, '\0'));
		struct page *cached = follow_page(find_vma(mm, kAddr), kAddr, FOLL_GET);
		ASSERT_FALSE(IS_ERR_OR_NULL(cached));
		EXPECT_EQ(page_mapping_file(cached), file->f_mapping);
		put_page(cached);

		// The report is the middle of a line: the caller ends it.
		std::string log = stderr_of([] {
			print_vma_addr(" in ", kAddr + kPg + 5);
			printk("\n");
		});
		EXPECT_NE(log.find(" in as_print"), std::string::npos) << log;
		EXPECT_NE(log.find("[20000000+2000]"), std::string::npos) << log;
		log = stderr_of([] {
			print_vma_addr(" in ", kAddr + 4 * kPg);
			printk("\n");
		});
		EXPECT_EQ(log.find(" in "), std::string::npos) << "anonymous memory has no file: " << log;
		fput(file);
	});
}

} // namespace
