// The early scan of the flattened tree (command line, initrd, seed, RAM banks, reserved
// memory with placement and set-up hooks), flat accessors, unflattening at run time, and
// the tree QEMU's virt machine passes, amended as the boot loader does.
#include "of_fixture.h"
#include <ombri/crc32.h>
#include <ombri/random.h>
#include "../../char/random_internal.h"

using namespace of_test;

namespace {

// Set-up hooks the reserved-memory table finds by "compatible".
int failing_pool_init(struct reserved_mem *rmem) { return -EINVAL; }
// A non-null priv is the trace a test can look for to see that this hook ran; the failing hook
// leaves the entry as it is and returns -EINVAL.
int working_pool_init(struct reserved_mem *rmem)
{
	rmem->priv = rmem;
	return 0;
}
RESERVEDMEM_OF_DECLARE(test_failing, "ombri-test,failing-pool", failing_pool_init);
RESERVEDMEM_OF_DECLARE(test_working, "ombri-test,working-pool", working_pool_init);

// Fixture for tests that load a blob, edit it and then scan it. The results land in globals
// (initial_boot_params, boot_command_line, memblock, reserved_mem), not in the fixture, so state
// is reset on both sides of each test. Edits belong before scan(), since the CRC and the early
// results are taken there from the blob as it then stands.
class EarlyScan : public ::testing::Test {
protected:
	void SetUp() override { reset_of_state(); }
	void TearDown() override { reset_of_state(); }

	// Replaces the whole buffer, so offsets and pointers into the former blob are stale. The edits
	// below do not grow it: libfdt works in the room the blob's total size allows and returns an
	// error when that runs out.
	void load(const char *name) { blob_ = load_dtb(name); }
	void *fdt() { return blob_.data(); }
	// Looks the path up again on each call, because adding a node or resizing a property moves the
	// offsets of what follows. A missing path gives a negative libfdt error, not an offset.
	int node(const char *p) { return fdt_path_offset(fdt(), p); }
	void setprop(const char *p, const char *name, const void *val, int len)
	{
		ASSERT_EQ(fdt_setprop(fdt(), node(p), name, val, len), 0);
	}
	void setstr(const char *p, const char *name, const char *s) { setprop(p, name, s, (int)std::string(s).size() + 1); }
	void setcells(const char *p, const char *name, std::vector<uint32_t> cells)
	{
		// Cells are stored big-endian whatever the host is, so {0x0, 0x1000} becomes the eight
		// bytes 00 00 00 00 00 00 10 00. Two-cell values take the high word first.
		std::vector<uint32_t> be;
		for (uint32_t c : cells)
			be.push_back(cpu_to_be32(c));
		setprop(p, name, be.data(), (int)(be.size() * 4));
	}
	int add_node(const char *parent, const char *name)
	{
		int off = fdt_add_subnode(fdt(), node(parent), name);
		EXPECT_GE(off, 0);
		return off;
	}
	void scan()
	{
		ASSERT_TRUE(early_init_dt_verify(fdt()));
		early_init_dt_scan_nodes();
	}
	// Wants one region with exactly this base and size. memblock merges touching regions with
	// equal flags, so a range that joined a neighbour fails here and has to be tested with
	// covers().
	static bool has_region(const struct memblock_type &t, phys_addr_t base, phys_addr_t size)
	{
		for (unsigned long i = 0; i < t.cnt; i++)
			if (t.regions[i].base == base && t.regions[i].size == size)
				return true;
		return false;
	}
	static bool covers(const struct memblock_type &t, phys_addr_t addr)
	{
		// Subtracting the base first keeps the test right for a region that ends at the top of the
		// address space, where base + size would wrap to 0.
		for (unsigned long i = 0; i < t.cnt; i++)
			if (addr >= t.regions[i].base && addr - t.regions[i].base < t.regions[i].size)
				return true;
		return false;
	}

