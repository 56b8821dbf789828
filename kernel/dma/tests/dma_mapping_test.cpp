// The mapping interface and the direct mapping: the coherence decision, coherent buffers
// (cached, remapped, from the atomic pool, from a device's pool), streaming maps with their
// cache maintenance and bounces, masks, and the refusals drivers' bugs get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dma_fixture.h"
#include "../../../mm/cma_trace.h"
#include <ombri/dma-coherent.h>
#include <ombri/memblock.h>
#include <ombri/mm_types.h>
#include <ombri/scatterlist.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>
#include <asm/pgtable-prot.h>

using namespace dma_test;

extern "C" {
extern unsigned long max_pfn;
}

namespace {

constexpr phys_addr_t kBase = 0x80000000;
// A window half below and half above 4 GiB.
constexpr phys_addr_t kHighBase = 0xF0000000;

// The host's record of the cache maintenance asked for since the count was reset.
std::vector<host_dma_sync_record> syncs()
{
	unsigned n = host_dma_sync_count < HOST_DMA_SYNC_LOG ? host_dma_sync_count : HOST_DMA_SYNC_LOG;
	return std::vector<host_dma_sync_record>(host_dma_sync_log, host_dma_sync_log + n);
}

class DmaLow : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot(kBase, 256 * kMiB, [] { swiotlb_init(0); });
		host_jiffies += 3000;
	}
};

class DmaHigh : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot(kHighBase, 512 * kMiB, [] { swiotlb_init(0); });
		host_jiffies += 3000;
	}
};

using DmaReport = DmaHigh;

} // namespace

