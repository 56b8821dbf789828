// The CRC32-instruction path against the table path, on the real processor.
#include <asm/cpufeature.h>
#include <ombri/crc32.h>
#include <ombri/ktest.h>

namespace {

// The largest read below starts at offset 7 and takes 100 bytes, which stays within 128.
unsigned char pattern[128];

// A fixed start value makes failures repeatable. Bits 16 to 23 are used because the low bits of
// such a generator repeat quickly.
void fill_pattern()
{
	u32 x = 0x12345678;
	for (auto &b : pattern) {
		x = x * 1103515245 + 12345;
		b = (unsigned char)(x >> 16);
	}
}

void check_values(struct ktest *t)
{
	static const unsigned char digits[] = "123456789";
	KTEST_EXPECT_EQ(t, ~crc32_le(~0u, digits, 9), 0xCBF43926u);
	KTEST_EXPECT_EQ(t, ~__crc32c_le(~0u, digits, 9), 0xE3069283u);
}

void instructions_match_tables(struct ktest *t)
{
	// Without the instructions both sides of the comparison could run the same table code and
	// prove nothing.
	if (!cpus_have_const_cap(ARM64_HAS_CRC32)) {
		ktest_skip(t, "no CRC32 instructions");
		return;
	}
	fill_pattern();
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 100; len++) {
			const unsigned char *p = pattern + off;
			u32 seed = (u32)(len * 0x9e3779b9u + off);
			u32 a = crc32_le(seed, p, len), b = crc32_le_portable(seed, p, len);
			u32 c = __crc32c_le(seed, p, len), d = crc32c_le_portable(seed, p, len);
			if (a != b || c != d) {
				ktest_fail(t, __FILE__, __LINE__, "offset %zu length %zu: %08x/%08x %08x/%08x",
					   off, len, a, b, c, d);
				// Stops at the first mismatch, so one broken path does not flood the log.
				return;
			}
		}
	}
}

const struct ktest_case crc32_cases[] = {
	KTEST_CASE(check_values),
	KTEST_CASE(instructions_match_tables),
	{},
};

} // namespace

KTEST_SUITE(crc32, crc32_cases);
