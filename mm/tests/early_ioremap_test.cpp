#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/fixmap.h>
#include <asm/memory.h>
#include <ombri/early_ioremap.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

namespace {

constexpr phys_addr_t kRam = 0x80000000;
constexpr size_t kRamSize = 4 << 20;

class EarlyIoremap : public ::testing::Test {
protected:
	unsigned char *ram;
	void SetUp() override
	{
		ram = (unsigned char *)host_phys_ram_init(kRam, kRamSize);
		for (size_t i = 0; i < kRamSize; i++)
			ram[i] = (unsigned char)(i * 7 + (i >> 12));
		system_state = SYSTEM_BOOTING;
		early_ioremap_init();
	}
	void TearDown() override { EXPECT_EQ(early_ioremap_leak_check(), 0); }
};

TEST_F(EarlyIoremap, MapsRealMemoryThroughASlot)
{
	unsigned char *p = (unsigned char *)early_memremap(kRam + 0x1234, 100);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((unsigned long)p & 0xfff, 0x234u);
	EXPECT_EQ(0, memcmp(p, ram + 0x1234, 100));
	p[0] = 0x5a; // the same memory, seen through a second mapping
	EXPECT_EQ(ram[0x1234], 0x5a);
	EXPECT_EQ(host_fixmap_prot(FIX_BTMAP_BEGIN), FIXMAP_PAGE_NORMAL);
	early_memunmap(p, 100);
	EXPECT_EQ(host_fixmap_prot(FIX_BTMAP_BEGIN), 0u);

	void *io = early_ioremap(kRam, 8);
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(host_fixmap_prot(FIX_BTMAP_BEGIN), FIXMAP_PAGE_IO);
	early_iounmap(io, 8);
}

TEST_F(EarlyIoremap, AWindowHoldsAtMost64Pages)
{
	void *p = early_memremap(kRam, 256 << 10);
	ASSERT_NE(p, nullptr);
	early_memunmap(p, 256 << 10);
	testing::internal::CaptureStderr();
	EXPECT_EQ(early_memremap(kRam + 1, 256 << 10), nullptr);
	EXPECT_EQ(early_memremap(kRam, 0), nullptr);
	EXPECT_EQ(early_memremap(~(phys_addr_t)0 - 10, 100), nullptr);
	testing::internal::GetCapturedStderr();
}

TEST_F(EarlyIoremap, SevenSlotsThenNone)
{
	std::vector<void *> maps;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		maps.push_back(early_memremap(kRam + (phys_addr_t)i * 0x10000, 0x1000));
		ASSERT_NE(maps.back(), nullptr) << i;
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(early_memremap(kRam, 0x1000), nullptr);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("__early_ioremap(80000000, 00001000) not found slot"), std::string::npos) << out;

	// A mismatched size is refused and the slot stays taken.
	testing::internal::CaptureStderr();
	early_memunmap(maps[3], 0x800);
	out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("size not consistent 00001000"), std::string::npos) << out;
	EXPECT_EQ(early_memremap(kRam, 0x1000), nullptr);
	for (void *m : maps)
		early_memunmap(m, 0x1000);
}

TEST_F(EarlyIoremap, CopiesInChunksOfAWindow)
{
	const unsigned long size = 600 << 10;
	std::vector<unsigned char> buf(size);
	copy_from_early_mem(buf.data(), kRam + 0x2000 + 100, size);
	EXPECT_EQ(0, memcmp(buf.data(), ram + 0x2000 + 100, size));
}

TEST_F(EarlyIoremap, RefusedOnceTheSystemRuns)
{
	system_state = SYSTEM_RUNNING;
	testing::internal::CaptureStderr();
	EXPECT_EQ(early_memremap(kRam, 0x1000), nullptr);
	testing::internal::GetCapturedStderr();
}

} // namespace
