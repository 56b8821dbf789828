// DMA mapping on the real machine: where boot put the bounce pool and the default area, and
// a real bus master, QEMU's fw_cfg DMA interface, reading a 64 KiB file into a buffer above
// 4 GiB for a device with a 32-bit mask (through the bounce pool), with its control block
// in a coherent buffer seen both as a coherent and as a non-coherent device's.
//
// Words of the command line: ktest.swiotlb_slots (the pool's expected slot count, 32768
// without it), ktest.swiotlb_max_segment (its expected segment limit) and ktest.dma_region
// (the base of a reusable reserved region the fw_cfg node names as its first memory-region)
// and ktest.dma_pool (the base of a "no-map" region it names second, a coherent pool).
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/memory.h>
#include <ombri/byteorder.h>
#include <ombri/cma.h>
#include <ombri/delay.h>
#include <ombri/device/bus.h>
#include <ombri/dma-direct.h>
#include <ombri/gfp.h>
#include <ombri/ktest.h>
#include <ombri/mmzone.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/page_alloc.h>
#include <ombri/platform_device.h>
#include <ombri/string.h>
#include <ombri/swiotlb.h>
#include "../swiotlb_trace.h"

__BEGIN_DECLS
extern unsigned long io_tlb_used_slots;
extern unsigned long max_pfn;
__END_DECLS

namespace {

constexpr u64 LOW_4G = 1ULL << 32;
constexpr size_t FILE_SIZE = 64 * 1024;
constexpr const char *FILE_NAME = "opt/ombri/dma64k";

// fw_cfg's registers and its DMA access record (all big-endian).
constexpr unsigned long FW_CFG_SELECTOR = 0x08, FW_CFG_DMA_HI = 0x10, FW_CFG_DMA_LO = 0x14;
constexpr u16 FW_CFG_FILE_DIR = 0x19;
constexpr u32 FW_CFG_DMA_ERROR = 0x01, FW_CFG_DMA_READ = 0x02, FW_CFG_DMA_SELECT = 0x08;

struct fw_cfg_dma_access {
	__be32 control;
	__be32 length;
	__be64 address;
};

struct fw_cfg_file {
	__be32 size;
	__be16 select;
	__be16 reserved;
	char name[56];
};
static_assert(sizeof(struct fw_cfg_file) == 64, "fw_cfg directory entries are 64 bytes");

// The byte the test file holds at offset off: 1024 lines of 64 bytes, "line NNNN " then
// the line's letter, then a newline.
unsigned char file_byte(size_t off)
{
	size_t line = off / 64, col = off % 64;
	if (col == 63)
		return '\n';
	if (col >= 10)
		return (unsigned char)('a' + line % 26);
	char head[11];
	snprintf(head, sizeof(head), "line %04u ", (unsigned)line);
	return (unsigned char)head[col];
}

struct fw_cfg {
	struct platform_device *pdev = nullptr;
	void *base = nullptr;
	// The control block (and a scratch area after it) in a coherent buffer.
	struct fw_cfg_dma_access *acc = nullptr;
	dma_addr_t acc_bus = 0;
	size_t acc_size = 8192;

