// The wrappers: what each answers when no module has an opinion, how answers of several
// modules combine, and the inodes no module is asked about.
#include <functional>

#include "../../kernel/tests/cred_fixture.h"
#include "lsm_fixture.h"
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/notifier.h>
#include <ombri/xattr.h>

using lsm_test::boot;
using lsm_test::capability_module;
using lsm_test::test_module;

namespace {

test_module first("first", LSM_ORDER_MUTABLE, 0);
test_module second("second", LSM_ORDER_MUTABLE, 0);
LSM_TEST_INIT(first)
LSM_TEST_INIT(second)

// What the test modules answer, and how often they were asked.
int first_answer, second_answer, first_calls, second_calls;

// Every hook of a module funnels through its helper, so a test sets the answer in one variable and
// counts calls in another.
int first_int() { first_calls++; return first_answer; }
int second_int() { second_calls++; return second_answer; }

// One implementation per hook of the table below, all answering first_answer.
int f_parse_param(struct fs_context *, struct fs_parameter *) { return first_int(); }
int f_set_mnt_opts(struct super_block *, void *, unsigned long, unsigned long *) { return first_int(); }
int f_add_mnt_opt(const char *, const char *, int, void **) { return first_int(); }
int f_dentry_init(struct dentry *, int, const struct qstr *, void **, u32 *) { return first_int(); }
int f_getsecurity(struct inode *, const char *, void **, bool) { return first_int(); }
int f_copy_up_xattr(const char *) { return first_int(); }
int f_secid_to_secctx(u32, char **, u32 *) { return first_int(); }
int f_getsecctx(struct inode *, void **, u32 *) { return first_int(); }
int f_peersec_stream(struct socket *, char __user *, int __user *, unsigned) { return first_int(); }
int f_peersec_dgram(struct socket *, struct sk_buff *, u32 *) { return first_int(); }
int f_getprocattr(struct task_struct *, char *, char **) { return first_int(); }
int f_setprocattr(const char *, void *, size_t) { return first_int(); }
int f_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return first_int(); }
int f_init_security(struct inode *, struct inode *, const struct qstr *, const char **, void **, size_t *)
{
	return first_int();
}
int f_file_ioctl(struct file *, unsigned int, unsigned long) { return first_int(); }
int f_inode_permission(struct inode *, int) { return first_int(); }
// This hook returns nothing, so its answer is dropped and just the call is counted.
void f_d_instantiate(struct dentry *, struct inode *) { first_int(); }
int f_setxattr(struct dentry *, const char *, const void *, size_t, int) { return first_int(); }

// The last three hooks have no row in the dispatch table below; they serve the tests on private
// inodes and attribute privileges.
struct security_hook_list first_hooks[] = {
	LSM_HOOK_INIT(fs_context_parse_param, f_parse_param),
	LSM_HOOK_INIT(sb_set_mnt_opts, f_set_mnt_opts),
	LSM_HOOK_INIT(sb_add_mnt_opt, f_add_mnt_opt),
	LSM_HOOK_INIT(dentry_init_security, f_dentry_init),
	LSM_HOOK_INIT(inode_getsecurity, f_getsecurity),
	LSM_HOOK_INIT(inode_copy_up_xattr, f_copy_up_xattr),
	LSM_HOOK_INIT(secid_to_secctx, f_secid_to_secctx),
	LSM_HOOK_INIT(inode_getsecctx, f_getsecctx),
	LSM_HOOK_INIT(socket_getpeersec_stream, f_peersec_stream),
	LSM_HOOK_INIT(socket_getpeersec_dgram, f_peersec_dgram),
	LSM_HOOK_INIT(getprocattr, f_getprocattr),
	LSM_HOOK_INIT(setprocattr, f_setprocattr),
	LSM_HOOK_INIT(task_prctl, f_prctl),
	LSM_HOOK_INIT(inode_init_security, f_init_security),
	LSM_HOOK_INIT(file_ioctl, f_file_ioctl),
	LSM_HOOK_INIT(inode_permission, f_inode_permission),
	LSM_HOOK_INIT(d_instantiate, f_d_instantiate),
	LSM_HOOK_INIT(inode_setxattr, f_setxattr),
};

// The second module implements only the hooks for which the tests combine the answers of two
// modules.
int s_file_ioctl(struct file *, unsigned int, unsigned long) { return second_int(); }
int s_getprocattr(struct task_struct *, char *, char **) { return second_int(); }
int s_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return second_int(); }
struct security_hook_list second_hooks[] = {
	LSM_HOOK_INIT(file_ioctl, s_file_ioctl),
	LSM_HOOK_INIT(getprocattr, s_getprocattr),
	LSM_HOOK_INIT(task_prctl, s_prctl),
};

