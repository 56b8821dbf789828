// User mappings of coherent buffers over real address spaces: the window within the
// buffer's pages (both sides of its end), the frames it maps, and the protection a
// non-coherent buffer gets; and a device pool's buffers, mapped from the pool's frames.
#include <gtest/gtest.h>

#include "../../../mm/tests/fault_fixture.h"
#include <ombri/dma-coherent.h>
#include <ombri/dma-direct.h>
#include <ombri/memblock.h>
#include <ombri/mman.h>
#include <asm/pgtable-prot.h>

using namespace fault_test;

namespace {

constexpr unsigned long kUser = 0x400000;
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long kShared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

struct dma_dev {
	struct device dev = {};
	u64 mask = ~0ULL;
	explicit dma_dev(bool coherent)
	{
		dev.init_name = "mmap-test";
		INIT_LIST_HEAD(&dev.dma_pools);
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = ~0ULL;
		dev.dma_coherent = coherent;
	}
};

class DmaMmap : public mm_fixture {
protected:
	void SetUp() override
	{
		mm_fixture::SetUp();
		down_write(&mm->mmap_sem);
	}
	void TearDown() override
	{
		up_write(&mm->mmap_sem);
		mm_fixture::TearDown();
	}
	unsigned long next = kUser;
	// An area of pages pages at a fresh address, from page pgoff of the buffer.
	struct vm_area_struct *area(unsigned long pages, unsigned long pgoff)
	{
		struct vm_area_struct *vma = add_vma(mm, next, next + pages * P, kShared);
		vma->vm_pgoff = pgoff;
		next += (pages + 1) * P;
		return vma;
	}
};

} // namespace

// A three-page buffer: every window inside it maps the buffer's own frames; a window one
// page past its end is refused and maps nothing.
TEST_F(DmaMmap, WindowsInsideTheBuffer)
{
	dma_dev d(true);
	dma_addr_t bus;
	void *buf = dma_alloc_attrs(&d.dev, 3 * P - 100, &bus, GFP_KERNEL, 0);
	ASSERT_NE(buf, nullptr);
	const unsigned long first = PHYS_PFN(bus);
	struct window {
		unsigned long pages, pgoff;
		int ret;
	} cases[] = {
		{3, 0, 0}, {4, 0, -ENXIO}, {1, 2, 0}, {2, 2, -ENXIO}, {1, 3, -ENXIO}, {2, 1, 0},
	};
	for (auto &c : cases) {
		struct vm_area_struct *vma = area(c.pages, c.pgoff);
		EXPECT_EQ(dma_mmap_attrs(&d.dev, vma, buf, bus, 3 * P - 100, 0), c.ret) << c.pages << "+" << c.pgoff;
		for (unsigned long i = 0; i < c.pages; i++) {
			u64 pte = pte_of(mm, vma->vm_start + i * P);
			if (c.ret) {
				EXPECT_FALSE(pte_present(pte)) << c.pages << "+" << c.pgoff << " page " << i;
				continue;
			}
			ASSERT_TRUE(pte_present(pte)) << c.pages << "+" << c.pgoff << " page " << i;
			EXPECT_EQ(pte_pfn(pte), first + c.pgoff + i);
			// A coherent buffer keeps the area's (cacheable) memory type.
			EXPECT_EQ(pte & PTE_ATTRINDX(7), PTE_ATTRINDX(MT_NORMAL));
		}
	}
	dma_free_attrs(&d.dev, 3 * P - 100, buf, bus, 0);
}

// A non-coherent buffer maps non-cacheable and never executable, from the frames of its
// bus address (its CPU address is a remapping).
TEST_F(DmaMmap, NonCoherentBufferMapsUncached)
{
	dma_dev d(false);
	dma_addr_t bus;
	void *buf = dma_alloc_attrs(&d.dev, 2 * P, &bus, GFP_KERNEL, 0);
	ASSERT_NE(buf, nullptr);
	struct vm_area_struct *vma = area(2, 0);
	ASSERT_EQ(dma_mmap_attrs(&d.dev, vma, buf, bus, 2 * P, 0), 0);
	for (unsigned long i = 0; i < 2; i++) {
		u64 pte = pte_of(mm, vma->vm_start + i * P);
		ASSERT_TRUE(pte_present(pte));
		EXPECT_EQ(pte_pfn(pte), PHYS_PFN(bus) + i);
		EXPECT_EQ(pte & PTE_ATTRINDX(7), PTE_ATTRINDX(MT_NORMAL_NC));
		EXPECT_EQ(pte & (PTE_PXN | PTE_UXN), PTE_PXN | PTE_UXN);
	}
	dma_free_attrs(&d.dev, 2 * P, buf, bus, 0);
}

// A device pool answers for its own buffers, from the pool's frames.
TEST_F(DmaMmap, DevicePoolBuffersMapThePoolsFrames)
{
	dma_dev d(true);
	// Memory the page allocator has handed out stands for a region set aside for the pool.
	struct page *region = alloc_pages(GFP_KERNEL, 4);
	phys_addr_t base = PFN_PHYS(page_to_pfn(region));
	ASSERT_EQ(dma_declare_coherent_memory(&d.dev, base, 0x20000000, 16 * P), 0);
	dma_addr_t bus;
	void *skip = dma_alloc_attrs(&d.dev, P, &bus, GFP_KERNEL, 0);
	void *buf = dma_alloc_attrs(&d.dev, 2 * P, &bus, GFP_KERNEL, 0);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(bus, 0x20002000u);
	struct vm_area_struct *ok = area(1, 1), *past = area(2, 1);
	EXPECT_EQ(dma_mmap_attrs(&d.dev, ok, buf, bus, 2 * P, 0), 0);
	EXPECT_EQ(pte_pfn(pte_of(mm, ok->vm_start)), PHYS_PFN(base) + 3);
	EXPECT_EQ(dma_mmap_attrs(&d.dev, past, buf, bus, 2 * P, 0), -ENXIO);
	dma_free_attrs(&d.dev, 2 * P, buf, bus, 0);
	dma_free_attrs(&d.dev, P, skip, 0x20000000, 0);
}
