// Kernel virtual mappings on the real processor: vmalloc memory reaches its pages through
// the kernel's own tables, small vm_map_ram mappings share a 4 MiB block, the report line
// of one page, a free from interrupt context is deferred to a worker, and the boot options
// of the layout reach their settings.
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/completion.h>
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timer.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>

namespace {

constexpr unsigned long PAGE = 4096;

void memory_reaches_its_pages_through_the_tables(struct ktest *t)
{
	unsigned long before = vmalloc_nr_pages();
	auto *p = (unsigned char *)vmalloc(3 * PAGE);
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	KTEST_EXPECT(t, is_vmalloc_addr(p));
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), before + 3);
	for (unsigned i = 0; i < 3; i++) {
		p[i * PAGE + 7] = (unsigned char)(0x60 + i);
		struct page *pg = vmalloc_to_page(p + i * PAGE);
		KTEST_EXPECT(t, pg != nullptr);
		if (pg)
			KTEST_EXPECT_EQ(t, ((unsigned char *)page_address(pg))[7], 0x60 + i);
	}
	KTEST_EXPECT(t, vmalloc_to_page(p + 3 * PAGE) == nullptr);
	vfree(p);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), before);
}

void one_page_is_reported_with_its_guard(struct ktest *t)
{
	void *p = vmalloc(PAGE);
	KTEST_EXPECT(t, p != nullptr);
	size_t n = vmallocinfo_print(nullptr, 0);
	char *buf = (char *)vmalloc(n + 1);
	KTEST_EXPECT(t, buf != nullptr);
	if (p && buf) {
		vmallocinfo_print(buf, n + 1);
		char want[64];
		// The report prints its addresses as %pK does, whatever the pointer policy.
		snprintf(want, sizeof(want), "0x%pK-0x%pK    8192 ", p, (char *)p + 2 * PAGE);
		char *line = nullptr;
		for (char *at = buf; *at && !line; at++)
			if (!strncmp(at, want, strlen(want)))
				line = at;
		KTEST_EXPECT(t, line != nullptr);
		if (line) {
			char *end = strchr(line, '\n');
			KTEST_EXPECT(t, end && end - line > 20 && !strncmp(end - 16, " pages=1 vmalloc", 16));
		}
	}
	vfree(buf);
	vfree(p);
}

void small_mappings_share_a_block(struct ktest *t)
{
	struct page *pages[65];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL);
	void *a = vm_map_ram(pages, 64, -1, PAGE_KERNEL);
	void *b = vm_map_ram(pages, 3, -1, PAGE_KERNEL);
	void *c = vm_map_ram(pages, 65, -1, PAGE_KERNEL);
	KTEST_EXPECT(t, a && b && c);
	if (a && b && c) {
		// Bump allocation: the next mapping starts where the rounded-up previous ended.
		KTEST_EXPECT_EQ(t, (unsigned long)b, (unsigned long)a + 64 * PAGE);
		KTEST_EXPECT_EQ(t, ((unsigned long)a & ~(VMAP_BLOCK_SIZE - 1)), ((unsigned long)b & ~(VMAP_BLOCK_SIZE - 1)));
		((char *)a)[2 * PAGE] = 'q';
		KTEST_EXPECT_EQ(t, ((char *)b)[2 * PAGE], 'q');
		KTEST_EXPECT_EQ(t, ((char *)c)[2 * PAGE], 'q');
		vm_unmap_ram(c, 65);
		vm_unmap_ram(b, 3);
		vm_unmap_ram(a, 64);
		vm_unmap_aliases();
	}
	for (auto *pg : pages)
		__free_page(pg);
}

void bad_frees_warn_and_change_nothing(struct ktest *t)
{
	ktest_expect_warnings(t, 2);
	auto *p = (char *)vmalloc(PAGE);
	unsigned long before = vmalloc_nr_pages();
	vfree(p + 8);
	KTEST_EXPECT(t, find_vm_area(p) != nullptr);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), before);
	vfree(p);
	// Its range now waits for the lazy purge, outside the busy tree: a second free finds
	// no area.
	vfree(p);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), before - 1);
}

struct deferred_free {
	struct timer_list timer;
	void *mem;
	struct completion done;
	bool in_irq;
};

void free_from_timer(struct timer_list *tl)
{
	struct deferred_free *d = container_of(tl, struct deferred_free, timer);
	d->in_irq = in_interrupt();
	vfree(d->mem);
	complete(&d->done);
}

void interrupt_context_free_is_deferred(struct ktest *t)
{
	static struct deferred_free d;
	unsigned long before = vmalloc_nr_pages();
	d.mem = vmalloc(2 * PAGE);
	KTEST_EXPECT(t, d.mem != nullptr);
	init_completion(&d.done);
	timer_setup(&d.timer, free_from_timer, 0);
	mod_timer(&d.timer, jiffies + 1);
	wait_for_completion(&d.done);
	KTEST_EXPECT(t, d.in_irq);
	flush_workqueue(system_unbound_wq);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), before);
}

// The runner boots this suite with "stack_guard_gap=512 norandmaps".
void layout_options_reach_their_settings(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, stack_guard_gap, 512UL * 4096);
	KTEST_EXPECT_EQ(t, randomize_va_space, 0);
}

void kvmalloc_falls_back_only_when_it_may_sleep(struct ktest *t)
{
	void *small = kvmalloc_node(8192, GFP_NOWAIT, -1);
	KTEST_EXPECT(t, small && !is_vmalloc_addr(small));
	kvfree(small);
	KTEST_EXPECT(t, kvmalloc_node(8UL << 20, GFP_NOWAIT | __GFP_NOWARN, -1) == nullptr);
	void *big = kvmalloc_node(8UL << 20, GFP_KERNEL, -1);
	KTEST_EXPECT(t, big && is_vmalloc_addr(big));
	kvfree(big);
}

const struct ktest_case vmalloc_cases[] = {
	KTEST_CASE(memory_reaches_its_pages_through_the_tables),
	KTEST_CASE(one_page_is_reported_with_its_guard),
	KTEST_CASE(small_mappings_share_a_block),
	KTEST_CASE(bad_frees_warn_and_change_nothing),
	KTEST_CASE(interrupt_context_free_is_deferred),
	KTEST_CASE(layout_options_reach_their_settings),
	KTEST_CASE(kvmalloc_falls_back_only_when_it_may_sleep),
	{},
};

} // namespace

KTEST_SUITE(vmalloc, vmalloc_cases);
