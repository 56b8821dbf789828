// Block copies through a real device mapping: a no-map reserved region the runner
// describes ("ktest.iomem" names its base), mapped as device memory. 4097 bytes go in from
// an odd address of normal memory, come back out into another buffer, and the last 11
// bytes are filled; every byte is checked.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/ioremap.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

constexpr size_t kLen = 4097;

void copies_through_device_memory(struct ktest *t)
{
	unsigned long long base = ktest_param_ull("ktest.iomem", 0);
	if (!base) {
		ktest_skip(t, "no region (ktest.iomem)");
		return;
	}
	volatile unsigned char *dev = (volatile unsigned char *)ioremap(base, 2 * PAGE_SIZE);
	KTEST_EXPECT(t, dev != nullptr);
	unsigned char *src = (unsigned char *)kmalloc(kLen + 16, GFP_KERNEL);
	unsigned char *back = (unsigned char *)kmalloc(kLen + 16, GFP_KERNEL);
	if (!dev || !src || !back) {
		kfree(src);
		kfree(back);
		return;
	}
	unsigned char *from = src + 1; // an odd normal-memory address
	for (size_t i = 0; i < kLen; i++)
		from[i] = (unsigned char)(i * 31 + 7);
	__memcpy_toio(dev + 3, from, kLen);
	memset(back, 0, kLen + 16);
	__memcpy_fromio(back + 5, dev + 3, kLen);
	size_t bad = 0;
	for (size_t i = 0; i < kLen; i++)
		bad += back[5 + i] != from[i];
	KTEST_EXPECT_EQ(t, bad, 0u);

	__memset_io(dev + 3 + kLen - 11, 0xA5, 11);
	__memcpy_fromio(back, dev + 3, kLen);
	bad = 0;
	for (size_t i = 0; i < kLen; i++)
		bad += back[i] != (i >= kLen - 11 ? 0xA5 : from[i]);
	KTEST_EXPECT_EQ(t, bad, 0u);
	kfree(src);
	kfree(back);
	iounmap(dev);
}

struct ktest_case io_copy_cases[] = {
	KTEST_CASE(copies_through_device_memory),
	{},
};

} // namespace

KTEST_SUITE(io_copy, io_copy_cases);