int initxattrs_calls;
// Plays the file system's part in inode_init_security: it would store the attributes, and here
// counts that it was asked to.
int count_initxattrs(struct inode *, const struct xattr *, void *)
{
	initxattrs_calls++;
	return 0;
}

// One wrapper call with its arguments bound, so that the same list can be run with different
// modules active.
struct dispatch_case {
	const char *name;
	std::function<int()> call;
	int no_module; // the answer with the capability module alone
};

// Zeroed, and so without S_PRIVATE: the wrappers treat it as an ordinary inode and do ask the
// modules.
struct inode plain_inode;
struct qstr plain_name = {};

const std::vector<dispatch_case> &dispatch_cases()
{
	// Most arguments are null because the test hooks ignore theirs. Where sb_set_mnt_opts takes
	// options, the address of plain_inode merely serves as a non-null pointer: with options and no
	// module to parse them the answer is -EOPNOTSUPP, without options it is 0.
	static const std::vector<dispatch_case> cases = {
		{"fs_context_parse_param", [] { return security_fs_context_parse_param(nullptr, nullptr); }, -ENOPARAM},
		{"sb_set_mnt_opts with options",
		 [] { return security_sb_set_mnt_opts(nullptr, &plain_inode, 0, nullptr); }, -EOPNOTSUPP},
		{"sb_set_mnt_opts without options", [] { return security_sb_set_mnt_opts(nullptr, nullptr, 0, nullptr); }, 0},
		{"add_mnt_opt", [] { return security_add_mnt_opt("o", "v", 1, nullptr); }, -EINVAL},
		{"dentry_init_security",
		 [] { return security_dentry_init_security(nullptr, 0, nullptr, nullptr, nullptr); }, -EOPNOTSUPP},
		{"inode_getsecurity", [] { return security_inode_getsecurity(&plain_inode, "foo", nullptr, false); },
		 -EOPNOTSUPP},
		{"inode_copy_up_xattr", [] { return security_inode_copy_up_xattr("security.foo"); }, -EOPNOTSUPP},
		{"secid_to_secctx", [] { return security_secid_to_secctx(1, nullptr, nullptr); }, -EOPNOTSUPP},
		{"inode_getsecctx", [] { return security_inode_getsecctx(&plain_inode, nullptr, nullptr); }, -EOPNOTSUPP},
		{"socket_getpeersec_stream",
		 [] { return security_socket_getpeersec_stream(nullptr, nullptr, nullptr, 0); }, -ENOPROTOOPT},
		{"socket_getpeersec_dgram", [] { return security_socket_getpeersec_dgram(nullptr, nullptr, nullptr); },
		 -ENOPROTOOPT},
		{"getprocattr", [] { return security_getprocattr(nullptr, nullptr, (char *)"current", nullptr); }, -EINVAL},
		{"setprocattr", [] { return security_setprocattr(nullptr, "current", nullptr, 0); }, -EINVAL},
		// Not the capability module's option: it answers -ENOSYS and is passed over.
		{"task_prctl", [] { return security_task_prctl(0x7fff, 0, 0, 0, 0); }, -ENOSYS},
		{"inode_init_security",
		 [] { return security_inode_init_security(&plain_inode, &plain_inode, &plain_name, count_initxattrs, nullptr); },
		 0},
		{"file_ioctl", [] { return security_file_ioctl(nullptr, 0, 0); }, 0},
	};
	return cases;
}

class LsmDispatch : public testing::Test {
protected:
	void TearDown() override { lsm_test::restore(); }
	void SetUp() override
	{
		// The module records are shared by the tests of this class, so their init functions,
		// hooks, answers and counters are all set again before each one.
		first.info.init = first_init;
		first.hooks = first_hooks;
		first.nhooks = ARRAY_SIZE(first_hooks);
		second.info.init = second_init;
		second.hooks = second_hooks;
		second.nhooks = ARRAY_SIZE(second_hooks);
		first_answer = second_answer = first_calls = second_calls = initxattrs_calls = 0;
		plain_inode = {};
	}
};

TEST_F(LsmDispatch, AnswersWithoutModules)
{
	boot({capability_module()});
	for (const auto &c : dispatch_cases())
		EXPECT_EQ(c.call(), c.no_module) << c.name;
	EXPECT_EQ(initxattrs_calls, 0) << "no module gave an attribute to store";

	// No module at all: the empty lists answer the same.
	boot({});
	// Equal results for both boots show that the capability module adds no opinion of its own to
	// these calls.
	for (const auto &c : dispatch_cases())
		EXPECT_EQ(c.call(), c.no_module) << c.name;
}

