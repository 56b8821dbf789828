// The "attr" directory of a process: six files that ask the security modules for the
// task's attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_fixture.h"
#include "../../../security/tests/lsm_fixture.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>

using proc_test::proc_mount;
using proc_test::run_in_task;

namespace {

// Installs a one-hook security module that answers each attribute request with a fixed text and
// remembers the name it was asked for. The test first reads with the capability module alone, then
// boots the labeller beside it, reads again and compares both the text and the remembered name.
// The setup is global, so restore must run last.
std::string asked_name;
int label_getprocattr(struct task_struct *, char *name, char **value)
{
	asked_name = name;
	*value = kstrdup("label-of-task", GFP_KERNEL);
	// The return value is the text's length without its terminating null: "label-of-task" has 13
	// bytes.
	return 13;
}

lsm_test::test_module labeller("labeller", LSM_ORDER_MUTABLE, 0);
LSM_TEST_INIT(labeller)
struct security_hook_list labeller_hooks[] = {LSM_HOOK_INIT(getprocattr, label_getprocattr)};

TEST(ProcAttr, FilesAskTheModules)
{
	run_in_task([] {
		proc_mount m;
		EXPECT_EQ(m.list("self/attr"),
			  (std::vector<std::string>{"current", "prev", "exec", "fscreate", "keycreate", "sockcreate"}));
		struct {
			const char *name;
			umode_t mode;
		} modes[] = {{"current", 0666}, {"prev", 0444}, {"exec", 0666},
			     {"fscreate", 0666}, {"keycreate", 0666}, {"sockcreate", 0666}};
		for (const auto &f : modes) {
			proc_mount::attrs st;
			ASSERT_EQ(m.stat(std::string("self/attr/") + f.name, &st), 0) << f.name;
			EXPECT_EQ(st.mode, S_IFREG | f.mode) << f.name;
		}
		// This st is separate from the one in the loop above, which ended with each round.
		proc_mount::attrs st;
		ASSERT_EQ(m.stat("self/attr", &st), 0);
		EXPECT_EQ(st.mode, S_IFDIR | 0555);
		// The capability module keeps no attributes.
		EXPECT_EQ(m.read("self/attr/current"), "error -22");
		EXPECT_EQ(m.read("self/attr/exec"), "error -22");

		labeller.info.init = labeller_init;
		labeller.hooks = labeller_hooks;
		labeller.nhooks = 1;
		lsm_test::boot({lsm_test::capability_module(), labeller.fresh()}, {.lsm = "labeller"});
		EXPECT_EQ(m.read("self/attr/fscreate"), "label-of-task");
		// Shows that the hook received the file's own name, copied into asked_name during the read
		// before.
		EXPECT_EQ(asked_name, "fscreate");
		// Read in pieces, the position moves through the module's text.
		EXPECT_EQ(m.read("self/attr/current", 5), "label-of-task");
		lsm_test::restore();
	});
}

} // namespace
