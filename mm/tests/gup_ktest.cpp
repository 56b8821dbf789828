// Pinning user pages on the real processor: the lockless walk of the hardware's tables, a
// forced write pin of a read-only private file page, and frame vectors refusing I/O memory.
// The suite's kernel thread takes an address space of its own for each case.
#include <ombri/file.h>
#include <ombri/frame_vector.h>
#include <ombri/fs.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

#include "own_address_space.h"

namespace {

constexpr unsigned long kAddr = 0x10000000UL;
constexpr unsigned long kPg = PAGE_SIZE;

long map(struct file *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	// Without a file the flags go unused. With one, MAP_FIXED makes the mapping land exactly at
	// addr, so callers can compare the result with kAddr.
	if (!file)
		return own_address_space::map_anon(addr, len, prot);
	return (long)vm_mmap_pages(file, addr, len, prot, flags | MAP_FIXED, 0);
}

void gup_fast_gets_every_page_of_a_half_present_range(struct ktest *t)
{
	own_address_space as;
	constexpr int n = 8;
	KTEST_EXPECT_EQ(t, map(nullptr, kAddr, n * kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE), kAddr);
	// Writing to pages 0 to 3 faults them in, while 4 to 7 stay mapped but without a page behind
	// them.
	for (int i = 0; i < n / 2; i++)
		KTEST_EXPECT_EQ(t, put_user((char)('0' + i), (char __user *)(kAddr + i * kPg)), 0);
	struct page *pages[n] = {};
	// The lockless walk cannot fault, so it stops at the first absent entry, page 4. Only pages[0]
	// to pages[3] then carry a reference to drop.
	KTEST_EXPECT_EQ(t, __get_user_pages_fast(kAddr, n, 1, pages), n / 2);
	for (int i = 0; i < n / 2; i++)
		put_page(pages[i]);
	// Here the missing half is faulted in, so all eight pages come back, each with a reference of
	// its own.
	KTEST_EXPECT_EQ(t, get_user_pages_fast(kAddr, n, FOLL_WRITE, pages), n);
	for (int i = 0; i < n; i++) {
		char c = ((char *)page_address(pages[i]))[0];
		// Page 2 reads '2' from the loop above; pages 4 to 7 are fresh and read zero.
		KTEST_EXPECT_EQ(t, c, i < n / 2 ? '0' + i : 0);
		put_page(pages[i]);
	}
	// The lockless walk again, now over entries the faults made.
	KTEST_EXPECT_EQ(t, __get_user_pages_fast(kAddr, n, 1, pages), n);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
}

void forced_write_pin_of_a_read_only_private_file_page_copies_it(struct ktest *t)
{
	struct file *file = shmem_file_setup("gup_ktest", kPg, VM_NORESERVE);
	KTEST_EXPECT(t, !IS_ERR(file));
	if (IS_ERR(file))
		return;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(file, "file", 4, &pos), 4);
	{
		own_address_space as;
		KTEST_EXPECT_EQ(t, map(file, kAddr, kPg, PROT_READ, MAP_PRIVATE), kAddr);
		struct page *page = nullptr;
		// This reference keeps the file's own page at hand for comparing addresses and contents
		// after the forced pin.
		struct page *cached = find_get_page(file->f_mapping, 0);
		// get_user_pages needs mmap_sem held by its caller, unlike the fast variant.
		down_read(&as.mm->mmap_sem);
		// Without the force, a write pin of a read-only area is refused.
		KTEST_EXPECT_EQ(t, get_user_pages(kAddr, 1, FOLL_WRITE, &page, nullptr), -EFAULT);
		KTEST_EXPECT_EQ(t, get_user_pages(kAddr, 1, FOLL_WRITE | FOLL_FORCE, &page, nullptr), 1);
		up_read(&as.mm->mmap_sem);
		KTEST_EXPECT(t, page && page != cached);
		// A failed expectation does not end the case, so this check keeps the memcpy off a null
		// page and off the file's own.
		if (page && page != cached) {
			KTEST_EXPECT_EQ(t, memcmp(page_address(page), "file", 4), 0);
			memcpy(page_address(page), "copy", 4);
			put_page(page);
		}
		// Reading 'c' through the user address shows that the pinned copy is the page now mapped
		// there, while the cached page still holds "file".
		char c;
		KTEST_EXPECT_EQ(t, get_user(c, (char __user *)kAddr), 0);
		KTEST_EXPECT_EQ(t, c, 'c');
		KTEST_EXPECT_EQ(t, memcmp(page_address(cached), "file", 4), 0);
		put_page(cached);
	}
	fput(file);
}

void frame_vectors_refuse_io_mappings(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT_EQ(t, map(nullptr, kAddr, kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE), kAddr);
	// The area is ordinary anonymous memory, so the flag alone brings about the refusal.
	find_vma(as.mm, kAddr)->vm_flags |= VM_IO;
	struct frame_vector *vec = frame_vector_create(1);
	// Two refused calls follow, but only the first may warn.
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, get_vaddr_frames(kAddr, 1, 0, vec), -EFAULT);
	KTEST_EXPECT_EQ(t, get_vaddr_frames(kAddr, 1, 0, vec), -EFAULT);
	KTEST_EXPECT_EQ(t, frame_vector_count(vec), 0u);
	frame_vector_destroy(vec);
}

const struct ktest_case cases[] = {
	KTEST_CASE(gup_fast_gets_every_page_of_a_half_present_range),
	KTEST_CASE(forced_write_pin_of_a_read_only_private_file_page_copies_it),
	KTEST_CASE(frame_vectors_refuse_io_mappings),
	{},
};

} // namespace

KTEST_SUITE(gup, cases);
