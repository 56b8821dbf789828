// Memory advice on the host, in a real address space: the argument rules, flag advice that
// splits and merges areas, advice over holes, what fork makes of shared, wiped and
// not-copied memory, the page advice (dropping, lazy freeing, punching the backing file,
// ageing and paging out), and process_madvise's rules and byte count.
#include "tmpfs_fixture.h"

#include <ombri/mman.h>
#include <ombri/page-flags.h>
#include <ombri/pid.h>
#include <ombri/swap.h>
#include <uapi/ombri/uio.h>
#include <uapi/ombri/wait.h>

using namespace tmpfs_test;

extern "C" {
long sys_madvise(unsigned long, size_t, int);
long sys_process_madvise(int, pid_t, const struct iovec *, size_t, int, unsigned long);
}

namespace {

constexpr unsigned long kAddr = 0x10000000UL;

// The areas as (start, end, flags of interest).
struct area {
	unsigned long start, end, flags;
	bool operator==(const area &o) const { return start == o.start && end == o.end && flags == o.flags; }
};
std::vector<area> areas_of(struct mm_struct *mm, unsigned long mask)
{
	std::vector<area> out;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		out.push_back({vma->vm_start, vma->vm_end, vma->vm_flags & mask});
	return out;
}

TEST(Madvise, ArgumentRules)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, 4 * kPg), (long)kAddr);
		struct {
			unsigned long start;
			size_t len;
			int advice;
			long want;
		} cases[] = {
			{kAddr, kPg, 12, -EINVAL},  // same-page merging is not built
			{kAddr, kPg, 14, -EINVAL},  // nor huge pages
			{kAddr, kPg, 15, -EINVAL},
			{kAddr, kPg, 22, -EINVAL},
			{kAddr, kPg, -1, -EINVAL},
			{kAddr + 1, kPg, MADV_NORMAL, -EINVAL},
			{kAddr, ~0UL, MADV_NORMAL, -EINVAL},		 // rounds up to nothing
			{kAddr, ~0UL - 2 * kPg, MADV_NORMAL, -EINVAL}, // the end wraps
			{kAddr, 1, MADV_NORMAL, 0},			 // rounded up to a page
			{kAddr, 4 * kPg, MADV_RANDOM, 0},
			{kAddr, 4 * kPg + 1, MADV_RANDOM, -ENOMEM},	 // one page past the area
			{kAddr + 4 * kPg, kPg, MADV_RANDOM, -ENOMEM},
			{0xff00000000000000UL | kAddr, kPg, MADV_NORMAL, 0}, // the tag is ignored
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_madvise(c.start, c.len, c.advice), c.want)
				<< std::hex << c.start << " " << c.len << " " << std::dec << c.advice;

		// A zero length is done before the lock: it returns with the lock held elsewhere.
		down_write(&mm->mmap_sem);
		EXPECT_EQ(sys_madvise(kAddr, 0, MADV_NORMAL), 0);
		EXPECT_EQ(sys_madvise(kAddr + 1, 0, MADV_NORMAL), -EINVAL);
		up_write(&mm->mmap_sem);
	});
}

TEST(Madvise, FlagAdviceSplitsAndMerges)
{
	in_process([](struct mm_struct *mm) {
		constexpr unsigned long mask = VM_SEQ_READ | VM_RAND_READ | VM_DONTCOPY;
		ASSERT_EQ(map_anon(kAddr, 6 * kPg), (long)kAddr);
		ASSERT_EQ(sys_madvise(kAddr + 2 * kPg, 2 * kPg, MADV_SEQUENTIAL), 0);
		EXPECT_EQ(areas_of(mm, mask), (std::vector<area>{{kAddr, kAddr + 2 * kPg, 0},
								 {kAddr + 2 * kPg, kAddr + 4 * kPg, VM_SEQ_READ},
								 {kAddr + 4 * kPg, kAddr + 6 * kPg, 0}}));
		EXPECT_EQ(mm->map_count, 3);
		// Random replaces sequential in place.
		ASSERT_EQ(sys_madvise(kAddr + 2 * kPg, 2 * kPg, MADV_RANDOM), 0);
		EXPECT_EQ(areas_of(mm, mask)[1], (area{kAddr + 2 * kPg, kAddr + 4 * kPg, VM_RAND_READ}));
		ASSERT_EQ(sys_madvise(kAddr + 2 * kPg, 2 * kPg, MADV_NORMAL), 0);
		EXPECT_EQ(areas_of(mm, mask), (std::vector<area>{{kAddr, kAddr + 6 * kPg, 0}}));
		EXPECT_EQ(mm->map_count, 1);

		// Advice at an edge splits once; undoing it merges again.
		ASSERT_EQ(sys_madvise(kAddr, kPg, MADV_DONTFORK), 0);
		EXPECT_EQ(areas_of(mm, mask), (std::vector<area>{{kAddr, kAddr + kPg, VM_DONTCOPY},
								 {kAddr + kPg, kAddr + 6 * kPg, 0}}));
		ASSERT_EQ(sys_madvise(kAddr, kPg, MADV_DOFORK), 0);
		EXPECT_EQ(mm->map_count, 1);

		// No split beyond the area limit.
		int saved = sysctl_max_map_count;
		sysctl_max_map_count = 1;
		EXPECT_EQ(sys_madvise(kAddr + kPg, kPg, MADV_DONTDUMP), -ENOMEM);
		sysctl_max_map_count = saved;
		EXPECT_EQ(mm->map_count, 1);
	});
}

