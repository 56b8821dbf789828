// The power-state firmware driver over a firmware model on the host's SMC calling
// convention, with its node made by dtc and edited per case.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../../of/tests/of_fixture.h"
#include <asm/host_smccc.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/errno.h>
#include <ombri/psci.h>
#include <ombri/reboot.h>

// The suspend registration, as the driver meets it at boot: the test counts it. The driver
// joins the real reboot core's restart chain, which each case empties first.
namespace {
int system_suspend_registered;
} // namespace
extern "C" {
void psci_init_system_suspend(void) { system_suspend_registered++; }
}

namespace {

// Firmware with a version, the set of functions PSCI_FEATURES admits (with their feature
// words) and fixed answers; it records every call.
struct firmware {
	u32 version = 0x10000;
	std::map<u32, int> features;
	long migrate_info_type = PSCI_RET_NOT_SUPPORTED;
	unsigned long up_cpu = 0;
	unsigned long smccc_version = 0x10001;
	long set_suspend_mode = 0;
	long answer = 0; // of CPU_ON, CPU_OFF, CPU_SUSPEND, MIGRATE, AFFINITY_INFO
	std::vector<host_smccc_call> calls;

	void handle(const host_smccc_call *c, arm_smccc_res *res)
	{
		calls.push_back(*c);
		long r = PSCI_RET_NOT_SUPPORTED;
		switch ((u32)c->a[0]) {
		case PSCI_0_2_FN_PSCI_VERSION:
			r = version;
			break;
		case PSCI_1_0_FN_PSCI_FEATURES: {
			auto f = features.find((u32)c->a[1]);
			if (f != features.end())
				r = f->second;
			break;
		}
		case PSCI_0_2_FN_MIGRATE_INFO_TYPE:
			r = migrate_info_type;
			break;
		case PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU:
			r = (long)up_cpu;
			break;
		case ARM_SMCCC_VERSION_FUNC_ID:
			r = (long)smccc_version;
			break;
		case PSCI_1_0_FN_SET_SUSPEND_MODE:
			r = set_suspend_mode;
			break;
		default:
			r = answer;
		}
		res->a0 = (unsigned long)r;
	}
	std::vector<u32> ids() const
	{
		std::vector<u32> v;
		for (auto &c : calls)
			v.push_back((u32)c.a[0]);
		return v;
	}
};

firmware *fw;
void model(const host_smccc_call *c, arm_smccc_res *res, unsigned long *) { fw->handle(c, res); }

class Psci : public ::testing::Test {
protected:
	firmware f;
	void SetUp() override
	{
		f = firmware{};
		fw = &f;
		host_smccc_firmware = model;
		psci_ops = {};
		for (auto &id : psci_function_id)
			id = 0;
		invoke_psci_fn = nullptr;
		psci_cpu_suspend_feature = 0;
		psci_system_reset2_supported = false;
		resident_cpu = -1;
		pm_power_off = nullptr;
		restart_handler_list.head = nullptr;
		system_suspend_registered = 0;
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		__cpu_logical_map[0] = 0x0;
		__cpu_logical_map[1] = 0x100;
	}
	void TearDown() override
	{
		host_smccc_firmware = nullptr;
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		of_test::reset_of_state();
	}

