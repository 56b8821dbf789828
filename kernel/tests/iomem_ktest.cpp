// memremap on the machine's own memory map: RAM answers with its linear address and refuses
// other caching, a range running over the end of RAM is refused as mixed (each warning once
// per boot), the board's flash, which is not RAM, gets a cacheable mapping, and managed
// mappings go with their device.
#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/memremap.h>
#include <asm/pgtable.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/vmalloc.h>

namespace {

// QEMU's virt board has its first flash bank at 0.
constexpr resource_size_t kFlash = 0;

bool new_mapping(void *addr)
{
	return addr && (unsigned long)addr >= VMALLOC_START && (unsigned long)addr < VMALLOC_END;
}

void write_back_ram_is_the_linear_map(struct ktest *t)
{
	resource_size_t ram = memblock_start_of_DRAM() + 0x100000;
	void *addr = memremap(ram, PAGE_SIZE, MEMREMAP_WB);
	KTEST_EXPECT_EQ(t, (unsigned long)addr, (unsigned long)__va(ram));
	memunmap(addr);
	// Still mapped: the linear map is not memremap's to undo.
	KTEST_EXPECT_EQ(t, *(volatile unsigned long *)__va(ram), *(volatile unsigned long *)addr);
}

void other_caching_of_ram_is_refused_once(struct ktest *t)
{
	ktest_expect_warnings(t, 1);
	resource_size_t ram = memblock_start_of_DRAM() + 0x100000;
	KTEST_EXPECT(t, memremap(ram, PAGE_SIZE, MEMREMAP_WC) == nullptr);
	KTEST_EXPECT(t, memremap(ram, PAGE_SIZE, MEMREMAP_WT) == nullptr);
	KTEST_EXPECT(t, memremap(ram, PAGE_SIZE, 0) == nullptr);
}

void a_range_over_the_end_of_ram_is_refused_once(struct ktest *t)
{
	ktest_expect_warnings(t, 1);
	resource_size_t end = memblock_end_of_DRAM();
	KTEST_EXPECT(t, memremap(end - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WB) == nullptr);
	KTEST_EXPECT(t, memremap(end - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WC) == nullptr);
}

void flash_gets_a_cacheable_mapping(struct ktest *t)
{
	void *addr = memremap(kFlash, PAGE_SIZE, MEMREMAP_WB | MEMREMAP_WC);
	KTEST_EXPECT(t, addr != nullptr);
	KTEST_EXPECT(t, new_mapping(addr));
	if (addr) {
		(void)*(volatile u32 *)addr;
		memunmap(addr);
	}
	void *wc = memremap(kFlash, PAGE_SIZE, MEMREMAP_WC);
	KTEST_EXPECT(t, new_mapping(wc));
	if (wc)
		memunmap(wc);
}

// A managed mapping goes when its owner lets it go or with the device's other resources;
// letting go of one that is not the device's warns.
void managed_mappings_go_with_the_device(struct ktest *t)
{
	ktest_expect_warnings(t, 1);
	static struct device dev;
	device_initialize(&dev);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_memremap(&dev, kFlash, PAGE_SIZE, 0)), -ENXIO);
	void *a = devm_memremap(&dev, kFlash, PAGE_SIZE, MEMREMAP_WB);
	void *b = devm_memremap(&dev, kFlash + PAGE_SIZE, PAGE_SIZE, MEMREMAP_WC);
	KTEST_EXPECT(t, new_mapping(a) && new_mapping(b));
	devm_memunmap(&dev, a);
	KTEST_EXPECT(t, find_vm_area(a) == nullptr);
	KTEST_EXPECT(t, find_vm_area(b) != nullptr);
	devm_memunmap(&dev, a);
	KTEST_EXPECT_EQ(t, devres_drain_device(&dev), 1);
	KTEST_EXPECT(t, find_vm_area(b) == nullptr);
}

const struct ktest_case cases[] = {
	KTEST_CASE(write_back_ram_is_the_linear_map),
	KTEST_CASE(other_caching_of_ram_is_refused_once),
	KTEST_CASE(a_range_over_the_end_of_ram_is_refused_once),
	KTEST_CASE(flash_gets_a_cacheable_mapping),
	KTEST_CASE(managed_mappings_go_with_the_device),
	{},
};

} // namespace

KTEST_SUITE(iomem, cases);
