// Module requests running a real helper: the default helper path names no program here, so a
// request fails with the exec's -ENOENT in both modes; a helper that exists runs with the
// request's argument vector (usr/init.c's child mode exits with 7, whatever its words).
#include <ombri/errno.h>
#include <ombri/kmod.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include "../../fs/tests/exec_program.h"
#include "../kmod_internal.h"

KTEST_INCBIN(kmod_prog_a64, OMBRI_USR_DIR "/init.a64.exec");

namespace {

void a_missing_helper_is_never_success(struct ktest *t)
{
	KTEST_EXPECT(t, !strcmp(modprobe_path, "/sbin/modprobe"));
	KTEST_EXPECT_EQ(t, request_module("ombri-%s", "test"), -ENOENT);
	KTEST_EXPECT_EQ(t, request_module_nowait("ombri-%s", "test"), -ENOENT);
	KTEST_EXPECT_EQ(t, atomic_read(&kmod_concurrent_max), KMOD_MAX_MODPROBES);
}

void a_helper_runs_and_its_status_comes_back(struct ktest *t)
{
	int err = exec_program::install("/kmod-prog", kmod_prog_a64, (size_t)(kmod_prog_a64_end - kmod_prog_a64));
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return;
	char saved[KMOD_PATH_LEN];
	memcpy(saved, modprobe_path, sizeof(saved));
	memcpy(modprobe_path, "/kmod-prog", sizeof("/kmod-prog"));
	// Waiting: the helper's wait status (exit code 7); not waiting: it started.
	KTEST_EXPECT_EQ(t, request_module("ombri-%s", "test"), 7 << 8);
	KTEST_EXPECT_EQ(t, request_module_nowait("ombri-%s", "test"), 0);
	memcpy(modprobe_path, saved, sizeof(saved));
	KTEST_EXPECT_EQ(t, atomic_read(&kmod_concurrent_max), KMOD_MAX_MODPROBES);
}

const struct ktest_case kmod_cases[] = {
	KTEST_CASE(a_missing_helper_is_never_success),
	KTEST_CASE(a_helper_runs_and_its_status_comes_back),
	{},
};

} // namespace

KTEST_SUITE(kmod, kmod_cases);