	std::vector<char> blob_;
};

TEST_F(EarlyScan, HeaderCheck)
{
	EXPECT_FALSE(early_init_dt_verify(nullptr));
	std::vector<char> junk(256, 0x5a);
	EXPECT_FALSE(early_init_dt_verify(junk.data()));
	EXPECT_EQ(initial_boot_params, nullptr);
	load("fdt");
	EXPECT_TRUE(early_init_dt_verify(fdt()));
	EXPECT_EQ(initial_boot_params, fdt());
	EXPECT_EQ(fdt_blob_crc32, crc32_be(0xffffffff, reinterpret_cast<const unsigned char *>(fdt()), fdt_totalsize(fdt())));
}

TEST_F(EarlyScan, ChosenGivesCommandLineInitrdAndConsumesSeed)
{
	load("fdt");
	unsigned int credited = random_credited_bits();
	scan();
	EXPECT_STREQ(boot_command_line, "cgroup_disable=pressure console=ttyS0");
	// A one-cell start and a two-cell end.
	EXPECT_EQ(phys_initrd_start, 0x48000000u);
	EXPECT_EQ(phys_initrd_size, 0x100000u);
	EXPECT_EQ(random_credited_bits(), credited + 64) << "the 8 seed bytes are trusted: 64 bits";
	EXPECT_EQ(fdt_getprop(fdt(), node("/chosen"), "rng-seed", nullptr), nullptr);
	EXPECT_EQ(fdt_blob_crc32, crc32_be(0xffffffff, reinterpret_cast<const unsigned char *>(fdt()), fdt_totalsize(fdt())))
		<< "the CRC covers the blob as it is after the seed was erased";
	EXPECT_EQ(dt_root_addr_cells, 2);
	EXPECT_EQ(dt_root_size_cells, 2);
}

TEST_F(EarlyScan, CommandLineWithoutAndWithOverlongBootargs)
{
	load("fdt");
	ASSERT_EQ(fdt_delprop(fdt(), node("/chosen"), "bootargs"), 0);
	scan();
	EXPECT_STREQ(boot_command_line, "cgroup_disable=pressure");

	reset_of_state();
	load("fdt");
	// The 23 characters of the option put in front and a space take 24 places, so 24 + 4999 = 5023
	// characters have to be cut to 4095, of which 4071 are x. The byte at index 4095 is left for
	// the NUL.
	std::string longargs(4999, 'x');
	setstr("/chosen", "bootargs", longargs.c_str());
	scan();
	std::string cmdline(boot_command_line);
	EXPECT_EQ(cmdline.size(), 4095u);
	EXPECT_EQ(cmdline.substr(0, 24), "cgroup_disable=pressure ");
	EXPECT_EQ(boot_command_line[4095], 0);
}

TEST_F(EarlyScan, InitrdNeedsBothEndsInOrder)
{
	load("fdt");
	ASSERT_EQ(fdt_delprop(fdt(), node("/chosen"), "ombri,initrd-end"), 0);
	scan();
	EXPECT_EQ(phys_initrd_start, 0u);
	EXPECT_EQ(phys_initrd_size, 0u);

	reset_of_state();
	load("fdt");
	// 0x40000000 lies below the start at 0x48000000; an unsigned subtraction would give a huge
	// size instead of an empty one.
	setcells("/chosen", "ombri,initrd-end", {0x0, 0x40000000});
	scan();
	EXPECT_EQ(phys_initrd_size, 0u) << "an end before the start is no initrd";
}

TEST_F(EarlyScan, PropertyLengthsPastTwoGigabytesCountAsMissing)
{
	// A stated length with the top bit set wraps libfdt's bounds check and comes back
	// negative. Such a property must not reach the scans (a start of -1 cells would be
	// read on without end) or the live tree (a negative length). With a length of 2^32 - 1
	// the walk goes on at the value, here a NOP tag, so the rest of the blob still counts.
	for (uint32_t bad : {0xfffffffcu, 0xffffffffu}) {
		reset_of_state();
		load("fdt");
		setcells("/chosen", "ombri,initrd-start", {FDT_NOP});
		struct fdt_property *p = fdt_get_property_w(fdt(), node("/chosen"), "ombri,initrd-start", nullptr);
		ASSERT_NE(p, nullptr);
		// Written straight into the property's header, as the libfdt setters keep the length in
		// step with the value. The next tag is sought 12 header bytes plus the length further on:
		// 0xffffffff wraps to 11, which rounds up to 12, the start of the value; 0xfffffffc wraps
		// to 8, the name offset field.
		p->len = cpu_to_fdt32(bad);
		scan();
		EXPECT_EQ(phys_initrd_start, 0u) << std::hex << bad;
		EXPECT_EQ(phys_initrd_size, 0u) << std::hex << bad;
		EXPECT_EQ(of_get_flat_dt_prop((unsigned long)node("/chosen"), "ombri,initrd-start", nullptr), nullptr);
	}

	give_test_ram();
	unflatten_device_tree();
	ASSERT_NE(of_root, nullptr);
	struct device_node *chosen = of_find_node_by_path("/chosen");
	ASSERT_NE(chosen, nullptr);
	for (struct property *pp = chosen->properties; pp; pp = pp->next)
		EXPECT_GE(pp->length, 0) << pp->name;
	EXPECT_EQ(of_find_property(chosen, "ombri,initrd-start", nullptr), nullptr);
	EXPECT_NE(of_find_property(chosen, "ombri,initrd-end", nullptr), nullptr);
}

TEST_F(EarlyScan, BlobWhoseWalkWouldNotEndIsRefused)
{
	// A property length of 2^32 - 12 wraps libfdt's offset arithmetic back to the
	// property itself: every walk over the blob would go round for ever.
	load("fdt");
	struct fdt_property *p = fdt_get_property_w(fdt(), node("/chosen"), "bootargs", nullptr);
	ASSERT_NE(p, nullptr);
	// 12 header bytes + 0xfffffff4 = 0x100000000, which is 0 in 32 bits, so the next tag would be
	// this one again.
	p->len = cpu_to_fdt32(0xfffffff4u);
	EXPECT_FALSE(early_init_dt_verify(fdt()));
	EXPECT_EQ(initial_boot_params, nullptr);
	log_capture log;
	struct device_node *np = nullptr;
	// The run-time path gets the blob directly, not through initial_boot_params, so it needs the
	// same refusal of its own; an endless walk would show here as a hang.
	EXPECT_EQ(of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(fdt()), nullptr, &np), nullptr);
	EXPECT_NE(log.text().find("OF: fdt: Invalid device tree blob header\n"), std::string::npos);
}

