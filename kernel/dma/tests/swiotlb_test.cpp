// The bounce pool: where boot puts it, the "swiotlb" option, the slot search (stride,
// segments, the device's boundary), the copies in and out, and a pool that failed at boot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dma_fixture.h"
#include "../swiotlb_trace.h"
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/vmstat.h>

using namespace dma_test;

namespace {

constexpr phys_addr_t kBase = 0x80000000;

class SwiotlbPool : public ::testing::Test {
protected:
	test_dev d32{DMA_BIT_MASK(32)};
	void SetUp() override
	{
		boot(kBase, 256 * kMiB, [] { swiotlb_init(0); });
		// Past the shared message limit, so each case sees its own reports.
		host_jiffies += 3000;
	}
	// The slot index a mapping of size bytes gets, or -1.
	long map_slot(size_t size, phys_addr_t orig, enum dma_data_direction dir = DMA_TO_DEVICE,
		      unsigned long attrs = 0)
	{
		phys_addr_t tlb = swiotlb_tbl_map_single(&d32.dev, io_tlb_start, orig, size, size, dir, attrs);
		if (tlb == (phys_addr_t)DMA_MAPPING_ERROR)
			return -1;
		return (long)((tlb - io_tlb_start) >> IO_TLB_SHIFT);
	}
	phys_addr_t slot_addr(long slot) { return io_tlb_start + ((phys_addr_t)slot << IO_TLB_SHIFT); }
	void unmap_slot(long slot, size_t size, enum dma_data_direction dir = DMA_TO_DEVICE, unsigned long attrs = 0)
	{
		swiotlb_tbl_unmap_single(&d32.dev, slot_addr(slot), size, size, dir, attrs);
	}
};

// A caller's buffer of the window's own memory, filled with a pattern.
struct buffer {
	struct page *page;
	unsigned int order;
	explicit buffer(unsigned int o = 6, unsigned char fill = 0x5a) : order(o)
	{
		page = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(page, nullptr);
		memset(virt(), fill, bytes());
	}
	~buffer() { __free_pages(page, order); }
	size_t bytes() const { return PAGE_SIZE << order; }
	unsigned char *virt() const { return (unsigned char *)page_address(page); }
	phys_addr_t phys() const { return page_phys(page); }
};

} // namespace

// Boot reserves the pool and reports it; with RAM past 4 GiB it still lies below, where a
// 32-bit device reaches it.
TEST(SwiotlbBoot, PoolLiesBelow4GiBAndIsReported)
{
	struct window {
		phys_addr_t base;
		size_t size;
	} cases[] = {
		{0x80000000, 256 * kMiB},
		{0xF0000000, 512 * kMiB},  // half of it above 4 GiB
		{0xE0000000, 1024 * kMiB}, // three quarters above
	};
	for (auto &c : cases) {
		std::string log = captured([&] { boot(c.base, c.size, [] { swiotlb_init(1); }); });
		EXPECT_EQ(io_tlb_end - io_tlb_start, 64 * kMiB) << std::hex << c.base;
		EXPECT_LE(io_tlb_end, k4GiB) << std::hex << c.base;
		EXPECT_GE(io_tlb_start, c.base) << std::hex << c.base;
		char line[96];
		snprintf(line, sizeof(line), "software IO TLB: mapped [mem %#010llx-%#010llx] (64MB)\n",
			 (unsigned long long)io_tlb_start, (unsigned long long)io_tlb_end);
		EXPECT_EQ(count_of(log, line), 1u) << log;
		EXPECT_EQ(swiotlb_nr_tbl(), 32768u);
		EXPECT_EQ(swiotlb_max_segment(), 64u << 20);
	}
}

TEST(SwiotlbBoot, OptionSizesAndForces)
{
	struct option_case {
		const char *text;
		unsigned long slots;
		enum swiotlb_force force;
		phys_addr_t pool_bytes;
		unsigned int max_segment;
	} cases[] = {
		{"65536,force", 65536, SWIOTLB_FORCE, 128 * kMiB, 1},
		{"noforce", 1, SWIOTLB_NO_FORCE, 2048, 0},
		{"1024", 1024, SWIOTLB_NORMAL, 2 * kMiB, 2 << 20},
		{"1025", 1152, SWIOTLB_NORMAL, 1152 * 2048, 1152 * 2048},
		{"1152", 1152, SWIOTLB_NORMAL, 1152 * 2048, 1152 * 2048},
		{",force", 32768, SWIOTLB_FORCE, 64 * kMiB, 1},
	};
	for (auto &c : cases) {
		boot(kBase, 512 * kMiB, [&] {
			char text[32];
			snprintf(text, sizeof(text), "%s", c.text);
			ASSERT_EQ(setup_io_tlb_npages(text), 0);
			swiotlb_init(0);
		});
		EXPECT_EQ(swiotlb_force, c.force) << c.text;
		EXPECT_EQ(swiotlb_nr_tbl(), c.slots) << c.text;
		EXPECT_EQ(io_tlb_end - io_tlb_start, c.pool_bytes) << c.text;
		EXPECT_EQ(swiotlb_max_segment(), c.max_segment) << c.text;
	}
	EXPECT_EQ(swiotlb_size_or_default(), 32768UL * 2048);
}

