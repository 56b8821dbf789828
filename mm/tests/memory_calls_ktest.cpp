// The memory calls from user space, both ABIs: usr/memory_calls.c maps a memory file shared
// and privately, uses shared anonymous memory, advises over a hole and reads its own memory
// with process_vm_readv, then does the same across fork (a child's writes, wipe-on-fork and
// do-not-fork, touches past a shrunk file's end, a child's memory read by root and by another
// uid); this suite runs each build as a process and judges what it found.
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/task_layout.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <uapi/ombri/signal.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/memory_calls_slots.h"

KTEST_INCBIN(memory_calls_a64, OMBRI_USR_DIR "/memory_calls.a64.exec");
KTEST_INCBIN(memory_calls_a32, OMBRI_USR_DIR "/memory_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/memory_calls.a32" : "/memory_calls.a64", start, start + (end - start));
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(M_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, slot(M_MEMFD_BAD), -EINVAL);
	KTEST_EXPECT(t, slot(M_MEMFD) >= 0);
	KTEST_EXPECT_EQ(t, slot(M_TRUNCATE), 0);
	// A shared mapping's write is the file's; a private one's is not.
	KTEST_EXPECT_EQ(t, slot(M_SHARED_MAP), 1);
	KTEST_EXPECT_EQ(t, slot(M_SHARED_READ), 'S');
	KTEST_EXPECT_EQ(t, slot(M_PRIVATE_MAP), 1);
	KTEST_EXPECT_EQ(t, slot(M_PRIVATE_READ), 0);
	KTEST_EXPECT_EQ(t, slot(M_PRIVATE_SEES), 'P');
	KTEST_EXPECT_EQ(t, slot(M_ANON_SHARED), 1);
	// Advice over a hole reaches both sides and says so.
	KTEST_EXPECT_EQ(t, slot(M_HOLE_ADVICE), -ENOMEM);
	KTEST_EXPECT_EQ(t, slot(M_HOLE_LEFT), 0);
	KTEST_EXPECT_EQ(t, slot(M_HOLE_RIGHT), 0);
	KTEST_EXPECT_EQ(t, slot(M_BAD_ADVICE), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(M_VM_FLAGS), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(M_VM_READ), 10);
	KTEST_EXPECT_EQ(t, slot(M_VM_MATCHES), 1);
	// Placed by the kernel: a page of its own above the low guard, inside the task's reach.
	u64 anywhere = (u64)slot(M_ANYWHERE);
	KTEST_EXPECT(t, anywhere >= PAGE_SIZE && anywhere < (aarch32 ? TASK_SIZE_32 : TASK_SIZE_64));
	KTEST_EXPECT_EQ(t, anywhere % PAGE_SIZE, 0u);
	KTEST_EXPECT_EQ(t, slot(M_ANYWHERE_SEES), 'W');

	// Across fork: the child's shared writes reach the parent, its private ones stay apart.
	KTEST_EXPECT_EQ(t, slot(M_FORK_CHILD_STATUS), 0);
	KTEST_EXPECT_EQ(t, slot(M_FORK_SHARED_SEES), 'F');
	KTEST_EXPECT_EQ(t, slot(M_FORK_PREAD_SEES), 0);
	KTEST_EXPECT_EQ(t, slot(M_COUNTER), 42);
	KTEST_EXPECT_EQ(t, slot(M_WIPE_CHILD_SAW), 0);
	KTEST_EXPECT_EQ(t, slot(M_WIPE_PARENT_KEEPS), 'W');
	KTEST_EXPECT_EQ(t, slot(M_DONTFORK_STATUS), SIGSEGV);
	// A file shorter than its mapping: the last byte in the file works, the next page and a
	// file cut to nothing raise SIGBUS.
	KTEST_EXPECT_EQ(t, slot(M_SHRUNK_LAST_STATUS), 0);
	KTEST_EXPECT_EQ(t, slot(M_SHRUNK_PAST_STATUS), SIGBUS);
	KTEST_EXPECT_EQ(t, slot(M_ZERO_STATUS), SIGBUS);
	// Reading a child: all ten bytes, then the five of the page still there, and nothing for
	// a process of another uid.
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_READ), 10);
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_MATCHES), 1);
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_PARTIAL), 5);
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_PARTIAL_MATCHES), 1);
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_SETUID), 0);
	KTEST_EXPECT_EQ(t, slot(M_REMOTE_OTHER_UID), -EPERM);
}

void native_program(struct ktest *t) { run_and_judge(t, memory_calls_a64, memory_calls_a64_end, false); }

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_and_judge(t, memory_calls_a32, memory_calls_a32_end, true);
}

const struct ktest_case memory_calls_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(memory_calls, memory_calls_cases);
