// A process's shared state from real programs (usr/process_state.c): umask and the modes of
// new files in both ABIs, the fs context two threads share until one unshares it, and
// process-group signals sent while the process forks, which must reach every child.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include <asm/cpufeature.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/process_state_slots.h"

KTEST_INCBIN(process_state_a64, OMBRI_USR_DIR "/process_state.a64.exec");
KTEST_INCBIN(process_state_a32, OMBRI_USR_DIR "/process_state.a32.exec");

namespace {

exec_program::results last;

struct answer {
	unsigned slot;
	s64 want;
};

// Runs the program in mode and checks the slots; false when it did not run to its end.
bool run_and_check(struct ktest *t, bool aarch32, unsigned mode, const answer *answers, size_t n)
{
	int status = aarch32 ? exec_program::run_image(&last, "/process_state.a32", process_state_a32,
						       process_state_a32_end, mode)
			     : exec_program::run_image(&last, "/process_state.a64", process_state_a64,
						       process_state_a64_end, mode);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(PS_DONE), 0x600d);
	for (size_t i = 0; i < n; i++)
		if (last.slot(answers[i].slot) != answers[i].want)
			ktest_fail(t, __FILE__, __LINE__, "%s mode %u slot %u is %lld (%#llo), expected %lld (%#llo)",
				   aarch32 ? "a32" : "a64", mode, answers[i].slot, (long long)last.slot(answers[i].slot),
				   (long long)last.slot(answers[i].slot), (long long)answers[i].want,
				   (long long)answers[i].want);
	return status == 0 && last.slot(PS_DONE) == 0x600d;
}

const answer umask_answers[] = {
	{PS_UMASK_077, 022},	{PS_UMASK_MASKED, 077}, {PS_UMASK_BACK, 0777},
	{PS_FILE_MODE, 0644},	{PS_DIR_MODE, 0755},	{PS_FILE_MODE_077, 0600},
};

const answer unshare_answers[] = {
	{PS_MKDIR, 0},	       {PS_SHARED_CHDIR, 0},   {PS_SHARED_SEEN, 1},	{PS_SHARED_UMASK, 077},
	{PS_UNSHARE, 0},       {PS_UNSHARED_CHDIR, 0}, {PS_UNSHARED_CWD, 1},	{PS_MAIN_CWD_ROOT, 1},
	{PS_MAIN_UMASK, 022},
};

bool no_aarch32(struct ktest *t)
{
	if (system_supports_32bit_el0())
		return false;
	ktest_skip(t, "no AArch32 at EL0");
	return true;
}

void umask_and_new_file_modes_64(struct ktest *t)
{
	run_and_check(t, false, PS_MODE_UMASK, umask_answers, ARRAY_SIZE(umask_answers));
}

void umask_and_new_file_modes_32(struct ktest *t)
{
	if (!no_aarch32(t))
		run_and_check(t, true, PS_MODE_UMASK, umask_answers, ARRAY_SIZE(umask_answers));
}

void unshare_fs_keeps_the_other_threads_cwd_64(struct ktest *t)
{
	run_and_check(t, false, PS_MODE_UNSHARE_FS, unshare_answers, ARRAY_SIZE(unshare_answers));
}

void unshare_fs_keeps_the_other_threads_cwd_32(struct ktest *t)
{
	if (!no_aarch32(t))
		run_and_check(t, true, PS_MODE_UNSHARE_FS, unshare_answers, ARRAY_SIZE(unshare_answers));
}

// A sender outside the group signals it every few milliseconds while the process forks
// 150 children out of a large address space. Whenever the parent takes the signal on its
// way out of a completed fork, the signal was sent after the fork began, so the child must
// have it too, however the two raced.
void group_signal_during_fork_reaches_the_child(struct ktest *t)
{
	const answer answers[] = {
		{PS_FORKS, 150}, {PS_MISSES, 0}, {PS_FORK_ERROR, 0}, {PS_CHILD_STATUS, 0},
	};
	if (!run_and_check(t, false, PS_MODE_FORK_SIGNALS, answers, ARRAY_SIZE(answers)))
		return;
	pr_info("process_state: %lld forks, %lld with a signal on the way out, %lld restarted, %lld signals sent\n",
		(long long)last.slot(PS_FORKS), (long long)last.slot(PS_HITS), (long long)last.slot(PS_RESTARTS),
		(long long)last.slot(PS_SENDS));
	// Without a fork that took a signal the run showed nothing.
	KTEST_EXPECT(t, last.slot(PS_HITS) > 0);
}

const struct ktest_case process_state_cases[] = {
	KTEST_CASE(umask_and_new_file_modes_64),
	KTEST_CASE(umask_and_new_file_modes_32),
	KTEST_CASE(unshare_fs_keeps_the_other_threads_cwd_64),
	KTEST_CASE(unshare_fs_keeps_the_other_threads_cwd_32),
	KTEST_CASE(group_signal_during_fork_reaches_the_child),
	{},
};

} // namespace

KTEST_SUITE(process_state, process_state_cases);
