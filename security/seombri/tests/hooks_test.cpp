// SEOmbri's task, credential, attribute and file hooks behind the framework's wrappers: the
// start-up and its boot options, the capability classes, signals, the process attribute
// files, open files checked again after a reload, and the policy-change notices.
#include <regex>

#include "hooks_fixture.h"
#include <ombri/capability.h>
#include <ombri/mm_struct.h>
#include <ombri/notifier.h>

namespace {

using namespace seombri_test;

TEST_F(Hooks, StartUpRegistersTheModuleAndLabelsTheBootCredential)
{
	const boot_result &b = booted();
	EXPECT_NE(b.log.find("SEOmbri:  Initializing.\n"), std::string::npos) << b.log;
	// The whole string is compared, so an added module or the other order of the two fails as
	// well.
	EXPECT_EQ(b.names, "capability,seombri");
	EXPECT_EQ(b.boot_sid, 1u) << "the kernel SID";
	EXPECT_EQ(lsm_info_seombri.flags, 3ul);
	EXPECT_EQ(lsm_info_seombri.order, LSM_ORDER_MUTABLE);
}

TEST_F(Hooks, EverythingIsAllowedBeforeTheFirstLoad)
{
	// The policy state belongs to the whole program, so whether this case can run depends on what
	// ran before it. It is skipped, not failed, once a policy is in place.
	if (seombri_state.initialized)
		GTEST_SKIP() << "a policy is loaded already";
	test_task t(SECINITSID_UNLABELED);
	act_as(SECINITSID_UNLABELED);
	EXPECT_EQ(security_task_kill(t.task, nullptr, SIGKILL, nullptr), 0);
	EXPECT_EQ(security_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), 0);
	for (auto &r : records())
		ADD_FAILURE() << r.text;
}

TEST(SeombriBoot, EnforcingAndCheckreqprotOptions)
{
	// start is the value before the option is read, want the value after it. Text that is no
	// number changes nothing, which takes two rows to show: "abc" leaves 0 at 0 and 1 at 1. A
	// nonzero number is stored as 1, as 7 and 0x10 show.
	struct {
		const char *text;
		int start, want;
	} cases[] = {
		{"1", 0, 1}, {"0", 1, 0}, {"7", 0, 1}, {"abc", 0, 0}, {"abc", 1, 1}, {"", 1, 1}, {"0x10", 0, 1},
	};
	for (auto &c : cases) {
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", c.text);
		seombri_enforcing_boot = c.start;
		seombri_enforcing_setup(buf);
		EXPECT_EQ(seombri_enforcing_boot, c.want) << "enforcing=" << c.text;
		seombri_checkreqprot_boot = c.start;
		seombri_checkreqprot_setup(buf);
		EXPECT_EQ(seombri_checkreqprot_boot, c.want) << "checkreqprot=" << c.text;
	}
	seombri_enforcing_boot = seombri_checkreqprot_boot = 0;
}