// With bouncing off the map fails every time; the overflow is reported once. The report
// is once per boot, so this suite is the first of the file to make one.
TEST_F(DmaReport, UnreachableWithoutBouncingFails)
{
	struct page *high = page_above_4g();
	ASSERT_NE(high, nullptr);
	test_dev d32(DMA_BIT_MASK(32));
	swiotlb_force = SWIOTLB_NO_FORCE;
	std::string log = captured([&] {
		for (int i = 0; i < 2; i++)
			EXPECT_EQ(dma_map_page(&d32.dev, high, 0, 4096, DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	});
	swiotlb_force = SWIOTLB_NORMAL;
	char line[96];
	snprintf(line, sizeof(line), "overflow 0x%016llx+4096 of DMA mask ffffffff bus mask 0\n",
		 (unsigned long long)page_phys(high));
	EXPECT_EQ(count_of(log, line), 1u) << log;
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
	EXPECT_EQ(count_of(log, "Cannot do DMA to address"), 2u) << log;
	__free_pages(high, kHighOrder);
}

// Forcing coherent beats forcing non-coherent; without either the device decides; a buffer
// without a kernel mapping needs no uncached one unless forced non-coherent.
TEST(DmaCoherence, OneDecisionForAllCallers)
{
	struct row {
		bool coherent_dev;
		unsigned long attrs;
		bool noncoherent, need_uncached;
	} rows[] = {
		{true, 0, false, false},
		{false, 0, true, true},
		{false, DMA_ATTR_FORCE_COHERENT, false, false},
		{true, DMA_ATTR_FORCE_NON_COHERENT, true, true},
		{true, DMA_ATTR_FORCE_COHERENT | DMA_ATTR_FORCE_NON_COHERENT, false, false},
		{false, DMA_ATTR_FORCE_COHERENT | DMA_ATTR_FORCE_NON_COHERENT, false, false},
		{false, DMA_ATTR_NO_KERNEL_MAPPING, true, false},
		{true, DMA_ATTR_NO_KERNEL_MAPPING | DMA_ATTR_FORCE_NON_COHERENT, true, true},
		{false, DMA_ATTR_NO_KERNEL_MAPPING | DMA_ATTR_FORCE_COHERENT, false, false},
	};
	for (auto &r : rows) {
		test_dev d(DMA_BIT_MASK(64), r.coherent_dev);
		EXPECT_EQ(dma_attrs_noncoherent(&d.dev, r.attrs), r.noncoherent) << r.coherent_dev << " " << r.attrs;
		EXPECT_EQ(dma_alloc_need_uncached(&d.dev, r.attrs), r.need_uncached) << r.coherent_dev << " " << r.attrs;
	}
}

TEST_F(DmaLow, CoherentDeviceGetsZeroedLinearMemory)
{
	test_dev d(DMA_BIT_MASK(64));
	dma_addr_t bus;
	auto *p = (unsigned char *)dma_alloc_attrs(&d.dev, 3000, &bus, GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(p));
	EXPECT_EQ(bus, virt_to_phys(p));
	EXPECT_EQ(p[0] | p[2999], 0);
	EXPECT_TRUE(syncs().empty());
	dma_free_attrs(&d.dev, 3000, p, bus, 0);
}

// The vendor hint makes a non-coherent device's buffers cached and coherent.
TEST_F(DmaLow, HintCachedDeviceGetsCachedBuffers)
{
	test_dev d(DMA_BIT_MASK(64), false);
	d.dev.dma_coherent_hint_cached = true;
	dma_addr_t bus;
	void *p = dma_alloc_attrs(&d.dev, 8192, &bus, GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(p));
	EXPECT_EQ(bus, virt_to_phys(p));
	EXPECT_TRUE(syncs().empty());
	dma_free_attrs(&d.dev, 8192, p, bus, 0);
}

// A non-coherent device's buffer is remapped uncached when the caller may sleep, after its
// cache lines were cleaned; when it may not, the atomic pool serves it.
TEST_F(DmaLow, NonCoherentDeviceBuffers)
{
	test_dev d(DMA_BIT_MASK(64), false);
	dma_addr_t bus;
	auto *p = (unsigned char *)dma_alloc_attrs(&d.dev, 3 * 4096, &bus, GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(p));
	EXPECT_EQ(vmalloc_to_pfn(p), PHYS_PFN(bus));
	EXPECT_EQ(vmalloc_to_pfn(p + 8192), PHYS_PFN(bus) + 2);
	EXPECT_EQ(p[0] | p[3 * 4096 - 1], 0);
	auto rec = syncs();
	ASSERT_EQ(rec.size(), 1u);
	EXPECT_EQ(rec[0].op, HOST_DMA_PREP_COHERENT);
	EXPECT_EQ(rec[0].paddr, bus);
	EXPECT_EQ(rec[0].size, 3u * 4096);
	dma_free_attrs(&d.dev, 3 * 4096, p, bus, 0);
	EXPECT_EQ(find_vm_area(p), nullptr);

	// No pool yet: the non-blocking request warns and fails.
	std::string log = captured([&] { EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_ATOMIC, 0), nullptr); });
	EXPECT_NE(log.find("coherent pool not initialised!"), std::string::npos) << log;
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u);

	atomic_pool_size = 1 << 20;
	log = captured([] { ASSERT_EQ(dma_atomic_pool_setup(), 0); });
	EXPECT_NE(log.find("DMA: preallocated 1024 KiB pool for atomic allocations\n"), std::string::npos) << log;
	void *a = dma_alloc_attrs(&d.dev, 5000, &bus, GFP_ATOMIC, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(dma_in_atomic_pool(a, 8192));
	EXPECT_EQ(gen_pool_virt_to_phys(atomic_pool, (unsigned long)a), bus);
	EXPECT_EQ(gen_pool_avail(atomic_pool), (1u << 20) - 8192);
	dma_free_attrs(&d.dev, 5000, a, bus, 0);
	EXPECT_EQ(gen_pool_avail(atomic_pool), 1u << 20);

	// A device whose coherent mask stops below the pool gets nothing from it.
	test_dev narrow(DMA_BIT_MASK(64), false);
	narrow.dev.coherent_dma_mask = gen_pool_virt_to_phys(atomic_pool, (unsigned long)a) - 1;
	EXPECT_EQ(dma_alloc_attrs(&narrow.dev, 4096, &bus, GFP_ATOMIC, 0), nullptr);
	EXPECT_EQ(gen_pool_avail(atomic_pool), 1u << 20);
}

