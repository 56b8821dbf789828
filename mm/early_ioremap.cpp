// Boot-time ioremap: seven windows of 64 fixmap pages each, lent to boot code one mapping at
// a time until it unmaps. Boot is single threaded here; nothing is locked.
#include <ombri/early_ioremap.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <asm/fixmap.h>
#include <asm/page.h>

bool early_ioremap_debug;

namespace {

void *early_slot_map[FIX_BTMAPS_SLOTS];
unsigned long early_slot_size[FIX_BTMAPS_SLOTS];
unsigned long early_slot_virt[FIX_BTMAPS_SLOTS];
int paging_ready;

int early_ioremap_debug_setup(char *)
{
	early_ioremap_debug = true;
	return 0;
}

enum fixed_addresses slot_index(int slot, unsigned page)
{
	return (enum fixed_addresses)(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot - (int)page);
}

void *__early_ioremap(phys_addr_t phys_addr, unsigned long size, unsigned long prot)
{
	if (WARN_ON(system_state >= SYSTEM_RUNNING))
		return nullptr;

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!early_slot_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%08llx, %08lx) not found slot\n", "__early_ioremap",
		 (unsigned long long)phys_addr, size))
		return nullptr;

	phys_addr_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;
	early_slot_size[slot] = size;

	unsigned long offset = phys_addr & (PAGE_SIZE - 1);
	phys_addr &= PAGE_MASK;
	unsigned long pages = (unsigned long)((ALIGN(last_addr + 1, PAGE_SIZE) - phys_addr) >> PAGE_SHIFT);
	if (WARN_ON(pages > NR_FIX_BTMAPS))
		return nullptr;

	for (unsigned i = 0; i < pages; i++)
		__set_fixmap(slot_index(slot, i), phys_addr + ((phys_addr_t)i << PAGE_SHIFT), prot);

	if (early_ioremap_debug) {
		WARN(1, "%s(%08llx, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
		     (unsigned long long)(phys_addr + offset), size, slot, offset, early_slot_virt[slot]);
		dump_stack();
	}
	early_slot_map[slot] = (void *)(offset + early_slot_virt[slot]);
	return early_slot_map[slot];
}

} // namespace

early_param("early_ioremap_debug", early_ioremap_debug_setup);

void early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON_ONCE(early_slot_map[i]);
		early_slot_virt[i] = __fix_to_virt(slot_index(i, 0));
	}
}

void early_ioremap_init(void)
{
	early_ioremap_setup();
}

void early_ioremap_reset(void)
{
	paging_ready = 1;
}

void early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (early_slot_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
		return;
	if (WARN(early_slot_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n", addr,
		 size, slot, early_slot_size[slot]))
		return;
	if (early_ioremap_debug) {
		WARN(1, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);
		dump_stack();
	}
	unsigned long virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < __fix_to_virt(FIX_BTMAP_BEGIN)))
		return;
	unsigned long offset = virt_addr & (PAGE_SIZE - 1);
	unsigned long pages = (unsigned long)(ALIGN(offset + size, PAGE_SIZE) >> PAGE_SHIFT);
	for (unsigned i = 0; i < pages; i++)
		__set_fixmap(slot_index(slot, i), 0, FIXMAP_PAGE_CLEAR);
	early_slot_map[slot] = nullptr;
}

void *early_ioremap(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, FIXMAP_PAGE_IO); }
void *early_memremap(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, FIXMAP_PAGE_NORMAL); }
void *early_memremap_ro(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, FIXMAP_PAGE_RO); }
void *early_memremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot)
{
	return __early_ioremap(phys, size, prot);
}
void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }

void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	char *d = (char *)dest;
	while (size) {
		unsigned long slop = (unsigned long)(src & (PAGE_SIZE - 1));
		unsigned long clen = min_t(unsigned long, size, EARLY_MAP_CHUNK - slop);
		char *p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
		if (!p)
			return;
		memcpy(d, p + slop, clen);
		early_memunmap(p, clen + slop);
		d += clen;
		src += clen;
		size -= clen;
	}
}

int early_ioremap_leak_check(void)
{
	int count = 0;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (early_slot_map[i])
			count++;
	if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n", count)) {
		dump_stack();
		return 1;
	}
	return 0;
}
late_initcall(early_ioremap_leak_check);
