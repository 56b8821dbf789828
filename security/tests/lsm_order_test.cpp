// Which modules start, in what order, under the boot options: over a table of test modules
// standing for the build's (capability first, integrity without hooks, a mutable,
// legacy-major, exclusive module named as the default order names it).
#include "lsm_fixture.h"

#include <ombri/errno.h>

using lsm_test::boot;
using lsm_test::inits;
using lsm_test::names;
using lsm_test::test_module;

namespace {

// The answers are not checked here. A module needs some hook to register, because its name enters
// the list that names() returns through security_add_hooks.
int cap_syslog(int) { return 0; }
int major_syslog(int) { return 0; }

test_module capability("capability", LSM_ORDER_FIRST, 0);
test_module integrity("integrity", LSM_ORDER_MUTABLE, 0);
// The string, not the variable, is what lsm= and security= match. The legacy-major flag puts the
// module under security=; the exclusive flag makes it compete with second.
test_module major("seombri", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE);
// Lacks the legacy-major flag and is not in build_table(), so a test that needs two exclusive
// modules passes its own table.
test_module second("second", LSM_ORDER_MUTABLE, LSM_FLAG_EXCLUSIVE);

struct security_hook_list cap_hooks[] = {LSM_HOOK_INIT(syslog, cap_syslog)};
struct security_hook_list major_hooks[] = {LSM_HOOK_INIT(syslog, major_syslog)};
struct security_hook_list second_hooks[] = {LSM_HOOK_INIT(syslog, major_syslog)};

LSM_TEST_INIT(capability)
LSM_TEST_INIT(integrity)
LSM_TEST_INIT(major)
LSM_TEST_INIT(second)

class LsmOrder : public testing::Test {
protected:
	// The modules are globals shared by the tests, so these fields are set again before each one.
	// Integrity gets an init but no hooks.
	void SetUp() override
	{
		capability.info.init = capability_init;
		capability.hooks = cap_hooks;
		capability.nhooks = 1;
		integrity.info.init = integrity_init;
		major.info.init = major_init;
		major.hooks = major_hooks;
		major.nhooks = 1;
		second.info.init = second_init;
		second.hooks = second_hooks;
		second.nhooks = 1;
		// Undoes the -5 that FailedInitWarnsAndGoesOn leaves in integrity.result.
		capability.result = integrity.result = major.result = second.result = 0;
	}
	// Integrity is listed before capability: "first" wins over table order.
	std::vector<struct lsm_info *> build_table()
	{
		return {integrity.fresh(), capability.fresh(), major.fresh()};
	}
	static bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }
};

using names_t = std::vector<std::string>;

TEST_F(LsmOrder, DefaultOrder)
{
	std::string log = boot(build_table());
	EXPECT_EQ(inits(), (names_t{"capability", "integrity", "seombri"}));
	// Integrity started but has no hooks, so inits() lists three modules and names() only two.
	EXPECT_EQ(names(), "capability,seombri");
	EXPECT_TRUE(has(log, "LSM: Security Framework initializing\n")) << log;
	EXPECT_FALSE(has(log, "ordering")) << "debug messages only with lsm.debug: " << log;
}

TEST_F(LsmOrder, DebugTrace)
{
	std::string log = boot(build_table(), {.debug = true});
	// unbuilt-1 is named by the default order but has no entry in the table, so it is reported and
	// skipped.
	for (const char *line : {"LSM: first ordering: capability (enabled)\n", "LSM: builtin ordering: integrity (enabled)\n",
				 "LSM: builtin ordering: seombri (enabled)\n", "LSM: builtin ignored: unbuilt-1\n",
				 "LSM: exclusive chosen: seombri\n", "LSM: initializing capability\n",
				 "LSM: initializing integrity\n", "LSM: initializing seombri\n"})
		EXPECT_TRUE(has(log, line)) << line << log;
}

