// User copies over the host port's simulated user window: range checks, faults at an exact
// byte, the string helpers' word reads and the zero check.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include <ombri/uaccess.h>

namespace {

constexpr unsigned long BASE = 0x10000;

class UserCopy : public testing::Test {
protected:
	alignas(8) unsigned char mem[256];
	void SetUp() override
	{
		memset(mem, 0x5a, sizeof(mem));
		host_user_window(BASE, mem, sizeof(mem));
	}
	void TearDown() override { current->thread_info.addr_limit = USER_DS; }
	const char *user(unsigned long off) { return (const char *)(BASE + off); }
	void put(unsigned long off, const char *s, size_t n) { memcpy(mem + off, s, n); }
};

TEST_F(UserCopy, RangesMayNotWrapOrPassTheLimit)
{
	struct Case {
		unsigned long addr, size;
		bool ok;
	} cases[] = {
		{USER_DS, 1, true},	   {USER_DS, 2, false}, {USER_DS + 1, 0, true}, {USER_DS + 1, 1, false},
		{~0UL - 3, 8, false}, {0, 0, true},	     {BASE, 64, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(access_ok((const void *)c.addr, c.size), c.ok) << std::hex << c.addr << " " << c.size;
	// A kernel thread's tagged pointer is untagged first; a user task's is not.
	unsigned long tagged = BASE | (0x2aUL << 56);
	EXPECT_FALSE(access_ok((const void *)tagged, 8));
	current->flags |= PF_KTHREAD;
	EXPECT_TRUE(access_ok((const void *)tagged, 8));
	current->flags &= ~PF_KTHREAD;
}

TEST_F(UserCopy, CopiesStopAtTheFaultingByteAndZeroTheRest)
{
	unsigned char buf[32];
	memset(buf, 0xee, sizeof(buf));
	host_user_fault_from(BASE + 20);
	EXPECT_EQ(copy_from_user(buf, user(8), 16), 4u);
	EXPECT_EQ(buf[11], 0x5a);
	EXPECT_EQ(buf[12], 0);
	EXPECT_EQ(buf[15], 0);
	EXPECT_EQ(buf[16], 0xee);
	EXPECT_EQ(copy_to_user((void *)user(16), buf, 8), 4u);
	EXPECT_EQ(mem[19], buf[3]);
	EXPECT_EQ(mem[20], 0x5a);
	EXPECT_EQ(clear_user((void *)user(18), 4), 2u);
	EXPECT_EQ(mem[18], 0);
	EXPECT_EQ(mem[19], 0);
	// A range past the limit is refused whole, before any access.
	current->thread_info.addr_limit = BASE + 15;
	unsigned long before = host_user_accesses();
	EXPECT_EQ(copy_from_user(buf, user(8), 9), 9u);
	EXPECT_EQ(host_user_accesses(), before);
	EXPECT_EQ(copy_from_user(buf, user(8), 8), 0u);

	u32 v = 7;
	EXPECT_EQ(put_user(0x11223344u, (u32 *)user(0)), 0);
	EXPECT_EQ(get_user(v, (u32 *)user(0)), 0);
	EXPECT_EQ(v, 0x11223344u);
	v = 7;
	EXPECT_EQ(get_user(v, (u32 *)user(13)), -EFAULT);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(put_user(1u, (u32 *)user(14)), -EFAULT);
}

TEST_F(UserCopy, StrncpyFromUser)
{
	char dst[32];
	put(0, "hello", 6);
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, user(0), 5), 5);
	EXPECT_EQ(dst[4], 'o');
	EXPECT_EQ(dst[5], 'x');
	EXPECT_EQ(strncpy_from_user(dst, user(0), 6), 5);
	EXPECT_STREQ(dst, "hello");
	EXPECT_EQ(strncpy_from_user(dst, user(0), 0), 0);
	// Ending just before a faulting page: the word read faults and the bytes finish it.
	put(100, "abcdefghijk", 12);
	host_user_fault_from(BASE + 112);
	EXPECT_EQ(strncpy_from_user(dst, user(100), 32), 11);
	EXPECT_STREQ(dst, "abcdefghijk");
	// No NUL before the fault: a fault.
	mem[111] = 'z';
	EXPECT_EQ(strncpy_from_user(dst, user(100), 32), -EFAULT);
	// The limit comes before the count: a fault; the count first: count.
	host_user_fault_from(~0UL);
	current->thread_info.addr_limit = BASE + 108;
	EXPECT_EQ(strncpy_from_user(dst, user(100), 32), -EFAULT);
	EXPECT_EQ(strncpy_from_user(dst, user(100), 4), 4);
	EXPECT_EQ(strncpy_from_user(dst, user(108), 4), -EFAULT);
}

TEST_F(UserCopy, StrnlenUser)
{
	put(64, "abc", 4);
	EXPECT_EQ(strnlen_user(user(64), 10), 4);
	// The NUL lies in the one aligned word read: found though past the count.
	EXPECT_EQ(strnlen_user(user(64), 2), 4);
	// The bytes before the string in its word never count as its end.
	put(72, "\0\0\0xy", 6);
	EXPECT_EQ(strnlen_user(user(75), 10), 3);
	put(128, "aaaaaaaaaaaaaaaaaaaa", 21);
	EXPECT_EQ(strnlen_user(user(128), 8), 9);
	EXPECT_EQ(strnlen_user(user(128), 30), 21);
	EXPECT_EQ(strnlen_user(user(128), 0), 0);
	host_user_fault_from(BASE + 144);
	EXPECT_EQ(strnlen_user(user(128), 30), 0);
}

TEST_F(UserCopy, CheckZeroedUserReadsAlignedWords)
{
	memset(mem, 0, 64);
	mem[6] = 1;
	mem[10] = 1;
	unsigned long before = host_user_accesses();
	EXPECT_EQ(check_zeroed_user(user(7), 3), 1);
	EXPECT_EQ(host_user_accesses() - before, 2u);
	EXPECT_EQ(check_zeroed_user(user(7), 4), 0);
	EXPECT_EQ(check_zeroed_user(user(6), 1), 0);
	EXPECT_EQ(check_zeroed_user(user(0), 0), 1);
	EXPECT_EQ(check_zeroed_user(user(16), 48), 1);
	host_user_fault_from(BASE + 56);
	EXPECT_EQ(check_zeroed_user(user(16), 48), -EFAULT);
	EXPECT_EQ(check_zeroed_user((const void *)(USER_DS - 2), 8), -EFAULT);
}

TEST_F(UserCopy, CopyStructFromUser)
{
	alignas(8) unsigned char k[16];
	memset(mem, 0, 32);
	mem[0] = 9;
	EXPECT_EQ(copy_struct_from_user(k, 16, user(0), 8), 0);
	EXPECT_EQ(k[0], 9);
	EXPECT_EQ(k[15], 0);
	EXPECT_EQ(copy_struct_from_user(k, 16, user(0), 24), 0);
	mem[20] = 1;
	EXPECT_EQ(copy_struct_from_user(k, 16, user(0), 24), -E2BIG);
	host_user_fault_from(BASE + 8);
	EXPECT_EQ(copy_struct_from_user(k, 16, user(0), 16), -EFAULT);
}

} // namespace