TEST_F(EarlyScan, NoChosenNodeWarns)
{
	load("fdt");
	ASSERT_EQ(fdt_del_node(fdt(), node("/chosen")), 0);
	log_capture log;
	scan();
	EXPECT_NE(log.text().find("OF: fdt: No chosen node found, continuing without\n"), std::string::npos);
	// Even the fixed option is absent: it is added while /chosen is handled, so a node without
	// bootargs still gets it and a tree without the node does not.
	EXPECT_STREQ(boot_command_line, "");
}

TEST_F(EarlyScan, MemoryBanksArePageTrimmedAndOnlyFirstNodeCounts)
{
	load("fdt");
	log_capture log;
	scan();
	// Only whole pages become RAM. With 4 KiB pages, 0x90000800 rounds up to 0x90001000 and
	// 0x90000c00 rounds down to 0x90000000, which leaves nothing.
	EXPECT_NE(log.text().find("OF: fdt: Ignoring memory block 0x90000800 - 0x90000c00\n"), std::string::npos);
	EXPECT_EQ(memblock.memory.cnt, 2u);
	EXPECT_TRUE(has_region(memblock.memory, 0x80001000, 0x2000));
	EXPECT_TRUE(has_region(memblock.memory, 0x100000000, 0x200000));
	EXPECT_FALSE(covers(memblock.memory, 0xc0000000)) << "a second memory node is not read";
}

TEST_F(EarlyScan, UsableMemoryOverridesRegAndHotplugIsMarked)
{
	load("fdt");
	// One entry of two address and two size cells: base 0x80000000, size 0x100000. It stands in
	// for all banks of "reg", hence the single region below.
	setcells("/memory@80000000", "ombri,usable-memory", {0x0, 0x80000000, 0x0, 0x100000});
	setprop("/memory@80000000", "hotpluggable", nullptr, 0);
	scan();
	ASSERT_EQ(memblock.memory.cnt, 1u);
	EXPECT_TRUE(has_region(memblock.memory, 0x80000000, 0x100000));
	EXPECT_EQ(memblock.memory.regions[0].flags & MEMBLOCK_HOTPLUG, (unsigned long)MEMBLOCK_HOTPLUG);
}

