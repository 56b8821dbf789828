// The hardened user copies stop the machine on the real processor: each suite makes one copy
// that breaks a rule and never returns, and its QEMU run checks the report and the panic.
// A copy sized at run time is checked; the volatile sizes keep the compiler from folding
// them into constants, which the check skips by design.
#include <asm/thread_info.h>
#include <ombri/ktest.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

namespace {

// Nothing is ever written here: the check stops the copy before it touches user memory.
void __user *const user_buffer = reinterpret_cast<void __user *>(0x10000000UL);

// 32 bytes from 16 bytes below the end of the stack: half of it is past the stack.
void stack_end_copy(struct ktest *t)
{
	volatile unsigned long size = 32;
	const char *end = static_cast<const char *>(current->stack) + THREAD_STACK_SIZE;
	unsigned long left = copy_to_user(user_buffer, end - 16, size);
	KTEST_EXPECT_EQ(t, left, 0ul);
	KTEST_EXPECT(t, !"the copy went through");
}

// One byte past a 128-byte object of the general caches.
void slab_object_copy(struct ktest *t)
{
	volatile unsigned long size = 129;
	void *object = kmalloc(128, GFP_KERNEL);
	KTEST_EXPECT(t, object != nullptr);
	unsigned long left = copy_to_user(user_buffer, object, size);
	KTEST_EXPECT_EQ(t, left, 0ul);
	KTEST_EXPECT(t, !"the copy went through");
	kfree(object);
}

const struct ktest_case stack_cases[] = {KTEST_CASE(stack_end_copy), {}};
const struct ktest_case slab_cases[] = {KTEST_CASE(slab_object_copy), {}};

} // namespace

KTEST_SUITE(usercopy_stack_panic, stack_cases);
KTEST_SUITE(usercopy_slab_panic, slab_cases);
