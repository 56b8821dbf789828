// The whole stub against the simulated firmware: what the kernel is entered with, and
// what the stub prints and gives back when a firmware call fails.
#include <libfdt.h>

#include "fake_firmware.h"

using namespace fakefw;

namespace {

// Finds the property under /chosen and widens a 4- or 8-byte big-endian cell to a host u64. A
// missing property gives ~0, so callers that care about presence pass found rather than judge by
// the value.
u64 prop_u64(const void *fdt, const char *name, bool *found = nullptr)
{
	// If /chosen is missing, node is a negative error code. fdt_getprop refuses that offset and
	// returns null, so this case ends as a missing property too.
	int node = fdt_path_offset(fdt, "/chosen"), len = 0;
	const void *p = fdt_getprop(fdt, node, name, &len);
	if (found)
		*found = p != nullptr;
	if (!p)
		return ~0ULL;
	if (len == 4) {
		fdt32_t v;
		memcpy(&v, p, 4);
		return fdt32_to_cpu(v);
	}
	// Any other length is recorded as a failure, but the function goes on. ASSERT_EQ cannot be
	// used here because it returns void from a function that must return a value.
	EXPECT_EQ(len, 8) << name;
	// Property data in a flattened tree is aligned to 4 bytes only, so the 8-byte value is copied
	// out rather than read through a cast pointer.
	fdt64_t v;
	memcpy(&v, p, 8);
	return fdt64_to_cpu(v);
}

// A missing node gives false just as a missing property does, so an EXPECT_FALSE on this also
// holds when the path itself does not exist.
bool has_prop(const void *fdt, const char *path, const char *name)
{
	return fdt_getprop(fdt, fdt_path_offset(fdt, path), name, nullptr) != nullptr;
}

struct Boot {
	// The return value of stub_main: the address of the tree for the kernel, or ULONG_MAX when the
	// stub gave up.
	unsigned long fdt = 0;
	unsigned long image = 0;
};

Boot boot(Firmware &f)
{
	Boot b;
	b.image = f.ram_base() + kImageOffset;
	// b.image goes in as the address the image was loaded at and is read back as the address the
	// kernel is to be entered at.
	b.fdt = stub_main(f.image_handle, &f.st, &b.image);
	return b;
}

// Checks a relocated image against the one still lying at its load address. A failing ASSERT here
// leaves this helper only; the calling test carries on.
void expect_image_copied(Firmware &f, unsigned long addr)
{
	ASSERT_NE(addr, f.ram_base() + kImageOffset);
	EXPECT_EQ(memcmp((void *)addr, f.ram + kImageOffset, kImageFile), 0);
	Region *r = f.find_region(addr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->type, (u32)EFI_LOADER_DATA);
	// The file is kImageFile bytes, but the allocation has to reach kImageMem bytes from the
	// start, the room the image needs once it runs.
	EXPECT_GE(r->end(), addr + kImageMem);
}

TEST(StubBoot, WithRandomnessTheKernelGoesToARandomSlot)
{
	Firmware f;
	f.set_cmdline(u"\\Image root=/dev/vda console=ttyAMA0");
	Boot b = boot(f);
	ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
	const void *fdt = (const void *)b.fdt;
	ASSERT_EQ(fdt_check_header(fdt), 0);
	// The new tree has to start on a multiple of its own maximum size.
	EXPECT_EQ(b.fdt % STUB_NEW_FDT_SIZE, 0u);

	EXPECT_NE(f.out.find("EFI stub: Booting Ombri Kernel...\n"), std::string::npos) << f.out;
	EXPECT_NE(f.out.find("EFI stub: Generating empty DTB\n"), std::string::npos);
	EXPECT_NE(f.out.find("EFI stub: Exiting boot services and installing virtual address map...\n"),
		  std::string::npos);
	EXPECT_EQ(f.out.find("ERROR"), std::string::npos) << f.out;
	// Takes the number of CR LF pairs in the raw output from the number of newlines in the text. A
	// bare newline leaves a remainder above 0, and a surplus pair wraps the unsigned count, so
	// both fail the check for 0.
	size_t lines = std::count(f.out.begin(), f.out.end(), '\n');
	for (size_t at = f.raw.find("\r\n"); at != std::string::npos; at = f.raw.find("\r\n", at + 2))
		lines--;
	EXPECT_EQ(lines, 0u) << "every line ends in CR LF on the console";

	// The seed's low 16 bits pick the slot: 2 MiB aligned plus the text offset.
	EXPECT_EQ(b.image % STUB_KERNEL_ALIGN, 0x80000u);
	expect_image_copied(f, b.image);

	// The whole line is handed on, including the leading image name.
	EXPECT_STREQ((const char *)fdt_getprop(fdt, fdt_path_offset(fdt, "/chosen"), "bootargs", nullptr),
		     "\\Image root=/dev/vda console=ttyAMA0");
	EXPECT_EQ(prop_u64(fdt, "ombri,uefi-system-table"), (u64)(uintptr_t)&f.st);
	bool seeded;
	// Only the presence of the seed is checked; its value is dropped.
	prop_u64(fdt, "kaslr-seed", &seeded);
	EXPECT_TRUE(seeded);
	EXPECT_FALSE(has_prop(fdt, "/chosen", "ombri,initrd-start"));
	// The cell counts belong to a tree the stub generated itself.
	// FirmwareTreeIsKeptWithoutReservations checks that they are not added to a tree from the
	// firmware.
	EXPECT_EQ(fdt_getprop(fdt, 0, "#address-cells", nullptr) != nullptr, true);
	EXPECT_EQ(fdt32_to_cpu(*(const fdt32_t *)fdt_getprop(fdt, 0, "#size-cells", nullptr)), 2u);

	// The final map, as ExitBootServices was given it.
	EXPECT_TRUE(f.exited);
	EXPECT_EQ(f.exit_calls, 1);
	u64 mmap = prop_u64(fdt, "ombri,uefi-mmap-start");
	// The map's address must still be a live pool allocation, because the kernel reads the map
	// after the stub has handed over.
	ASSERT_TRUE(f.pools.count((void *)mmap));
	EXPECT_EQ(prop_u64(fdt, "ombri,uefi-mmap-size"), f.regions.size() * f.desc_size);
	EXPECT_EQ(prop_u64(fdt, "ombri,uefi-mmap-desc-size"), f.desc_size);
	EXPECT_EQ(prop_u64(fdt, "ombri,uefi-mmap-desc-ver"), 1u);

	// Two runtime regions, given addresses from the randomised base.
	EXPECT_EQ(f.svam_calls, 1);
	// Has to be an ASSERT, since the lines below index both elements.
	ASSERT_EQ(f.svam_map.size(), 2u);
	EXPECT_EQ(f.svam_size, 2 * f.desc_size);
	EXPECT_EQ(f.svam_map[0].phys_addr, f.ram_base());
	EXPECT_GE(f.svam_map[0].virt_addr, STUB_RUNTIME_VA_DEFAULT);
	EXPECT_NE(stub_runtime_va_base, STUB_RUNTIME_VA_DEFAULT);
	// The first region is 16 pages long and the second follows it, so the virtual addresses keep
	// the same 64 KiB distance.
	EXPECT_EQ(f.svam_map[1].virt_addr, f.svam_map[0].virt_addr + 16 * kPage);

	// The tables for the kernel.
	auto *seed = (struct ombri_efi_random_seed *)f.find_table(OMBRI_EFI_RANDOM_SEED_TABLE_GUID);
	ASSERT_NE(seed, nullptr);
	EXPECT_EQ(seed->size, 32u);
	auto *rsv = (struct ombri_efi_memreserve *)f.find_table(OMBRI_EFI_MEMRESERVE_TABLE_GUID);
	ASSERT_NE(rsv, nullptr);
	// 16 bytes is the bare header with no reservation entries behind it.
	EXPECT_EQ(f.pools[rsv], 16u);
	// The OR is 0 only if all three fields are 0, which describes an empty list with no successor.
	EXPECT_EQ(rsv->size | rsv->count | rsv->next, 0u);
}

// Reaches the fixed placement in two ways: by the option with a working random source, and by the
// lack of a source. The first case shows that nokaslr stops the random placement only, since the
// kaslr-seed property and the random seed table are still expected there.
TEST(StubBoot, WithoutRandomnessTheKernelGoesToTheFirstSlot)
{
	const struct {
		bool nokaslr, rng;
		const char *says;
	} cases[] = {
		{true, true, "EFI stub: KASLR disabled on kernel command line\n"},
		{false, false, "EFI stub: EFI_RNG_PROTOCOL unavailable, no randomness supplied\n"},
	};
	for (const auto &c : cases) {
		Firmware f;
		f.have_rng = c.rng;
		f.set_cmdline(c.nokaslr ? u"nokaslr" : u"");
		Boot b = boot(f);
		ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
		EXPECT_NE(f.out.find(c.says), std::string::npos) << f.out;
		// The lowest slot is the start of RAM plus the 0x80000 text offset.
		EXPECT_EQ(b.image, f.ram_base() + 0x80000);
		expect_image_copied(f, b.image);
		EXPECT_EQ(stub_runtime_va_base, STUB_RUNTIME_VA_DEFAULT);
		EXPECT_EQ(f.svam_map[0].virt_addr, STUB_RUNTIME_VA_DEFAULT);
		bool seeded;
		prop_u64((const void *)b.fdt, "kaslr-seed", &seeded);
		EXPECT_EQ(seeded, c.rng);
		// The second case boots with an empty command line, which must leave no bootargs property,
		// so its presence follows the nokaslr column.
		EXPECT_EQ(has_prop((const void *)b.fdt, "/chosen", "bootargs"), c.nokaslr);
		EXPECT_EQ(f.find_table(OMBRI_EFI_RANDOM_SEED_TABLE_GUID) != nullptr, c.rng);
	}
}

TEST(StubBoot, InitrdFilesAreConcatenated)
{
	Firmware f;
	// Two initrd options with another word between them, one path with forward slashes. The file
	// is stored under backslashes, so the stub has to convert the path before opening it.
	f.set_cmdline(u"initrd=/boot/one.img nokaslr initrd=\\two.img");
	// Neither size is a multiple of the page size. The second file must start right at offset
	// 0x1801, and padding between the two would make end - start differ from 0x3b46.
	std::vector<u8> one(0x1801), two(0x2345);
	// The two files get different byte patterns, so loading them in the wrong order shows up in
	// the comparisons below.
	for (size_t i = 0; i < one.size(); i++)
		one[i] = (u8)(i ^ 0x5a);
	for (size_t i = 0; i < two.size(); i++)
		two[i] = (u8)(i * 13);
	f.files[u"\\boot\\one.img"] = one;
	f.files[u"\\two.img"] = two;
	// With 0x1000 bytes per read the first file needs at least two reads and the second at least
	// three, so a single read per file would leave a gap.
	f.max_read_chunk = 0x1000; // the firmware reads in pieces
	Boot b = boot(f);
	ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
	const void *fdt = (const void *)b.fdt;
	u64 start = prop_u64(fdt, "ombri,initrd-start"), end = prop_u64(fdt, "ombri,initrd-end");
	EXPECT_EQ(end - start, one.size() + two.size());
	EXPECT_EQ(start % kPage, 0u);
	EXPECT_EQ(memcmp((void *)start, one.data(), one.size()), 0);
	EXPECT_EQ(memcmp((void *)(start + one.size()), two.data(), two.size()), 0);
	EXPECT_EQ(f.open_files, 0);
}

TEST(StubBoot, FirmwareTreeIsKeptWithoutReservations)
{
	Firmware f;
	std::vector<u8> orig(4096);
	// The empty tree is opened to the full 4096 bytes, which gives the calls below room to insert
	// into it.
	ASSERT_EQ(fdt_create_empty_tree(orig.data(), orig.size()), 0);
	ASSERT_EQ(fdt_add_mem_rsv(orig.data(), 0x40000000, 0x1000), 0);
	ASSERT_EQ(fdt_add_mem_rsv(orig.data(), 0x50000000, 0x2000), 0);
	ASSERT_GE(fdt_add_subnode(orig.data(), 0, "memory@40000000"), 0);
	// The node offset is used at once, because libfdt offsets go stale when the tree is changed
	// before them.
	int chosen = fdt_add_subnode(orig.data(), 0, "chosen");
	ASSERT_EQ(fdt_setprop_string(orig.data(), chosen, "stdout-path", "/pl011@9000000"), 0);
	f.add_table(EFI_DEVICE_TREE_GUID, orig.data());
	Boot b = boot(f);
	ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
	const void *fdt = (const void *)b.fdt;
	EXPECT_NE(f.out.find("EFI stub: Using DTB from configuration table\n"), std::string::npos);
	// Both reservations must be gone from the stub's copy, while the nodes and properties checked
	// next survive.
	EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
	EXPECT_GE(fdt_path_offset(fdt, "/memory@40000000"), 0);
	EXPECT_TRUE(has_prop(fdt, "/chosen", "stdout-path"));
	EXPECT_TRUE(has_prop(fdt, "/chosen", "ombri,uefi-mmap-start"));
	EXPECT_FALSE(has_prop(fdt, "/", "#address-cells"));
	EXPECT_EQ(fdt_num_mem_rsv(orig.data()), 2); // the firmware's own copy is left alone
}

TEST(StubBoot, ChangedMapAtExitIsReadAgainOnce)
{
	Firmware f;
	// The first ExitBootServices call is refused as if the map key were stale, and the second is
	// accepted. The "exit twice" entry in the failure table covers the refusal of both.
	f.exit_invalid_times = 1;
	Boot b = boot(f);
	ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
	EXPECT_EQ(f.exit_calls, 2);
	EXPECT_TRUE(f.exited);
	// After the retry the tree must name a map that is still allocated, not one that was freed on
	// the way.
	u64 mmap = prop_u64((const void *)b.fdt, "ombri,uefi-mmap-start");
	EXPECT_TRUE(f.pools.count((void *)mmap));
	EXPECT_EQ(f.svam_calls, 1);
}

// Compares the two ways to end up without a virtual map. If the firmware refuses it, the runtime
// descriptors must carry 0 in place of addresses that never took effect; with efi=novamap the
// firmware is not asked and they carry their physical address.
TEST(StubBoot, FailedVirtualMapLeavesRuntimeRegionsAtZero)
{
	for (bool novamap : {false, true}) {
		Firmware f;
		f.svam_status = EFI_UNSUPPORTED;
		f.set_cmdline(novamap ? u"efi=novamap" : u"quiet");
		Boot b = boot(f);
		ASSERT_NE(b.fdt, ULONG_MAX) << f.out;
		EXPECT_EQ(f.svam_calls, novamap ? 0 : 1);
		const void *fdt = (const void *)b.fdt;
		auto *map = (u8 *)(uintptr_t)prop_u64(fdt, "ombri,uefi-mmap-start");
		unsigned long size = prop_u64(fdt, "ombri,uefi-mmap-size"), runtime = 0;
		// Steps by the firmware's descriptor size, not by sizeof, because the two may differ.
		for (unsigned long o = 0; o < size; o += f.desc_size) {
			auto *md = (efi_memory_desc_t *)(map + o);
			if (!(md->attribute & EFI_MEMORY_RUNTIME))
				continue;
			runtime++;
			EXPECT_EQ(md->virt_addr, novamap ? md->phys_addr : 0u);
		}
		// Makes sure that the loop really met both runtime regions, as its checks would pass on a
		// map without any.
		EXPECT_EQ(runtime, 2u);
		if (!novamap) // quiet: only errors would be printed, and there were none
			EXPECT_EQ(f.out, "");
	}
}

// The firmware fails one thing; the stub says what and, when fatal, hands back all it took.
struct Failure {
	const char *name;
	// A plain function pointer, so the lambdas in the table must not capture anything.
	void (*arrange)(Firmware &);
	bool fatal;
	// Text that must appear in the output in one piece, so an entry with two messages also fixes
	// their order. An empty string means that no text is expected and that "Secure Boot" must not
	// be mentioned.
	const char *says;
};

const Failure failures[] = {
	{"signature", [](Firmware &f) { f.st.hdr.signature = 0; }, true, ""},
	{"loaded image", [](Firmware &f) { f.fail_loaded_image = true; }, true,
	 "EFI stub: ERROR: Failed to get loaded image protocol\n"},
	{"memory map", [](Firmware &f) { f.fail_memory_map = true; }, true, "EFI stub: ERROR: Failed to find DRAM base\n"},
	{"no pages", [](Firmware &f) { f.fail_allocate_pages = true; }, true,
	 "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
	{"rng", [](Firmware &f) { f.rng_status = EFI_DEVICE_ERROR; }, true,
	 "EFI stub: ERROR: efi_get_random_bytes() failed\nEFI stub: ERROR: Failed to relocate kernel\n"},
	{"exit", [](Firmware &f) { f.exit_status = EFI_DEVICE_ERROR; }, true,
	 "EFI stub: ERROR: Exit boot services failed.\nEFI stub: ERROR: Failed to update FDT and exit boot services\n"},
	{"exit twice", [](Firmware &f) { f.exit_invalid_times = 2; }, true,
	 "EFI stub: ERROR: Exit boot services failed.\n"},
	{"no initrd", [](Firmware &f) { f.set_cmdline(u"initrd=\\missing.img"); }, false,
	 "EFI stub: ERROR: Failed to open file: \\missing.img\nEFI stub: ERROR: Failed initrd from command line!\n"},
	{"bad tree", [](Firmware &f) { static u8 junk[64] = {1, 2, 3}; f.add_table(EFI_DEVICE_TREE_GUID, junk); }, false,
	 "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\nEFI stub: Generating empty DTB\n"},
	{"tables", [](Firmware &f) { f.fail_install_table = true; }, false,
	 "EFI stub: ERROR: Failed to install memreserve config table!\n"},
	{"secure boot", [](Firmware &f) { f.vars[u"SecureBoot"] = {6, 1}; f.vars[u"SetupMode"] = {6, 0}; }, false,
	 "EFI stub: UEFI Secure Boot is enabled.\n"},
	{"shim", [](Firmware &f) {
		 f.vars[u"SecureBoot"] = {6, 1};
		 f.vars[u"SetupMode"] = {6, 0};
		 // The two variables above are the same as in the "secure boot" entry. This third one
		 // alone makes the difference between the message there and none here.
		 f.vars[u"MokSBState"] = {3, 1};
	 }, false, ""},
	{"variables", [](Firmware &f) { f.var_status = EFI_DEVICE_ERROR; }, false,
	 "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
	{"dtb", [](Firmware &f) { f.set_cmdline(u"dtb=\\x.dtb"); }, false, "EFI stub: Ignoring DTB from command line.\n"},
};

TEST(StubBoot, FirmwareFailures)
{
	for (const auto &c : failures) {
		Firmware f;
		c.arrange(f);
		// Taken after arrange, so what the arrangement itself allocates is not counted against the
		// stub.
		int ranges_before = f.allocated_page_ranges;
		Boot b = boot(f);
		if (c.fatal) {
			EXPECT_EQ(b.fdt, ULONG_MAX) << c.name;
			// Concerns the fatal entry without a message: a stub that stops silently must not have
			// left boot services.
			EXPECT_FALSE(f.exited && c.says[0] == 0) << c.name;
			// Everything allocated page-wise went back (pools may stay: the firmware
			// frees an application's pool when it returns).
			if (!f.exited)
				EXPECT_EQ(f.allocated_page_ranges, ranges_before) << c.name;
		} else {
			EXPECT_NE(b.fdt, ULONG_MAX) << c.name << ": " << f.out;
		}
		if (c.says[0])
			EXPECT_NE(f.out.find(c.says), std::string::npos) << c.name << ": " << f.out;
		else
			EXPECT_EQ(f.out.find("Secure Boot"), std::string::npos) << c.name << ": " << f.out;
		// Holds for fatal and other entries alike: no failure may leave a file open.
		EXPECT_EQ(f.open_files, 0) << c.name;
	}
}

TEST(StubBoot, TreeThatDoesNotFitIsRefused)
{
	Firmware f;
	// The extra 4096 bytes are for building the source tree only; the limit under test is the
	// stub's own buffer of STUB_NEW_FDT_SIZE.
	std::vector<u8> big(STUB_NEW_FDT_SIZE + 4096);
	ASSERT_EQ(fdt_create_empty_tree(big.data(), big.size()), 0);
	int node = fdt_add_subnode(big.data(), 0, "blob");
	// The filler leaves 256 bytes of the stub's buffer for everything else. The header, nodes and
	// strings still fit into that, but not the properties the stub has to add to /chosen as well.
	std::vector<u8> filler(STUB_NEW_FDT_SIZE - 256);
	ASSERT_EQ(fdt_setprop(big.data(), node, "filler", filler.data(), filler.size()), 0);
	f.add_table(EFI_DEVICE_TREE_GUID, big.data());
	Boot b = boot(f);
	EXPECT_EQ(b.fdt, ULONG_MAX);
	EXPECT_NE(f.out.find("EFI stub: ERROR: Unable to construct new device tree.\n"), std::string::npos) << f.out;
	EXPECT_FALSE(f.exited);
	// The refusal comes after the stub has begun to allocate, so the page ranges must all have
	// gone back.
	EXPECT_EQ(f.allocated_page_ranges, 0);
}

} // namespace