TEST_F(LsmDispatch, ModuleAnswersReplaceDefaults)
{
	boot({capability_module(), first.fresh()}, {.lsm = "first"});
	first_answer = 0;
	for (const auto &c : dispatch_cases()) {
		// Taken before each call so the check below can demand exactly one question to the module
		// per wrapper, neither skipped nor repeated.
		int before = first_calls;
		// A module that allows (0) has answered: the default is for no answer at all.
		EXPECT_EQ(c.call(), c.name == std::string("sb_set_mnt_opts without options") ? 0 : 0) << c.name;
		EXPECT_EQ(first_calls, before + 1) << c.name;
	}
	// One row of the table is inode_init_security, hence one callback. The module's 0 means it
	// supplied an attribute, unlike the run without modules.
	EXPECT_EQ(initxattrs_calls, 1) << "a module's attribute goes to the file system";
	// No default in the table is -EIO, so seeing it shows that the result came from the module.
	first_answer = -EIO;
	for (const auto &c : dispatch_cases()) {
		std::string name = c.name;
		EXPECT_EQ(c.call(), -EIO) << c.name;
	}
}

TEST_F(LsmDispatch, IntegerHooksStopAtFirstRefusal)
{
	// The order in lsm= is the order in which the modules are asked, so first can end the walk
	// before second.
	boot({capability_module(), first.fresh(), second.fresh()}, {.lsm = "first,second"});
	second_answer = -EACCES;
	first_answer = -EPERM;
	EXPECT_EQ(security_file_ioctl(nullptr, 0, 0), -EPERM);
	EXPECT_EQ(second_calls, 0);
	first_answer = 0;
	EXPECT_EQ(security_file_ioctl(nullptr, 0, 0), -EACCES);
	EXPECT_EQ(second_calls, 1);
	second_answer = 0;
	EXPECT_EQ(security_file_ioctl(nullptr, 0, 0), 0);
	// Three calls were made. The first ended at first's refusal, so second was reached in two of
	// them.
	EXPECT_EQ(first_calls, 3);
	EXPECT_EQ(second_calls, 2);
}

TEST_F(LsmDispatch, PrctlPassesOverUnhandledOptions)
{
	boot({capability_module(), first.fresh(), second.fresh()}, {.lsm = "first,second"});
	// -ENOSYS means that a module does not know the option. The walk goes on and second's 7 is
	// returned; if neither knows it, -ENOSYS itself comes back.
	first_answer = -ENOSYS;
	second_answer = 7;
	EXPECT_EQ(security_task_prctl(0x7fff, 0, 0, 0, 0), 7);
	second_answer = -ENOSYS;
	EXPECT_EQ(security_task_prctl(0x7fff, 0, 0, 0, 0), -ENOSYS);
	// A handled option (0) does not end the walk; a later refusal still counts.
	first_answer = 0;
	second_answer = -EPERM;
	EXPECT_EQ(security_task_prctl(0x7fff, 0, 0, 0, 0), -EPERM);
	// A later module that doesn't know the option must not overwrite the 0 already given by one
	// that handled it.
	second_answer = -ENOSYS;
	EXPECT_EQ(security_task_prctl(0x7fff, 0, 0, 0, 0), 0);
}

TEST_F(LsmDispatch, ProcessAttributesAskOneModule)
{
	boot({capability_module(), first.fresh(), second.fresh()}, {.lsm = "first,second"});
	// Different values show which module answered.
	first_answer = 11;
	second_answer = 22;
	// Without a module name the first registered implementation answers; with a name, only the
	// module of that name does. An unknown name gives the default and asks neither, so both counts
	// end at 1.
	EXPECT_EQ(security_getprocattr(nullptr, nullptr, (char *)"current", nullptr), 11);
	EXPECT_EQ(security_getprocattr(nullptr, "second", (char *)"current", nullptr), 22);
	EXPECT_EQ(security_getprocattr(nullptr, "absent", (char *)"current", nullptr), -EINVAL);
	EXPECT_EQ(first_calls, 1);
	EXPECT_EQ(second_calls, 1);
}

TEST_F(LsmDispatch, PrivateInodesReachNoModule)
{
	boot({capability_module(), first.fresh()}, {.lsm = "first"});
	first_answer = -EACCES;
	struct inode inode = {};
	struct dentry dentry = {};
	dentry.d_inode = &inode;
	// The ordinary inode comes first as a baseline: it proves the module would refuse, so the
	// results after the flag is set can't be its doing.
	EXPECT_EQ(security_inode_permission(&inode, MAY_READ), -EACCES);
	EXPECT_EQ(first_calls, 1);
	inode.i_flags = S_PRIVATE;
	// Each wrapper returns its own default for a private inode: 0 where permission is asked,
	// -EOPNOTSUPP where a value is wanted and none can be given.
	EXPECT_EQ(security_inode_permission(&inode, MAY_READ), 0);
	EXPECT_EQ(security_inode_getsecurity(&inode, "foo", nullptr, false), -EOPNOTSUPP);
	EXPECT_EQ(security_inode_init_security(&inode, &inode, &plain_name, count_initxattrs, nullptr), 0);
	EXPECT_EQ(security_old_inode_init_security(&inode, &inode, &plain_name, nullptr, nullptr, nullptr), -EOPNOTSUPP);
	// Here the wrapper reaches the private inode through the dentry's d_inode.
	EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), 0);
	security_d_instantiate(&dentry, &inode);
	EXPECT_EQ(first_calls, 1) << "no module was asked about the private inode";
	// With a null inode there is no flag to look at, so the module has to be told.
	security_d_instantiate(&dentry, nullptr);
	EXPECT_EQ(first_calls, 2) << "a negative entry is not private";
}

