// The UEFI stub's pieces against the simulated firmware: command-line conversion and
// options, allocation, the random slot, the runtime virtual map and the display.
#include "fake_firmware.h"

using namespace fakefw;

namespace {

struct Converted {
	std::u16string in;
	bool nul;
	std::string out;
};

TEST(StubCmdline, ConvertsUtf16ToUtf8)
{
	const Converted cases[] = {
		{u"nokaslr root=/dev/sda", true, "nokaslr root=/dev/sda"},
		{u"stops here\nnot here", true, "stops here"},
		{u"a\0b", false, "a"},
		{u"", true, ""},
		{u"caf\u00e9 \u20ac", true, "caf\xc3\xa9 \xe2\x82\xac"},
		{u"\U0001F600!", true, "\xf0\x9f\x98\x80!"},
		{std::u16string(u"x") + (char16_t)0xd800 + u"y", true, "x\xef\xbf\xbdy"},
		{std::u16string(u"x") + (char16_t)0xdc00, true, "x\xef\xbf\xbd"},
		{std::u16string(u"end") + (char16_t)0xd83d, true, "end\xef\xbf\xbd"},
		// No terminator: the stated size bounds the read.
		{u"unterminated", false, "unterminated"},
	};
	for (const auto &c : cases) {
		Firmware f;
		f.set_cmdline(c.in, c.nul);
		int len = -1;
		char *s = efi_convert_cmdline(&f.st, &f.loaded, &len);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(std::string(s), c.out) << "case " << c.out;
		EXPECT_EQ(len, (int)c.out.size());
		efi_free(&f.st, len + 1, (unsigned long)s);
		EXPECT_EQ(f.allocated_page_ranges, 0);
		EXPECT_TRUE(f.pools.empty());
	}
}

TEST(StubCmdline, NoLoadOptionsIsEmpty)
{
	Firmware f;
	int len = -1;
	char *s = efi_convert_cmdline(&f.st, &f.loaded, &len);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");
	EXPECT_EQ(len, 0);
}

TEST(StubCmdline, ConversionFailsWithoutMemory)
{
	Firmware f;
	f.set_cmdline(u"quiet");
	f.fail_allocate_pages = true;
	int len;
	EXPECT_EQ(efi_convert_cmdline(&f.st, &f.loaded, &len), nullptr);
}

struct Options {
	const char *line;
	u8 nokaslr, quiet, novamap;
};

TEST(StubCmdline, ParsesItsOwnOptions)
{
	const Options cases[] = {
		{"nokaslr", 1, 0, 0},
		{"root=/dev/sda nokaslr", 1, 0, 0},
		{"nokaslrfoo", 1, 0, 0},      // a longer word beginning with it counts
		{"xnokaslr", 0, 0, 0},        // one that only ends in it does not
		{"xnokaslr nokaslr", 1, 0, 0}, // the whole-word use later on still counts
		{"quiet", 0, 1, 0},
		{"a=quiet", 0, 0, 0},
		{"efi=novamap,nochunk", 0, 0, 1},
		{"efi=nochunk,novamap", 0, 0, 1},
		{"efi=nochunk", 0, 0, 0},
		{"efi=foo,novamap quiet", 0, 1, 1},
		{"efi=nochunk novamap", 0, 0, 0}, // the word list ends at the blank
		{"efi=", 0, 0, 0},
		{"", 0, 0, 0},
	};
	for (const auto &c : cases) {
		stub_opt_nokaslr = stub_opt_quiet = stub_opt_novamap = 0;
		efi_parse_options(c.line);
		EXPECT_EQ(stub_opt_nokaslr, c.nokaslr) << c.line;
		EXPECT_EQ(stub_opt_quiet, c.quiet) << c.line;
		EXPECT_EQ(stub_opt_novamap, c.novamap) << c.line;
	}
	stub_opt_nokaslr = stub_opt_quiet = stub_opt_novamap = 0;
}

TEST(StubMemory, MapKeepsSlackAndReportsTheFirmwareDescriptorSize)
{
	Firmware f;
	// Many regions: more than the first guess of 32 descriptors.
	for (int i = 0; i < 40; i++) {
		u64 a = f.ram_base() + (1UL << 20) + i * 2 * kPage;
		ASSERT_EQ(allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_BOOT_SERVICES_DATA, 1, &a), EFI_SUCCESS);
	}
	efi_memory_desc_t *map;
	unsigned long size, desc_size, buff, key;
	u32 ver;
	struct efi_boot_memmap m = {&map, &size, &desc_size, &ver, &key, &buff};
	ASSERT_EQ(efi_get_memory_map(&f.st, &m), EFI_SUCCESS);
	EXPECT_EQ(desc_size, 48u);
	EXPECT_EQ(ver, 1u);
	EXPECT_EQ(size, f.regions.size() * 48);
	EXPECT_GE((buff - size) / desc_size, (unsigned long)STUB_MMAP_SLACK_DESCS);
	EXPECT_EQ(f.pools.size(), 1u);
	stub_free_pool(&f.st, map);

