// The ESRT check at boot on the host: a table in simulated RAM, found through a memory map
// of firmware descriptors, judged as the boot sequence does before it reserves the table.
#include <gtest/gtest.h>

#include <string>

#include "../../../../lib/tests/console_text.h"

#include <asm/memory.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/string.h>

#include "../esrt_internal.h"

namespace {

constexpr phys_addr_t kRam = 0x80000000;
constexpr size_t kRamSize = 1 << 20;

class Esrt : public ::testing::Test {
protected:
	u8 *ram = nullptr;
	efi_memory_desc_t map[2] = {};
	unsigned long saved_flags = efi.flags;
	struct efi_memory_map saved_map = efi.memmap;
	unsigned long saved_esrt = efi.esrt;

	void SetUp() override
	{
		ram = (u8 *)host_phys_ram_init(kRam, kRamSize);
		system_state = SYSTEM_BOOTING;
		early_ioremap_init();
		// Two pages of runtime data at the start of RAM, then boot-services data.
		map[0] = {EFI_RUNTIME_SERVICES_DATA, 0, kRam, 0, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
		map[1] = {EFI_BOOT_SERVICES_DATA, 0, kRam + 0x2000, 0, 2, EFI_MEMORY_WB};
		efi.memmap.map = map;
		efi.memmap.map_end = map + 2;
		efi.memmap.desc_size = sizeof(efi_memory_desc_t);
		set_bit(EFI_MEMMAP, &efi.flags);
		set_bit(EFI_CONFIG_TABLES, &efi.flags);
		esrt_data = 0;
		esrt_data_size = 0;
	}
	void TearDown() override
	{
		EXPECT_EQ(early_ioremap_leak_check(), 0);
		efi.flags = saved_flags;
		efi.memmap = saved_map;
		efi.esrt = saved_esrt;
	}
	// A table of count entries (version ver) at offset off of RAM.
	void table(size_t off, u32 count, u64 ver)
	{
		struct efi_system_resource_table h = {count, count, ver};
		memcpy(ram + off, &h, sizeof(h));
		efi.esrt = kRam + off;
	}
	std::string check()
	{
		testing::internal::CaptureStderr();
		efi_esrt_init();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}
};

TEST_F(Esrt, TablesAreCheckedAgainstTheirRegion)
{
	const struct {
		size_t off;
		u32 count;
		u64 version;
		const char *message;
		size_t size; // recorded; 0 when refused
	} cases[] = {
		{0x100, 3, 1, "esrt: Reserving ESRT space from 0x0000000080000100 to 0x0000000080000188.\n", 136},
		{0x100, 0, 1, "esrt: Reserving ESRT space", 16},
		{0x100, 2, 2, "esrt: Unsupported ESRT version 2.\n", 0},
		{0x0, 128, 1, "esrt: Reserving ESRT space from 0x0000000080000000 to 0x0000000080001410.\n", 5136},
		{0x0, 129, 1, "esrt: ESRT says fw_resource_count has very large value 129.\n", 0},
		// The header's last byte is the region's last: no room for an entry.
		{0x1ff0, 1, 1, "esrt: ESRT memory map entry can only hold the header. (max: 0 size: 40)\n", 0},
		{0x1fc8, 1, 1, "esrt: Reserving ESRT space", 56},
		{0x1fc9, 1, 1, "esrt: ESRT memory map entry can only hold the header. (max: 39 size: 40)\n", 0},
		{0x1fc8, 2, 1, "esrt: ESRT does not fit on single memory map entry (size: 96 max: 56)\n", 0},
		{0x1ff8, 0, 1, "esrt: ESRT header doesn't fit on single memory map entry. (size: 16 max: 8)\n", 0},
	};
	for (const auto &c : cases) {
		esrt_data = 0;
		esrt_data_size = 0;
		table(c.off, c.count, c.version);
		std::string log = check();
		EXPECT_NE(log.find(c.message), std::string::npos) << std::hex << c.off << ": " << log;
		EXPECT_EQ(esrt_data_size, c.size) << std::hex << c.off;
		EXPECT_EQ(esrt_data, c.size ? kRam + c.off : 0) << std::hex << c.off;
	}
}

TEST_F(Esrt, ATableOutsideTheKeptRegionsIsNotUsed)
{
	map[1].type = EFI_CONVENTIONAL_MEMORY;
	table(0x2100, 1, 1);
	EXPECT_NE(check().find("esrt: ESRT header is not in the memory map.\n"), std::string::npos);
	EXPECT_EQ(esrt_data, 0U);
	table(0x9000, 1, 1); // in no descriptor at all
	EXPECT_NE(check().find("esrt: ESRT header is not in the memory map.\n"), std::string::npos);
	// Without configuration tables there is nothing to look at.
	clear_bit(EFI_CONFIG_TABLES, &efi.flags);
	table(0x100, 1, 1);
	EXPECT_EQ(check(), "");
}

TEST_F(Esrt, ATableInBootServicesDataIsReserved)
{
	table(0x2100, 1, 1);
	EXPECT_FALSE(memblock_is_region_reserved(kRam + 0x2100, 56));
	check();
	EXPECT_EQ(esrt_data_size, 56U);
	EXPECT_TRUE(memblock_is_region_reserved(kRam + 0x2100, 56));
}

} // namespace