TEST(DmaAtomicPool, OptionSizes)
{
	struct option_case {
		const char *text;
		size_t size;
	} cases[] = {{"1M", 1 << 20}, {"512K", 512 << 10}, {"262144", 262144}};
	for (auto &c : cases) {
		char text[16];
		snprintf(text, sizeof(text), "%s", c.text);
		ASSERT_EQ(early_coherent_pool(text), 0);
		EXPECT_EQ(atomic_pool_size, c.size) << c.text;
	}
	atomic_pool_size = 256 * 1024;
}

// A page the device's coherent mask does not reach is given back and the allocation fails:
// no lower zone exists to try again in.
TEST_F(DmaLow, UnreachableCoherentPageFailsCleanly)
{
	test_dev d(DMA_BIT_MASK(64));
	d.dev.coherent_dma_mask = kBase + 4095;  // the window's first page only
	unsigned long before = global_zone_page_state(NR_FREE_PAGES);
	dma_addr_t bus = 0;
	std::string log = captured([&] { EXPECT_EQ(dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, 0), nullptr); });
	EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
	drain_all_pages(nullptr);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
}

// A linear-map address is no remapped buffer: the remapped path warns and leaves its pages.
TEST_F(DmaLow, FreeingALinearAddressThroughTheRemappedPathWarns)
{
	test_dev d(DMA_BIT_MASK(64), false);
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	void *cpu = page_address(page);
	std::string log = captured([&] { arch_dma_free(&d.dev, 8192, cpu, page_phys(page), 0); });
	char line[64];
	snprintf(line, sizeof(line), "trying to free invalid coherent area: %p\n", cpu);
	EXPECT_NE(log.find(line), std::string::npos) << log;
	EXPECT_EQ(page_ref_count(page), 1);
	__free_pages(page, 1);
}