	f.fail_memory_map = true;
	EXPECT_EQ(efi_get_memory_map(&f.st, &m), EFI_DEVICE_ERROR);
	EXPECT_TRUE(f.pools.empty());
}

TEST(StubMemory, HighAllocTakesTheTopAlignedFitBelowMax)
{
	Firmware f;
	u64 b = f.ram_base();
	unsigned long addr = 0;
	ASSERT_EQ(efi_high_alloc(&f.st, 0x3000, 0x1000, &addr, ULONG_MAX), EFI_SUCCESS);
	EXPECT_EQ(addr, b + kRamSize - 0x10000); // rounded up to 64 KiB, aligned to 64 KiB

	// Below a limit, at 2 MiB alignment, and with the firmware refusing the first choice.
	unsigned long max = b + (20UL << 20) + 0x1234;
	f.refused_addresses.push_back(b + (18UL << 20));
	ASSERT_EQ(efi_high_alloc(&f.st, 0x200000, 0x200000, &addr, max), EFI_SUCCESS);
	EXPECT_EQ(addr, b + (16UL << 20));
	Region *r = f.find_region(addr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->type, (u32)EFI_LOADER_DATA);
	EXPECT_EQ(r->pages, 512u);

	efi_free(&f.st, 0x200000, addr);
	EXPECT_EQ(f.find_region(addr)->type, (u32)EFI_CONVENTIONAL_MEMORY);
	EXPECT_TRUE(f.pools.empty());

	EXPECT_EQ(efi_high_alloc(&f.st, kRamSize, 0, &addr, ULONG_MAX), EFI_NOT_FOUND);
	EXPECT_EQ(efi_high_alloc(&f.st, 0x1000, 0, &addr, b + 32 * kPage), EFI_NOT_FOUND);
}

TEST(StubMemory, LowAllocTakesTheFirstFitAboveMin)
{
	Firmware f;
	u64 b = f.ram_base();
	unsigned long addr = 0;
	ASSERT_EQ(efi_low_alloc_above(&f.st, 0x1000, 0, &addr, 8), EFI_SUCCESS);
	EXPECT_EQ(addr, b + 0x20000); // first conventional page, rounded up to 64 KiB

	ASSERT_EQ(efi_low_alloc_above(&f.st, 0x280000, 0x200000, &addr, b + (39UL << 20)), EFI_SUCCESS);
	// 40 MiB is the image: the next fit is past it, at 2 MiB alignment.
	EXPECT_EQ(addr, b + (42UL << 20));
	EXPECT_EQ(f.find_region(addr)->pages, 0x280000 / kPage);

	EXPECT_EQ(efi_low_alloc_above(&f.st, 0x1000, 0, &addr, b + kRamSize), EFI_NOT_FOUND);
	efi_free(&f.st, 0, addr); // frees nothing
	EXPECT_EQ(f.allocated_page_ranges, 2);
	EXPECT_TRUE(f.pools.empty());
}

