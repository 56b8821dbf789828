// The security modules from user space, both ABIs: usr/security_calls.c mounts securityfs,
// reads its "lsm" file and finds the integrity directory, asks the process attribute files,
// which SEOmbri answers before any policy is loaded, and reads its capabilities.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/security_calls_slots.h"

KTEST_INCBIN(security_calls_a64, OMBRI_USR_DIR "/security_calls.a64.exec");
KTEST_INCBIN(security_calls_a32, OMBRI_USR_DIR "/security_calls.a32.exec");

namespace {

exec_program::results run64, run32;

void judge(struct ktest *t, const exec_program::results &r)
{
	KTEST_EXPECT_EQ(t, r.slot(S_DONE), 1);
	KTEST_EXPECT(t, r.slot(S_MOUNT_SYSFS) == 0 || r.slot(S_MOUNT_SYSFS) == -EBUSY);
	KTEST_EXPECT(t, r.slot(S_MOUNT_SECURITYFS) == 0 || r.slot(S_MOUNT_SECURITYFS) == -EBUSY);
	KTEST_EXPECT(t, r.slot(S_OPEN_LSM) >= 0);
	// Exactly the two modules that registered hooks, in order, without a newline.
	KTEST_EXPECT_EQ(t, r.slot(S_READ_LSM), 18);
	KTEST_EXPECT_EQ(t, memcmp(r.bytes + S_TEXT_OFF, "capability,seombri", 18), 0);
	KTEST_EXPECT_EQ(t, r.slot(S_READ_LSM_END), 0);
	KTEST_EXPECT(t, r.slot(S_OPEN_INTEGRITY) >= 0);
	KTEST_EXPECT(t, r.slot(S_MOUNT_PROC) == 0 || r.slot(S_MOUNT_PROC) == -EBUSY);
	KTEST_EXPECT(t, r.slot(S_OPEN_ATTR) >= 0);
	// The boot credential's SID, named "kernel" with its NUL before a policy gives it a
	// context; a name no policy defines yet is no context.
	KTEST_EXPECT_EQ(t, r.slot(S_READ_ATTR), 7);
	KTEST_EXPECT_EQ(t, r.slot(S_WRITE_ATTR), -EINVAL);
	KTEST_EXPECT_EQ(t, r.slot(S_CAPGET), 0);
	KTEST_EXPECT_EQ(t, (u32)r.slot(S_CAP_PERMITTED), 0xffffffffu);
}

void security_calls_64(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run64, "/security_calls.a64", security_calls_a64,
						   security_calls_a64_end),
			0);
	judge(t, run64);
}

void security_calls_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run32, "/security_calls.a32", security_calls_a32,
						   security_calls_a32_end),
			0);
	judge(t, run32);
}

struct ktest_case security_calls_cases[] = {
	KTEST_CASE(security_calls_64),
	KTEST_CASE(security_calls_32),
	{},
};

} // namespace

KTEST_SUITE(security_calls, security_calls_cases);
