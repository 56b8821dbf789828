/*
 * Checks the copies between 32-bit user layouts and the kernel's 64-bit structures. Each test
 * places a 32-bit object in the fixture's user memory, converts it in one or both directions and
 * compares values; several then pass an address at the end of that memory and expect -EFAULT.
 */
#include <gtest/gtest.h>

#include "cred_fixture.h"
#include <ombri/compat.h>
#include <ombri/errno.h>

namespace {

class Compat : public cred_test::Creds {};

TEST_F(Compat, TimevalAndTimespecSignExtendAndTruncate)
{
	auto tv = um.alloc<struct old_timeval32>();
	*tv = {(s32)0xffffffff, -5};
	struct __kernel_old_timeval k;
	ASSERT_EQ(compat_get_timeval(&k, tv), 0);
	EXPECT_EQ(k.tv_sec, -1);
	EXPECT_EQ(k.tv_usec, -5);
	// 0x100000002 keeps only its low 32 bits, 2, on the way out.
	k = {0x100000002L, 7};
	ASSERT_EQ(compat_put_timeval(&k, tv), 0);
	EXPECT_EQ(tv->tv_sec, 2) << "truncated to 32 bits";
	EXPECT_EQ(compat_get_timeval(&k, um.end<struct old_timeval32>()), -EFAULT);
	EXPECT_EQ(compat_put_timeval(&k, um.end<struct old_timeval32>()), -EFAULT);

	auto ts = um.alloc<struct old_timespec32>();
	*ts = {(s32)0x80000000, 999999999};
	struct timespec64 t;
	ASSERT_EQ(get_old_timespec32(&t, ts), 0);
	EXPECT_EQ(t.tv_sec, -2147483648LL);
	EXPECT_EQ(t.tv_nsec, 999999999);
	t = {-3, 4};
	ASSERT_EQ(put_old_timespec32(&t, ts), 0);
	EXPECT_EQ(ts->tv_sec, -3);

	auto its = um.alloc<struct old_itimerspec32>();
	*its = {{1, 2}, {-1, 4}};
	struct itimerspec64 it;
	ASSERT_EQ(get_old_itimerspec32(&it, its), 0);
	EXPECT_EQ(it.it_interval.tv_nsec, 2);
	EXPECT_EQ(it.it_value.tv_sec, -1);
	it.it_value.tv_nsec = 8;
	ASSERT_EQ(put_old_itimerspec32(&it, its), 0);
	EXPECT_EQ(its->it_value.tv_nsec, 8);
}

TEST_F(Compat, RusageLayout)
{
	struct rusage r = {};
	r.ru_utime = {3, 4};
	r.ru_stime = {5, 6};
	r.ru_maxrss = 100;
	// Wider than 32 bits: the low half, 0x34567890, is what must arrive.
	r.ru_nivcsw = 0x1234567890L;
	auto ru = um.alloc<struct compat_rusage>();
	ASSERT_EQ(put_compat_rusage(&r, ru), 0);
	const s32 *w = (const s32 *)ru.k;
	EXPECT_EQ(w[0], 3);
	EXPECT_EQ(w[3], 6);
	EXPECT_EQ(w[4], 100) << "the counters follow the two times";
	// Two times of two words fill w[0] to w[3]; fourteen counters follow, so the last, ru_nivcsw,
	// is at 4 + 13 = 17.
	EXPECT_EQ(w[17], 0x34567890);
	EXPECT_EQ(put_compat_rusage(&r, um.end<struct compat_rusage>()), -EFAULT);
}

TEST_F(Compat, Bitmaps)
{
	auto words = um.alloc<compat_ulong_t>(3);
	words[0] = 0x11111111, words[1] = 0x22222222, words[2] = 0x33333333;
	// Preset to ones, so the zero upper half of mask[1] shows that it was written and not left
	// alone.
	unsigned long mask[2] = {~0UL, ~0UL};
	ASSERT_EQ(compat_get_bitmap(mask, words, 96), 0);
	EXPECT_EQ(mask[0], 0x2222222211111111UL);
	EXPECT_EQ(mask[1], 0x33333333UL) << "an odd last word fills the low half";
	words[0] = words[1] = words[2] = 0;
	ASSERT_EQ(compat_put_bitmap(words, mask, 96), 0);
	EXPECT_EQ(words[1], 0x22222222u);
	EXPECT_EQ(words[2], 0x33333333u);
	// 64 bits need two words: the first is the last one mapped, the second lies past the end.
	EXPECT_EQ(compat_get_bitmap(mask, um.end<compat_ulong_t>() - 1, 64), -EFAULT);
}

} // namespace