TEST(StubMemory, RandomSlotIsUniformOverAllSlots)
{
	// Conventional memory: [128K, 40M) and [40M + 288K, 64M). Slots of 2.5 MiB at 2 MiB:
	// the first region has slots at 2..36 MiB (18), the second at 42..60 MiB (10).
	struct {
		unsigned long seed;
		u64 offset;
	} cases[] = {
		{0, 2UL << 20},
		{0x10000 * 17 / 28 + 1, 36UL << 20}, // the last of the first region
		{0x10000 * 18 / 28 + 1, 42UL << 20}, // the first of the second
		{0xffff, 60UL << 20},
		{0x1234ffff, 60UL << 20}, // only the low 16 bits count
	};
	for (const auto &c : cases) {
		Firmware f;
		unsigned long addr = 0;
		ASSERT_EQ(stub_alloc_random_slot(&f.st, 0x280000, 0x200000, &addr, c.seed), EFI_SUCCESS) << c.seed;
		EXPECT_EQ(addr - f.ram_base(), c.offset) << c.seed;
		EXPECT_EQ(f.find_region(addr)->type, (u32)EFI_LOADER_DATA);
		EXPECT_TRUE(f.pools.empty());
		efi_free(&f.st, 0x280000, addr);
		EXPECT_EQ(f.allocated_page_ranges, 0);
	}

	Firmware f;
	unsigned long addr = 0;
	EXPECT_EQ(stub_alloc_random_slot(&f.st, kRamSize, 0x200000, &addr, 5), EFI_NOT_FOUND);
	EXPECT_TRUE(f.pools.empty());
}

efi_memory_desc_t rt_desc(u64 phys, u64 pages, u64 cache, bool runtime = true)
{
	efi_memory_desc_t d{};
	d.type = runtime ? EFI_RUNTIME_SERVICES_DATA : EFI_CONVENTIONAL_MEMORY;
	d.phys_addr = phys;
	d.num_pages = pages;
	d.attribute = cache | (runtime ? EFI_MEMORY_RUNTIME : 0);
	return d;
}

TEST(StubRuntimeMap, BlocksAreSortedAlignedAndContiguousWithin)
{
	// Unsorted on purpose.
	std::vector<efi_memory_desc_t> map = {
		rt_desc(0x80200000, 0x200, EFI_MEMORY_WB),       // new block, 2 MiB aligned and long
		rt_desc(0x40000000, 0x10, EFI_MEMORY_WB, false), // not a runtime region
		rt_desc(0x40013000, 0x2, EFI_MEMORY_WB),         // new block, from 0x40010000
		rt_desc(0x40015000, 0x3, EFI_MEMORY_WB),         // follows it: same block
		rt_desc(0x40018000, 0x1, EFI_MEMORY_UC),         // follows, but uncached: new block
	};
	std::vector<efi_memory_desc_t> runtime(map.size());
	int count = -1;
	stub_runtime_va_base = 0x20001000;
	stub_assign_runtime_vas(map.data(), map.size() * sizeof(map[0]), sizeof(map[0]), runtime.data(), &count);
	stub_runtime_va_base = STUB_RUNTIME_VA_DEFAULT;

	ASSERT_EQ(count, 4);
	EXPECT_EQ(map[0].phys_addr, 0x40000000u);
	EXPECT_EQ(map[0].virt_addr, 0u);
	const struct {
		u64 phys, virt;
	} want[] = {
		{0x40013000, 0x20010000 + 0x3000},
		{0x40015000, 0x20015000},
		{0x40018000, 0x20028000}, // its block starts at 0x40010000 again
		{0x80200000, 0x20200000},
	};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(runtime[i].phys_addr, want[i].phys) << i;
		EXPECT_EQ(runtime[i].virt_addr, want[i].virt) << i;
		EXPECT_EQ(map[i + 1].virt_addr, want[i].virt) << i;
	}
}

TEST(StubRuntimeMap, NoVirtualMapMeansIdentityAndNothingCopied)
{
	std::vector<efi_memory_desc_t> map = {rt_desc(0x40013000, 2, EFI_MEMORY_WB), rt_desc(0x40100000, 2, EFI_MEMORY_WB, false)};
	efi_memory_desc_t runtime[2]{};
	int count = -1;
	stub_opt_novamap = 1;
	stub_assign_runtime_vas(map.data(), map.size() * sizeof(map[0]), sizeof(map[0]), runtime, &count);
	stub_opt_novamap = 0;
	EXPECT_EQ(count, 0);
	EXPECT_EQ(map[0].virt_addr, 0x40013000u);
	EXPECT_EQ(map[1].virt_addr, 0u);
	EXPECT_EQ(runtime[0].phys_addr, 0u);
}

