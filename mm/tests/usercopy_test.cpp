// The checks on the kernel side of user copies: what a copy may touch (one slab object
// inside its cache's user-copy window, a buffer wholly on the task's stack, memory that is
// neither) and the fatal report of everything else.
#include <gtest/gtest.h>

#include <string>

#include "page_alloc_fixture.h"
#include <asm/uaccess.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

extern "C" int parse_hardened_usercopy(char *str);
extern "C" int set_hardened_usercopy(void);

namespace {

using page_alloc_test::slab_boot;

constexpr unsigned long kUser = 0x10000000;

class Usercopy : public slab_boot {
protected:
	alignas(16) char umem[8192];
	void SetUp() override
	{
		slab_boot::SetUp();
		host_user_window(kUser, umem, sizeof(umem));
	}
	void TearDown() override
	{
		host_user_window(0, nullptr, 0);
		slab_boot::TearDown();
	}
	// A copy of n bytes at p in the given direction, with n unknown to the compiler so
	// that the check runs as it does for every copy sized at run time.
	static unsigned long copy(void *p, unsigned long n, bool to_user)
	{
		volatile unsigned long len = n;
		void __user *u = (void __user *)kUser;
		return to_user ? copy_to_user(u, p, len) : copy_from_user(p, u, len);
	}
};

std::string abort_text(const char *kind, const char *dir, const char *what, unsigned long off, unsigned long n)
{
	return std::string("usercopy: Kernel memory ") + kind + " attempt detected " + dir + " " + what +
	       " \\(offset " + std::to_string(off) + ", size " + std::to_string(n) + "\\)!";
}

// Copies that stay inside their object's user-copy window go through; the first byte past
// it, on either side, stops the system with the cache's name, the offset inside the object
// and the length.
TEST_F(Usercopy, SlabObjectsAreCheckedAgainstTheUserCopyWindow)
{
	// 64-byte objects whose user-visible part is bytes 16 to 47.
	struct kmem_cache *win = kmem_cache_create_usercopy("uc_window", 64, 0, 0, 16, 32, nullptr);
	struct kmem_cache *none = kmem_cache_create("uc_none", 64, 0, 0, nullptr);
	ASSERT_TRUE(win && none);
	ASSERT_EQ(win->size, 64u);
	char *k128 = (char *)kmalloc(128, GFP_KERNEL);
	char *w = (char *)kmem_cache_alloc(win, GFP_KERNEL);
	char *z = (char *)kmem_cache_alloc(none, GFP_KERNEL);
	ASSERT_TRUE(k128 && w && z);
	ASSERT_EQ(kmalloc_slab(128, GFP_KERNEL)->size, 128u);

	struct ok_case {
		char *p;
		unsigned long n;
	} good[] = {
		{k128, 128}, {k128 + 64, 64}, {k128 + 127, 1}, {w + 16, 32}, {w + 47, 1}, {w + 30, 18},
	};
	for (const ok_case &c : good)
		for (bool to_user : {true, false})
			EXPECT_EQ(copy(c.p, c.n, to_user), 0u) << (c.p - k128) << " " << c.n;

	struct bad_case {
		char *p;
		unsigned long n;
		bool to_user;
		const char *cache;
		unsigned long off;
	} bad[] = {
		{k128, 129, true, "kmalloc-128", 0},
		{k128 + 64, 65, false, "kmalloc-128", 64},
		{w + 16, 33, true, "uc_window", 16},
		{w + 15, 1, false, "uc_window", 15},
		{w + 48, 1, true, "uc_window", 48},
		{z, 1, true, "uc_none", 0},
	};
	for (const bad_case &c : bad) {
		std::string want = abort_text(c.to_user ? "exposure" : "overwrite", c.to_user ? "from" : "to",
					      (std::string("SLUB object '") + c.cache + "'").c_str(), c.off, c.n);
		EXPECT_DEATH(copy(c.p, c.n, c.to_user), want) << c.cache << " " << c.off << " " << c.n;
	}
	kmem_cache_free(win, w);
	kmem_cache_free(none, z);
	kfree(k128);
}

// A buffer wholly on the task's 16 KiB stack may be copied; one that crosses either end of
// it may not; one wholly outside it is not the stack's business.
TEST_F(Usercopy, StackObjectsMustLieWhollyOnTheStack)
{
	char *stack = (char *)kmalloc(2 * THREAD_STACK_SIZE, GFP_KERNEL);
	ASSERT_TRUE(stack);
	void *saved = current->stack;
	current->stack = stack;
	const unsigned long end = THREAD_STACK_SIZE;
	for (unsigned long off : {0ul, end - 32, end, end + 64})
		for (bool to_user : {true, false})
			EXPECT_EQ(copy(stack + off, 32, to_user), 0u) << off;
	EXPECT_DEATH(copy(stack + end - 16, 32, true), abort_text("exposure", "from", "process stack", 0, 32));
	EXPECT_DEATH(copy(stack + end - 31, 32, false), abort_text("overwrite", "to", "process stack", 0, 32));
	// From 16 bytes below the stack's start: checked as a partial overlap, not a slab
	// object, since the stack is not slab memory.
	EXPECT_DEATH(__check_object_size(stack - 16, 32, true), abort_text("exposure", "from", "process stack", 0, 32));
	current->stack = saved;
	kfree(stack);
}

// The pointer tests come before anything else: a range that wraps, and the NULL and
// zero-size pointers (every address up to 16); a size of 0 is never checked.
TEST_F(Usercopy, WrappedAndNullAddressesStop)
{
	EXPECT_DEATH(__check_object_size((void *)~3ul, 8, true), abort_text("exposure", "from", "wrapped address", 0, 4));
	EXPECT_DEATH(__check_object_size((void *)16, 4, false), abort_text("overwrite", "to", "null address", 16, 4));
	EXPECT_DEATH(__check_object_size((void *)0, 1, true), abort_text("exposure", "from", "null address", 0, 1));
	__check_object_size((void *)~0ul, 1, true); // the last byte of the address space: no wrap
	__check_object_size((void *)17, 4, true);
	__check_object_size(nullptr, 0, true);
	__check_object_size((void *)~3ul, 0, true);
}

TEST_F(Usercopy, KernelTextIsNeverCopied)
{
	EXPECT_DEATH(__check_object_size((const void *)&__check_object_size, 8, true),
		     "usercopy: Kernel memory exposure attempt detected from kernel text \\(offset [0-9]+, size 8\\)!");
	EXPECT_DEATH(__check_object_size((const void *)&__check_object_size, 8, false),
		     "overwrite attempt detected to kernel text");
}

// The warning form reports once per boot and lets the copy go on.
TEST_F(Usercopy, WarningIsGivenOnce)
{
	testing::internal::CaptureStderr();
	usercopy_warn("SLUB object", "uc_demo", true, 8, 24);
	usercopy_warn("SLUB object", nullptr, false, 0, 1);
	std::string log = testing::internal::GetCapturedStderr();
	const std::string want = "Bad or missing usercopy whitelist? Kernel memory exposure attempt detected from "
				 "SLUB object 'uc_demo' (offset 8, size 24)!";
	EXPECT_NE(log.find(want), std::string::npos) << log;
	EXPECT_EQ(log.find("Bad or missing", log.find(want) + 1), std::string::npos) << log;
}

// "hardened_usercopy=off" turns every check off at the late start-up level; a word the
// boolean parser does not know is reported and leaves them on.
TEST_F(Usercopy, BootOptionSwitchesTheChecks)
{
	char *k = (char *)kmalloc(128, GFP_KERNEL);
	char bad[] = "sometimes", off[] = "off", on[] = "on";

	testing::internal::CaptureStderr();
	parse_hardened_usercopy(bad);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("usercopy: Invalid option string for hardened_usercopy: 'sometimes'"), std::string::npos)
		<< log;
	set_hardened_usercopy();
	EXPECT_FALSE(bypass_usercopy_checks);
	EXPECT_DEATH(copy(k, 129, true), "SLUB object 'kmalloc-128'");

	parse_hardened_usercopy(off);
	EXPECT_FALSE(bypass_usercopy_checks); // only the late step flips it
	set_hardened_usercopy();
	EXPECT_TRUE(bypass_usercopy_checks);
	__check_object_size(k, 129, true); // returns: nothing is checked

	parse_hardened_usercopy(on);
	bypass_usercopy_checks = false;
	kfree(k);
}

} // namespace
