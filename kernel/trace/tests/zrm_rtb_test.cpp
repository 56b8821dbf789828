// The register trace buffer over a platform device with a size of its own: the sizes a
// probe takes and refuses for each CPU count, the filter, the record's bytes, each CPU's
// slots and its wrap record, the logging accessors' barrier, and the stop at a panic.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Counts the accessors' barrier: defined before the accessors' header takes its own.
std::atomic<int> rtb_barriers;
#define rtb_log_barrier() rtb_barriers++

#include "../zrm_rtb_internal.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/dma-mapping.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/platform_device.h>
#include <ombri/slab.h>
#include <ombri/zrm_minidump.h>
#include <ombri/zrm_rtb_io.h>

namespace {

void memory_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	host_workqueue_early();
	host_mm_setup(0x80000000, 64 << 20);
	host_mm_handover();
	kmem_cache_init();
}

// The machine's possible CPUs for one probe, put back afterwards.
struct possible_cpus {
	struct cpumask saved = __cpu_possible_mask;
	unsigned int saved_ids = nr_cpu_ids;
	explicit possible_cpus(unsigned int n)
	{
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int c = 0; c < n; c++)
			set_cpu_possible(c, true);
		nr_cpu_ids = n;
	}
	~possible_cpus()
	{
		__cpu_possible_mask = saved;
		nr_cpu_ids = saved_ids;
	}
};

// A bound trace buffer of `size` bytes on `cpus` possible CPUs.
struct rtb_on {
	possible_cpus cpus;
	u64 mask = ~0ULL;
	struct platform_device *pdev;
	int error;
	rtb_on(unsigned int size, unsigned int ncpus, u32 filter = 1u << LOGK_LOGBUF) : cpus(ncpus)
	{
		memory_up();
		pdev = platform_device_alloc("zrm_rtb", -1);
		dev_set_name(&pdev->dev, "zrm_rtb");
		pdev->dev.dma_mask = &mask;
		pdev->dev.coherent_dma_mask = mask;
		pdev->dev.dma_coherent = true;
		struct zrm_rtb_platform_data pdata = {size};
		EXPECT_EQ(platform_device_add_data(pdev, &pdata, sizeof(pdata)), 0);
		zrm_rtb.enabled = 1;
		zrm_rtb.filter = filter;
		error = zrm_rtb_probe(pdev);
	}
	~rtb_on()
	{
		if (!error)
			zrm_rtb_remove(pdev);
		platform_device_put(pdev);
		zrm_rtb.filter = 1u << LOGK_LOGBUF;
	}
	const struct rtb_record &slot(int i) const { return zrm_rtb.rtb[i]; }
	const u8 *bytes(int i) const { return reinterpret_cast<const u8 *>(&zrm_rtb.rtb[i]); }
};

// The architecture timer's counter as the records see it: one tick per read.
u64 counter;
u64 counter_ticks(void) { return counter++; }

