// A module's argument string against its parameters (unknown words and words after "--"
// reported and ignored, the loader's own words, an unsafe parameter tainting), and the
// parameters' files under /sys/module for built-in code: read and written through a real
// sysfs mount, with the type's refusals.
#include <gtest/gtest.h>

#include <string>

#include "../../fs/sysfs/tests/sysfs_mount.h"
#include "../../lib/tests/console_text.h"

#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/panic.h>
#include <ombri/string.h>

#include "../module_internal.h"
#include "../params_internal.h"

namespace {

int answer;
char *names[4];
unsigned int num_names;
bool danger;
const struct kparam_array names_arr = {4, sizeof(char *), &num_names, &param_ops_charp, names};

std::string captured(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

TEST(ModuleParams, UnknownWordsAndTheRestAfterDashesAreIgnored)
{
	// Copies of string values come from the slab allocator.
	kernfs_test::machine_up();
	struct module mod = {};
	memcpy(mod.name, "ombri_test", sizeof("ombri_test"));
	mutex_init(&mod.param_lock);
	struct kernel_param kp[] = {
		{"answer", &mod, &param_ops_int, 0644, 0, 0, {&answer}},
		{"names", &mod, &param_array_ops, 0444, 0, 0, {(void *)&names_arr}},
		{"danger", &mod, &param_ops_bool, 0644, 0, KERNEL_PARAM_FL_UNSAFE, {&danger}},
	};
	mod.kp = kp;
	mod.num_kp = 3;
	unsigned long taints = get_taint();
	char args[] = "answer=42 names=a,b bogus=1 async_probe dyndbg=+p -- more=1 words";
	int ret = 1;
	std::string log = captured([&] { ret = module_parse_args(&mod, args); });
	EXPECT_EQ(ret, 0) << log;
	EXPECT_EQ(answer, 42);
	ASSERT_EQ(num_names, 2u);
	EXPECT_STREQ(names[0], "a");
	EXPECT_STREQ(names[1], "b");
	EXPECT_TRUE(mod.async_probe_requested);
	EXPECT_NE(log.find("ombri_test: unknown parameter 'bogus' ignored\n"), std::string::npos) << log;
	EXPECT_NE(log.find("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n"), std::string::npos);
	EXPECT_NE(log.find("ombri_test: parameters 'more=1 words' after `--' ignored\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("Unknown parameter"), std::string::npos) << "the module's handler takes them";
	EXPECT_EQ(get_taint(), taints) << "nothing unsafe was set";

	char unsafe[] = "danger";
	log = captured([&] { ret = module_parse_args(&mod, unsafe); });
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(danger);
	EXPECT_NE(log.find("Setting dangerous option danger - tainting kernel\n"), std::string::npos) << log;
	EXPECT_TRUE(test_taint(TAINT_USER));

	// A word a parameter refuses fails the string, after the rest was tried.
	char bad[] = "answer=x names=c";
	log = captured([&] { ret = module_parse_args(&mod, bad); });
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_NE(log.find("ombri_test: `x' invalid for parameter `answer'\n"), std::string::npos) << log;
	EXPECT_EQ(num_names, 1u);
}

int builtin_answer = 42;
bool builtin_flag;
int builtin_hidden;
int builtin_ro;
int builtin_unsafe;
int get_five(char *buf, const struct kernel_param *)
{
	memcpy(buf, "5\n", 3);
	return 2;
}
const struct kernel_param_ops get_only_ops = {0, nullptr, get_five, nullptr};
const struct kernel_param builtin[] = {
	{"ombri_test.answer", nullptr, &param_ops_int, 0644, -1, 0, {&builtin_answer}},
	{"ombri_test.hidden", nullptr, &param_ops_int, 0, -1, 0, {&builtin_hidden}},
	{"other.flag", nullptr, &param_ops_bool, 0644, -1, 0, {&builtin_flag}},
	{"ombri_test.ro", nullptr, &get_only_ops, 0644, -1, 0, {&builtin_ro}},
	{"ombri_test.unsafe", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&builtin_unsafe}},
};

TEST(ParamSysfs, BuiltInParametersGetModuleDirectories)
{
	kernfs_test::run_in_task([] {
		ASSERT_EQ(param_sysfs_init(), 0);
		ASSERT_EQ(param_sysfs_builtin(builtin, ARRAY_SIZE(builtin)), 0);
		sysfs_mount m;
		EXPECT_EQ(m.read("module/ombri_test/parameters/answer"), "42\n");
		EXPECT_EQ(m.read("module/other/parameters/flag"), "N\n");
		EXPECT_EQ(m.write("module/ombri_test/parameters/answer", "7"), 1);
		EXPECT_EQ(builtin_answer, 7);
		EXPECT_EQ(m.write("module/other/parameters/flag", "y\n"), 2);
		EXPECT_TRUE(builtin_flag);
		// Only parameters with a mode have a file.
		EXPECT_EQ(m.write("module/ombri_test/parameters/hidden", "1"), -ENOENT);
		// A type without a set refuses a write; the type's refusal is the write's.
		EXPECT_EQ(m.read("module/ombri_test/parameters/ro"), "5\n");
		EXPECT_EQ(m.write("module/ombri_test/parameters/ro", "1"), -EPERM);
		EXPECT_EQ(m.write("module/ombri_test/parameters/answer", "x"), -EINVAL);
		EXPECT_EQ(builtin_answer, 7);
		std::string log = captured([&] { EXPECT_EQ(m.write("module/ombri_test/parameters/unsafe", "3"), 1); });
		EXPECT_EQ(builtin_unsafe, 3);
		EXPECT_NE(log.find("Setting dangerous option ombri_test.unsafe - tainting kernel\n"), std::string::npos)
			<< log;
	});
}

} // namespace