TEST_F(LsmDispatch, SecurityAttributesNeedAnAdministrator)
{
	// Dentry, inode and superblock are wired by hand, the superblock belonging to the initial user
	// namespace.
	struct super_block sb = {};
	sb.s_user_ns = &init_user_ns;
	struct inode inode = {};
	struct dentry dentry = {};
	dentry.d_inode = &inode;
	dentry.d_sb = &sb;
	boot({capability_module()});
	{
		// The capability is missing until this block closes. The same security.foo request after
		// it succeeds, which ties the -EPERM to the capability.
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), -EPERM);
		EXPECT_EQ(security_inode_removexattr(&dentry, "security.foo"), -EPERM);
		// The file capabilities are checked where they are converted; other name spaces
		// are not the modules'.
		EXPECT_EQ(security_inode_setxattr(&dentry, "security.capability", "", 0, 0), 0);
		EXPECT_EQ(security_inode_setxattr(&dentry, "user.foo", "", 0, 0), 0);
		// The name space is matched with its dot: "securityfoo" starts with the same letters but
		// lies outside "security.".
		EXPECT_EQ(security_inode_setxattr(&dentry, "securityfoo", "", 0, 0), 0);
	}
	EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), 0);

	boot({capability_module(), first.fresh()}, {.lsm = "first"});
	// This guard lasts to the end of the test, so all three module answers are tried without the
	// capability.
	cred_test::without_capability no_admin(CAP_SYS_ADMIN);
	first_answer = 0;
	// A module's 0 is final and lets the request through although the capability is missing. An
	// answer of 1 hands the decision back to the capability rule, which gives -EPERM, and a
	// negative answer is returned as it is.
	EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), 0) << "the module decided";
	first_answer = 1;
	EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), -EPERM) << "1: no decision";
	first_answer = -EACCES;
	EXPECT_EQ(security_inode_setxattr(&dentry, "security.foo", "", 0, 0), -EACCES);
}

// The policy-change notice reaches every receiver, with the event and its data, and the
// chain's answer comes back.
int notices;
unsigned long last_event;
void *last_data;
// NOTIFY_OK lets the chain go on to further receivers, while the NOTIFY_STOP of the next function
// ends it.
int note_policy(struct notifier_block *, unsigned long event, void *data)
{
	notices++;
	last_event = event;
	last_data = data;
	return NOTIFY_OK;
}
int stop_policy(struct notifier_block *, unsigned long, void *) { return NOTIFY_STOP; }

TEST(LsmNotifier, PolicyChangeReachesReceivers)
{
	struct notifier_block first_rx = {}, stopper = {};
	first_rx.notifier_call = note_policy;
	stopper.notifier_call = stop_policy;
	// Left unset on purpose: the test compares its address and nothing reads its value.
	int data;
	ASSERT_EQ(register_blocking_lsm_notifier(&first_rx), 0);
	EXPECT_EQ(call_blocking_lsm_notifier(LSM_POLICY_CHANGE, &data), NOTIFY_OK);
	EXPECT_EQ(notices, 1);
	EXPECT_EQ(last_event, (unsigned long)LSM_POLICY_CHANGE);
	EXPECT_EQ(last_data, &data);
	// A higher priority is called earlier, so although it is registered second, stopper runs
	// before first_rx, whose priority is 0.
	stopper.priority = 1;
	ASSERT_EQ(register_blocking_lsm_notifier(&stopper), 0);
	EXPECT_EQ(call_blocking_lsm_notifier(LSM_POLICY_CHANGE, nullptr), NOTIFY_STOP);
	EXPECT_EQ(notices, 1) << "stopped before it";
	// Both records live on this function's stack while the chain is global, so they must be taken
	// off before it returns.
	ASSERT_EQ(unregister_blocking_lsm_notifier(&stopper), 0);
	ASSERT_EQ(unregister_blocking_lsm_notifier(&first_rx), 0);
	// An empty chain answers NOTIFY_DONE, and the unchanged count confirms that the receiver is
	// gone.
	EXPECT_EQ(call_blocking_lsm_notifier(LSM_POLICY_CHANGE, nullptr), NOTIFY_DONE);
	EXPECT_EQ(notices, 1);
}

} // namespace