Firmware::Gop *add_gop(Firmware &f, u32 format, bool conout, efi_pixel_bitmask_t masks = {})
{
	auto *g = new Firmware::Gop;
	g->info.horizontal_resolution = 1024;
	g->info.vertical_resolution = 768;
	g->info.pixels_per_scan_line = 1088;
	g->info.pixel_format = format;
	g->info.pixel_information = masks;
	g->mode.info = &g->info;
	g->mode.frame_buffer_base = 0x123450000UL;
	g->mode.frame_buffer_size = 1088 * 768 * 4;
	g->proto.mode = &g->mode;
	g->conout = conout;
	f.gops.push_back(g);
	return g;
}

TEST(StubGop, DescribesTheChosenFrameBuffer)
{
	const efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	struct {
		u32 first_format;
		bool second_conout;
		u8 red_pos, blue_pos, depth;
		u16 linelength;
	} cases[] = {
		{PIXEL_BLT_ONLY, false, 16, 0, 32, 1088 * 4},             // blit-only skipped: the BGR second
		{PIXEL_RGB_RESERVED_8BIT_PER_COLOR, false, 0, 16, 32, 1088 * 4}, // the first usable one
		{PIXEL_RGB_RESERVED_8BIT_PER_COLOR, true, 16, 0, 32, 1088 * 4},  // unless the second drives the console
	};
	for (const auto &c : cases) {
		Firmware f;
		add_gop(f, c.first_format, false);
		add_gop(f, PIXEL_BGR_RESERVED_8BIT_PER_COLOR, c.second_conout);
		struct screen_info si{};
		ASSERT_EQ(efi_setup_gop(&f.st, &si, &gop_guid, 2 * sizeof(efi_handle_t)), EFI_SUCCESS);
		EXPECT_EQ(+(si.orig_video_is_vga), VIDEO_TYPE_EFI);
		EXPECT_EQ(+(si.lfb_width), 1024);
		EXPECT_EQ(+(si.lfb_height), 768);
		EXPECT_EQ(+(si.lfb_depth), c.depth);
		EXPECT_EQ(+(si.lfb_linelength), c.linelength);
		EXPECT_EQ(+(si.red_pos), c.red_pos);
		EXPECT_EQ(+(si.blue_pos), c.blue_pos);
		EXPECT_EQ(+(si.green_pos), 8);
		EXPECT_EQ(+(si.rsvd_pos), 24);
		EXPECT_EQ(+(si.lfb_base), 0x23450000u);
		EXPECT_EQ(+(si.ext_lfb_base), 1u);
		EXPECT_EQ(+(si.capabilities & VIDEO_CAPABILITY_64BIT_BASE), VIDEO_CAPABILITY_64BIT_BASE);
		EXPECT_EQ(+(si.lfb_size), 1088u * 768 * 4);
		EXPECT_TRUE(f.pools.empty());
		for (auto *g : f.gops)
			delete g;
	}
}

TEST(StubGop, BitMasksGiveDepthAndPositions)
{
	const efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	Firmware f;
	// 5-6-5 colour with no reserved bits.
	add_gop(f, PIXEL_BIT_MASK, false, {0xf800, 0x07e0, 0x001f, 0});
	struct screen_info si{};
	ASSERT_EQ(efi_setup_gop(&f.st, &si, &gop_guid, sizeof(efi_handle_t)), EFI_SUCCESS);
	EXPECT_EQ(+(si.lfb_depth), 16);
	EXPECT_EQ(+(si.lfb_linelength), 1088 * 2);
	EXPECT_EQ(+(si.red_pos), 11);
	EXPECT_EQ(+(si.red_size), 5);
	EXPECT_EQ(+(si.green_pos), 5);
	EXPECT_EQ(+(si.green_size), 6);
	EXPECT_EQ(+(si.blue_pos), 0);
	EXPECT_EQ(+(si.blue_size), 5);
	EXPECT_EQ(+(si.rsvd_size), 0);
	delete f.gops[0];

	Firmware g;
	add_gop(g, PIXEL_BLT_ONLY, true);
	struct screen_info none{};
	EXPECT_EQ(efi_setup_gop(&g.st, &none, &gop_guid, sizeof(efi_handle_t)), EFI_NOT_FOUND);
	EXPECT_EQ(+(none.orig_video_is_vga), 0);
	EXPECT_TRUE(g.pools.empty());
	delete g.gops[0];
}

} // namespace