TEST(Madvise, AdviceOverAHoleReachesBothSides)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		ASSERT_EQ(map_anon(kAddr + 2 * kPg, kPg), (long)(kAddr + 2 * kPg));
		EXPECT_EQ(sys_madvise(kAddr, 3 * kPg, MADV_DONTFORK), -ENOMEM);
		EXPECT_EQ(areas_of(mm, VM_DONTCOPY), (std::vector<area>{{kAddr, kAddr + kPg, VM_DONTCOPY},
									{kAddr + 2 * kPg, kAddr + 3 * kPg, VM_DONTCOPY}}));
		// Page advice too: both pages are dropped.
		ASSERT_TRUE(user_write(kAddr, "left"));
		ASSERT_TRUE(user_write(kAddr + 2 * kPg, "right"));
		EXPECT_EQ(sys_madvise(kAddr, 3 * kPg, MADV_DONTNEED), -ENOMEM);
		EXPECT_EQ(user_read(kAddr, 4), std::string(4, '\0'));
		EXPECT_EQ(user_read(kAddr + 2 * kPg, 5), std::string(5, '\0'));
	});
}

TEST(Madvise, WhatForkMakesOfAdvisedMemory)
{
	in_process([](struct mm_struct *mm) {
		constexpr unsigned long shared = kAddr, wiped = kAddr + 4 * kPg, kept = kAddr + 8 * kPg;
		constexpr unsigned long uncopied = kAddr + 12 * kPg;
		ASSERT_EQ(map_anon(shared, kPg, MAP_SHARED), (long)shared);
		ASSERT_EQ(map_anon(wiped, kPg), (long)wiped);
		ASSERT_EQ(map_anon(kept, kPg), (long)kept);
		ASSERT_EQ(map_anon(uncopied, kPg), (long)uncopied);
		ASSERT_TRUE(user_write(shared, "counter=1"));
		ASSERT_TRUE(user_write(wiped, "secret"));
		ASSERT_TRUE(user_write(kept, "kept"));
		ASSERT_TRUE(user_write(uncopied, "mine"));

		// Shared anonymous memory is a tmpfs file of its own.
		struct vm_area_struct *vma = find_vma(mm, shared);
		ASSERT_NE(vma->vm_file, nullptr);
		EXPECT_EQ(vma->vm_ops, &shmem_vm_ops);
		EXPECT_TRUE(shmem_mapping(vma->vm_file->f_mapping));
		EXPECT_EQ(std::string((const char *)vma->vm_file->f_path.dentry->d_name.name), "dev/zero");

		EXPECT_EQ(sys_madvise(shared, kPg, MADV_WIPEONFORK), -EINVAL);
		ASSERT_EQ(sys_madvise(wiped, kPg, MADV_WIPEONFORK), 0);
		ASSERT_EQ(sys_madvise(kept, kPg, MADV_WIPEONFORK), 0);
		ASSERT_EQ(sys_madvise(kept, kPg, MADV_KEEPONFORK), 0);
		ASSERT_EQ(sys_madvise(uncopied, kPg, MADV_DONTFORK), 0);

		struct mm_struct *child = fork_dup_mm(current, mm);
		ASSERT_NE(child, nullptr);
		in_address_space(child, [&] {
			EXPECT_EQ(user_read(shared, 9), "counter=1");
			EXPECT_TRUE(user_write(shared, "counter=2"));
			EXPECT_EQ(user_read(wiped, 6), std::string(6, '\0'));
			EXPECT_EQ(user_read(kept, 4), "kept");
			// Not there at all: a touch is the child's segmentation fault.
			EXPECT_EQ(find_vma_intersection(child, uncopied, uncopied + kPg), nullptr);
			bool ok = true;
			user_read(uncopied, 1, &ok);
			EXPECT_FALSE(ok);
		});
		// The child's write is the parent's too; the parent's private pages are its own.
		EXPECT_EQ(user_read(shared, 9), "counter=2");
		EXPECT_EQ(user_read(wiped, 6), "secret");
		mmput(child);
	});
}