	// Boots the fixture's tree with the firmware node's properties replaced: an empty
	// value deletes the property; compatible lists are given with '\0' between names.
	void boot(const std::map<std::string, std::string> &props)
	{
		of_test::reset_of_state();
		blob_ = of_test::load_dtb("psci");
		ASSERT_FALSE(blob_.empty());
		int node = fdt_path_offset(blob_.data(), "/psci");
		ASSERT_GE(node, 0);
		for (auto &p : props) {
			if (p.second.empty())
				fdt_delprop(blob_.data(), node, p.first.c_str());
			else
				ASSERT_EQ(fdt_setprop(blob_.data(), node, p.first.c_str(), p.second.c_str(),
						      (int)p.second.size() + 1), 0);
		}
		ASSERT_TRUE(early_init_dt_verify(blob_.data()));
		of_test::give_test_ram();
		unflatten_device_tree();
		ASSERT_NE(of_root, nullptr);
	}
	int probe(std::string *log = nullptr)
	{
		of_test::log_capture cap;
		int ret = psci_dt_init();
		if (log)
			*log = cap.text();
		return ret;
	}
	std::vector<char> blob_;
};

const std::string qemu_compatible = std::string("arm,psci-1.0\0arm,psci-0.2\0arm,psci", 34);

// The conduit comes from "method", matched exactly.
TEST_F(Psci, MethodPicksTheConduit)
{
	struct {
		const char *method;
		int ret;
		enum psci_conduit conduit;
		bool hvc;
		const char *message;
	} cases[] = {
		{"hvc", 0, PSCI_CONDUIT_HVC, true, nullptr},
		{"smc", 0, PSCI_CONDUIT_SMC, false, nullptr},
		{"SMC", -EINVAL, PSCI_CONDUIT_NONE, false, "psci: invalid \"method\" property: SMC\n"},
		{"", -ENXIO, PSCI_CONDUIT_NONE, false, "psci: missing \"method\" property\n"},
	};
	for (auto &c : cases) {
		SetUp();
		boot({{"method", c.method}});
		std::string log;
		EXPECT_EQ(probe(&log), c.ret) << c.method;
		EXPECT_NE(log.find("psci: probing for conduit method from DT.\n"), std::string::npos) << log;
		EXPECT_EQ(psci_ops.conduit, c.conduit) << c.method;
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
			EXPECT_TRUE(f.calls.empty()) << c.method;
			EXPECT_EQ(pm_power_off, nullptr);
		} else {
			ASSERT_FALSE(f.calls.empty());
			for (auto &call : f.calls)
				EXPECT_EQ(call.hvc, c.hvc) << c.method;
		}
	}
}