TEST_F(EarlyScan, ReservedMemoryReservesRecordsAndRemovesNoMap)
{
	load("fdt");
	scan();
	log_capture log;
	early_init_fdt_scan_reserved_mem();
	std::string text = log.text();

	EXPECT_TRUE(has_region(memblock.reserved, 0x88000000, 0x10000)) << "header reservation";
	EXPECT_TRUE(has_region(memblock.reserved, 0x100000000, 0x10000));
	EXPECT_FALSE(covers(memblock.reserved, 0x100100000)) << "disabled child";
	// Both no-map entries are gone from the memory map; only the first is recorded.
	EXPECT_FALSE(covers(memblock.memory, 0x80001000));
	EXPECT_FALSE(covers(memblock.memory, 0x80002000));
	EXPECT_NE(text.find("OF: fdt: Reserved memory: invalid reg property in 'badreg@100180000', skipping node.\n"),
		  std::string::npos);

	// Checked with ASSERT as the entries are indexed next. The disabled child, the one with a bad
	// "reg" and the header reservation take no entry.
	ASSERT_EQ(reserved_mem_count, 2);
	EXPECT_STREQ(reserved_mem[0].name, "firmware@80001000");
	EXPECT_EQ(reserved_mem[0].base, 0x80001000u);
	EXPECT_EQ(reserved_mem[0].size, 0x1000u);
	EXPECT_STREQ(reserved_mem[1].name, "carveout@100000000");

	give_test_ram();
	unflatten_device_tree();
	EXPECT_EQ(of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory/carveout@100000000")),
		  &reserved_mem[1]);
	EXPECT_EQ(of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory")), nullptr);
}

TEST_F(EarlyScan, ReservedMemoryWithForeignCellCountsIsIgnored)
{
	load("fdt");
	// The node must use the same cell counts as the root, which has two size cells; with one,
	// "reg" values written as four-cell entries would be split wrongly.
	setcells("/reserved-memory", "#size-cells", {1});
	scan();
	log_capture log;
	early_init_fdt_scan_reserved_mem();
	EXPECT_NE(log.text().find("OF: fdt: Reserved memory: unsupported node format, ignoring\n"), std::string::npos);
	EXPECT_EQ(reserved_mem_count, 0);
	EXPECT_EQ(memblock.reserved.cnt, 1u) << "only the header's reservation";
}

TEST_F(EarlyScan, SixtyFiveRegionsRecordSixtyFour)
{
	load("many-reserved");
	scan();
	log_capture log;
	early_init_fdt_scan_reserved_mem();
	EXPECT_EQ(reserved_mem_count, 64);
	EXPECT_EQ(count_of(log.text(), "OF: reserved mem: not enough space all defined regions.\n"), 1);
	// Regions are numbered from 0, so the 65th lies at 0x90000000 + 0x40000 = 0x90040000. A full
	// table loses the record, not the reservation.
	EXPECT_TRUE(covers(memblock.reserved, 0x90000000 + 64 * 0x1000)) << "the 65th is still reserved";
}

TEST_F(EarlyScan, OverlappingRegionsAreReported)
{
	load("fdt");
	add_node("/reserved-memory", "a@100200000");
	// Runs from 0x100200000 to 0x100400000, so b, at 0x100300000, falls wholly inside it. The
	// carveout ends below it at 0x100010000 and gives no second report.
	setcells("/reserved-memory/a@100200000", "reg", {0x1, 0x00200000, 0x0, 0x200000});
	add_node("/reserved-memory", "b@100300000");
	setcells("/reserved-memory/b@100300000", "reg", {0x1, 0x00300000, 0x0, 0x1000});
	scan();
	log_capture log;
	early_init_fdt_scan_reserved_mem();
	EXPECT_NE(log.text().find("OF: reserved mem: OVERLAP DETECTED!\n"
				  "a@100200000 (0x0000000100200000--0x0000000100400000) overlaps with "
				  "b@100300000 (0x0000000100300000--0x0000000100301000)\n"),
		  std::string::npos);
	EXPECT_EQ(count_of(log.text(), "OVERLAP"), 1);
	ASSERT_EQ(reserved_mem_count, 4);
	for (int i = 1; i < reserved_mem_count; i++)
		EXPECT_LT(reserved_mem[i - 1].base, reserved_mem[i].base) << "sorted by base";
}

// Fixture for regions that state a "size" but no "reg". SetUp() has already loaded the blob, so a
// test adds its pools, calls boot() and then looks the results up with region().
class DynamicRegions : public EarlyScan {
protected:
	// 64 MiB of RAM at 0x200000000 for regions the kernel places itself.
	void SetUp() override
	{
		EarlyScan::SetUp();
		load("fdt");
	}
	void boot()
	{
		// RAM is added after the scan of the blob and before the reserved regions are placed,
		// since placement can only use memory that memblock knows by then. The bank ends at
		// 0x204000000.
		scan();
		memblock_add(0x200000000, 0x4000000);
		early_init_fdt_scan_reserved_mem();
	}
	const struct reserved_mem *region(const char *name)
	{
		// Looked up by name as the table gets sorted by base, so an index says nothing about the
		// order of nodes in the blob. Gives null when the node made no entry.
		for (int i = 0; i < reserved_mem_count; i++)
			if (std::string(reserved_mem[i].name) == name)
				return &reserved_mem[i];
		return nullptr;
	}
	void pool(const char *name, uint32_t size, uint32_t align)
	{
		std::string p = std::string("/reserved-memory/") + name;
		add_node("/reserved-memory", name);
		setcells(p.c_str(), "size", {0x0, size});
		if (align)
			setcells(p.c_str(), "alignment", {0x0, align});
	}
};

TEST_F(DynamicRegions, RootCellCountsThatMakeNoEntryAreRefused)
{
	// Counts from a broken blob: one whose sum does not fit an int, and a negative one that
	// would have a dynamic region's "alloc-ranges" read without end. Neither adds a bank
	// or places a region.
	struct {
		// 2 + 0x7fffffff is past the largest int. 0xffffffff read as an int is -1, and -1 + 2
		// makes an entry of one cell, which the one-cell "alloc-ranges" below would fit exactly.
		uint32_t addr_cells, size_cells;
	} cases[] = {{2, 0x7fffffff}, {0xffffffff, 2}};
	for (auto &c : cases) {
		reset_of_state();
		load("fdt");
		// Both nodes get the same counts, or the mismatch alone would have /reserved-memory
		// ignored before these values are used.
		for (const char *n : {"/", "/reserved-memory"}) {
			setcells(n, "#address-cells", {c.addr_cells});
			setcells(n, "#size-cells", {c.size_cells});
		}
		add_node("/reserved-memory", "dynamic");
		// Parentheses, not braces: a count and a value. The size is one cell long in the first
		// case, as 0x7fffffff cells cannot be written out.
		setcells("/reserved-memory/dynamic", "size", std::vector<uint32_t>(c.size_cells == 2 ? 2 : 1, 0x1000));
		setcells("/reserved-memory/dynamic", "alloc-ranges", {0x1000});
		log_capture log;
		boot();
		EXPECT_FALSE(covers(memblock.memory, 0x80001000)) << c.addr_cells << " " << c.size_cells;
		const struct reserved_mem *r = region("dynamic");
		if (r)
			EXPECT_EQ(r->size, 0u);
	}
}

TEST_F(DynamicRegions, ReusableSharedPoolIsFourMegabyteAligned)
{
	// A whole CMA unit (4 MiB), which the contiguous-memory hook takes over.
	pool("cma", 0x400000, 0x1000);
	setstr("/reserved-memory/cma", "compatible", "shared-dma-pool");
	setprop("/reserved-memory/cma", "reusable", nullptr, 0);
	pool("nomap-pool", 0x100000, 0x1000);
	setstr("/reserved-memory/nomap-pool", "compatible", "shared-dma-pool");
	setprop("/reserved-memory/nomap-pool", "reusable", nullptr, 0);
	setprop("/reserved-memory/nomap-pool", "no-map", nullptr, 0);
	boot();

	const struct reserved_mem *cma = region("cma"), *nomap = region("nomap-pool");
	ASSERT_NE(cma, nullptr);
	ASSERT_NE(nomap, nullptr);
	EXPECT_EQ(cma->size, 0x400000u);
	EXPECT_EQ(cma->base % 0x400000, 0u);
	EXPECT_TRUE(covers(memblock.reserved, cma->base));
	EXPECT_EQ(nomap->base % 0x1000, 0u);
	EXPECT_NE(nomap->base % 0x400000, 0u) << "no-map keeps its own alignment";
	EXPECT_FALSE(covers(memblock.memory, nomap->base));
}

TEST_F(DynamicRegions, AllocRangesTriesEachRangeInOrder)
{
	pool("ranged", 0x10000, 0);
	// The first range lies in the no-map firmware window, which is not memory any more.
	setcells("/reserved-memory/ranged", "alloc-ranges",
		 {0x0, 0x80001000, 0x0, 0x2000, 0x2, 0x01000000, 0x0, 0x100000});
	boot();
	const struct reserved_mem *r = region("ranged");
	ASSERT_NE(r, nullptr);
	EXPECT_GE(r->base, 0x201000000u);
	EXPECT_LT(r->base, 0x201100000u);
}

TEST_F(DynamicRegions, BadPropertiesSkipTheRegion)
{
	// Empty vectors leave the property out. With two address and two size cells, badsize and
	// badalign are one cell short, badranges has 12 bytes where an entry takes 16, and huge asks
	// for 0x1000000000, or 64 GiB, which no bank here can hold. All four go through one boot, so
	// each must fail without stopping the others.
	struct {
		const char *name;
		std::vector<uint32_t> size, align, ranges;
		const char *message;
	} cases[] = {
		{"badsize", {0x1000}, {}, {}, "OF: reserved mem: invalid size property in 'badsize' node.\n"},
		{"badalign", {0x0, 0x1000}, {0x1000}, {}, "OF: reserved mem: invalid alignment property in 'badalign' node.\n"},
		{"badranges", {0x0, 0x1000}, {}, {0x0, 0x1, 0x0}, "OF: reserved mem: invalid alloc-ranges property in 'badranges', skipping node.\n"},
		{"huge", {0x10, 0x0}, {}, {}, "OF: reserved mem: failed to allocate memory for node 'huge'\n"},
	};
	for (auto &c : cases) {
		std::string p = std::string("/reserved-memory/") + c.name;
		add_node("/reserved-memory", c.name);
		setcells(p.c_str(), "size", c.size);
		if (!c.align.empty())
			setcells(p.c_str(), "alignment", c.align);
		if (!c.ranges.empty())
			setcells(p.c_str(), "alloc-ranges", c.ranges);
	}
	log_capture log;
	boot();
	std::string text = log.text();
	for (auto &c : cases) {
		EXPECT_NE(text.find(c.message), std::string::npos) << c.name;
		const struct reserved_mem *r = region(c.name);
		ASSERT_NE(r, nullptr) << "a failed region stays in the table";
		EXPECT_EQ(r->size, 0u) << c.name;
	}
}

TEST_F(DynamicRegions, HookResultsAndFailedNoMapRegionsStayOutOfRam)
{
	// Reuse the carveout's range for the working hook.
	setstr("/reserved-memory/carveout@100000000", "compatible", "ombri-test,working-pool");
	setstr("/reserved-memory/firmware@80001000", "compatible", "ombri-test,failing-pool");
	// Has no "no-map", unlike the firmware window, so the same failing hook must lead to the
	// opposite result.
	pool("plain", 0x10000, 0);
	setstr("/reserved-memory/plain", "compatible", "ombri-test,failing-pool");
	setcells("/reserved-memory/plain", "phandle", {0x42});
	log_capture log;
	boot();
	std::string text = log.text();

	EXPECT_NE(text.find("OF: reserved mem: initialized node carveout@100000000, compatible id "
			    "ombri-test,working-pool\n"),
		  std::string::npos);
	EXPECT_NE(region("carveout@100000000")->priv, nullptr);

	// The firmware's no-map window stays out of the memory map although its hook failed.
	EXPECT_NE(text.find("OF: reserved mem: node firmware@80001000 compatible matching fail\n"), std::string::npos);
	EXPECT_FALSE(covers(memblock.memory, 0x80001000));

	// An ordinary reservation whose hook failed goes back to general use.
	const struct reserved_mem *plain = region("plain");
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain->phandle, 0x42u);
	EXPECT_NE(plain->base, 0u);
	EXPECT_FALSE(covers(memblock.reserved, plain->base));
	EXPECT_TRUE(covers(memblock.memory, plain->base));
}