TEST(Madvise, PageAdviceOnAnonymousMemory)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, 4 * kPg), (long)kAddr);
		for (int i = 0; i < 4; i++)
			ASSERT_TRUE(user_write(kAddr + i * kPg, "page" + std::to_string(i)));

		ASSERT_EQ(sys_madvise(kAddr + kPg, kPg, MADV_DONTNEED), 0);
		EXPECT_EQ(user_read(kAddr + kPg, 5), std::string(5, '\0'));
		EXPECT_EQ(user_read(kAddr, 5), "page0");

		// Lazily freed memory keeps a later write; until reclaim takes it, the old bytes.
		ASSERT_EQ(sys_madvise(kAddr + 2 * kPg, 2 * kPg, MADV_FREE), 0);
		struct page *page;
		ASSERT_EQ(get_user_pages_unlocked(kAddr + 3 * kPg, 1, &page, 0), 1);
		EXPECT_FALSE(PageDirty(page));
		put_page(page);
		ASSERT_TRUE(user_write(kAddr + 2 * kPg, "again"));
		EXPECT_EQ(user_read(kAddr + 2 * kPg, 5), "again");
		EXPECT_EQ(user_read(kAddr + 3 * kPg, 5), "page3");

		// The faults put their pages on the LRU lists. Cold pages go to the inactive list,
		// the advised range only; paged-out ones come back from reclaim, which keeps
		// anonymous memory without swap, still mapped.
		ASSERT_TRUE(user_write(kAddr + kPg, "page1"));
		struct page *faulted[2];
		ASSERT_EQ(get_user_pages_unlocked(kAddr, 2, faulted, 0), 2);
		lru_add_drain();
		for (struct page *p : faulted) {
			ASSERT_TRUE(PageLRU(p)) << "the fault added it";
			activate_page(p);
		}
		lru_add_drain();
		for (struct page *p : faulted)
			ASSERT_TRUE(PageActive(p));
		ASSERT_EQ(sys_madvise(kAddr, kPg, MADV_COLD), 0);
		lru_add_drain();
		EXPECT_FALSE(PageActive(faulted[0]));
		EXPECT_FALSE(PageReferenced(faulted[0]));
		EXPECT_TRUE(PageLRU(faulted[0]));
		EXPECT_TRUE(PageActive(faulted[1])) << "the page past the range";
		ASSERT_EQ(sys_madvise(kAddr, 4 * kPg, MADV_PAGEOUT), 0);
		lru_add_drain();
		for (struct page *p : faulted) {
			EXPECT_TRUE(PageLRU(p));
			EXPECT_EQ(page_mapcount(p), 1);
			put_page(p);
		}
		EXPECT_EQ(user_read(kAddr, 5), "page0");
		EXPECT_EQ(user_read(kAddr + kPg, 5), "page1");
		EXPECT_EQ(sys_madvise(kAddr, kPg, MADV_WILLNEED), 0);

		// Locked memory refuses the page advice.
		ASSERT_EQ(do_mlock(kAddr, kPg, VM_LOCKED), 0);
		for (int advice : {MADV_DONTNEED, MADV_FREE, MADV_COLD, MADV_PAGEOUT})
			EXPECT_EQ(sys_madvise(kAddr, kPg, advice), -EINVAL) << advice;
		EXPECT_EQ(user_read(kAddr, 5), "page0");
		(void)mm;
	});
}

