// A user program's pages migrated under it on the real processor, both ABIs
// (usr/migrate_pages.c): the page of its shared results mapping and a private anonymous page
// of its own move to other frames while the program keeps reading them (its faults meanwhile
// wait on the migration entries); the program then finds both patterns intact through its own
// mappings and can still write its anonymous page, and both mappings name the new frames.
#include <asm/cpufeature.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pid.h>
#include <ombri/ktest.h>
#include <ombri/migrate.h>
#include <ombri/page-isolation.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

#include "../../fs/tests/exec_program.h"

KTEST_INCBIN(migrate_pages_a64, OMBRI_USR_DIR "/migrate_pages.a64.exec");
KTEST_INCBIN(migrate_pages_a32, OMBRI_USR_DIR "/migrate_pages.a32.exec");

namespace {

// Moves the page lookup() gives (with a reference) to another frame: 0 once it moved. A
// fault of the program in the middle holds the page for a moment, and the move is refused
// then: attempts a millisecond apart, each giving the page back when it did not move (on a
// loaded host the program's faults can meet many attempts in a row).
template <typename Lookup> int move_page(Lookup lookup)
{
	int not_migrated = -1;
	for (int attempt = 0; attempt < 200 && not_migrated != 0; attempt++) {
		if (attempt)
			msleep(1);
		lru_add_drain_all();
		struct page *page = lookup();
		if (!page)
			break;
		int isolated = isolate_lru_page(page);
		// The isolation holds the page now; the look-up's reference goes, as migration expects.
		put_page(page);
		if (isolated)
			continue;
		mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
		LIST_HEAD(pages);
		list_add(&page->lru, &pages);
		not_migrated = migrate_pages(&pages, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL);
		putback_movable_pages(&pages);
	}
	return not_migrated;
}

// The page the process pid maps at addr, with a reference; nullptr when it maps none.
struct page *program_page(pid_t pid, unsigned long addr)
{
	struct task_struct *task = find_get_task_by_vpid(pid);
	if (!task)
		return nullptr;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return nullptr;
	struct page *page = nullptr;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->vm_start <= addr) {
		page = follow_page(vma, addr, FOLL_GET);
		if (IS_ERR(page))
			page = nullptr;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return page;
}

unsigned long pfn_of(struct page *page)
{
	if (!page)
		return 0;
	unsigned long pfn = page_to_pfn(page);
	put_page(page);
	return pfn;
}

void migrate_under_program(struct ktest *t, const char *path, const char *start, const char *end)
{
	exec_program::run *r = exec_program::start_image(path, start, end);
	KTEST_EXPECT(t, r != nullptr);
	if (!r)
		return;
	// The program has filled its pages once it says so.
	for (int i = 0; i < 5000 && exec_program::peek(r, 0) != 1; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, exec_program::peek(r, 0), 1u);

	// The results page, a shared file page.
	struct address_space *mapping = r->results_file->f_mapping;
	struct page *page = find_get_page(mapping, 0);
	KTEST_EXPECT(t, page != nullptr);
	if (page) {
		KTEST_EXPECT(t, page_mapped(page));
		unsigned long old_pfn = pfn_of(page);
		KTEST_EXPECT_EQ(t, move_page([&] { return find_get_page(mapping, 0); }), 0);
		unsigned long new_pfn = pfn_of(find_get_page(mapping, 0));
		KTEST_EXPECT(t, new_pfn != 0 && new_pfn != old_pfn);
		pr_info("# migrate: results page moved from pfn %#lx to %#lx\n", old_pfn, new_pfn);
	}

	// The program's private anonymous page.
	unsigned long anon_at = exec_program::peek(r, 5 * 8);
	page = program_page(r->pid, anon_at);
	KTEST_EXPECT(t, page != nullptr);
	if (page) {
		KTEST_EXPECT(t, PageAnon(page));
		unsigned long old_pfn = pfn_of(page);
		KTEST_EXPECT_EQ(t, move_page([&] { return program_page(r->pid, anon_at); }), 0);
		page = program_page(r->pid, anon_at);
		KTEST_EXPECT(t, page && PageAnon(page));
		unsigned long new_pfn = pfn_of(page);
		KTEST_EXPECT(t, new_pfn != 0 && new_pfn != old_pfn);
		pr_info("# migrate: anonymous page moved from pfn %#lx to %#lx\n", old_pfn, new_pfn);
	}

	// Through the file: the program's next read of its mapping finds the new page.
	u64 one = 1;
	loff_t pos = 8;
	kernel_write(r->results_file, &one, sizeof(one), &pos);
	exec_program::results out;
	int status = exec_program::finish_image(r, &out);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, out.slot(3), 0x600d);
	KTEST_EXPECT_EQ(t, out.slot(2), 1);
	KTEST_EXPECT_EQ(t, out.slot(6), 1);
	KTEST_EXPECT_EQ(t, out.slot(4), 1);
}

void native_program(struct ktest *t) { migrate_under_program(t, "/migrate_pages.a64", migrate_pages_a64, migrate_pages_a64_end); }

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	migrate_under_program(t, "/migrate_pages.a32", migrate_pages_a32, migrate_pages_a32_end);
}

const struct ktest_case migrate_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(migrate, migrate_cases);