	bool find()
	{
		struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "9020000.fw-cfg");
		if (!dev)
			return false;
		pdev = to_platform_device(dev);
		struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
		base = r ? ioremap(r->start, resource_size(r)) : nullptr;
		return base != nullptr;
	}
	// One transfer of the device; false on its error bit.
	bool dma(u32 control, u32 length, dma_addr_t address)
	{
		acc->control = cpu_to_be32(control);
		acc->length = cpu_to_be32(length);
		acc->address = cpu_to_be64(address);
		// The record must be in memory before the doorbell: writel orders it.
		writel(cpu_to_be32((u32)(acc_bus >> 32)), (char *)base + FW_CFG_DMA_HI);
		writel(cpu_to_be32((u32)acc_bus), (char *)base + FW_CFG_DMA_LO);
		for (int i = 0; i < 1000 && (be32_to_cpu(READ_ONCE(acc->control)) & ~FW_CFG_DMA_ERROR); i++)
			udelay(10);
		return READ_ONCE(acc->control) == 0;
	}
	// The selector of the named file and its size, from the directory.
	bool lookup(const char *name, u16 *select, u32 *size)
	{
		auto *scratch = (unsigned char *)acc + 64;
		dma_addr_t scratch_bus = acc_bus + 64;
		if (!dma((u32)FW_CFG_FILE_DIR << 16 | FW_CFG_DMA_SELECT | FW_CFG_DMA_READ, 4, scratch_bus))
			return false;
		u32 count = be32_to_cpu(*(__be32 *)scratch);
		for (u32 i = 0; i < count && i < 256; i++) {
			if (!dma(FW_CFG_DMA_READ, sizeof(struct fw_cfg_file), scratch_bus))
				return false;
			auto *f = (struct fw_cfg_file *)scratch;
			if (!strncmp(f->name, name, sizeof(f->name))) {
				*select = (u16)swab16(f->select);
				*size = be32_to_cpu(f->size);
				return true;
			}
		}
		return false;
	}
};

// A 4 MiB block at or above 4 GiB, or none when RAM does not reach there.
struct page *block_above_4g()
{
	static struct page *kept[512];
	if (PFN_PHYS(max_pfn) <= LOW_4G)
		return nullptr;
	int n = 0;
	struct page *found = nullptr;
	while (!found && n < 512) {
		struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 10);
		if (!p)
			break;
		if (PFN_PHYS(page_to_pfn(p)) >= LOW_4G)
			found = p;
		else
			kept[n++] = p;
	}
	while (n)
		__free_pages(kept[--n], 10);
	return found;
}

struct bounced {
	int n;
	u64 mask;
	size_t size;
	bool name_ok;
};

void bounced_probe(void *data, struct device *dev, dma_addr_t, size_t size, enum swiotlb_force)
{
	auto *b = (struct bounced *)data;
	b->n++;
	b->mask = dev->dma_mask ? *dev->dma_mask : 0;
	b->size = size;
	b->name_ok = !strcmp(dev_name(dev), "9020000.fw-cfg");
}

void pool_placement(struct ktest *t)
{
	unsigned long slots = (unsigned long)ktest_param_ull("ktest.swiotlb_slots", 32768);
	KTEST_EXPECT_EQ(t, swiotlb_nr_tbl(), slots);
	KTEST_EXPECT_EQ(t, (unsigned long)(io_tlb_end - io_tlb_start), slots << IO_TLB_SHIFT);
	KTEST_EXPECT(t, io_tlb_end <= LOW_4G);
	KTEST_EXPECT_EQ(t, (unsigned long long)swiotlb_max_segment(),
			ktest_param_ull("ktest.swiotlb_max_segment", slots << IO_TLB_SHIFT));
	KTEST_EXPECT(t, dma_contiguous_default_area != nullptr);
	if (dma_contiguous_default_area)
		KTEST_EXPECT(t, cma_get_base(dma_contiguous_default_area) + cma_get_size(dma_contiguous_default_area) <=
					LOW_4G);
}

