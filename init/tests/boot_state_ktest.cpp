// What boot must have set up by the time the initcalls are done: the page allocator's
// watermarks and reserves, the kernel log's size and per-CPU side buffers, the pointer-hash
// key, and each start-up hook in its initcall level. The runner boots with "log_buf_len=4M".
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irq_generic_chip.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/math.h>
#include <ombri/mmzone.h>
#include <ombri/early_ioremap.h>
#include <ombri/page_alloc.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/tracepoint.h>

#include "../../kernel/printk/internal.h"

__BEGIN_DECLS
int asid_allocator_init(void);
int arm64_reserve_reserved_regions(void);
int register_mem_limit_dumper(void);
// The persistent store: its RAM backend at the post-core level, its file system late.
int ramoops_init(void);
int pstore_init(void);
extern struct notifier_block mem_limit_notifier;
__END_DECLS

namespace {

// The boot minimum: the square root of 16 times the kilobytes of free buffer memory,
// within [128, 65536]; then per zone min from it in proportion to the zone's pages, and
// low and high a gap above (a quarter of min, or the scale factor's share of the zone).
void zone_watermarks_follow_min_free_kbytes(struct ktest *t)
{
	unsigned long kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	unsigned long want = clamp(int_sqrt(kbytes * 16), 128UL, 65536UL);
	// Memory handed out since the initcall moves the root a little; the static 1024 is far off.
	KTEST_EXPECT(t, (unsigned long)min_free_kbytes >= want * 95 / 100);
	KTEST_EXPECT(t, (unsigned long)min_free_kbytes <= want * 105 / 100 + 1);
	KTEST_EXPECT_EQ(t, min_free_kbytes_user, -1);
	KTEST_EXPECT_EQ(t, extra_free_kbytes, 0);

	unsigned long lowmem = 0, populated = 0;
	struct zone *zone;
	for_each_zone(zone)
		lowmem += zone_managed_pages(zone);
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	for_each_populated_zone(zone) {
		populated++;
		unsigned long managed = zone_managed_pages(zone);
		unsigned long min = (unsigned long)((u64)pages_min * managed / lowmem);
		unsigned long scaled = managed / 10000 * (unsigned long)watermark_scale_factor +
				       managed % 10000 * (unsigned long)watermark_scale_factor / 10000;
		unsigned long gap = max(min / 4, scaled);
		KTEST_EXPECT_EQ(t, zone->_watermark[WMARK_MIN], min);
		KTEST_EXPECT_EQ(t, zone->_watermark[WMARK_LOW], min + gap);
		KTEST_EXPECT_EQ(t, zone->_watermark[WMARK_HIGH], min + 2 * gap);
		KTEST_EXPECT(t, zone->_watermark[WMARK_MIN] < zone->_watermark[WMARK_LOW]);
		KTEST_EXPECT(t, zone->_watermark[WMARK_LOW] < zone->_watermark[WMARK_HIGH]);
	}
	KTEST_EXPECT(t, populated > 0);
	KTEST_EXPECT(t, totalreserve_pages > 0);
}

void log_buffer_has_the_asked_size_and_per_cpu_data(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, log_buf_len_get(), 4u << 20);
	KTEST_EXPECT(t, printk_percpu_data_ready);
}

// The text of the record numbered seq, when the log still holds it.
bool log_has(const char *text, u64 *seq_out)
{
	bool found = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&log_lock, flags);
	struct log_cursor c = log_oldest;
	size_t len = strlen(text);
	for (; c.seq != log_next.seq; log_cursor_advance(&c)) {
		const struct log_record *r = log_record_at(c.idx);
		if (r->text_size == len && !memcmp(log_record_text(r), text, len)) {
			*seq_out = c.seq;
			found = true;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&log_lock, flags);
	return found;
}