u64 le_at(const u8 *p, int width)
{
	u64 v = 0;
	for (int i = width - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

TEST(ZrmRtbProbe, SizesForEachCpuCount)
{
	struct row {
		unsigned int size, cpus;
		int error, entries, step;
	} rows[] = {
		{100, 1, 0, 2, 1},
		{100, 2, 0, 2, 2},
		{100, 4, -EINVAL, 0, 0},  // two entries cannot keep four CPUs apart
		{79, 2, -EINVAL, 0, 0},	  // one entry
		{80, 2, 0, 2, 2},
		{120, 3, -EINVAL, 0, 0},  // three CPUs step by four
		{160, 3, 0, 4, 4},
		{40 * 7, 4, 0, 4, 4},	  // the entries round down to a power of two
		{1048576, 4, 0, 16384, 4},
		{1048577, 1, -EINVAL, 0, 0},
		{0, 1, -EINVAL, 0, 0},
		{39, 1, -EINVAL, 0, 0},
	};
	for (const row &r : rows) {
		rtb_on b(r.size, r.cpus);
		EXPECT_EQ(b.error, r.error) << r.size << " bytes on " << r.cpus;
		if (b.error) {
			EXPECT_EQ(uncached_logk(LOGK_LOGBUF, nullptr), 0) << "unbound: nothing logged";
			continue;
		}
		EXPECT_EQ(zrm_rtb.entry_count, r.entries) << r.size;
		EXPECT_EQ(zrm_rtb.step, r.step) << r.size;
		EXPECT_EQ(zrm_rtb.size, (int)r.size);
	}
}

TEST(ZrmRtbProbe, RegionIsPublishedToTheDumpTable)
{
	rtb_on b(4096, 2);
	ASSERT_EQ(b.error, 0);
	bool found = false;
	for (int i = 0; i < zrm_minidump_region_count(); i++) {
		struct md_region md;
		ASSERT_EQ(zrm_minidump_region(i, &md), 0);
		if (strcmp(md.name, "KRTB_BUF"))
			continue;
		found = true;
		EXPECT_EQ(md.virt_addr, (u64)(unsigned long)zrm_rtb.rtb);
		EXPECT_EQ(md.phys_addr, (u64)zrm_rtb.phys);
		EXPECT_EQ(md.size, 4096u);
	}
	EXPECT_TRUE(found);
}

TEST(ZrmRtbProbe, WithoutSizeTheProbeFails)
{
	possible_cpus cpus(1);
	memory_up();
	struct platform_device *pdev = platform_device_alloc("zrm_rtb", -1);
	EXPECT_EQ(zrm_rtb_probe(pdev), -EINVAL);
	EXPECT_EQ(uncached_logk(LOGK_LOGBUF, nullptr), 0);
	platform_device_put(pdev);
}

// The default filter lets log-buffer records through only; the type's high flag does not
// change the test; a register access logged by the accessor is fenced, one filtered out
// is not.
TEST(ZrmRtbFilter, DefaultFilterAndTheAccessorBarrier)
{
	rtb_on b(4096, 1);
	ASSERT_EQ(b.error, 0);
	alignas(8) u32 reg = 0x5a5a5a5a;
	struct row {
		unsigned int type;
		int logged;
	} rows[] = {
		{LOGK_LOGBUF, 1}, {LOGK_LOGBUF | LOGTYPE_NOPC, 1}, {LOGK_READL, 0},
		{LOGK_WRITEL, 0}, {LOGK_IRQ, 0}, {LOGK_CTXID, 0}, {LOGK_NONE, 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(uncached_logk((enum logk_event_type)r.type, &reg), r.logged) << r.type;

	rtb_barriers = 0;
	EXPECT_EQ(logged_readl_relaxed(&reg), 0x5a5a5a5au);
	logged_writel_relaxed(0x12345678, &reg);
	EXPECT_EQ(reg, 0x12345678u);
	EXPECT_EQ(rtb_barriers, 0);

	// Register reads and writes let through: each access is logged and fenced, whatever
	// its width; the "_no_log" forms never are.
	zrm_rtb.filter = 1u << LOGK_READL | 1u << LOGK_WRITEL;
	alignas(8) u64 wide = 0;
	logged_writeq_relaxed(0x1122334455667788ULL, &wide);
	EXPECT_EQ(logged_readq_relaxed(&wide), 0x1122334455667788ULL);
	logged_writeb_relaxed(0xee, &wide);
	EXPECT_EQ(logged_readw_relaxed(&wide), 0x77eeu);
	EXPECT_EQ(logged_readl(&reg), 0x12345678u);
	EXPECT_EQ(rtb_barriers, 5);
	writel_relaxed_no_log(7, &reg);
	EXPECT_EQ(readl_relaxed_no_log(&reg), 7u);
	EXPECT_EQ(rtb_barriers, 5);

	// The records of the five accesses, in order, each with the register's address (after
	// the first round's time record and the two log-buffer records).
	const unsigned int types[] = {LOGK_WRITEL, LOGK_READL, LOGK_WRITEL, LOGK_READL, LOGK_READL};
	const void *addrs[] = {&wide, &wide, &wide, &wide, &reg};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(b.slot(3 + i).log_type, types[i]) << i;
		EXPECT_EQ(b.slot(3 + i).data, (u64)(unsigned long)addrs[i]) << i;
	}
}

// Every record: the sentinel, the type, the unmasked index, the caller, the data, the
// clock and the counter, at the dump tools' offsets.
TEST(ZrmRtbRecord, BytesAtTheirOffsets)
{
	rtb_on b(40 * 4, 1);
	ASSERT_EQ(b.error, 0);
	u64 (*saved_counter)(void) = arch_timer_read_counter;
	arch_timer_read_counter = counter_ticks;
	counter = 0x0102030405060708ULL - 4;
	for (int i = 0; i < 6; i++) {
		void *caller = reinterpret_cast<void *>(0xffff800012340000UL + (unsigned long)i);
		void *data = reinterpret_cast<void *>(0x0123456789abcdefUL - (unsigned long)i);
		ASSERT_EQ(uncached_logk_pc(LOGK_LOGBUF, caller, data), 1);
	}
	// Each round of the array starts with a time record: index 0 (the first round) and 4
	// take slot 0, so the six records have indices 1, 2, 3, 5, 6 and 7.
	struct row {
		int slot;
		unsigned int type, idx;
		u64 caller, data;
	} rows[] = {
		{0, LOGK_TIMESTAMP | LOGTYPE_NOPC, 4, 0, 0},
		{1, LOGK_LOGBUF, 5, 0xffff800012340003UL, 0x0123456789abcdecUL},
		{2, LOGK_LOGBUF, 6, 0xffff800012340004UL, 0x0123456789abcdebUL},
		{3, LOGK_LOGBUF, 7, 0xffff800012340005UL, 0x0123456789abcdeaUL},
	};
	u64 ts_low = 0, ts_high = 0;
	for (const row &r : rows) {
		const u8 *p = b.bytes(r.slot);
		EXPECT_EQ(p[0], 0xff);
		EXPECT_EQ(p[1], 0xaa);
		EXPECT_EQ(p[2], 0xff);
		EXPECT_EQ(p[3], r.type) << r.slot;
		EXPECT_EQ(le_at(p + 4, 4), r.idx) << r.slot;
		if (r.type & LOGTYPE_NOPC) {
			ts_low = le_at(p + 8, 8);
			ts_high = le_at(p + 16, 8);
		} else {
			EXPECT_EQ(le_at(p + 8, 8), r.caller) << r.slot;
			EXPECT_EQ(le_at(p + 16, 8), r.data) << r.slot;
		}
	}
	// The time record holds the clock's two halves, from before its own time stamp.
	u64 wrap_stamp = le_at(b.bytes(0) + 24, 8);
	EXPECT_LE(ts_high << 32 | ts_low, wrap_stamp);
	EXPECT_LT(ts_low, 1ULL << 32);
	// Time stamps rise through the sequence.
	for (int s = 0; s < 3; s++)
		EXPECT_LE(le_at(b.bytes(s) + 24, 8), le_at(b.bytes(s + 1) + 24, 8)) << s;
	for (int s = 0; s < 4; s++)
		EXPECT_EQ(le_at(b.bytes(s) + 32, 8), 0x0102030405060708ULL + (u64)s) << "the counter of " << s;
	arch_timer_read_counter = saved_counter;
}

// Four CPUs on an array of 16: each CPU's records stay in its own slots, congruent to
// its number, with indices rising by the step, and each CPU's wrap leaves its time record.
TEST(ZrmRtbCpus, EachCpuKeepsToItsSlots)
{
	rtb_on b(40 * 16, 4);
	ASSERT_EQ(b.error, 0);
	ASSERT_EQ(zrm_rtb.entry_count, 16);
	std::vector<std::thread> cpus;
	for (unsigned int c = 0; c < 4; c++)
		cpus.emplace_back([c] {
			host_play_cpu(c);
			// Five records: index c is the first round's time record, c+4, c+8 and
			// c+12 fill the round, c+16 is the second round's time record, and c+20
			// and c+24 overwrite slots 4+c and 8+c.
			for (int n = 0; n < 5; n++)
				uncached_logk_pc(LOGK_LOGBUF, reinterpret_cast<void *>((unsigned long)c), nullptr);
		});
	for (auto &t : cpus)
		t.join();
	for (int s = 0; s < 16; s++) {
		const struct rtb_record &r = b.slot(s);
		unsigned int cpu = (unsigned int)s % 4;
		EXPECT_EQ(r.idx % 4, cpu) << s;
		EXPECT_EQ(r.idx & 15, (unsigned int)s) << s;
		if (s < 4) {
			// Index 16 + c: the second round's time record.
			EXPECT_EQ(r.log_type, LOGK_TIMESTAMP | LOGTYPE_NOPC) << s;
			EXPECT_EQ(r.idx, 16 + cpu) << s;
		} else {
			EXPECT_EQ(r.log_type, LOGK_LOGBUF) << s;
			EXPECT_EQ(r.caller, cpu) << s;
			EXPECT_EQ(r.idx, s < 12 ? 16u + (unsigned int)s : (unsigned int)s) << s;
		}
	}
}

// The panic notifier stops logging before anything else runs; the run-time switch does too.
TEST(ZrmRtbPanic, NothingIsWrittenAfterThePanicStarts)
{
	rtb_on b(4096, 1);
	ASSERT_EQ(b.error, 0);
	EXPECT_EQ(uncached_logk(LOGK_LOGBUF, nullptr), 1);
	atomic_notifier_call_chain(&panic_notifier_list, 0, (void *)"test");
	EXPECT_EQ(zrm_rtb.enabled, 0);
	EXPECT_EQ(uncached_logk(LOGK_LOGBUF, reinterpret_cast<void *>(0x77)), 0);
	// The first record took slots 0 (the round's time record) and 1.
	for (int s = 2; s < zrm_rtb.entry_count; s++)
		EXPECT_EQ(b.slot(s).sentinel[0], 0) << s;
	zrm_rtb.enabled = 1;
	EXPECT_EQ(uncached_logk(LOGK_LOGBUF, nullptr), 1);
	zrm_rtb.enabled = 0;
	EXPECT_EQ(uncached_logk(LOGK_LOGBUF, nullptr), 0);
	zrm_rtb.enabled = 1;
}

} // namespace