// One read of the whole file through the bounce pool; the device is seen as coherent or
// not, and the control block is taken blocking or not.
void bounced_read(struct ktest *t, bool coherent, gfp_t gfp)
{
	fw_cfg fw;
	if (!fw.find()) {
		KTEST_EXPECT(t, false);
		return;
	}
	struct page *high = block_above_4g();
	if (!high) {
		ktest_skip(t, "no RAM above 4 GiB");
		return;
	}
	struct device *dev = &fw.pdev->dev;
	u64 saved_mask = *dev->dma_mask, saved_coherent_mask = dev->coherent_dma_mask;
	bool saved_coherent = dev->dma_coherent;
	*dev->dma_mask = DMA_BIT_MASK(32);
	dev->coherent_dma_mask = DMA_BIT_MASK(32);
	dev->dma_coherent = coherent;

	fw.acc = (struct fw_cfg_dma_access *)dma_alloc_attrs(dev, fw.acc_size, &fw.acc_bus, gfp, 0);
	KTEST_EXPECT(t, fw.acc != nullptr);
	if (!fw.acc)
		goto out;
	KTEST_EXPECT(t, fw.acc_bus + fw.acc_size <= LOW_4G);
	// Not blocking and not coherent: the atomic pool's memory; otherwise the linear map.
	KTEST_EXPECT_EQ(t, dma_in_atomic_pool(fw.acc, fw.acc_size), !coherent && !gfpflags_allow_blocking(gfp));

	{
		u16 select = 0;
		u32 size = 0;
		KTEST_EXPECT(t, fw.lookup(FILE_NAME, &select, &size));
		KTEST_EXPECT_EQ(t, size, (u32)FILE_SIZE);

		auto *buf = (unsigned char *)page_address(high);
		memset(buf, 0xcc, FILE_SIZE);
		unsigned long used_before = io_tlb_used_slots;
		struct bounced rec = {};
		KTEST_EXPECT_EQ(t, register_trace_swiotlb_bounced(bounced_probe, &rec), 0);
		dma_addr_t bus = dma_map_single(dev, buf, FILE_SIZE, DMA_FROM_DEVICE);
		unregister_trace_swiotlb_bounced(bounced_probe, &rec);
		KTEST_EXPECT(t, bus != DMA_MAPPING_ERROR);
		if (bus != DMA_MAPPING_ERROR) {
			KTEST_EXPECT(t, bus + FILE_SIZE <= LOW_4G);
			KTEST_EXPECT(t, is_swiotlb_buffer(dma_to_phys(dev, bus)));
			KTEST_EXPECT_EQ(t, rec.n, 1);
			KTEST_EXPECT_EQ(t, rec.mask, DMA_BIT_MASK(32));
			KTEST_EXPECT_EQ(t, rec.size, FILE_SIZE);
			KTEST_EXPECT(t, rec.name_ok);
			KTEST_EXPECT_EQ(t, io_tlb_used_slots, used_before + FILE_SIZE / 2048);
			KTEST_EXPECT(t, fw.dma((u32)select << 16 | FW_CFG_DMA_SELECT | FW_CFG_DMA_READ, FILE_SIZE, bus));
			dma_unmap_single(dev, bus, FILE_SIZE, DMA_FROM_DEVICE);
			KTEST_EXPECT_EQ(t, io_tlb_used_slots, used_before);
			size_t bad = FILE_SIZE;
			for (size_t off = 0; off < FILE_SIZE && bad == FILE_SIZE; off++)
				if (buf[off] != file_byte(off))
					bad = off;
			KTEST_EXPECT_EQ(t, bad, FILE_SIZE);
		}
	}
	dma_free_attrs(dev, fw.acc_size, fw.acc, fw.acc_bus, 0);
out:
	*dev->dma_mask = saved_mask;
	dev->coherent_dma_mask = saved_coherent_mask;
	dev->dma_coherent = saved_coherent;
	__free_pages(high, 10);
}

void fw_cfg_read_coherent(struct ktest *t)
{
	if (swiotlb_force == SWIOTLB_NO_FORCE)
		return ktest_skip(t, "bouncing is off");
	bounced_read(t, true, GFP_KERNEL);
}

void fw_cfg_read_noncoherent_atomic(struct ktest *t)
{
	if (swiotlb_force == SWIOTLB_NO_FORCE)
		return ktest_skip(t, "bouncing is off");
	bounced_read(t, false, GFP_ATOMIC);
}

void fw_cfg_read_noncoherent_blocking(struct ktest *t)
{
	if (swiotlb_force == SWIOTLB_NO_FORCE)
		return ktest_skip(t, "bouncing is off");
	bounced_read(t, false, GFP_KERNEL);
}

