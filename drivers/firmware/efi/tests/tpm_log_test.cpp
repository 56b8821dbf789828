// The TPM logs at boot on the host: a crypto-agile main log whose first event names the
// digest algorithms, and a final-events log sized event by event in simulated RAM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../lib/tests/console_text.h"

#include <asm/memory.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/string.h>

namespace {

constexpr phys_addr_t kRam = 0x80000000;
constexpr size_t kRamSize = 1 << 20;
constexpr u16 SHA1 = 0x0004, SHA256 = 0x000b;

struct bytes : std::vector<u8> {
	bytes &u8_(u8 v) { push_back(v); return *this; }
	bytes &u16_(u16 v) { return u8_((u8)v).u8_((u8)(v >> 8)); }
	bytes &u32_(u32 v) { return u16_((u16)v).u16_((u16)(v >> 16)); }
	bytes &u64_(u64 v) { return u32_((u32)v).u32_((u32)(v >> 32)); }
	bytes &zeros(size_t n) { insert(end(), n, 0); return *this; }
	bytes &text(const char *s, size_t n) { insert(end(), s, s + n); return *this; }
};

// The first event of a crypto-agile log: the old format around a Spec ID event.
bytes spec_id_event(const std::vector<std::pair<u16, u16>> &algs)
{
	bytes ev;
	ev.text("Spec ID Event03", 16).u32_(0).u8_(0).u8_(2).u8_(0).u8_(2).u32_((u32)algs.size());
	for (auto &a : algs)
		ev.u16_(a.first).u16_(a.second);
	ev.u8_(0);
	bytes out;
	out.u32_(0).u32_(3).zeros(20).u32_((u32)ev.size());
	out.insert(out.end(), ev.begin(), ev.end());
	return out;
}

// One event in the new format with a digest per (algorithm, size).
bytes event2(const std::vector<std::pair<u16, u16>> &digests, u32 data_size)
{
	bytes out;
	out.u32_(0).u32_(0x80000001).u32_((u32)digests.size());
	for (auto &d : digests)
		out.u16_(d.first).zeros(d.second);
	out.u32_(data_size).zeros(data_size);
	return out;
}

class TpmLog : public ::testing::Test {
protected:
	u8 *ram = nullptr;
	void SetUp() override
	{
		ram = (u8 *)host_phys_ram_init(kRam, kRamSize);
		system_state = SYSTEM_BOOTING;
		early_ioremap_init();
	}
	void TearDown() override { EXPECT_EQ(early_ioremap_leak_check(), 0); }
	phys_addr_t put(size_t off, const bytes &b)
	{
		memcpy(ram + off, b.data(), b.size());
		return kRam + off;
	}
};

TEST_F(TpmLog, TheSpecIdEventNamesTheDigestSizes)
{
	struct tpm2_digest_sizes sizes = {};
	ASSERT_EQ(tpm2_read_spec_id(put(0, spec_id_event({{SHA1, 20}, {SHA256, 32}})), &sizes), 0);
	EXPECT_EQ(sizes.nr, 2U);
	EXPECT_EQ(sizes.alg[1], SHA256);
	EXPECT_EQ(sizes.size[1], 32);
	bytes wrong = spec_id_event({{SHA1, 20}});
	wrong[32 + 14] = '4'; // "Spec ID Event04"
	EXPECT_EQ(tpm2_read_spec_id(put(0x1000, wrong), &sizes), -EINVAL);
	EXPECT_EQ(tpm2_read_spec_id(put(0x2000, spec_id_event({})), &sizes), -EINVAL);
}

TEST_F(TpmLog, FinalEventsAreSizedEventByEvent)
{
	struct tpm2_digest_sizes sizes = {2, {SHA1, SHA256}, {20, 32}};
	bytes events;
	bytes e1 = event2({{SHA1, 20}, {SHA256, 32}}, 10), e2 = event2({{SHA256, 32}, {SHA1, 20}}, 0);
	EXPECT_EQ(e1.size(), 12U + 22 + 34 + 4 + 10);
	events.insert(events.end(), e1.begin(), e1.end());
	events.insert(events.end(), e2.begin(), e2.end());
	phys_addr_t at = put(0x100, events);
	EXPECT_EQ(tpm2_calc_event_log_size(at, 0, &sizes, kRamSize), 0);
	EXPECT_EQ(tpm2_calc_event_log_size(at, 1, &sizes, kRamSize), 82);
	EXPECT_EQ(tpm2_calc_event_log_size(at, 2, &sizes, kRamSize), 82 + 72);
	// The walk stays within its memory: the last byte of the second event is the limit's.
	EXPECT_EQ(tpm2_calc_event_log_size(at, 2, &sizes, 154), 154);
	EXPECT_EQ(tpm2_calc_event_log_size(at, 2, &sizes, 153), -EINVAL);
	// A digest of an algorithm the log never named, or a count that differs from the log's.
	EXPECT_EQ(tpm2_calc_event_log_size(put(0x1000, event2({{SHA1, 20}, {0x0012, 32}}, 0)), 1, &sizes, kRamSize), -EINVAL);
	EXPECT_EQ(tpm2_calc_event_log_size(put(0x2000, event2({{SHA1, 20}}, 0)), 1, &sizes, kRamSize), -EINVAL);
	// The largest event any log holds is taken; one byte more is a broken log.
	bytes huge = event2({{SHA1, 20}, {SHA256, 32}}, 0);
	size_t at_size = huge.size() - 4;
	huge[at_size + 2] = 0x10; // 0x00100000
	EXPECT_EQ(tpm2_calc_event_log_size(put(0x3000, huge), 1, &sizes, ~0ULL), 72 + (1L << 20));
	EXPECT_EQ(tpm2_calc_event_log_size(put(0x3000, huge), 1, &sizes, kRamSize), -EINVAL);
	huge[at_size] = 1; // 0x00100001
	EXPECT_EQ(tpm2_calc_event_log_size(put(0x3000, huge), 1, &sizes, kRamSize), -EINVAL);
}

// The whole boot step: both tables found among the configuration tables, the main log and
// the sized final-events log reserved, the size exported.
TEST_F(TpmLog, TheBootReservesBothLogs)
{
	bytes first = spec_id_event({{SHA256, 32}});
	bytes main;
	main.u32_((u32)first.size()).u32_(0).u8_(2).zeros(3);
	ASSERT_EQ(main.size(), 12U);
	phys_addr_t main_at = put(0x10000, main);
	memcpy(ram + 0x10000 + 9, first.data(), first.size());
	bytes fin;
	fin.u64_(1).u64_(2);
	bytes e = event2({{SHA256, 32}}, 5);
	fin.insert(fin.end(), e.begin(), e.end());
	fin.insert(fin.end(), e.begin(), e.end());
	phys_addr_t final_at = put(0x20000, fin);
	efi_config_table_t tables[2] = {};
	tables[0].guid = EFI_TCG2_EVENT_LOG_GUID;
	tables[0].table = (void *)(unsigned long)main_at;
	tables[1].guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
	tables[1].table = (void *)(unsigned long)final_at;
	unsigned long saved_log = efi.tpm_log, saved_final = efi.tpm_final_log, saved_flags = efi.flags;
	set_bit(EFI_64BIT, &efi.flags);
	testing::internal::CaptureStderr();
	EXPECT_EQ(efi_config_parse_tables(tables, 2, sizeof(tables[0]), nullptr), 0);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(efi_tpm_final_log_size, 2 * (12 + 34 + 4 + 5)) << log;
	EXPECT_TRUE(memblock_is_region_reserved(main_at, 12 + first.size()));
	EXPECT_TRUE(memblock_is_region_reserved(final_at, 16 + 110));
	EXPECT_EQ(log.find("Firmware Bug"), std::string::npos) << log;
	efi.tpm_log = saved_log;
	efi.tpm_final_log = saved_final;
	efi.flags = saved_flags;
}

} // namespace
