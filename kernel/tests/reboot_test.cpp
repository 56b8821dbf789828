// The reboot call's checks and commands, and the chains the shutdown paths run. The
// architecture's last steps end the host process, so paths that reach them run as death
// tests whose notifiers report what they were told on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cred_fixture.h"

#include <ombri/errno.h>
#include <ombri/reboot.h>
#include <uapi/ombri/reboot.h>

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);

using cred_test::without_capability;

namespace {

class Reboot : public cred_test::Creds {
protected:
	void TearDown() override
	{
		C_A_D = 0;
		Creds::TearDown();
	}
};

constexpr int M1 = (int)REBOOT_MAGIC1;

TEST_F(Reboot, CapabilityComesBeforeTheGuards)
{
	without_capability no_boot(CAP_SYS_BOOT);
	EXPECT_EQ(sys_reboot(M1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, nullptr), -EPERM);
	EXPECT_EQ(sys_reboot(0, 0, REBOOT_CMD_CAD_ON, nullptr), -EPERM);
	EXPECT_EQ(C_A_D, 0);
}

// One first guard, four second ones; the values next to them are refused.
TEST_F(Reboot, GuardValues)
{
	const struct {
		unsigned int magic1, magic2;
		long want;
	} cases[] = {
		{0xfee1dead, 672274793, 0},         {0xfee1dead, 85072278, 0},
		{0xfee1dead, 369367448, 0},         {0xfee1dead, 537993216, 0},
		{0xfee1deac, 672274793, -EINVAL},   {0xfee1deae, 672274793, -EINVAL},
		{0xfee1dead, 672274792, -EINVAL},   {0xfee1dead, 537993217, -EINVAL},
		{0, 0, -EINVAL},
	};
	for (auto &c : cases) {
		C_A_D = 0;
		EXPECT_EQ(sys_reboot((int)c.magic1, (int)c.magic2, REBOOT_CMD_CAD_ON, nullptr), c.want)
			<< std::hex << c.magic1 << " " << c.magic2;
		EXPECT_EQ(C_A_D, c.want ? 0 : 1);
	}
}

TEST_F(Reboot, CommandsThatReturn)
{
	EXPECT_EQ(sys_reboot(M1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, nullptr), 0);
	EXPECT_EQ(C_A_D, 1);
	EXPECT_EQ(sys_reboot(M1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, nullptr), 0);
	EXPECT_EQ(C_A_D, 0);
	for (unsigned int cmd : {1u, 0x01234566u, 0x4321fedbu, 0xffffffffu})
		EXPECT_EQ(sys_reboot(M1, (int)REBOOT_MAGIC2, cmd, nullptr), -EINVAL) << std::hex << cmd;
	// The command string is read before anything is shut down.
	EXPECT_EQ(sys_reboot(M1, (int)REBOOT_MAGIC2, REBOOT_CMD_RESTART2, um.end<char>()), -EFAULT);
	EXPECT_EQ(system_state, SYSTEM_BOOTING);
}

// Restart handlers run by priority, highest first, until one stops the chain.
TEST_F(Reboot, RestartHandlersByPriority)
{
	static std::vector<std::string> seen;
	seen.clear();
	auto handler = [](struct notifier_block *nb, unsigned long mode, void *cmd) -> int {
		seen.push_back(std::to_string(nb->priority) + ":" + std::to_string(mode) + ":" + (const char *)cmd);
		return nb->priority == 150 ? NOTIFY_STOP : NOTIFY_DONE;
	};
	struct notifier_block low = {.notifier_call = handler, .priority = 100};
	struct notifier_block mid = {.notifier_call = handler, .priority = 150};
	struct notifier_block high = {.notifier_call = handler, .priority = 200};
	ASSERT_EQ(register_restart_handler(&low), 0);
	ASSERT_EQ(register_restart_handler(&high), 0);
	ASSERT_EQ(register_restart_handler(&mid), 0);
	reboot_mode = 3;
	char cmd[] = "bootloader";
	do_kernel_restart(cmd);
	EXPECT_EQ(seen, (std::vector<std::string>{"200:3:bootloader", "150:3:bootloader"}));
	ASSERT_EQ(unregister_restart_handler(&mid), 0);
	seen.clear();
	do_kernel_restart(cmd);
	EXPECT_EQ(seen, (std::vector<std::string>{"200:3:bootloader", "100:3:bootloader"}));
	unregister_restart_handler(&low);
	unregister_restart_handler(&high);
	reboot_mode = 0;
}

int report_event(struct notifier_block *, unsigned long event, void *cmd)
{
	fprintf(stderr, "event %lu cmd %zu\n", event, cmd ? strlen((const char *)cmd) : (size_t)0);
	return NOTIFY_DONE;
}

using RebootDeathTest = Reboot;

// A 300-byte command reaches the notifiers as its first 255 bytes.
TEST_F(RebootDeathTest, RestartCommandIsCut)
{
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	auto arg = um.alloc<char>(301);
	memset(arg.k, 'c', 300);
	EXPECT_DEATH(
		{
			static struct notifier_block nb = {.notifier_call = report_event};
			register_reboot_notifier(&nb);
			sys_reboot(M1, (int)REBOOT_MAGIC2A, REBOOT_CMD_RESTART2, arg.u);
		},
		"event 1 cmd 255");
}

// Without a power-off hook the power-off command halts.
TEST_F(RebootDeathTest, PowerOffWithoutAHookHalts)
{
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	ASSERT_EQ(pm_power_off, nullptr);
	EXPECT_DEATH(
		{
			static struct notifier_block nb = {.notifier_call = report_event};
			register_reboot_notifier(&nb);
			sys_reboot(M1, (int)REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
		},
		"event 2 cmd 0");
}

} // namespace
