// The helper switch and the helpers' capability masks, without starting a program: what a
// request gets while helpers are off or have no program, and the two sysctl files (a read
// shows both words, a write can only take capabilities away, and needs two capabilities).
#include <gtest/gtest.h>

#include <string>

#include "cred_fixture.h"

#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/umh.h>

using cred_test::without_capability;

namespace {

class Umh : public cred_test::Creds {};

std::string read_mask(struct ctl_table *t)
{
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	EXPECT_EQ(umh_cap_sysctl_handler(t, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

int write_mask(struct ctl_table *t, const char *text)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	return umh_cap_sysctl_handler(t, 1, buf, &len, &pos);
}

TEST_F(Umh, MasksOnlyLoseCapabilities)
{
	struct ctl_table bset = {"bset", (void *)1, 2 * sizeof(unsigned long), 0600, nullptr, umh_cap_sysctl_handler};
	struct ctl_table inh = {"inheritable", (void *)2, 2 * sizeof(unsigned long), 0600, nullptr,
				umh_cap_sysctl_handler};
	EXPECT_EQ(read_mask(&bset), "4294967295\t63\n");
	EXPECT_EQ(read_mask(&inh), "4294967295\t63\n");
	{
		without_capability no_module(CAP_SYS_MODULE);
		EXPECT_EQ(write_mask(&bset, "0 0"), -EPERM);
		EXPECT_EQ(read_mask(&bset), "4294967295\t63\n") << "reading needs no capability";
	}
	{
		without_capability no_setpcap(CAP_SETPCAP);
		EXPECT_EQ(write_mask(&bset, "0 0"), -EPERM);
	}
	EXPECT_EQ(read_mask(&bset), "4294967295\t63\n");
	// The written words are ANDed in: low word first, then the high one.
	EXPECT_EQ(write_mask(&inh, "4294967294 31"), 0);
	EXPECT_EQ(read_mask(&inh), "4294967294\t31\n");
	EXPECT_EQ(write_mask(&inh, "4294967295 63"), 0);
	EXPECT_EQ(read_mask(&inh), "4294967294\t31\n") << "a write never gives a capability back";
	EXPECT_EQ(write_mask(&bset, "0 0"), 0);
	EXPECT_EQ(read_mask(&bset), "0\t0\n");
	EXPECT_EQ(write_mask(&bset, "4294967295 63"), 0);
	EXPECT_EQ(read_mask(&bset), "0\t0\n");
	EXPECT_EQ(read_mask(&inh), "4294967294\t31\n") << "the masks are separate";
}

// Requests refused before any work is queued; each consumes its record.
TEST_F(Umh, RefusalsAndTheSwitch)
{
	char prog[] = "/sbin/helper";
	char *argv[] = {prog, nullptr};
	char *envp[] = {nullptr};
	// Helpers start disabled: the boot enables them just before the initcalls.
	EXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_EXEC), -EBUSY);
	EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
	EXPECT_EQ(__usermodehelper_disable(UMH_ENABLED), -EINVAL);
	EXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);

	usermodehelper_enable();
	EXPECT_EQ(usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	EXPECT_EQ(usermodehelper_read_lock_wait(10), 10);
	usermodehelper_read_unlock();
	// No program: an error, not a success that started nothing.
	char empty[] = "";
	EXPECT_EQ(call_usermodehelper(empty, argv, envp, UMH_WAIT_PROC), -ENOENT);
	EXPECT_EQ(call_usermodehelper(empty, argv, envp, UMH_NO_WAIT), -ENOENT);
	struct subprocess_info *info =
		call_usermodehelper_setup(nullptr, argv, envp, GFP_KERNEL, nullptr, nullptr, nullptr);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(call_usermodehelper_exec(info, UMH_WAIT_PROC), -EINVAL);

	// Disabling with nothing running succeeds at once.
	EXPECT_EQ(usermodehelper_disable(), 0);
	EXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_NO_WAIT), -EBUSY);
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	EXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_EXEC), -EBUSY);
	EXPECT_EQ(usermodehelper_disable(), 0);
}

} // namespace