// Counts up to a 4 GiB pool are taken (rounded up to whole segments); a larger one is
// refused and the count stays as it was.
TEST(SwiotlbBoot, OptionCountIsBounded)
{
	struct count_case {
		const char *text;
		int ret;
		unsigned long slots;
	} cases[] = {
		{"2097152", 0, 2097152},
		{"2097151", 0, 2097152},
		{"2097153", -EINVAL, 0},
		{"99999999999999999999,force", -EINVAL, 0},
		{"0x80", 0, 128},
	};
	for (auto &c : cases) {
		io_tlb_slot_count = 0;
		swiotlb_force = SWIOTLB_NORMAL;
		char text[48];
		snprintf(text, sizeof(text), "%s", c.text);
		EXPECT_EQ(setup_io_tlb_npages(text), c.ret) << c.text;
		EXPECT_EQ(io_tlb_slot_count, c.slots) << c.text;
		EXPECT_EQ(swiotlb_force, SWIOTLB_NORMAL) << c.text;
	}
	io_tlb_slot_count = 0;
}

// A pool that could not be had at boot fails every later bounce, with one warning, and the
// machine goes on.
TEST(SwiotlbBoot, FailedBootPoolFailsMappingsWithOneWarning)
{
	std::string log = captured([] { boot(kBase, 32 * kMiB, [] { swiotlb_init(1); }); });
	EXPECT_NE(log.find("software IO TLB: Cannot allocate buffer"), std::string::npos) << log;
	EXPECT_EQ(swiotlb_nr_tbl(), 0u);
	EXPECT_EQ(swiotlb_max_segment(), 0u);
	test_dev d(DMA_BIT_MASK(32));
	buffer b(0);
	log = captured([&] {
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(swiotlb_tbl_map_single(&d.dev, 0, b.phys(), 64, 64, DMA_TO_DEVICE, 0),
				  (phys_addr_t)DMA_MAPPING_ERROR);
	});
	EXPECT_EQ(count_of(log, "Can not allocate SWIOTLB buffer earlier"), 1u) << log;
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
	swiotlb_print_info();
}

// Without a boot pool one can be made later from the page allocator, and given back whole.
TEST(SwiotlbLate, PoolFromThePageAllocator)
{
	boot(kBase, 256 * kMiB);
	EXPECT_FALSE(is_swiotlb_active());
	unsigned long before = global_zone_page_state(NR_FREE_PAGES);
	std::string log = captured([] { ASSERT_EQ(swiotlb_late_init_with_default_size(2 * kMiB), 0); });
	EXPECT_TRUE(is_swiotlb_active());
	EXPECT_EQ(swiotlb_nr_tbl(), 1024u);
	EXPECT_EQ(io_tlb_end - io_tlb_start, 2 * kMiB);
	char line[96];
	snprintf(line, sizeof(line), "software IO TLB: mapped [mem %#010llx-%#010llx] (2MB)\n",
		 (unsigned long long)io_tlb_start, (unsigned long long)io_tlb_end);
	EXPECT_NE(log.find(line), std::string::npos) << log;
	test_dev d(DMA_BIT_MASK(32));
	struct page *page = alloc_page(GFP_KERNEL);
	phys_addr_t tlb = swiotlb_tbl_map_single(&d.dev, io_tlb_start, page_phys(page), 4096, 4096, DMA_TO_DEVICE, 0);
	EXPECT_TRUE(is_swiotlb_buffer(tlb));
	swiotlb_tbl_unmap_single(&d.dev, tlb, 4096, 4096, DMA_TO_DEVICE, 0);
	__free_page(page);
	swiotlb_exit();
	EXPECT_FALSE(is_swiotlb_active());
	EXPECT_EQ(swiotlb_nr_tbl(), 0u);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
}

// Requests of a page or more start on even slots, so they stay page aligned; smaller ones
// take the next slot.
TEST_F(SwiotlbPool, PageSizedRequestsTakeEvenSlots)
{
	buffer b;
	struct step {
		size_t size;
		long slot;
	} steps[] = {{100, 0}, {4096, 2}, {100, 4}, {2049, 5}, {4096, 8}, {4095, 10}, {8192, 12}};
	for (auto &s : steps)
		EXPECT_EQ(map_slot(s.size, b.phys()), s.slot) << s.size;
	EXPECT_EQ(io_tlb_used_slots, 1u + 2 + 1 + 2 + 2 + 2 + 4);
}

