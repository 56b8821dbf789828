// SEOmbri from user space, both ABIs: usr/seombri_calls.c mounts seombrifs, reads the mode
// and version before a policy, loads the test policy the policy tool wrote at build time,
// and switches enforcing mode on, once more and off, listening for SEOmbri's notices.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/seombri_calls_slots.h"

KTEST_INCBIN(seombri_calls_a64, OMBRI_USR_DIR "/seombri_calls.a64.exec");
KTEST_INCBIN(seombri_calls_a32, OMBRI_USR_DIR "/seombri_calls.a32.exec");
KTEST_INCBIN(seombri_test_policy, OMBRI_SEOMBRI_POLICY_DIR "/seombrifs.bin");

namespace {

exec_program::results run64, run32;

void judge(struct ktest *t, const exec_program::results &r)
{
	const long len = (long)(seombri_test_policy_end - seombri_test_policy);
	KTEST_EXPECT_EQ(t, r.slot(Q_DONE), 1);
	KTEST_EXPECT(t, r.slot(Q_MOUNT_SYSFS) == 0 || r.slot(Q_MOUNT_SYSFS) == -EBUSY);
	KTEST_EXPECT(t, r.slot(Q_MOUNT_FS) == 0 || r.slot(Q_MOUNT_FS) == -EBUSY);
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_BEFORE), '0');
	KTEST_EXPECT_EQ(t, r.slot(Q_POLICYVERS), 2);
	KTEST_EXPECT_EQ(t, memcmp(r.bytes + Q_TEXT_OFF, "31", 2), 0);
	KTEST_EXPECT_EQ(t, r.slot(Q_IMAGE_LEN), len);
	KTEST_EXPECT_EQ(t, r.slot(Q_LOAD), len);
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_ON), 1);
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_AFTER), '1');
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_AGAIN), 2);
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_BIG), -ENOMEM);
	KTEST_EXPECT_EQ(t, r.slot(Q_ENFORCE_OFF), 1);
	// One 20-byte notice per load and per switch to enforcing, none for the same value.
	KTEST_EXPECT(t, r.slot(Q_NL_SOCKET) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_BIND), 0);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_LOAD_LEN), 20);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_LOAD_TYPE), 0x11);
	KTEST_EXPECT(t, r.slot(Q_NL_LOAD_SEQ) > 0);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_LOAD_MORE), -EAGAIN);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_ENF_LEN), 20);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_ENF_TYPE), 0x10);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_ENF_VAL), 1);
	KTEST_EXPECT_EQ(t, r.slot(Q_NL_AGAIN), -EAGAIN);
}

void put_policy(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::install("/seombri.bin", seombri_test_policy,
						 (size_t)(seombri_test_policy_end - seombri_test_policy), 0644),
			0);
}

void seombri_calls_64(struct ktest *t)
{
	put_policy(t);
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run64, "/seombri_calls.a64", seombri_calls_a64,
						   seombri_calls_a64_end),
			0);
	judge(t, run64);
}

void seombri_calls_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	put_policy(t);
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run32, "/seombri_calls.a32", seombri_calls_a32,
						   seombri_calls_a32_end),
			0);
	judge(t, run32);
	// The second load's notice carries the next sequence number.
	if (run64.slot(Q_DONE) == 1)
		KTEST_EXPECT_EQ(t, run32.slot(Q_NL_LOAD_SEQ), run64.slot(Q_NL_LOAD_SEQ) + 1);
}

struct ktest_case seombri_calls_cases[] = {
	KTEST_CASE(seombri_calls_64),
	KTEST_CASE(seombri_calls_32),
	{},
};

} // namespace

KTEST_SUITE(seombri_calls, seombri_calls_cases);