TEST_F(EarlyScan, FlatAccessorsAndMachineMatch)
{
	load("fdt");
	ASSERT_TRUE(early_init_dt_verify(fdt()));
	EXPECT_STREQ(of_flat_dt_get_machine_name(), "Ombri early-scan board");
	unsigned long root = of_get_flat_dt_root();
	// The score is the place in the "compatible" list, counted from 1, and 0 means no match. The
	// comparison ignores case.
	EXPECT_EQ(of_flat_dt_is_compatible(root, "OMBRI,SOC"), 2);
	EXPECT_EQ(of_flat_dt_is_compatible(root, "other"), 0);

	int rsv = of_get_flat_dt_subnode_by_name(root, "reserved-memory");
	ASSERT_GT(rsv, 0);
	std::vector<std::string> names;
	of_scan_flat_dt_subnodes((unsigned long)rsv, [](unsigned long, const char *uname, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(uname);
		return 0;
	}, &names);
	ASSERT_EQ(names.size(), 4u);
	EXPECT_EQ(names[0], "firmware@80001000");

	static const char *const early_compat[] = {"ombri,early", nullptr};
	static const char *const soc_compat[] = {"nope", "ombri,soc", nullptr};
	static const char *const *const tables[] = {soc_compat, early_compat};
	static int datas[2];
	// Static so that the captureless lambdas can use it, and set by hand before each walk because
	// a static keeps its value.
	static int pos;
	pos = 0;
	auto next = [](const char *const **compat) -> const void * {
		if (pos >= 2)
			return nullptr;
		*compat = tables[pos];
		return &datas[pos++];
	};
	log_capture log;
	// The soc table comes first but matches the second string, score 2; the other matches the
	// first string, score 1. The lowest score wins, not the first table, so the result is
	// &datas[1].
	EXPECT_EQ(of_flat_dt_match_machine(nullptr, next), &datas[1]);
	EXPECT_NE(log.text().find("OF: fdt: Machine model: Ombri early-scan board\n"), std::string::npos);

	static const char *const none_compat[] = {"nope", nullptr};
	static const char *const *const none_tables[] = {none_compat};
	pos = 0;
	auto none = [](const char *const **compat) -> const void * {
		if (pos >= 1)
			return nullptr;
		*compat = none_tables[pos++];
		return &datas[0];
	};
	log_capture log2;
	EXPECT_EQ(of_flat_dt_match_machine(nullptr, none), nullptr);
	EXPECT_NE(log2.text().find("[ 'ombri,early' 'ombri,soc' ]\n"), std::string::npos);

	const __be32 cells[] = {cpu_to_be32(1), cpu_to_be32(2), cpu_to_be32(3)};
	const __be32 *p = cells;
	// 1 is the high word and 2 the low one: (1 << 32) | 2. The pointer moves on by two, leaving
	// the third cell for the next read.
	EXPECT_EQ(dt_mem_next_cell(2, &p), 0x100000002ull);
	EXPECT_EQ(p, cells + 2);
}