// 256 KiB is a whole segment: it fits only at a segment's start; one byte more never fits.
TEST_F(SwiotlbPool, WholeSegmentOnlyAtItsStart)
{
	buffer b(7);
	ASSERT_EQ(map_slot(100, b.phys()), 0);
	EXPECT_EQ(map_slot(262144, b.phys()), 128);
	EXPECT_EQ(map_slot(262144, b.phys()), 256);
	std::string log = captured([&] { EXPECT_EQ(map_slot(262145, b.phys()), -1); });
	EXPECT_NE(log.find("swiotlb buffer is full (sz: 262145 bytes), total 32768 (slots), used 257 (slots)\n"),
		  std::string::npos)
		<< log;
	// The same failure asked to be quiet says nothing.
	log = captured([&] { EXPECT_EQ(map_slot(262145, b.phys(), DMA_TO_DEVICE, DMA_ATTR_NO_WARN), -1); });
	EXPECT_EQ(log.find("swiotlb buffer is full"), std::string::npos) << log;
	EXPECT_EQ(io_tlb_used_slots, 257u);
}

// A device whose segments may not cross 64 KiB never gets a buffer that does.
TEST_F(SwiotlbPool, SegmentBoundaryOfTheDeviceIsKept)
{
	buffer b;
	d32.parms.segment_boundary_mask = 0xFFFF;
	for (int i = 0; i < 40; i++) {
		long slot = map_slot(24 * 1024, b.phys());
		ASSERT_GE(slot, 0) << i;
		phys_addr_t first = slot_addr(slot), last = first + 24 * 1024 - 1;
		EXPECT_EQ(first >> 16, last >> 16) << "mapping " << i << " at slot " << slot;
	}
	// Wider than the boundary allows: no place can hold it.
	std::string log = captured([&] { EXPECT_EQ(map_slot(65536 + 2048, b.phys()), -1); });
	EXPECT_NE(log.find("swiotlb buffer is full"), std::string::npos);
}

// Whatever the direction, the bounce slots hold the caller's data once mapped; what goes
// back at unmap depends on the direction and on DMA_ATTR_SKIP_CPU_SYNC.
TEST_F(SwiotlbPool, CopiesAtMapAndUnmap)
{
	struct copy_case {
		enum dma_data_direction dir;
		unsigned long attrs;
		bool copied_back;
	} cases[] = {
		{DMA_TO_DEVICE, 0, false},
		{DMA_FROM_DEVICE, 0, true},
		{DMA_BIDIRECTIONAL, 0, true},
		{DMA_FROM_DEVICE, DMA_ATTR_SKIP_CPU_SYNC, false},
	};
	for (auto &c : cases) {
		buffer b(1, 0x11);
		long slot = map_slot(5000, b.phys(), c.dir, c.attrs);
		ASSERT_GE(slot, 0);
		auto *tlb = (unsigned char *)phys_to_virt(slot_addr(slot));
		EXPECT_EQ(memcmp(tlb, b.virt(), 5000), 0) << c.dir;
		memset(tlb, 0xee, 5000);  // the device's write
		unmap_slot(slot, 5000, c.dir, c.attrs);
		EXPECT_EQ(b.virt()[0], c.copied_back ? 0xee : 0x11) << c.dir;
		EXPECT_EQ(b.virt()[4999], c.copied_back ? 0xee : 0x11) << c.dir;
		EXPECT_EQ(b.virt()[5000], 0x11) << c.dir;
	}
	EXPECT_EQ(io_tlb_used_slots, 0u);
}

TEST_F(SwiotlbPool, SyncCopiesByTargetAndDirection)
{
	struct sync_case {
		enum dma_sync_target target;
		enum dma_data_direction dir;
		bool to_caller, to_bounce;
	} cases[] = {
		{SYNC_FOR_CPU, DMA_FROM_DEVICE, true, false},
		{SYNC_FOR_CPU, DMA_BIDIRECTIONAL, true, false},
		{SYNC_FOR_CPU, DMA_TO_DEVICE, false, false},
		{SYNC_FOR_DEVICE, DMA_TO_DEVICE, false, true},
		{SYNC_FOR_DEVICE, DMA_BIDIRECTIONAL, false, true},
		{SYNC_FOR_DEVICE, DMA_FROM_DEVICE, false, false},
	};
	for (auto &c : cases) {
		buffer b(1, 0x22);
		long slot = map_slot(6000, b.phys(), c.dir);
		ASSERT_GE(slot, 0);
		auto *tlb = (unsigned char *)phys_to_virt(slot_addr(slot));
		memset(tlb + 2048, 0x33, 100);    // the device wrote the start of the second slot
		memset(b.virt() + 2148, 0x44, 1); // the CPU wrote just past that
		// A sync from 100 bytes into the first slot: the slot's origin plus the offset
		// within the slot finds the caller's bytes.
		swiotlb_tbl_sync_single(&d32.dev, slot_addr(slot) + 100, 2049, c.dir, c.target);
		EXPECT_EQ(b.virt()[2100], c.to_caller ? 0x33 : 0x22) << c.target << "/" << c.dir;
		EXPECT_EQ(tlb[2148], c.to_bounce ? 0x44 : 0x22) << c.target << "/" << c.dir;
		unmap_slot(slot, 6000, c.dir, DMA_ATTR_SKIP_CPU_SYNC);
	}
}