TEST(Madvise, AdviceOnFileMappings)
{
	in_process([](struct mm_struct *mm) {
		tmpfs_mount m;
		tmpfs_file f(m.mnt, 4 * kPg);
		ASSERT_EQ(f.write(0, std::string(4 * kPg, 'f')), (ssize_t)(4 * kPg));
		ASSERT_EQ((long)vm_mmap_pages(f.f, kAddr, 4 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0),
			  (long)kAddr);
		ASSERT_EQ((long)vm_mmap_pages(f.f, kAddr + 8 * kPg, kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0),
			  (long)(kAddr + 8 * kPg));
		EXPECT_EQ(sys_madvise(kAddr, kPg, MADV_FREE), -EINVAL);
		EXPECT_EQ(sys_madvise(kAddr + 8 * kPg, kPg, MADV_REMOVE), -EACCES);
		EXPECT_EQ(sys_madvise(kAddr, 4 * kPg, MADV_WILLNEED), 0);
		EXPECT_EQ(sys_madvise(kAddr, kPg, MADV_WIPEONFORK), -EINVAL);

		// Removing a shared range punches the file: its pages are gone and read as zeros.
		EXPECT_EQ(user_read(kAddr + kPg, 2), "ff");
		ASSERT_EQ(sys_madvise(kAddr + kPg, 2 * kPg, MADV_REMOVE), 0);
		EXPECT_EQ(f.mapping()->nrpages, 2ul);
		EXPECT_EQ(f.read(kPg, 2), std::string(2, '\0'));
		EXPECT_EQ(f.read(3 * kPg, 2), "ff");
		EXPECT_EQ(user_read(kAddr + kPg, 2), std::string(2, '\0'));
		EXPECT_EQ(i_size_read(f.inode()), (loff_t)(4 * kPg));
		EXPECT_EQ(vm_munmap(kAddr, 16 * kPg), 0);
		(void)mm;
	});
}

TEST(ProcessMadvise, RulesAndByteCount)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, 8 * kPg), (long)kAddr);
		ASSERT_EQ(map_anon(kAddr + 16 * kPg, kPg), (long)(kAddr + 16 * kPg));
		// The segment list lives in the process's own memory.
		struct iovec segs[2] = {{(void *)kAddr, 2 * kPg}, {(void *)(kAddr + 4 * kPg), kPg}};
		ASSERT_TRUE(user_write(kAddr + 16 * kPg, std::string((const char *)segs, sizeof(segs))));
		auto *vec = (const struct iovec *)(kAddr + 16 * kPg);
		pid_t self = task_pid_vnr(current);
		struct {
			int which;
			pid_t pid;
			size_t vlen;
			int advice;
			unsigned long flags;
			long want;
		} cases[] = {
			{P_PID, self, 2, MADV_COLD, 0, 12288},
			{P_PID, self, 2, MADV_PAGEOUT, 0, 12288},
			{P_PID, self, 1, MADV_COLD, 0, 8192},
			{P_PID, self, 0, MADV_COLD, 0, 0},
			{P_PID, self, 2, MADV_DONTNEED, 0, -EINVAL},
			{P_PID, self, 2, MADV_COLD, 1, -EINVAL},
			{2, self, 2, MADV_COLD, 0, -EINVAL},
			{P_PID, 0, 2, MADV_COLD, 0, -EINVAL},
			{P_PID, -1, 2, MADV_COLD, 0, -EINVAL},
			{P_PID, 99999, 2, MADV_COLD, 0, -ESRCH},
			{P_PIDFD, -1, 2, MADV_COLD, 0, -EINVAL},
			{P_PIDFD, 0, 2, MADV_COLD, 0, -EBADF},
			{P_PID, self, 1025, MADV_COLD, 0, -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_process_madvise(c.which, c.pid, vec, c.vlen, c.advice, c.flags), c.want)
				<< c.which << " " << c.pid << " " << c.vlen << " " << c.advice << " " << c.flags;

		// A segment over a hole: the first segment's bytes are reported.
		struct iovec holed[2] = {{(void *)kAddr, kPg}, {(void *)(kAddr + 7 * kPg), 4 * kPg}};
		ASSERT_TRUE(user_write(kAddr + 16 * kPg, std::string((const char *)holed, sizeof(holed))));
		EXPECT_EQ(sys_process_madvise(P_PID, self, vec, 2, MADV_COLD, 0), 4096);
		(void)mm;
	});
}

} // namespace
