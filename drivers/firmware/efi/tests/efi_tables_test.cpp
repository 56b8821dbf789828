// The firmware's configuration tables as the boot reads them, laid out in a RAM window of
// the test's own: which tables are recorded and printed, how much of the random seed is
// read, and which regions the reservation chain and the attributes table keep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../../lib/tests/console_text.h"

#include <asm/memory.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>

namespace {

constexpr phys_addr_t kRam = 0x90000000;
constexpr size_t kRamSize = 1 << 20;

efi_config_table_t entry(efi_guid_t guid, phys_addr_t table)
{
	efi_config_table_t t;
	t.guid = guid;
	t.table = (void *)table;
	return t;
}

class EfiTables : public ::testing::Test {
protected:
	unsigned char *ram;
	void SetUp() override
	{
		ram = (unsigned char *)host_phys_ram_init(kRam, kRamSize);
		memset(ram, 0, kRamSize);
		system_state = SYSTEM_BOOTING;
		early_ioremap_init();
		for (unsigned long *p : {&efi.rng_seed, &efi.mem_reserve, &efi.mem_attr_table, &efi.properties_table,
					 &efi.smbios3, &efi.tpm_log, &efi.tpm_final_log})
			*p = EFI_INVALID_TABLE_ADDR;
		efi.flags = 1UL << EFI_64BIT;
	}
	void TearDown() override { EXPECT_EQ(early_ioremap_leak_check(), 0); }
	template <size_t N> std::string parse(const efi_config_table_t (&tables)[N])
	{
		testing::internal::CaptureStderr();
		EXPECT_EQ(efi_config_parse_tables(tables, (int)N, sizeof(efi_config_table_t), nullptr), 0);
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}
	static bool reserved(phys_addr_t base, phys_addr_t size)
	{
		return memblock_is_region_reserved(base, 1) && memblock_is_region_reserved(base + size - 1, 1);
	}
};

// Known tables are recorded and named on the line; a GUID of neither list is passed over.
// A seed announcing 100 bytes is read for its first 32 only: placed so that its header and
// 32 bytes end exactly at the end of RAM, reading any more would fail to map.
TEST_F(EfiTables, KnownTablesAndAShortSeedRead)
{
	const phys_addr_t seed = kRam + kRamSize - 4 - 32;
	u32 announced = 100;
	memcpy(ram + (seed - kRam), &announced, 4);
	const efi_config_table_t tables[] = {
		entry(EFI_GUID(0x12345678, 0x1, 0x2, 3, 4, 5, 6, 7, 8, 9, 10), kRam + 0x100),
		entry(SMBIOS3_TABLE_GUID, kRam + 0x2000),
		entry(OMBRI_EFI_RANDOM_SEED_TABLE_GUID, seed),
	};
	std::string log = parse(tables);
	EXPECT_EQ(efi.smbios3, kRam + 0x2000);
	EXPECT_EQ(efi.rng_seed, seed);
	EXPECT_NE(log.find(" SMBIOS 3.0=0x90002000 "), std::string::npos) << log;
	EXPECT_EQ(log.find("0x90000100"), std::string::npos) << log;
	EXPECT_NE(log.find("efi: seeding entropy pool"), std::string::npos) << log;
	EXPECT_EQ(log.find("Could not map"), std::string::npos) << log;
	EXPECT_TRUE(efi_enabled(EFI_CONFIG_TABLES));
}

// A chain of three reservation tables: each table's own block and every range it holds are
// kept, and nothing past a block is.
TEST_F(EfiTables, ReservationChainKeepsEveryBlockAndRange)
{
	const phys_addr_t blocks[3] = {kRam + 0x10000, kRam + 0x20040, kRam + 0x30080};
	for (int i = 0; i < 3; i++) {
		auto *rsv = (struct ombri_efi_memreserve *)(ram + (blocks[i] - kRam));
		rsv->size = 4;
		rsv->count = 2;
		rsv->next = i < 2 ? blocks[i + 1] : 0;
		rsv->entry[0] = {kRam + 0x40000 + (phys_addr_t)i * 0x2000, 0x1000};
		rsv->entry[1] = {kRam + 0x41000 + (phys_addr_t)i * 0x2000, 0x800};
	}
	const efi_config_table_t tables[] = {entry(OMBRI_EFI_MEMRESERVE_TABLE_GUID, blocks[0])};
	parse(tables);
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(reserved(blocks[i], 16 + 16 * 4)) << i;
		EXPECT_FALSE(memblock_is_region_reserved(blocks[i] + 16 + 16 * 4, 1)) << i;
		EXPECT_TRUE(reserved(kRam + 0x40000 + (phys_addr_t)i * 0x2000, 0x1000)) << i;
		EXPECT_TRUE(reserved(kRam + 0x41000 + (phys_addr_t)i * 0x2000, 0x800)) << i;
	}
}

// The attributes table is kept (and marked) only with the memory map present and a version
// the kernel knows; the properties table's bit 0 marks PE data non-executable.
TEST_F(EfiTables, AttributesAndPropertiesTables)
{
	const phys_addr_t attr = kRam + 0x50000, prop = kRam + 0x51000;
	efi_memory_attributes_table_t hdr = {3, 2, 48, 0};
	memcpy(ram + (attr - kRam), &hdr, sizeof(hdr));
	efi_properties_table_t p = {0x10000, sizeof(p), 1};
	memcpy(ram + (prop - kRam), &p, sizeof(p));
	const efi_config_table_t tables[] = {entry(EFI_MEMORY_ATTRIBUTES_TABLE_GUID, attr),
					     entry(EFI_PROPERTIES_TABLE_GUID, prop)};

	std::string log = parse(tables); // no memory map: the attributes are not looked at
	EXPECT_FALSE(efi_enabled(EFI_MEM_ATTR));
	EXPECT_TRUE(efi_enabled(EFI_NX_PE_DATA));

	efi.flags = (1UL << EFI_64BIT) | (1UL << EFI_MEMMAP);
	log = parse(tables);
	EXPECT_NE(log.find("efi: memattr: Unexpected EFI Memory Attributes table version 3"), std::string::npos) << log;
	EXPECT_FALSE(efi_enabled(EFI_MEM_ATTR));

	hdr.version = 2;
	memcpy(ram + (attr - kRam), &hdr, sizeof(hdr));
	parse(tables);
	EXPECT_TRUE(efi_enabled(EFI_MEM_ATTR));
	EXPECT_TRUE(reserved(attr, sizeof(hdr) + 2 * 48));
	EXPECT_FALSE(memblock_is_region_reserved(attr + sizeof(hdr) + 2 * 48, 1));
}

} // namespace