TEST_F(EarlyScan, LimitMemoryShortensRegInPlace)
{
	// libfdt finds "/memory" as the first memory@ node.
	load("fdt");
	ASSERT_TRUE(early_init_dt_verify(fdt()));
	// Keeps one entry: (2 + 2) cells of 4 bytes are the 16 bytes expected below.
	of_fdt_limit_memory(1);
	int len;
	const uint32_t *reg = static_cast<const uint32_t *>(fdt_getprop(fdt(), node("/memory@80000000"), "reg", &len));
	ASSERT_NE(reg, nullptr);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(be32_to_cpu(reg[1]), 0x80000800u);
	EXPECT_EQ(fdt_check_header(fdt()), 0);
	EXPECT_NE(fdt_getprop(fdt(), node("/reserved-memory/carveout@100000000"), "reg", nullptr), nullptr)
		<< "what follows the shortened value is intact";
}

// Root cell counts from a broken blob make no entry size: the value is left alone, and the
// two counts are never summed past an int.
TEST_F(EarlyScan, LimitMemoryLeavesRegAloneForUnusableRootCells)
{
	load("fdt");
	int before;
	ASSERT_NE(fdt_getprop(fdt(), node("/memory@80000000"), "reg", &before), nullptr);
	// A count of 5 gives a sum that fits an int, so it tests the limit on the counts themselves:
	// one entry of 10 cells, 40 bytes, would cut a "reg" of three or more 16-byte banks.
	// 0xffffffff is -1 as an int.
	for (uint32_t bad : {0x7fffffffu, 5u, 0xffffffffu}) {
		ASSERT_EQ(fdt_setprop_u32(fdt(), 0, "#address-cells", bad), 0);
		ASSERT_EQ(fdt_setprop_u32(fdt(), 0, "#size-cells", bad), 0);
		ASSERT_TRUE(early_init_dt_verify(fdt()));
		of_fdt_limit_memory(1);
		int len;
		ASSERT_NE(fdt_getprop(fdt(), node("/memory@80000000"), "reg", &len), nullptr);
		EXPECT_EQ(len, before) << std::hex << bad;
	}
}

