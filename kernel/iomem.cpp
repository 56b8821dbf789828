// Physical ranges used as memory: RAM already has the linear map's cacheable address and
// must not get a second mapping with other attributes; a range only partly RAM is refused;
// anything else gets a mapping with the first caching asked for that works.
#include <ombri/memremap.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/gfp.h>
#include <ombri/bug.h>
#include <ombri/ioport.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <asm/ioremap.h>
#include <asm/memory.h>

namespace {

// RAM the linear map covers is used where it is.
bool arch_memremap_can_ram_remap(resource_size_t offset) { return pfn_valid(offset >> PAGE_SHIFT); }

// A range the resource tree calls RAM may still run past RAM into a gap no resource
// claims: only a range of pages that are all RAM is.
bool all_ram(resource_size_t offset, size_t size)
{
	for (resource_size_t pos = offset & PAGE_MASK; pos < offset + size; pos += PAGE_SIZE)
		if (!pfn_valid(pos >> PAGE_SHIFT))
			return false;
	return true;
}

void *try_ram_remap(resource_size_t offset, size_t size, unsigned long flags)
{
	if (arch_memremap_can_ram_remap(offset))
		return __va(offset);
	return nullptr;
}

} // namespace

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
	int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
	void *addr = nullptr;
	if (!flags)
		return nullptr;
	if (is_ram == REGION_INTERSECTS && !all_ram(offset, size))
		is_ram = REGION_MIXED;
	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
		return nullptr;
	}
	if (flags & MEMREMAP_WB) {
		if (is_ram == REGION_INTERSECTS)
			addr = try_ram_remap(offset, size, flags);
		if (!addr)
			addr = ioremap_cache(offset, size);
	}
	// RAM mapped a second time with other attributes would alias its cacheable mapping.
	if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
		WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
		return nullptr;
	}
	if (!addr && (flags & MEMREMAP_WT))
		addr = ioremap_wt(offset, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = ioremap_wc(offset, size);
	return addr;
}

void memunmap(void *addr)
{
	// Only mappings memremap made itself are undone: iounmap leaves the linear map alone.
	iounmap((volatile void *)addr);
}

// ---- managed forms: the mapping goes with the device's other resources ----

namespace {

void devm_memremap_release(struct device *dev, void *res)
{
	(void)dev;
	memunmap(*(void **)res);
}

int devm_memremap_match(struct device *dev, void *res, void *match_data)
{
	(void)dev;
	return *(void **)res == match_data;
}

} // namespace

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
	// One node here: the record goes wherever the allocator likes.
	void **ptr = (void **)devres_alloc(devm_memremap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return ERR_PTR(-ENOMEM);
	void *addr = memremap(offset, size, flags);
	if (!addr) {
		devres_free(ptr);
		return ERR_PTR(-ENXIO);
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