// Each number the hooks use is the place of its name in the kernel's table.
TEST(SeombriClasses, NumbersMatchTheTable)
{
	struct {
		u16 cls;
		const char *name;
		u32 perm;
		const char *perm_name;
	} cases[] = {
		{SECCLASS_SECURITY, "security", SECURITY__READ_POLICY, "read_policy"},
		{SECCLASS_PROCESS, "process", PROCESS__GETRLIMIT, "getrlimit"},
		{SECCLASS_PROCESS, "process", PROCESS__NOATSECURE, "noatsecure"},
		{SECCLASS_PROCESS2, "process2", PROCESS2__NOSUID_TRANSITION, "nosuid_transition"},
		{SECCLASS_SYSTEM, "system", SYSTEM__MODULE_LOAD, "module_load"},
		{SECCLASS_CAPABILITY, "capability", CAPABILITY__SETFCAP, "setfcap"},
		{SECCLASS_FILESYSTEM, "filesystem", FILESYSTEM__QUOTAGET, "quotaget"},
		{SECCLASS_FILE, "file", FILE__ENTRYPOINT, "entrypoint"},
		{SECCLASS_FILE, "file", FILE__OPEN, "open"},
		{SECCLASS_DIR, "dir", DIR__RMDIR, "rmdir"},
		{SECCLASS_FD, "fd", FD__USE, "use"},
		{SECCLASS_LNK_FILE, "lnk_file", LNK_FILE__READ, "read"},
		{SECCLASS_FIFO_FILE, "fifo_file", FIFO_FILE__WRITE, "write"},
		{SECCLASS_SOCK_FILE, "sock_file", SOCK_FILE__APPEND, "append"},
		{SECCLASS_SEM, "sem", SEM__UNIX_WRITE, "unix_write"},
		{SECCLASS_MSGQ, "msgq", MSGQ__ENQUEUE, "enqueue"},
		{SECCLASS_SHM, "shm", SHM__LOCK, "lock"},
		{SECCLASS_KEY, "key", KEY__CREATE, "create"},
		{SECCLASS_MEMPROTECT, "memprotect", MEMPROTECT__MMAP_ZERO, "mmap_zero"},
		{SECCLASS_CAPABILITY2, "capability2", CAPABILITY2__AUDIT_READ, "audit_read"},
		{SECCLASS_KERNEL_SERVICE, "kernel_service", KERNEL_SERVICE__CREATE_FILES_AS, "create_files_as"},
		{SECCLASS_BINDER, "binder", BINDER__TRANSFER, "transfer"},
		{SECCLASS_CAP_USERNS, "cap_userns", CAP_USERNS__CHOWN, "chown"},
		{SECCLASS_CAP2_USERNS, "cap2_userns", CAP2_USERNS__MAC_ADMIN, "mac_admin"},
		{SECCLASS_BPF, "bpf", BPF__PROG_RUN, "prog_run"},
		{SECCLASS_PERF_EVENT, "perf_event", PERF_EVENT__WRITE, "write"},
		{SECCLASS_TUN_SOCKET, "tun_socket", TUN_SOCKET__ATTACH_QUEUE, "attach_queue"},
	};
	for (auto &c : cases) {
		// Class numbers start at 1 and the table at 0, so class 7, file, is read from
		// secclass_map[6].
		const struct security_class_mapping &m = secclass_map[c.cls - 1];
		EXPECT_STREQ(m.name, c.name);
		// The index of the lowest set bit is the permission's place: 1u << 25 gives 25. The next
		// check then proves that no other bit is set. A mask of 0 must not appear in a row, as
		// __builtin_ctz is undefined for it.
		int bit = __builtin_ctz(c.perm);
		EXPECT_EQ(c.perm, 1u << bit);
		EXPECT_STREQ(m.perms[bit], c.perm_name) << c.name;
	}
	// These literals catch what the loop cannot: if the constants and the table moved together,
	// the rows above would still pass.
	EXPECT_EQ(SECCLASS_FILE, 7);
	EXPECT_EQ(FILE__EXECUTE_NO_TRANS, 1u << 25);
	EXPECT_EQ(SECCLASS_PERF_EVENT, 93);
}