TEST_F(EarlyScan, RunTimeUnflatteningIsDetachedAndHangsBelowDad)
{
	std::vector<char> blob = load_dtb("property");
	struct device_node *first = nullptr;
	// All nodes live in the one allocation that is returned, with the first at its start. So a
	// single kfree(arena) at the end releases the whole tree, and no node may be used after it.
	void *arena = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &first);
	ASSERT_NE(arena, nullptr);
	EXPECT_EQ(first, arena);
	EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
	EXPECT_EQ(of_root, nullptr) << "the boot tree is not touched";
	EXPECT_STREQ(first->child->full_name, "values");

	struct device_node dad = {};
	dad.full_name = "overlay";
	struct device_node *mine = nullptr;
	void *arena2 = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), &dad, &mine);
	ASSERT_NE(arena2, nullptr);
	EXPECT_EQ(dad.child, mine);
	EXPECT_EQ(mine->parent, &dad);

	std::vector<char> junk(64, 0);
	log_capture log;
	EXPECT_EQ(of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(junk.data()), nullptr, &first), nullptr);
	EXPECT_NE(log.text().find("OF: fdt: Invalid device tree blob header\n"), std::string::npos);
	kfree(arena);
	kfree(arena2);
}

TEST_F(EarlyScan, FlatTranslationAppliesRanges)
{
	load("address");
	ASSERT_TRUE(early_init_dt_verify(fdt()));
	early_init_dt_scan_nodes();
	for (auto &c : default_bus_translations)
		EXPECT_EQ(of_flat_dt_translate_address((unsigned long)node(c.path)), c.addr) << c.path;
	log_capture log;
	EXPECT_EQ(of_flat_dt_translate_address((unsigned long)node("/flat-bus")), OF_BAD_ADDR);
	EXPECT_NE(log.text().find("OF: fdt: warning: device tree node 'flat-bus' has no address.\n"), std::string::npos);
}

