// The file-system helpers from user space, both ABIs: usr/fs_helper_calls.c mounts tmpfs
// with options, asks a pipe for its byte count, tries a command nobody knows, reads a
// terminal's settings and writes vm/drop_caches.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include "exec_program.h"
#include "../../usr/fs_helper_calls_slots.h"

extern "C" char fs_helper_calls_a64[], fs_helper_calls_a64_end[], fs_helper_calls_a32[], fs_helper_calls_a32_end[];
__asm__(".section .rodata\n"
	".balign 16\n"
	"fs_helper_calls_a64:\n"
	".incbin \"" OMBRI_USR_DIR "/fs_helper_calls.a64.exec\"\n"
	"fs_helper_calls_a64_end:\n"
	".balign 16\n"
	"fs_helper_calls_a32:\n"
	".incbin \"" OMBRI_USR_DIR "/fs_helper_calls.a32.exec\"\n"
	"fs_helper_calls_a32_end:\n"
	".previous\n");

namespace {

exec_program::results run64, run32;

void judge(struct ktest *t, const exec_program::results &r)
{
	KTEST_EXPECT_EQ(t, r.slot(H_DONE), 1);
	KTEST_EXPECT_EQ(t, r.slot(H_MKDIR), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_MOUNT_TMPFS), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_FILE) >= 0);
	// "size=8k" took effect: two pages fit, the third does not.
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_1), 4096);
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_2), 4096);
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_3), -ENOSPC);
	KTEST_EXPECT_EQ(t, r.slot(H_PIPE), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_PIPE_WRITE), 100);
	KTEST_EXPECT_EQ(t, r.slot(H_FIONREAD), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_FIONREAD_VALUE), 100);
	KTEST_EXPECT_EQ(t, r.slot(H_UNKNOWN_IOCTL), -ENOTTY);
	KTEST_EXPECT_EQ(t, r.slot(H_MOUNT_DEVPTS), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_PTMX) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(H_UNLOCK), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_SLAVE) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(H_TCGETS), 0);
	// The first run's proc mount may still be there.
	KTEST_EXPECT(t, r.slot(H_MOUNT_PROC) == 0 || r.slot(H_MOUNT_PROC) == -EBUSY);
	KTEST_EXPECT(t, r.slot(H_OPEN_DROP) >= 0);
	// The range is 1 to 4.
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_0), -EINVAL);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_5), -EINVAL);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_1), 2);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_4), 2);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_1_QUIET), 2);
}

void fs_helper_calls_64(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run64, "/fs_helper_calls.a64", fs_helper_calls_a64,
						   fs_helper_calls_a64_end),
			0);
	judge(t, run64);
}

void fs_helper_calls_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run32, "/fs_helper_calls.a32", fs_helper_calls_a32,
						   fs_helper_calls_a32_end),
			0);
	judge(t, run32);
	// The same terminal settings, whichever ABI asked.
	KTEST_EXPECT_EQ(t, memcmp(run32.bytes + H_TEXT_OFF, run64.bytes + H_TEXT_OFF, H_TERMIOS_SIZE), 0);
	KTEST_EXPECT(t, run64.result<u32>(H_TEXT_OFF + 8) != 0); // c_cflag was written
}

struct ktest_case fs_helper_calls_cases[] = {
	KTEST_CASE(fs_helper_calls_64),
	KTEST_CASE(fs_helper_calls_32),
	{},
};

} // namespace

KTEST_SUITE(fs_helper_calls, fs_helper_calls_cases);