TEST_F(Hooks, CapabilitiesAskTheirClass)
{
	hooks_policy();
	act_as(user_);
	// record is a regular expression searched for in the one denial expected; null means that
	// nothing may be logged. CAP_KILL stands twice because CAP_OPT_NOAUDIT silences the record and
	// leaves the refusal as it is.
	struct {
		int cap;
		unsigned int opts;
		int rc;
		const char *record; // the denial's permission and class, or none
	} cases[] = {
		{CAP_CHOWN, CAP_OPT_NONE, 0, nullptr},
		{CAP_KILL, CAP_OPT_NONE, -EACCES, "\\{ kill \\} .* tclass=capability permissive=0"},
		{CAP_KILL, CAP_OPT_NOAUDIT, -EACCES, nullptr},
		{CAP_SYSLOG, CAP_OPT_NONE, 0, nullptr},
		{CAP_MAC_ADMIN, CAP_OPT_NONE, -EACCES, "\\{ mac_admin \\} .* tclass=capability2 permissive=0"},
		{CAP_SETFCAP, CAP_OPT_NONE, -EACCES, "\\{ setfcap \\} .* tclass=capability permissive=0"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(security_capable(current_cred(), &init_user_ns, c.cap, c.opts), c.rc) << c.cap;
		// Taking the records empties the list, so the count below belongs to this row alone.
		auto recs = records();
		if (!c.record) {
			EXPECT_TRUE(recs.empty()) << c.cap << ": " << (recs.empty() ? "" : recs[0].text);
			continue;
		}
		ASSERT_EQ(recs.size(), 1u) << c.cap;
		EXPECT_EQ(recs[0].type, AUDIT_AVC);
		EXPECT_TRUE(std::regex_search(recs[0].text, std::regex(c.record))) << recs[0].text;
		EXPECT_NE(recs[0].text.find("capability=" + std::to_string(c.cap)), std::string::npos) << recs[0].text;
	}
}

TEST_F(Hooks, SignalsMapToTheirPermissions)
{
	hooks_policy();
	test_task target(other_);
	act_as(user_);
	// A null perm marks a signal that passes without a record. SIGKILL and SIGSTOP are asked under
	// names of their own, while SIGTERM and SIGUSR1 share signal.
	struct {
		int sig;
		int rc;
		const char *perm;
	} cases[] = {
		{0, 0, nullptr}, {SIGCHLD, 0, nullptr}, {SIGKILL, -EACCES, "sigkill"}, {SIGSTOP, -EACCES, "sigstop"},
		{SIGTERM, -EACCES, "signal"}, {SIGUSR1, -EACCES, "signal"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(security_task_kill(target.task, nullptr, c.sig, nullptr), c.rc) << c.sig;
		auto recs = records();
		if (!c.perm) {
			EXPECT_TRUE(recs.empty());
			continue;
		}
		ASSERT_EQ(recs.size(), 1u);
		// The braces are part of the search, so a record that lists a second permission beside the
		// expected one does not match.
		EXPECT_NE(recs[0].text.find(std::string("{ ") + c.perm + " }"), std::string::npos) << recs[0].text;
		EXPECT_NE(recs[0].text.find("scontext=system_u:system_r:user_t tcontext=system_u:system_r:other_t "
					    "tclass=process"),
			  std::string::npos)
			<< recs[0].text;
	}
	// A sender's credential given by the caller is the subject.
	test_task kernel_sender(SECINITSID_KERNEL);
	EXPECT_EQ(security_task_kill(target.task, nullptr, SIGKILL, kernel_sender.task->real_cred), -EACCES);
	records();
	// Permissive mode allows and logs once.
	seombri_state.enforcing = false;
	EXPECT_EQ(security_task_kill(target.task, nullptr, SIGKILL, nullptr), 0);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_NE(recs[0].text.find("permissive=1"), std::string::npos) << recs[0].text;
	// The same request again is granted without a record. Denials of this request therefore have
	// to be tested before the permissive step, not after it.
	EXPECT_EQ(security_task_kill(target.task, nullptr, SIGKILL, nullptr), 0);
	EXPECT_TRUE(records().empty());
}

TEST_F(Hooks, ProcessAttributes)
{
	hooks_policy();
	act_as(user_);
	// The value is copied to a writable buffer with a NUL behind it, but the size passed leaves
	// the NUL out, as a write of the bare text would. An empty value thus arrives as size 0 with a
	// valid pointer.
	auto set = [](const char *name, std::string value) {
		std::vector<char> v(value.begin(), value.end());
		v.push_back(0);
		return security_setprocattr("seombri", name, v.data(), value.size());
	};
	auto get = [](const char *name) {
		char *value = nullptr;
		int rc = security_getprocattr(current, "seombri", (char *)name, &value);
		// A positive result is a length that counts the final NUL, so one character less is kept;
		// 0 means no value is set. An error becomes text such as "<-22>", which cannot be mistaken
		// for a context.
		std::string out = rc > 0 ? std::string(value, rc - 1) : rc == 0 ? "" : "<" + std::to_string(rc) + ">";
		kfree(value);
		return out;
	};
	// "exec" is remembered for the next exec, a trailing newline dropped.
	EXPECT_EQ(get("exec"), "");
	// 25 characters of context and the newline make 26.
	EXPECT_EQ(set("exec", "system_u:system_r:other_t\n"), 26) << "the newline counts as written";
	EXPECT_EQ(get("exec"), "system_u:system_r:other_t");
	EXPECT_EQ(set("exec", ""), 0);
	EXPECT_EQ(get("exec"), "");
	EXPECT_EQ(get("current"), "system_u:system_r:user_t");
	EXPECT_EQ(get("prev"), "system_u:system_r:kernel_t") << "the boot credential's";
	EXPECT_EQ(get("bogus"), "<-22>");
	EXPECT_EQ(set("bogus", "x"), -EINVAL);
	// "current" needs setcurrent, which user_t lacks.
	EXPECT_EQ(set("current", "system_u:system_r:other_t"), -EACCES);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_NE(recs[0].text.find("{ setcurrent }"), std::string::npos) << recs[0].text;
	// cur_t may: an empty value is refused only after the check. A process of one thread
	// may move to any domain the policy allows.
	struct mm_struct *mm = (struct mm_struct *)calloc(1, sizeof(*mm));
	// The one-thread test looks at the task's mm, so the task gets one with a user count of 1; the
	// zeroed memory alone would say 0 users.
	atomic_set(&mm->mm_users, 1);
	current->mm = mm;
	act_as(cur_);
	EXPECT_EQ(set("current", ""), -EINVAL);
	EXPECT_EQ(set("current", "system_u:system_r:other_t"), -EACCES) << "no dyntransition to other_t";
	records();
	// cur_t has both setcurrent and a dyntransition to user_t, so the write returns its 24
	// characters and the task itself is user_t from here on.
	EXPECT_EQ(set("current", "system_u:system_r:user_t"), 24);
	EXPECT_EQ(current_sid(), user_);
	// Taken off the task before the memory is freed, or current would keep a dangling pointer.
	current->mm = nullptr;
	free(mm);
}

TEST_F(Hooks, InvalidFscreateContextNeedsMacAdmin)
{
	hooks_policy();
	act_as(user_);
	// The type is not in the policy. sizeof counts the NUL, so 28 bytes are written for 27
	// characters; the error record shows the text without that NUL.
	char bad[] = "system_u:system_r:no_such_t";
	{
		// The capability is missing for this block alone; the next write, after the brace, has it
		// again and so reaches the policy's own check.
		cred_test::without_capability no_admin(CAP_MAC_ADMIN);
		EXPECT_EQ(security_setprocattr("seombri", "fscreate", bad, sizeof(bad)), -EINVAL);
	}
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, AUDIT_SEOMBRI_ERR);
	EXPECT_EQ(recs[0].text, "op=fscreate invalid_context=\"system_u:system_r:no_such_t\"");
	// Root holds the capability, but the policy must grant mac_admin too.
	EXPECT_EQ(security_setprocattr("seombri", "fscreate", bad, sizeof(bad)), -EINVAL);
	recs = records();
	// The denial comes first, then the error record: the policy is asked before the context is
	// given up as invalid.
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_NE(recs[0].text.find("{ mac_admin }"), std::string::npos) << recs[0].text;
	EXPECT_EQ(recs[1].type, AUDIT_SEOMBRI_ERR);
	// In permissive mode the check passes and the context is kept, unmapped: it reads as
	// the unlabeled context until a policy defines it.
	seombri_state.enforcing = false;
	EXPECT_EQ(security_setprocattr("seombri", "fscreate", bad, sizeof(bad)), (int)sizeof(bad));
	EXPECT_NE(seombri_cred(current_cred())->new_file_sid, 0u);
	char *value = nullptr;
	int len = security_getprocattr(current, "seombri", (char *)"fscreate", &value);
	ASSERT_GT(len, 0);
	EXPECT_STREQ(value, "system_u:system_r:unlabeled_t");
	kfree(value);
}

TEST_F(Hooks, OpenFilesAreCheckedAgainAfterAReload)
{
	hooks_policy();
	run_as_task([&] {
		act_as(user_);
		mounted_file f(file_, O_RDONLY);
		ASSERT_FALSE(IS_ERR(f.file));
		EXPECT_EQ(security_file_permission(f.file, MAY_READ), 0);
		EXPECT_TRUE(records().empty());
		// The reload changes the sequence: the unchanged file is asked again.
		ASSERT_EQ(load("hooks-reload"), 0);
		// The file is still open, yet the read is refused: what the open was granted does not
		// outlast the policy it was checked against.
		EXPECT_EQ(security_file_permission(f.file, MAY_READ), -EACCES);
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_TRUE(std::regex_search(recs[0].text, std::regex("avc:  denied  \\{ read \\} for  pid=[0-9]+ "
								       "comm=.* path=\"/f\" dev=.* ino=[0-9]+ .*"
								       "tclass=file permissive=0")))
			<< recs[0].text;
		// An open asks for read and open; the reloaded policy grants open alone.
		mounted_file g(file_, O_RDONLY);
		EXPECT_EQ(PTR_ERR(g.file), -EACCES);
		g.file = nullptr;
		recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_NE(recs[0].text.find("{ read }"), std::string::npos) << recs[0].text;
		// In permissive mode the same open succeeds and says so once.
		seombri_state.enforcing = false;
		mounted_file h(file_, O_RDONLY);
		EXPECT_FALSE(IS_ERR(h.file));
		recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_NE(recs[0].text.find("permissive=1"), std::string::npos) << recs[0].text;
		seombri_state.enforcing = true;
	});
}

TEST_F(Hooks, AnotherOpenersFileNeedsFdUse)
{
	hooks_policy();
	run_as_task([&] {
		// other_t may not open it: it does so while the system is permissive.
		act_as(other_);
		// Enforcing is off for the open alone; the records it leaves are thrown away below, so
		// that the one counted later comes from user_t's read.
		seombri_state.enforcing = false;
		mounted_file f(file_, O_RDONLY);
		seombri_state.enforcing = true;
		ASSERT_FALSE(IS_ERR(f.file));
		records();
		act_as(user_);
		EXPECT_EQ(security_file_permission(f.file, MAY_READ), -EACCES);
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_NE(recs[0].text.find("{ use }"), std::string::npos) << recs[0].text;
		EXPECT_NE(recs[0].text.find("tclass=fd"), std::string::npos) << recs[0].text;
		// An empty mask asks nothing.
		EXPECT_EQ(security_file_permission(f.file, 0), 0);
		act_as(other_);
	});
}

// A global counter, as the notifier is a plain function pointer and can capture nothing.
int policy_notices;
int note_policy(struct notifier_block *, unsigned long event, void *)
{
	if (event == LSM_POLICY_CHANGE)
		policy_notices++;
	return NOTIFY_OK;
}

TEST_F(Hooks, EveryLoadAndCommitNotifiesPolicyChange)
{
	hooks_policy();
	// nb lives on the stack while the notifier chain points at it, so it has to be unregistered
	// before the test returns.
	struct notifier_block nb = {};
	nb.notifier_call = note_policy;
	ASSERT_EQ(register_blocking_lsm_notifier(&nb), 0);
	policy_notices = 0;
	ASSERT_EQ(load("hooks-reload"), 0);
	EXPECT_EQ(policy_notices, 1);
	// A commit of zero booleans with a null array still counts as a policy change.
	ASSERT_EQ(security_commit_bools(&seombri_state, 0, nullptr), 0);
	EXPECT_EQ(policy_notices, 2);
	ASSERT_EQ(unregister_blocking_lsm_notifier(&nb), 0);
}

} // namespace