// A message printed where the log's lock may not be taken waits in the CPU's side buffer;
// interrupt-context work moves it into the log and the consoles print it.
void printk_safe_text_reaches_the_console(struct ktest *t)
{
	static const char text[] = "boot_state: printed from a printk-safe section";
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	printk(KERN_INFO "%s\n", text);
	printk_safe_exit_irqrestore(flags);

	u64 seq = 0;
	bool stored = false, printed = false;
	for (int i = 0; i < 100 && !printed; i++) {
		msleep(10);
		stored = stored || log_has(text, &seq);
		printed = stored && READ_ONCE(log_console.seq) > seq;
	}
	KTEST_EXPECT(t, stored);
	KTEST_EXPECT(t, printed);
}

// The early initcall asked for the key; it is filled once the random generator is seeded.
// Until then "%p" hides every address behind one text; afterwards two addresses hash apart.
void pointer_hash_key_is_ready(struct ktest *t)
{
	static int a, b;
	char ta[32], tb[32];
	snprintf(ta, sizeof(ta), "%p", &a);
	snprintf(tb, sizeof(tb), "%p", &b);
	unsigned long hash;
	if (ptr_to_hashval(&a, &hash) == -EAGAIN) {
		KTEST_EXPECT(t, strcmp(ta, "(____ptrval____)") == 0);
		KTEST_EXPECT(t, strcmp(tb, "(____ptrval____)") == 0);
		ktest_skip(t, "the random generator is not seeded: no pointer-hash key yet");
		return;
	}
	KTEST_EXPECT(t, strcmp(ta, "(____ptrval____)") != 0);
	KTEST_EXPECT(t, strcmp(ta, tb) != 0);
}

// Whether fn is in the initcall table of a level (-1: the early table).
bool in_initcalls(initcall_t fn, int level)
{
	initcall_t *from = level < 0 ? initcall_early_start : initcall_level_bounds[level];
	initcall_t *to = level < 0 ? initcall_early_end : initcall_level_bounds[level + 1];
	for (initcall_t *p = from; p < to; p++)
		if (*p == fn)
			return true;
	return false;
}

// Each start-up hook sits in the table of the level that runs it.
void start_up_hooks_are_initcalls(struct ktest *t)
{
	KTEST_EXPECT(t, in_initcalls(initialize_ptr_random, -1));
	KTEST_EXPECT(t, in_initcalls(sched_boot_cpu_starting, -1));
	KTEST_EXPECT(t, in_initcalls(init_per_zone_wmark_min, 2));
	KTEST_EXPECT(t, in_initcalls(release_early_probes, 2));
	KTEST_EXPECT(t, in_initcalls(irq_gc_init_ops, 6));
	KTEST_EXPECT(t, in_initcalls(printk_late_init, 7));
	KTEST_EXPECT(t, in_initcalls(asid_allocator_init, -1));
	KTEST_EXPECT(t, in_initcalls(arm64_reserve_reserved_regions, 3));
	KTEST_EXPECT(t, in_initcalls(register_mem_limit_dumper, 6));
	KTEST_EXPECT(t, in_initcalls(early_ioremap_leak_check, 7));
	KTEST_EXPECT(t, in_initcalls(ramoops_init, 2));
	KTEST_EXPECT(t, in_initcalls(pstore_init, 7));
}

// A panic gives its notifiers their say: the memory-limit report is on the chain.
void panic_chain_has_the_memory_limit_report(struct ktest *t)
{
	bool found = false;
	for (struct notifier_block *nb = panic_notifier_list.head; nb; nb = nb->next)
		found = found || nb == &mem_limit_notifier;
	KTEST_EXPECT(t, found);
}

const struct ktest_case boot_state_cases[] = {
	KTEST_CASE(zone_watermarks_follow_min_free_kbytes),
	KTEST_CASE(log_buffer_has_the_asked_size_and_per_cpu_data),
	KTEST_CASE(printk_safe_text_reaches_the_console),
	KTEST_CASE(pointer_hash_key_is_ready),
	KTEST_CASE(start_up_hooks_are_initcalls),
	KTEST_CASE(panic_chain_has_the_memory_limit_report),
	{},
};

} // namespace

KTEST_SUITE(boot_state, boot_state_cases);