// A vmalloc buffer has no single bus address: refused every time, warned about once.
TEST_F(DmaLow, VmallocBufferIsRefused)
{
	test_dev d(DMA_BIT_MASK(64));
	void *v = vmalloc(4096);
	std::string log = captured([&] {
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(dma_map_single(&d.dev, v, 64, DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	});
	EXPECT_EQ(count_of(log, "dma-test: rejecting DMA map of vmalloc memory\n"), 1u) << log;
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
	vfree(v);
}

// The user window must lie inside the buffer's pages; one page too many is refused.
TEST_F(DmaLow, MmapWindowOutsideTheBufferIsRefused)
{
	test_dev d(DMA_BIT_MASK(64));
	dma_addr_t bus;
	void *p = dma_alloc_attrs(&d.dev, 2 * 4096, &bus, GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	struct window {
		unsigned long pages, pgoff;
	} refused[] = {{3, 0}, {2, 1}, {1, 2}, {1, 3}};
	for (auto &w : refused) {
		struct vm_area_struct vma = {};
		vma.vm_start = 0x400000;
		vma.vm_end = vma.vm_start + w.pages * 4096;
		vma.vm_pgoff = w.pgoff;
		EXPECT_EQ(dma_mmap_attrs(&d.dev, &vma, p, bus, 2 * 4096, 0), -ENXIO) << w.pages << "+" << w.pgoff;
	}
	EXPECT_TRUE(dma_can_mmap(&d.dev));
	dma_free_attrs(&d.dev, 2 * 4096, p, bus, 0);
}

// A non-coherent buffer's user mapping is normal non-cacheable and never executable; a
// coherent one keeps the protection.
TEST(DmaPgprot, NonCoherentBuffersMapUncached)
{
	test_dev coherent(DMA_BIT_MASK(64)), plain(DMA_BIT_MASK(64), false);
	const u64 prot = 0x0040000000000fc3ULL;  // user read-write, normal memory (index 0)
	EXPECT_EQ(dma_pgprot(&coherent.dev, prot, 0), prot);
	EXPECT_EQ(dma_pgprot(&plain.dev, prot, 0), 0x0060000000000fcfULL);
	EXPECT_EQ(dma_pgprot(&plain.dev, prot, DMA_ATTR_FORCE_COHERENT), prot);
	EXPECT_EQ(dma_pgprot(&coherent.dev, prot | 0x1c, DMA_ATTR_FORCE_NON_COHERENT), 0x0060000000000fcfULL);
}

TEST(DmaMasks, RequiredMaskCoversTheHighestPage)
{
	unsigned long saved = max_pfn;
	struct row {
		unsigned long max_pfn;
		u64 mask;
	} rows[] = {
		{0x880000, 0xFFFFFFFFFULL},  // RAM up to 0x8_7FFF_FFFF
		{0x800000, 0x7FFFFFFFFULL},  // last page at 0x7_FFFF_F000
		{0x800001, 0xFFFFFFFFFULL},  // one page more
		{0x100000, 0xFFFFFFFFULL},   // up to 4 GiB
	};
	test_dev d(DMA_BIT_MASK(64));
	for (auto &r : rows) {
		max_pfn = r.max_pfn;
		EXPECT_EQ(dma_get_required_mask(&d.dev), r.mask) << std::hex << r.max_pfn;
	}
	max_pfn = saved;
}

TEST_F(DmaLow, SetMaskRules)
{
	// RAM ends at 0x9000_0000 here: a mask must reach at least its last page.
	test_dev d(DMA_BIT_MASK(64));
	EXPECT_EQ(dma_set_mask(&d.dev, DMA_BIT_MASK(32)), 0);
	EXPECT_EQ(d.mask, DMA_BIT_MASK(32));
	EXPECT_EQ(dma_set_mask(&d.dev, 0x8FFFF000ULL), 0);
	EXPECT_EQ(dma_set_mask(&d.dev, 0x8FFFEFFFULL), -EIO);
	EXPECT_EQ(dma_set_coherent_mask(&d.dev, DMA_BIT_MASK(24)), -EIO);
	EXPECT_EQ(dma_set_mask_and_coherent(&d.dev, DMA_BIT_MASK(40)), 0);
	EXPECT_EQ(d.dev.coherent_dma_mask, DMA_BIT_MASK(40));
	d.dev.dma_mask = nullptr;
	EXPECT_EQ(dma_set_mask(&d.dev, DMA_BIT_MASK(64)), -EIO);

	// A table without a support check takes any mask; the dummy table takes none.
	struct dma_map_ops empty = {};
	test_dev t(DMA_BIT_MASK(64));
	t.dev.dma_ops = &empty;
	EXPECT_EQ(dma_set_mask(&t.dev, DMA_BIT_MASK(8)), 0);
	EXPECT_EQ(dma_get_required_mask(&t.dev), DMA_BIT_MASK(32));
	EXPECT_EQ(dma_max_mapping_size(&t.dev), SIZE_MAX);
	EXPECT_FALSE(dma_can_mmap(&t.dev));
	t.dev.dma_ops = &dma_dummy_ops;
	EXPECT_EQ(dma_set_mask(&t.dev, DMA_BIT_MASK(64)), -EIO);
	struct page *page = alloc_page(GFP_KERNEL);
	EXPECT_EQ(dma_map_page(&t.dev, page, 0, 64, DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	struct vm_area_struct vma = {};
	vma.vm_start = 0x400000;
	vma.vm_end = 0x401000;
	EXPECT_EQ(dma_mmap_attrs(&t.dev, &vma, page_address(page), 0, 4096, 0), -ENXIO);
	__free_page(page);
}

// Cache maintenance only for non-coherent buffers, and not when the caller skips it.
TEST_F(DmaLow, StreamingSyncsFollowCoherence)
{
	struct row {
		bool coherent_dev;
		unsigned long attrs;
		bool synced;
	} rows[] = {
		{true, 0, false},
		{false, 0, true},
		{false, DMA_ATTR_SKIP_CPU_SYNC, false},
		{false, DMA_ATTR_FORCE_COHERENT, false},
		{true, DMA_ATTR_FORCE_NON_COHERENT, true},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	for (auto &r : rows) {
		test_dev d(DMA_BIT_MASK(64), r.coherent_dev);
		host_dma_sync_count = 0;
		dma_addr_t bus = dma_map_page_attrs(&d.dev, page, 0x100, 512, DMA_FROM_DEVICE, r.attrs);
		EXPECT_EQ(bus, page_phys(page) + 0x100);
		dma_unmap_page_attrs(&d.dev, bus, 512, DMA_FROM_DEVICE, r.attrs);
		auto rec = syncs();
		ASSERT_EQ(rec.size(), r.synced ? 2u : 0u) << r.coherent_dev << " " << r.attrs;
		if (r.synced) {
			EXPECT_EQ(rec[0].op, HOST_DMA_FOR_DEVICE);
			EXPECT_EQ(rec[1].op, HOST_DMA_FOR_CPU);
			for (auto &s : rec) {
				EXPECT_EQ(s.paddr, page_phys(page) + 0x100);
				EXPECT_EQ(s.size, 512u);
				EXPECT_EQ(s.dir, DMA_FROM_DEVICE);
			}
		}
	}
	__free_page(page);
}

// Device memory maps as itself; RAM through this call is a driver's bug, refused with one
// warning.
TEST_F(DmaLow, ResourcesAreDeviceMemoryOnly)
{
	test_dev d(DMA_BIT_MASK(32));
	EXPECT_EQ(dma_map_resource(&d.dev, 0x09000000, 0x1000, DMA_TO_DEVICE, 0), 0x09000000u);
	// RAM: refused every time, warned about once.
	struct page *page = alloc_page(GFP_KERNEL);
	std::string log = captured([&] {
		for (int i = 0; i < 2; i++)
			EXPECT_EQ(dma_map_resource(&d.dev, page_phys(page), 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
	});
	EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
	__free_page(page);
	dma_unmap_resource(&d.dev, 0x09000000, 0x1000, DMA_TO_DEVICE, 0);
}

// The table of a buffer is one entry of its pages: the linear page for a coherent buffer,
// the page of the bus address for a remapped one.
TEST_F(DmaLow, SgtableOfCoherentAndRemappedBuffers)
{
	for (bool coherent : {true, false}) {
		test_dev d(DMA_BIT_MASK(64), coherent);
		dma_addr_t bus;
		void *p = dma_alloc_attrs(&d.dev, 5000, &bus, GFP_KERNEL, 0);
		ASSERT_NE(p, nullptr);
		struct sg_table sgt;
		ASSERT_EQ(dma_get_sgtable_attrs(&d.dev, &sgt, p, bus, 5000, 0), 0);
		EXPECT_EQ(sgt.nents, 1u);
		EXPECT_EQ(page_phys(sg_page(sgt.sgl)), bus) << coherent;
		EXPECT_EQ(sgt.sgl->length, 8192u);
		sg_free_table(&sgt);
		// The remapped buffer keeps no page array; one remapped from a caller's array does.
		EXPECT_EQ(dma_common_find_pages(p), nullptr);
		dma_free_attrs(&d.dev, 5000, p, bus, 0);
	}
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	void *v = dma_common_pages_remap(pages, 8192, PAGE_KERNEL, nullptr);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(dma_common_find_pages(v), pages);
	EXPECT_EQ(vmalloc_to_page((char *)v + 4096), pages[1]);
	dma_common_free_remap(v, 8192);
	EXPECT_EQ(find_vm_area(v), nullptr);
	__free_page(pages[0]);
	__free_page(pages[1]);
}

// A bus offset: the device sees memory dma_pfn_offset pages lower than the CPU does.
TEST_F(DmaLow, BusAddressesFollowThePageOffset)
{
	test_dev d(DMA_BIT_MASK(64));
	d.dev.dma_pfn_offset = 0x80000;
	struct page *page = alloc_page(GFP_KERNEL);
	dma_addr_t bus = dma_map_page(&d.dev, page, 8, 64, DMA_TO_DEVICE);
	EXPECT_EQ(bus, page_phys(page) + 8 - 0x80000000ULL);
	dma_unmap_page(&d.dev, bus, 64, DMA_TO_DEVICE);
	__free_page(page);
}

// A 32-bit device and a buffer above 4 GiB: the data goes through the bounce pool both ways
// and the slots are free again after the unmap; a 64-bit device maps the buffer itself.
TEST_F(DmaHigh, BufferOutOfReachIsBounced)
{
	struct page *high = page_above_4g();
	ASSERT_NE(high, nullptr);
	auto *buf = (unsigned char *)page_address(high);
	memset(buf, 0x6b, 65536);

	test_dev d32(DMA_BIT_MASK(32)), d64(DMA_BIT_MASK(64));
	EXPECT_EQ(dma_map_page(&d64.dev, high, 0, 65536, DMA_BIDIRECTIONAL), page_phys(high));

	dma_addr_t bus = dma_map_page(&d32.dev, high, 0, 65536, DMA_BIDIRECTIONAL);
	ASSERT_NE(bus, DMA_MAPPING_ERROR);
	EXPECT_LT(bus + 65536, k4GiB);
	EXPECT_TRUE(is_swiotlb_buffer(bus));
	EXPECT_EQ(io_tlb_used_slots, 32u);
	auto *bounce = (unsigned char *)phys_to_virt(bus);
	EXPECT_EQ(bounce[0], 0x6b);
	EXPECT_EQ(bounce[65535], 0x6b);
	memset(bounce, 0x2c, 65536);
	dma_unmap_page(&d32.dev, bus, 65536, DMA_BIDIRECTIONAL);
	EXPECT_EQ(buf[0], 0x2c);
	EXPECT_EQ(buf[65535], 0x2c);
	EXPECT_EQ(io_tlb_used_slots, 0u);

	// Mappings the bounce pool bounds: a 32-bit device here, or any device under force.
	EXPECT_EQ(dma_max_mapping_size(&d32.dev), 262144u);
	EXPECT_EQ(dma_max_mapping_size(&d64.dev), SIZE_MAX);
	swiotlb_force = SWIOTLB_FORCE;
	EXPECT_EQ(dma_max_mapping_size(&d64.dev), 262144u);
	swiotlb_force = SWIOTLB_NORMAL;
	__free_pages(high, kHighOrder);
}

// A list whose third entry cannot be mapped: nothing of the list stays mapped.
TEST_F(DmaLow, ScatterlistFailureUndoesTheEntriesBefore)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 7);
	struct sg_table sgt;
	ASSERT_EQ(sg_alloc_table(&sgt, 3, GFP_KERNEL), 0);
	struct scatterlist *sg = sgt.sgl;
	sg_set_page(sg, pages, 4096, 0);
	sg_set_page(sg_next(sg), pages + 1, 8192, 0);
	sg_set_page(sg_next(sg_next(sg)), pages + 4, 262145, 0);
	test_dev d(DMA_BIT_MASK(64));
	swiotlb_force = SWIOTLB_FORCE;
	std::string log = captured([&] { EXPECT_EQ(dma_map_sg(&d.dev, sgt.sgl, 3, DMA_TO_DEVICE), 0); });
	EXPECT_EQ(io_tlb_used_slots, 0u);
	// Two entries fit: both mapped, both bounced.
	EXPECT_EQ(dma_map_sg(&d.dev, sgt.sgl, 2, DMA_TO_DEVICE), 2);
	EXPECT_EQ(io_tlb_used_slots, 6u);
	EXPECT_EQ(sg_dma_len(sg_next(sg)), 8192u);
	dma_unmap_sg(&d.dev, sgt.sgl, 2, DMA_TO_DEVICE);
	EXPECT_EQ(io_tlb_used_slots, 0u);
	swiotlb_force = SWIOTLB_NORMAL;
	sg_free_table(&sgt);
	__free_pages(pages, 7);
}

namespace {

void cma_start_probe(void *data, unsigned int count, unsigned int align) { ++*(int *)data; }

} // namespace

// A one-page buffer never asks the default area; two pages do (and may fall back).
TEST(DmaContiguous, OnePageNeverTakesTheDefaultArea)
{
	boot(kBase, 256 * kMiB, [] { dma_contiguous_reserve(0); });
	ASSERT_NE(dma_contiguous_default_area, nullptr);
	ASSERT_EQ(cma_init_reserved_areas(), 0);
	int asked = 0;
	ASSERT_EQ(register_trace_cma_alloc_start(cma_start_probe, &asked), 0);
	test_dev d(DMA_BIT_MASK(64));
	dma_addr_t bus;
	void *one = dma_alloc_attrs(&d.dev, 4096, &bus, GFP_KERNEL, DMA_ATTR_NO_WARN);
	EXPECT_NE(one, nullptr);
	EXPECT_EQ(asked, 0);
	void *two = dma_alloc_attrs(&d.dev, 8192, &bus, GFP_KERNEL, DMA_ATTR_NO_WARN);
	EXPECT_NE(two, nullptr);
	EXPECT_EQ(asked, 1);
	// A caller that may not sleep never waits for the area.
	void *atomic = dma_alloc_attrs(&d.dev, 8192, &bus, GFP_ATOMIC, DMA_ATTR_NO_WARN);
	EXPECT_NE(atomic, nullptr);
	EXPECT_EQ(asked, 1);
	unregister_trace_cma_alloc_start(cma_start_probe, &asked);
	dma_free_attrs(&d.dev, 4096, one, virt_to_phys(one), 0);
	dma_free_attrs(&d.dev, 8192, two, virt_to_phys(two), 0);
	dma_free_attrs(&d.dev, 8192, atomic, virt_to_phys(atomic), 0);
}

// A device's own pool: power-of-two blocks aligned to their size, zeroed, and its answer is
// final when it is full.
TEST(DmaDeviceCoherent, BlocksAreAlignedAndThePoolIsFinal)
{
	constexpr phys_addr_t region = 0x88000000;
	boot(kBase, 256 * kMiB, [] { ASSERT_EQ(memblock_reserve(region, 64 * 1024), 0); });
	test_dev d(DMA_BIT_MASK(64));
	EXPECT_EQ(dma_declare_coherent_memory(nullptr, region, 0x10000000, 64 * 1024), -ENODEV);
	ASSERT_EQ(dma_declare_coherent_memory(&d.dev, region, 0x10000000, 64 * 1024), 0);
	auto *mem = (struct dma_coherent_mem *)d.dev.dma_mem;
	EXPECT_EQ(mem->page_count, 16);
	EXPECT_EQ(mem->first_pfn, region >> 12);
	EXPECT_EQ(dma_declare_coherent_memory(&d.dev, region, 0x10000000, 64 * 1024), -EBUSY);
	EXPECT_EQ(d.dev.dma_mem, mem);

	dma_addr_t bus;
	auto *a = (char *)dma_alloc_coherent(&d.dev, 4096, &bus, GFP_KERNEL);
	EXPECT_EQ(bus, 0x10000000u);
	auto *b = (char *)dma_alloc_coherent(&d.dev, 12 * 1024, &bus, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(bus, 0x10004000u);
	EXPECT_EQ(b - a, 16 * 1024);
	EXPECT_EQ(b[0] | b[12 * 1024 - 1], 0);
	// Larger than the pool, or no free block left: none, and no other memory instead.
	EXPECT_EQ(dma_alloc_coherent(&d.dev, 64 * 1024 + 1, &bus, GFP_KERNEL), nullptr);
	EXPECT_NE(dma_alloc_coherent(&d.dev, 32 * 1024, &bus, GFP_KERNEL), nullptr);
	EXPECT_EQ(bus, 0x10008000u);
	EXPECT_EQ(dma_alloc_coherent(&d.dev, 16 * 1024, &bus, GFP_KERNEL), nullptr);
	dma_free_coherent(&d.dev, 12 * 1024, b, 0x10004000);
	EXPECT_NE(dma_alloc_coherent(&d.dev, 16 * 1024, &bus, GFP_KERNEL), nullptr);
	EXPECT_EQ(bus, 0x10004000u);
}