// With bouncing off, the 32-bit device cannot reach the buffer at all: the map fails,
// reported once, with the address.
void noforce_map_fails(struct ktest *t)
{
	if (swiotlb_force != SWIOTLB_NO_FORCE)
		return ktest_skip(t, "bouncing is on");
	fw_cfg fw;
	KTEST_EXPECT(t, fw.find());
	struct page *high = block_above_4g();
	if (!high || !fw.pdev)
		return ktest_skip(t, "no RAM above 4 GiB");
	struct device *dev = &fw.pdev->dev;
	u64 saved = *dev->dma_mask;
	*dev->dma_mask = DMA_BIT_MASK(32);
	ktest_expect_warnings(t, 1);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, dma_map_single(dev, page_address(high), FILE_SIZE, DMA_FROM_DEVICE), DMA_MAPPING_ERROR);
	*dev->dma_mask = saved;
	__free_pages(high, 10);
}

// The device that names a reusable region gets it as its own contiguous area: its coherent
// buffers come from there, until the region is released.
void reserved_region_attaches(struct ktest *t)
{
	u64 base = ktest_param_ull("ktest.dma_region", 0);
	if (!base)
		return ktest_skip(t, "no region named");
	fw_cfg fw;
	KTEST_EXPECT(t, fw.find());
	if (!fw.pdev)
		return;
	struct device *dev = &fw.pdev->dev;
	KTEST_EXPECT_EQ(t, of_reserved_mem_device_init(dev), 0);
	auto *area = (struct cma *)dev->cma_area;
	KTEST_EXPECT(t, area != nullptr);
	if (!area)
		return;
	KTEST_EXPECT_EQ(t, cma_get_base(area), base);
	KTEST_EXPECT(t, area != dma_contiguous_default_area);
	dma_addr_t bus;
	// One page too: a device's own area serves every size.
	static const size_t sizes[] = {4096, 65536};
	for (size_t size : sizes) {
		void *p = dma_alloc_attrs(dev, size, &bus, GFP_KERNEL, 0);
		KTEST_EXPECT(t, p != nullptr);
		KTEST_EXPECT(t, bus >= base && bus + size <= base + cma_get_size(area));
		if (p)
			dma_free_attrs(dev, size, p, bus, 0);
	}
	of_reserved_mem_device_release(dev);
	KTEST_EXPECT(t, dev->cma_area == nullptr);

	// The second region, not reusable, is a coherent pool of the device: it answers first,
	// in blocks aligned to their size.
	u64 pool = ktest_param_ull("ktest.dma_pool", 0);
	if (!pool)
		return;
	KTEST_EXPECT_EQ(t, of_reserved_mem_device_init_by_idx(dev, dev->of_node, 1), 0);
	KTEST_EXPECT(t, dev->dma_mem != nullptr);
	void *a = dma_alloc_attrs(dev, 4096, &bus, GFP_KERNEL, 0);
	KTEST_EXPECT(t, a != nullptr);
	KTEST_EXPECT_EQ(t, bus, pool);
	dma_addr_t bus_b;
	void *b = dma_alloc_attrs(dev, 12288, &bus_b, GFP_KERNEL, 0);
	KTEST_EXPECT(t, b != nullptr);
	KTEST_EXPECT_EQ(t, bus_b, pool + 16384);
	if (b) {
		// The device's writes are the CPU's reads: the same memory through the pool's mapping.
		memset(b, 0x5a, 12288);
		KTEST_EXPECT_EQ(t, ((unsigned char *)b)[12287], 0x5a);
		dma_free_attrs(dev, 12288, b, bus_b, 0);
	}
	if (a)
		dma_free_attrs(dev, 4096, a, bus, 0);
	of_reserved_mem_device_release(dev);
	KTEST_EXPECT(t, dev->dma_mem == nullptr);
}

const struct ktest_case dma_cases[] = {
	KTEST_CASE(pool_placement),
	KTEST_CASE(fw_cfg_read_coherent),
	KTEST_CASE(fw_cfg_read_noncoherent_atomic),
	KTEST_CASE(fw_cfg_read_noncoherent_blocking),
	KTEST_CASE(noforce_map_fails),
	KTEST_CASE(reserved_region_attaches),
	{},
};

} // namespace

KTEST_SUITE(dma, dma_cases);