// The virt machine's own tree, amended the way the QEMU runner does with fdtput.
TEST_F(EarlyScan, QemuVirtTreeThroughTheBootLoaderAmendments)
{
	load("qemu-virt");
	setstr("/chosen", "bootargs", "ktest=all");
	setcells("/chosen", "ombri,initrd-start", {0x0, 0x48000000});
	setcells("/chosen", "ombri,initrd-end", {0x0, 0x48200000});
	scan();

	EXPECT_STREQ(boot_command_line, "cgroup_disable=pressure ktest=all");
	EXPECT_EQ(phys_initrd_start, 0x48000000u);
	EXPECT_EQ(phys_initrd_size, 0x200000u);
	ASSERT_EQ(memblock.memory.cnt, 1u);
	EXPECT_TRUE(has_region(memblock.memory, 0x40000000, 0x80000000)) << "2 GiB of RAM";

	early_init_fdt_scan_reserved_mem();
	// Caps the addresses memblock may hand out. The blob's 2 GiB bank is only numbers to the host,
	// so without the cap the live tree could be placed where no test RAM is.
	memblock_set_current_limit(test_ram_base + test_ram_size);
	unflatten_device_tree();
	struct {
		const char *compatible;
		const char *property;
	} expect[] = {
		{"arm,pl011", "reg"},		  {"arm,gic-v3", "interrupt-controller"},
		{"arm,armv8-timer", "interrupts"}, {"arm,psci-1.0", "method"},
		{"pci-host-ecam-generic", "bus-range"},
	};
	for (auto &e : expect) {
		struct device_node *np = of_find_compatible_node(nullptr, nullptr, e.compatible);
		ASSERT_NE(np, nullptr) << e.compatible;
		EXPECT_TRUE(of_property_read_bool(np, e.property)) << e.compatible;
	}
	EXPECT_EQ(of_stdout, of_find_compatible_node(nullptr, nullptr, "arm,pl011"));
}

} // namespace
