// The executable file of an address space, from user space, both ABIs: usr/exe_file_calls.c
// reads /proc/self/exe many times, forks children that read theirs, and reads it again. Each
// read takes a reference of its own, and a fork shares the parent's file: a read that
// dropped a reference it never took freed the program's file under its mappings.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/exe_file_calls_slots.h"

KTEST_INCBIN(exe_file_a64, OMBRI_USR_DIR "/exe_file_calls.a64.exec");
KTEST_INCBIN(exe_file_a32, OMBRI_USR_DIR "/exe_file_calls.a32.exec");

namespace {

exec_program::results last;

void exe_link(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	int status = aarch32 ? exec_program::run_image(&last, "/exe_file_calls.a32", exe_file_a32, exe_file_a32_end)
			     : exec_program::run_image(&last, "/exe_file_calls.a64", exe_file_a64, exe_file_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(X_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(X_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(X_SELF_READS), 16);
	for (unsigned c = 0; c < X_CHILDREN; c++)
		KTEST_EXPECT_EQ(t, last.slot(X_CHILD_STATUS + c), 0); // exited 0: it named the program
	KTEST_EXPECT_EQ(t, last.slot(X_AFTER_READS), 16);
}

// The references themselves, on an address space of the suite's own: the space holds one
// on its file, each look-up hands out one more, and a replacement drops the old one.
void exe_file_references(struct ktest *t)
{
	int err = exec_program::install("/exe_file_refs", exe_file_a64, (size_t)(exe_file_a64_end - exe_file_a64));
	KTEST_EXPECT_EQ(t, err, 0);
	struct file *f = err ? (struct file *)ERR_PTR(err) : filp_open("/exe_file_refs", O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct mm_struct *mm = mm_alloc();
	KTEST_EXPECT(t, mm != nullptr);
	if (!mm) {
		fput(f);
		return;
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 1);
	set_mm_exe_file(mm, f);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 2);
	struct file *got = get_mm_exe_file(mm);
	KTEST_EXPECT(t, got == f);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 3);
	if (got)
		fput(got);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 2);
	set_mm_exe_file(mm, nullptr);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 1);
	KTEST_EXPECT(t, get_mm_exe_file(mm) == nullptr);
	// The teardown of a space that still names its file drops that reference too.
	set_mm_exe_file(mm, f);
	mmput(mm);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), 1);
	fput(f);
}

void exe_link_64(struct ktest *t) { exe_link(t, false); }
void exe_link_32(struct ktest *t) { exe_link(t, true); }

struct ktest_case exe_file_cases[] = {
	KTEST_CASE(exe_file_references),
	KTEST_CASE(exe_link_64),
	KTEST_CASE(exe_link_32),
	{},
};

} // namespace

KTEST_SUITE(exe_file, exe_file_cases);
