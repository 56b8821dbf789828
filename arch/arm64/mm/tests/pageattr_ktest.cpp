// Live kernel mappings on the real machine: ioremap of a device and of RAM, permission
// changes and their refusals, and which kernel addresses are backed by memory.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/pgtable.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
extern char _text[], _end[], __start_rodata[], __init_begin[];
void mark_rodata_ro(void);
void mark_linear_text_alias_ro(void);
bool kern_addr_valid(unsigned long addr);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
__END_DECLS

#include "leaf_entry.h"

namespace {

// QEMU virt's PL011: its peripheral id register reads 0x11.
constexpr phys_addr_t uart_base = 0x09000000;

void ioremap_maps_devices_not_ram(struct ktest *t)
{
	u8 *regs = (u8 *)ioremap(uart_base, PAGE_SIZE);
	KTEST_EXPECT(t, regs != nullptr);
	if (!regs)
		return;
	unsigned long va = (unsigned long)regs;
	KTEST_EXPECT(t, va >= VMALLOC_START && va < VMALLOC_END);
	KTEST_EXPECT(t, va + PAGE_SIZE <= (unsigned long)_text || va >= (unsigned long)_end);
	KTEST_EXPECT_EQ(t, readl(regs + 0xfe0) & 0xff, 0x11);
	KTEST_EXPECT_EQ(t, (leaf_entry(va) >> 2) & 7, MT_DEVICE_nGnRE);
	KTEST_EXPECT(t, !kern_addr_valid(va));
	iounmap(regs);
	KTEST_EXPECT_EQ(t, leaf_entry(va), 0);
	KTEST_EXPECT(t, find_vm_area(regs) == nullptr);

	// Whole pages, the offset kept: 1 byte at 0xfff is one page, 2 bytes are two.
	u8 *one = (u8 *)ioremap(uart_base + 0xfff, 1);
	u8 *two = (u8 *)ioremap(uart_base + 0xfff, 2);
	KTEST_EXPECT(t, one && two);
	if (one && two) {
		KTEST_EXPECT_EQ(t, (unsigned long)one & 0xfff, 0xfff);
		KTEST_EXPECT_EQ(t, (unsigned long)two & 0xfff, 0xfff);
		KTEST_EXPECT_EQ(t, get_vm_area_size(find_vm_area(one)), PAGE_SIZE);
		KTEST_EXPECT_EQ(t, get_vm_area_size(find_vm_area(two)), 2 * PAGE_SIZE);
	}
	iounmap(one);
	iounmap(two);

	// RAM is refused (with a warning), also when only the tail of the range is RAM;
	// cached, it is its linear-map address.
	ktest_expect_warnings(t, 2);
	phys_addr_t ram = memblock_start_of_DRAM();
	KTEST_EXPECT(t, ioremap(ram, PAGE_SIZE) == nullptr);
	KTEST_EXPECT(t, ioremap(ram - PAGE_SIZE, 2 * PAGE_SIZE) == nullptr);
	KTEST_EXPECT(t, ioremap_cache(ram + 0x10, 16) == __va(ram + 0x10));
	KTEST_EXPECT(t, ioremap(uart_base, 0) == nullptr);
	KTEST_EXPECT(t, ioremap(~0UL - 0xfff, 0x2000) == nullptr);
}

void kernel_addresses_backed_by_memory(struct ktest *t)
{
	KTEST_EXPECT(t, kern_addr_valid((unsigned long)_text));
	KTEST_EXPECT(t, kern_addr_valid((unsigned long)__va(memblock_start_of_DRAM())));
	KTEST_EXPECT(t, !kern_addr_valid(0x1000));
	KTEST_EXPECT(t, !kern_addr_valid(PAGE_END + 0x1000)); // unmapped JIT region
}

void permission_changes_only_for_vmalloc_areas(struct ktest *t)
{
	unsigned long linear = (unsigned long)__va(memblock_start_of_DRAM());
	KTEST_EXPECT_EQ(t, set_memory_ro(linear, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set_memory_nx((unsigned long)_text, 1), -EINVAL);
	void *io = ioremap(uart_base, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, set_memory_ro((unsigned long)io, 1), -EINVAL);
	iounmap(io);
}

// Last: nothing after this may write read-only data.
void rodata_and_text_alias_become_read_only(struct ktest *t)
{
	unsigned long alias = __phys_to_virt(__pa_symbol(_text));
	KTEST_EXPECT_EQ(t, leaf_entry((unsigned long)__start_rodata) & PTE_RDONLY, 0);
	KTEST_EXPECT_EQ(t, leaf_entry(alias) & PTE_RDONLY, 0);
	mark_rodata_ro();
	mark_linear_text_alias_ro();
	for (unsigned long va = (unsigned long)__start_rodata; va < (unsigned long)__init_begin; va += PAGE_SIZE)
		if (!(leaf_entry(va) & PTE_RDONLY)) {
			KTEST_EXPECT(t, leaf_entry(va) & PTE_RDONLY);
			break;
		}
	for (unsigned long va = alias; va < alias + (__init_begin - _text); va += PAGE_SIZE) {
		u64 e = leaf_entry(va);
		if (!(e & PTE_RDONLY) || !(e & PTE_PXN)) {
			KTEST_EXPECT(t, (e & PTE_RDONLY) && (e & PTE_PXN));
			break;
		}
	}
	// The image's text still runs and reads.
	KTEST_EXPECT(t, kern_addr_valid((unsigned long)__start_rodata));
}

const struct ktest_case pageattr_cases[] = {
	KTEST_CASE(ioremap_maps_devices_not_ram),
	KTEST_CASE(kernel_addresses_backed_by_memory),
	KTEST_CASE(permission_changes_only_for_vmalloc_areas),
	KTEST_CASE(rodata_and_text_alias_become_read_only),
	{},
};

} // namespace

KTEST_SUITE(pageattr, pageattr_cases);