TEST_F(LsmOrder, CommandLineOrder)
{
	// lsm= replaces the default order: a module it leaves out is disabled, except capability,
	// which is placed first regardless. With "seombri,integrity" seombri starts second and
	// integrity third, though the table has integrity first.
	struct {
		const char *lsm;
		names_t inits;
		const char *names;
		const char *debug_line;
	} cases[] = {
		{"seombri", {"capability", "seombri"}, "capability,seombri", "LSM: cmdline disabled: integrity\n"},
		{"integrity", {"capability", "integrity"}, "capability", "LSM: cmdline disabled: seombri\n"},
		// The capability module is not the order list's: naming it changes nothing.
		{"capability,integrity", {"capability", "integrity"}, "capability", "LSM: cmdline ignored: capability\n"},
		// The list's order, not the table's.
		{"seombri,integrity", {"capability", "seombri", "integrity"}, "capability,seombri",
		 "LSM: cmdline ordering: seombri (enabled)\n"},
		{"", {"capability"}, "capability", "LSM: cmdline ignored: \n"},
	};
	for (const auto &c : cases) {
		std::string log = boot(build_table(), {.lsm = c.lsm, .debug = true});
		EXPECT_EQ(inits(), c.inits) << c.lsm;
		EXPECT_EQ(names(), c.names) << c.lsm;
		EXPECT_TRUE(has(log, c.debug_line)) << c.lsm << "\n" << log;
	}
}

TEST_F(LsmOrder, SecurityOption)
{
	// Superseded by lsm=.
	std::string log = boot(build_table(), {.lsm = "seombri", .security = "other"});
	// Debug is off in this boot, so the notice has to be an ordinary message.
	EXPECT_TRUE(has(log, "LSM: security= is ignored because it is superseded by lsm=\n")) << log;
	EXPECT_EQ(inits(), (names_t{"capability", "seombri"}));

	// Another major module chosen: this one goes.
	log = boot(build_table(), {.security = "other", .debug = true});
	// No module is called "other"; failing to match the name is enough to disable seombri, which
	// has the legacy-major flag. Integrity lacks the flag and still starts.
	EXPECT_TRUE(has(log, "LSM: security=other disabled: seombri\n")) << log;
	EXPECT_EQ(inits(), (names_t{"capability", "integrity"}));
	EXPECT_EQ(names(), "capability");

	// Chosen by name, it is appended even when the order list leaves it out.
	log = boot({capability.fresh(), integrity.fresh(), second.fresh(), major.fresh()},
		   {.security = "seombri", .debug = true});
	EXPECT_EQ(inits(), (names_t{"capability", "integrity", "seombri"}));
	// second is in the table, but the default order does not name it and security= chose another,
	// so it stays off.
	EXPECT_TRUE(has(log, "LSM: builtin disabled: second\n")) << log;
}

TEST_F(LsmOrder, OneExclusiveModule)
{
	// The table is the same in both boots, so only the list decides: the first exclusive module in
	// it wins and the later one is disabled.
	std::string log = boot({capability.fresh(), major.fresh(), second.fresh()}, {.lsm = "seombri,second", .debug = true});
	EXPECT_TRUE(has(log, "LSM: exclusive disabled: second\n")) << log;
	EXPECT_EQ(inits(), (names_t{"capability", "seombri"}));
	EXPECT_EQ(names(), "capability,seombri");

	log = boot({capability.fresh(), major.fresh(), second.fresh()}, {.lsm = "second,seombri", .debug = true});
	EXPECT_TRUE(has(log, "LSM: exclusive disabled: seombri\n")) << log;
	EXPECT_EQ(inits(), (names_t{"capability", "second"}));
}

TEST_F(LsmOrder, FailedInitWarnsAndGoesOn)
{
	integrity.result = -5;
	std::string log = boot(build_table());
	EXPECT_TRUE(has(log, "integrity failed to initialize: -5\n")) << log;
	EXPECT_TRUE(has(log, "WARNING: CPU:")) << log;
	// Integrity is listed although it failed: inits() records the call, not its success, and
	// seombri after it still starts.
	EXPECT_EQ(inits(), (names_t{"capability", "integrity", "seombri"}));
	EXPECT_EQ(names(), "capability,seombri");
}

TEST_F(LsmOrder, SameNameTwiceInARow)
{
	boot(build_table());
	// Static, because registered entries stay linked after the test returns.
	static struct security_hook_list more[] = {LSM_HOOK_INIT(syslog, major_syslog)};
	security_add_hooks(more, 1, "seombri");
	EXPECT_EQ(names(), "capability,seombri");
	// Not the last one: appended again.
	static struct security_hook_list again[] = {LSM_HOOK_INIT(syslog, cap_syslog)};
	security_add_hooks(again, 1, "capability");
	EXPECT_EQ(names(), "capability,seombri,capability");
}

} // namespace