// Freed slots merge with their free neighbours in the segment: the runs read as a fresh
// pool's again, whatever the order of release.
TEST_F(SwiotlbPool, ReleaseMergesFreeRuns)
{
	buffer b;
	long a = map_slot(4096, b.phys()), m = map_slot(6144, b.phys()), z = map_slot(2048, b.phys());
	ASSERT_EQ(a, 0);
	ASSERT_EQ(m, 2);
	ASSERT_EQ(z, 5);
	EXPECT_EQ(io_tlb_free_run[6], 122u);
	unmap_slot(m, 6144);
	// The freed middle counts up to the used slot after it.
	EXPECT_EQ(io_tlb_free_run[2], 3u);
	EXPECT_EQ(io_tlb_free_run[4], 1u);
	unmap_slot(a, 4096);
	EXPECT_EQ(io_tlb_free_run[0], 5u);
	unmap_slot(z, 2048);
	for (unsigned i : {0u, 1u, 5u, 127u, 128u, 200u})
		EXPECT_EQ(io_tlb_free_run[i], 128 - i % 128) << i;
	EXPECT_EQ(io_tlb_used_slots, 0u);
}

namespace {

struct bounced_record {
	std::string dev_name;
	dma_addr_t dev_addr;
	size_t size;
	enum swiotlb_force force;
	int n;
};

void bounced_probe(void *data, struct device *dev, dma_addr_t dev_addr, size_t size, enum swiotlb_force f)
{
	auto *r = (bounced_record *)data;
	r->dev_name = dev_name(dev);
	r->dev_addr = dev_addr;
	r->size = size;
	r->force = f;
	r->n++;
}

} // namespace

// With bouncing turned off a bounce attempt is still traced, then refused with the address.
TEST_F(SwiotlbPool, NoForceRefusesWithTheAddress)
{
	buffer b;
	bounced_record rec = {};
	ASSERT_EQ(register_trace_swiotlb_bounced(bounced_probe, &rec), 0);
	swiotlb_force = SWIOTLB_NO_FORCE;
	phys_addr_t phys = b.phys() + 0x10;
	dma_addr_t dma = phys;
	std::string log = captured([&] { EXPECT_FALSE(swiotlb_map(&d32.dev, &phys, &dma, 512, DMA_TO_DEVICE, 0)); });
	swiotlb_force = SWIOTLB_NORMAL;
	unregister_trace_swiotlb_bounced(bounced_probe, &rec);
	char line[64];
	snprintf(line, sizeof(line), "Cannot do DMA to address 0x%016llx\n", (unsigned long long)(b.phys() + 0x10));
	EXPECT_NE(log.find(line), std::string::npos) << log;
	EXPECT_EQ(rec.n, 1);
	EXPECT_EQ(rec.dev_name, "dma-test");
	EXPECT_EQ(rec.dev_addr, b.phys() + 0x10);
	EXPECT_EQ(rec.size, 512u);
	EXPECT_EQ(rec.force, SWIOTLB_NO_FORCE);
	EXPECT_EQ(io_tlb_used_slots, 0u);
}

// A bounce buffer the device itself cannot reach is given back and the map fails.
TEST_F(SwiotlbPool, BounceBufferOutOfReachIsGivenBack)
{
	buffer b;
	test_dev narrow(DMA_BIT_MASK(24));
	phys_addr_t phys = b.phys();
	dma_addr_t dma = phys;
	EXPECT_FALSE(swiotlb_map(&narrow.dev, &phys, &dma, 512, DMA_TO_DEVICE, 0));
	EXPECT_EQ(io_tlb_used_slots, 0u);
	phys = b.phys();
	EXPECT_TRUE(swiotlb_map(&d32.dev, &phys, &dma, 512, DMA_TO_DEVICE, 0));
	EXPECT_TRUE(is_swiotlb_buffer(phys));
	EXPECT_EQ(dma, phys);
	swiotlb_tbl_unmap_single(&d32.dev, phys, 512, 512, DMA_TO_DEVICE, 0);
}