// QEMU's node lists 1.0, 0.2 and the original binding: the 1.0 probe runs, with its
// feature queries and the power-off hook the original binding never installs.
TEST_F(Psci, MostSpecificCompatibleWins)
{
	f.features = {{ARM_SMCCC_VERSION_FUNC_ID, 0}, {PSCI_0_2_FN64_CPU_SUSPEND, 0}, {PSCI_1_0_FN64_SYSTEM_SUSPEND, 0}};
	boot({{"compatible", qemu_compatible}});
	std::string log;
	ASSERT_EQ(probe(&log), 0) << log;
	EXPECT_NE(log.find("psci: PSCIv1.0 detected in firmware.\n"), std::string::npos) << log;
	EXPECT_NE(log.find("psci: Using standard PSCI v0.2 function IDs\n"), std::string::npos) << log;
	EXPECT_NE(log.find("psci: MIGRATE_INFO_TYPE not supported.\n"), std::string::npos) << log;
	EXPECT_NE(log.find("psci: SMC Calling Convention v1.1\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("v0.1 Function IDs"), std::string::npos) << log;
	EXPECT_EQ(pm_power_off, psci_sys_poweroff);
	ASSERT_NE(restart_handler_list.head, nullptr);
	EXPECT_EQ(restart_handler_list.head->priority, 129);
	EXPECT_EQ(system_suspend_registered, 1);
	EXPECT_EQ(psci_function_id[PSCI_FN_CPU_ON], 0xC4000003u);
	EXPECT_EQ(psci_function_id[PSCI_FN_CPU_OFF], 0x84000002u);
	EXPECT_EQ(psci_function_id[PSCI_FN_CPU_SUSPEND], 0xC4000001u);
	EXPECT_EQ(psci_function_id[PSCI_FN_MIGRATE], 0xC4000005u);
	EXPECT_NE(psci_ops.affinity_info, nullptr);
	EXPECT_EQ(arm_smccc_1_1_get_conduit(), PSCI_CONDUIT_HVC);

	f.calls.clear();
	pm_power_off();
	EXPECT_EQ(f.ids(), std::vector<u32>{0x84000008u});
}

// The 0.2 binding: no feature queries; firmware that claims 0.1 through it is refused.
TEST_F(Psci, VersionBindings)
{
	boot({{"compatible", std::string("arm,psci-0.2\0arm,psci", 22)}});
	f.version = 0x2;
	ASSERT_EQ(probe(), 0);
	for (u32 id : f.ids())
		EXPECT_NE(id, PSCI_1_0_FN_PSCI_FEATURES);
	EXPECT_EQ(arm_smccc_1_1_get_conduit(), PSCI_CONDUIT_NONE);

	SetUp();
	boot({{"compatible", std::string("arm,psci-0.2", 12)}});
	f.version = 0x1;
	std::string log;
	EXPECT_EQ(probe(&log), -EINVAL);
	EXPECT_NE(log.find("psci: PSCIv0.1 detected in firmware.\n"), std::string::npos) << log;
	EXPECT_NE(log.find("psci: Conflicting PSCI version detected.\n"), std::string::npos) << log;
	EXPECT_EQ(pm_power_off, nullptr);
}

// The original binding takes the ids from the node; a function it does not name stays unset.
TEST_F(Psci, OriginalBindingTakesIdsFromTheTree)
{
	boot({{"compatible", "arm,psci"}, {"cpu_suspend", ""}, {"method", "smc"}});
	std::string log;
	ASSERT_EQ(probe(&log), 0);
	EXPECT_NE(log.find("psci: Using PSCI v0.1 Function IDs from DT\n"), std::string::npos) << log;
	EXPECT_EQ(psci_ops.cpu_suspend, nullptr);
	EXPECT_EQ(psci_ops.migrate, nullptr);
	EXPECT_NE(psci_ops.cpu_on, nullptr);
	EXPECT_EQ(pm_power_off, nullptr);
	EXPECT_EQ(restart_handler_list.head, nullptr);
	EXPECT_TRUE(f.calls.empty());
	EXPECT_EQ(psci_ops.cpu_on(0x100, 0x40080000), 0);
	ASSERT_EQ(f.calls.size(), 1u);
	EXPECT_EQ(f.calls[0].a[0], 0xc4000003u);
	EXPECT_EQ(f.calls[0].a[1], 0x100u);
	EXPECT_EQ(f.calls[0].a[2], 0x40080000u);
	EXPECT_FALSE(f.calls[0].hvc);

	SetUp();
	boot({{"status", "disabled"}});
	EXPECT_EQ(probe(), -ENODEV);
}

TEST_F(Psci, ReturnCodesBecomeErrorNumbers)
{
	boot({});
	ASSERT_EQ(probe(), 0);
	const struct {
		long fw;
		int err;
	} cases[] = {{0, 0}, {-1, -EOPNOTSUPP}, {-2, -EINVAL}, {-3, -EPERM}, {-4, -EINVAL}, {-9, -EINVAL}, {-7, -EINVAL}};
	for (auto &c : cases) {
		f.answer = c.fw;
		EXPECT_EQ(psci_ops.cpu_on(0x100, 0x1000), c.err) << c.fw;
		EXPECT_EQ(psci_ops.cpu_off(0x10000), c.err) << c.fw;
		EXPECT_EQ(psci_ops.cpu_suspend(2, 0), c.err) << c.fw;
		// The raw-result calls pass the firmware's answer on.
		EXPECT_EQ(psci_ops.affinity_info(0x100, 0), (int)c.fw) << c.fw;
	}
	f.calls.clear();
	f.answer = 1;
	EXPECT_EQ(psci_ops.affinity_info(0x100, 0), PSCI_0_2_AFFINITY_LEVEL_OFF);
	ASSERT_EQ(f.calls.size(), 1u);
	EXPECT_EQ(f.calls[0].a[0], 0xC4000004u);
	EXPECT_EQ(f.calls[0].a[1], 0x100u);
}

// Which power states lose context and which are valid follows the format the CPU_SUSPEND
// feature word names.
TEST_F(Psci, PowerStateFormats)
{
	const struct {
		u32 feature, state;
		bool loses, valid;
	} cases[] = {
		{0, 0x00010002, true, true},	  {0, 0x00000002, false, true},	 {0, 0x40000000, false, false},
		{0, 0x0301FFFF, true, true},	  {0, 0x03020000, false, false}, {2, 0x40000000, true, true},
		{2, 0x00010002, false, true},	  {2, 0x4FFFFFFF, true, true},	 {2, 0x10000000, false, false},
	};
	for (auto &c : cases) {
		psci_cpu_suspend_feature = c.feature;
		EXPECT_EQ(psci_power_state_loses_context(c.state), c.loses) << std::hex << c.feature << " " << c.state;
		EXPECT_EQ(psci_power_state_is_valid(c.state), c.valid) << std::hex << c.feature << " " << c.state;
	}
}

// Feature answers at probe: the SMC convention's version (only 1.1 exactly counts), the
// CPU_SUSPEND format, SYSTEM_RESET2 and the OS-initiated mode switch.
TEST_F(Psci, OptionalFeatures)
{
	struct {
		unsigned long smccc;
		bool smccc_offered;
		bool set_mode_offered;
		long set_mode_answer;
		const char *smccc_line;
		const char *osi_lines;
	} cases[] = {
		{0x10002, true, false, 0, "SMC Calling Convention v1.0\n",
		 "psci: OSI mode supported.\npsci: Assuming FW runs OSI.\npsci: Switched to OSI mode.\n"},
		{0x10001, false, true, 0, "SMC Calling Convention v1.0\n", "psci: OSI mode supported.\npsci: Switched to OSI mode.\n"},
		{0x10001, true, true, -1, "SMC Calling Convention v1.1\n", "psci: OSI mode supported.\n"},
	};
	for (auto &c : cases) {
		SetUp();
		f.smccc_version = c.smccc;
		f.set_suspend_mode = c.set_mode_answer;
		f.features = {{PSCI_0_2_FN64_CPU_SUSPEND, 3}, {PSCI_1_1_FN64_SYSTEM_RESET2, 0}};
		if (c.smccc_offered)
			f.features[ARM_SMCCC_VERSION_FUNC_ID] = 0;
		if (c.set_mode_offered)
			f.features[PSCI_1_0_FN_SET_SUSPEND_MODE] = 0;
		boot({});
		std::string log;
		ASSERT_EQ(probe(&log), 0);
		EXPECT_NE(log.find(c.smccc_line), std::string::npos) << log;
		EXPECT_NE(log.find(c.osi_lines), std::string::npos) << log;
		if (std::string(c.osi_lines).find("Switched") == std::string::npos)
			EXPECT_EQ(log.find("Switched"), std::string::npos) << log;
		EXPECT_EQ(psci_cpu_suspend_feature, 3u);
		EXPECT_TRUE(psci_system_reset2_supported);
		EXPECT_EQ(system_suspend_registered, 0);
		int set_mode_calls = 0;
		for (auto &call : f.calls)
			if ((u32)call.a[0] == PSCI_1_0_FN_SET_SUSPEND_MODE) {
				set_mode_calls++;
				EXPECT_EQ(call.a[1], 1u);
			}
		EXPECT_EQ(set_mode_calls, c.set_mode_offered ? 1 : 0);
	}
}

// Restart: the warm and soft kinds use SYSTEM_RESET2 (type 0, cookie 0) where the
// firmware has it, everything else SYSTEM_RESET.
TEST_F(Psci, RestartKinds)
{
	for (bool reset2 : {false, true}) {
		SetUp();
		if (reset2)
			f.features[PSCI_1_1_FN64_SYSTEM_RESET2] = 0;
		boot({});
		ASSERT_EQ(probe(), 0);
		ASSERT_NE(restart_handler_list.head, nullptr);
		for (int mode : {0, 1, 2, 3, 4}) {
			f.calls.clear();
			EXPECT_EQ(restart_handler_list.head->notifier_call(restart_handler_list.head, (unsigned long)mode, nullptr), NOTIFY_DONE);
			ASSERT_EQ(f.calls.size(), 1u);
			bool warm = reset2 && (mode == 1 || mode == 3);
			EXPECT_EQ((u32)f.calls[0].a[0], warm ? 0xC4000012u : 0x84000009u) << mode << reset2;
			EXPECT_EQ(f.calls[0].a[1], 0u);
			EXPECT_EQ(f.calls[0].a[2], 0u);
		}
	}
}

// Where the trusted OS lives: only a valid affinity value names a CPU.
TEST_F(Psci, TrustedOsResidence)
{
	struct {
		long type;
		unsigned long up;
		int resident;
		const char *line;
	} cases[] = {
		{2, 0, -1, "psci: Trusted OS migration not required\n"},
		{5, 0, -1, "psci: MIGRATE_INFO_TYPE returned unknown type (5)\n"},
		{1, 0x100, 1, "psci: Trusted OS resident on physical CPU 0x100\n"},
		{0, 0x200, -1, "psci: Trusted OS resident on physical CPU 0x200\n"},
		{0, 0x10000000000UL, -1, "psci: MIGRATE_INFO_UP_CPU reported invalid physical ID (0x10000000000)\n"},
	};
	for (auto &c : cases) {
		SetUp();
		f.migrate_info_type = c.type;
		f.up_cpu = c.up;
		boot({});
		std::string log;
		ASSERT_EQ(probe(&log), 0);
		EXPECT_NE(log.find(c.line), std::string::npos) << log;
		EXPECT_EQ(resident_cpu, c.resident) << c.type;
		EXPECT_EQ(psci_tos_resident_on(1), c.resident == 1);
	}
}

} // namespace
