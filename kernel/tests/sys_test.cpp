/*
 * Calls the identity, resource limit, prctl, CPU, priority, times and personality system calls
 * directly from the test's own task and checks both the result and the state left behind. Since
 * they change the current task itself, the fixtures and some tests save fields and put them back.
 * Buffers come from um: the calls get the user address, the test reads and writes the same memory
 * through the handle, and um.end gives an address that faults. Many tests are tables whose rows
 * first set up the caller's credentials or limits; the prctl table instead carries state from row
 * to row, so its order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cred_fixture.h"
#include <ombri/errno.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/jiffies.h>
#include <ombri/time64.h>
#include <trace/hooks/sys.h>
#include <uapi/ombri/prctl.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/times.h>

using cred_test::become;

namespace {

// Keeps the limits and the name of the test's task across a test. The no-new-privileges bit and
// the parent-death signal are not restored here, so a test that sets them has to clear them
// itself.
class IdCalls : public cred_test::Creds {
protected:
	struct rlimit saved_rlim[RLIM_NLIMITS];
	char saved_comm[TASK_COMM_LEN];
	void SetUp() override
	{
		Creds::SetUp();
		memcpy(saved_rlim, current->signal->rlim, sizeof(saved_rlim));
		memcpy(saved_comm, current->comm, sizeof(saved_comm));
	}
	void TearDown() override
	{
		memcpy(current->signal->rlim, saved_rlim, sizeof(saved_rlim));
		memcpy(current->comm, saved_comm, sizeof(saved_comm));
		// Clears just the flags these calls can set and leaves the rest of the word as it is.
		current->flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY | PF_NPROC_EXCEEDED);
		Creds::TearDown();
	}
	// Reads the credentials afresh, since a successful call replaces the whole record and a
	// pointer taken earlier would show the old ids.
	static void expect_ids(uid_t r, uid_t e, uid_t s, uid_t fs)
	{
		const struct cred *c = current_cred();
		EXPECT_EQ(c->uid.val, r);
		EXPECT_EQ(c->euid.val, e);
		EXPECT_EQ(c->suid.val, s);
		EXPECT_EQ(c->fsuid.val, fs);
	}
};

// Each row: the caller's (real, effective, saved) uids before, one call, its result and the
// (real, effective, saved, fs) uids after.
TEST_F(IdCalls, UidTable)
{
	// The lambdas capture nothing, so they convert to plain function pointers and each row carries
	// its own arguments. In setreuid and setresuid -1 means keep, while in setuid it is an invalid
	// id. In the setreuid swap row the real uid is set, so the saved one follows the new effective
	// uid, 1000. In the row that sets only the effective uid to the old real one, the saved uid
	// stays 1002.
	struct Case {
		const char *what;
		uid_t r, e, s;
		long (*call)();
		long want;
		uid_t ar, ae, as, afs;
	} cases[] = {
		{"setuid(0) unprivileged", 1000, 1000, 1000, [] { return sys_setuid(0); }, -EPERM, 1000, 1000, 1000, 1000},
		{"setuid(saved)", 1000, 1001, 1002, [] { return sys_setuid(1002); }, 0, 1000, 1002, 1002, 1002},
		{"setuid(real)", 1000, 1001, 1002, [] { return sys_setuid(1000); }, 0, 1000, 1000, 1002, 1000},
		{"setuid(-1) has no mapping", 1000, 1000, 1000, [] { return sys_setuid(-1); }, -EINVAL, 1000, 1000, 1000, 1000},
		{"root setuid", 0, 0, 0, [] { return sys_setuid(1000); }, 0, 1000, 1000, 1000, 1000},
		{"setreuid(-1, -1)", 1000, 1001, 1002, [] { return sys_setreuid(-1, -1); }, 0, 1000, 1001, 1002, 1001},
		{"setreuid swap", 1000, 1001, 1002, [] { return sys_setreuid(1001, 1000); }, 0, 1001, 1000, 1000, 1000},
		{"setreuid(saved, -1)", 1000, 1001, 1002, [] { return sys_setreuid(1002, -1); }, -EPERM, 1000, 1001, 1002, 1001},
		{"setreuid(-1, saved)", 1000, 1001, 1002, [] { return sys_setreuid(-1, 1002); }, 0, 1000, 1002, 1002, 1002},
		{"setreuid(-1, real)", 1000, 1001, 1002, [] { return sys_setreuid(-1, 1000); }, 0, 1000, 1000, 1002, 1000},
		{"setresuid rotate", 1000, 1001, 1002, [] { return sys_setresuid(1002, 1000, 1001); }, 0, 1002, 1000, 1001, 1000},
		{"setresuid stranger", 1000, 1001, 1002, [] { return sys_setresuid(-1, 7, -1); }, -EPERM, 1000, 1001, 1002, 1001},
		{"setresuid keep all", 1000, 1001, 1002, [] { return sys_setresuid(-1, -1, -1); }, 0, 1000, 1001, 1002, 1001},
		{"root setresuid", 0, 0, 0, [] { return sys_setresuid(5, 6, 7); }, 0, 5, 6, 7, 6},
	};
	for (const auto &c : cases) {
		// Each row starts again from root, whatever ids and capabilities the row before left.
		become(0, 0);
		struct cred *n = prepare_creds();
		n->uid = KUIDT_INIT(c.r);
		n->euid = n->fsuid = KUIDT_INIT(c.e);
		n->suid = KUIDT_INIT(c.s);
		// The ids are written straight into the record, so the capability drop that leaving root
		// through a system call brings has to be done by hand. Rows with a zero uid keep their
		// capabilities.
		if (c.r && c.e && c.s)
			n->cap_effective = n->cap_permitted = cap_empty_set();
		commit_creds(n);
		// The reference keeps the old record from being freed, so an equal pointer after the call
		// means the same record and not a new one at a reused address.
		const struct cred *before = get_cred(current_cred());
		EXPECT_EQ(c.call(), c.want) << c.what;
		SCOPED_TRACE(c.what);
		expect_ids(c.ar, c.ae, c.as, c.afs);
		if (c.want < 0) {
			EXPECT_EQ(current_cred(), before) << "a refused call commits nothing";
		}
		put_cred(before);
	}
}

TEST_F(IdCalls, RootSetuidDropsCapabilitiesForGood)
{
	// An ambient capability has to be permitted and inheritable too, so both sets are raised; the
	// test then has an ambient bit to see disappear.
	struct cred *n = prepare_creds();
	cap_raise(n->cap_inheritable, CAP_KILL);
	cap_raise(n->cap_ambient, CAP_KILL);
	commit_creds(n);
	ASSERT_EQ(sys_setuid(1000), 0);
	EXPECT_TRUE(cap_isclear(current_cred()->cap_permitted));
	EXPECT_TRUE(cap_isclear(current_cred()->cap_effective));
	EXPECT_TRUE(cap_isclear(current_cred()->cap_ambient));
	EXPECT_TRUE(uid_eq(current_user()->uid, KUIDT_INIT(1000))) << "the accounting record follows";
	// The privileged setuid changed the saved uid as well, so none of the caller's ids is 0 and
	// there is no way back.
	EXPECT_EQ(sys_setuid(0), -EPERM);
	EXPECT_EQ(sys_setresuid(0, 0, 0), -EPERM);
	EXPECT_EQ(sys_getuid(), 1000);
	EXPECT_EQ(sys_geteuid(), 1000);
}

// The result is the previous fsuid whether or not the change was made, so each call is paired with
// a look at the current value or with a later call that returns it.
TEST_F(IdCalls, SetfsuidReturnsTheOldValueAlways)
{
	become(1000, 1000);
	EXPECT_EQ(sys_setfsuid(4242), 1000) << "unrelated";
	EXPECT_EQ(current_fsuid().val, 1000u);
	EXPECT_EQ(sys_setfsuid(-1), 1000) << "no mapping";
	EXPECT_EQ(sys_setfsgid(4242), 1000);
	EXPECT_EQ(current_fsgid().val, 1000u);

	become(0, 0);
	EXPECT_EQ(sys_setfsuid(4242), 0);
	EXPECT_EQ(current_fsuid().val, 4242u);
	EXPECT_FALSE(cap_raised(current_cred()->cap_effective, CAP_CHOWN)) << "fs capabilities leave with fs root";
	EXPECT_TRUE(cap_raised(current_cred()->cap_effective, CAP_KILL));
	// The filesystem capabilities come back from the permitted set, which the change of fsuid did
	// not touch.
	EXPECT_EQ(sys_setfsuid(0), 4242);
	EXPECT_TRUE(cap_raised(current_cred()->cap_effective, CAP_CHOWN));
	EXPECT_EQ(sys_setfsgid(77), 0);
	EXPECT_EQ(current_fsgid().val, 77u);
}

TEST_F(IdCalls, GidTable)
{
	struct Case {
		const char *what;
		long (*call)();
		long want;
		gid_t ar, ae, as, afs;
	} cases[] = {
		{"setgid(0) unprivileged", [] { return sys_setgid(0); }, -EPERM, 100, 101, 102, 101},
		{"setgid(saved)", [] { return sys_setgid(102); }, 0, 100, 102, 102, 102},
		{"setregid(-1, -1)", [] { return sys_setregid(-1, -1); }, 0, 100, 101, 102, 101},
		{"setregid(saved, -1)", [] { return sys_setregid(102, -1); }, -EPERM, 100, 101, 102, 101},
		{"setregid(eff, real)", [] { return sys_setregid(101, 100); }, 0, 101, 100, 100, 100},
		{"setresgid rotate", [] { return sys_setresgid(102, 100, 101); }, 0, 102, 100, 101, 100},
		{"setresgid stranger", [] { return sys_setresgid(5, -1, -1); }, -EPERM, 100, 101, 102, 101},
	};
	for (const auto &c : cases) {
		// A nonzero uid takes away the right to choose any gid; as root the rows that expect
		// -EPERM would succeed.
		become(1000, 0);
		struct cred *n = prepare_creds();
		n->gid = KGIDT_INIT(100);
		// The filesystem gid starts equal to the effective one, which is why a refused row ends
		// with 101 in both. In the row that swaps real and effective, setting the real gid makes
		// the saved one follow the new effective gid, 100.
		n->egid = n->fsgid = KGIDT_INIT(101);
		n->sgid = KGIDT_INIT(102);
		commit_creds(n);
		EXPECT_EQ(c.call(), c.want) << c.what;
		const struct cred *k = current_cred();
		EXPECT_EQ(k->gid.val, c.ar) << c.what;
		EXPECT_EQ(k->egid.val, c.ae) << c.what;
		EXPECT_EQ(k->sgid.val, c.as) << c.what;
		EXPECT_EQ(k->fsgid.val, c.afs) << c.what;
	}
	// With the capability, setgid accepts an id the caller does not have and sets the real and
	// effective gid together.
	become(0, 0);
	EXPECT_EQ(sys_setgid(55), 0);
	EXPECT_EQ(sys_getgid(), 55);
	EXPECT_EQ(sys_getegid(), 55);
}

TEST_F(IdCalls, GetresStoresThreeValues)
{
	become(1000, 2000);
	auto ids = um.alloc<uid_t>(3);
	EXPECT_EQ(sys_getresuid(&ids.u[0], &ids.u[1], &ids.u[2]), 0);
	EXPECT_EQ(ids[0], 1000u);
	EXPECT_EQ(ids[2], 1000u);
	EXPECT_EQ(sys_getresgid(&ids.u[0], &ids.u[1], &ids.u[2]), 0);
	EXPECT_EQ(ids[1], 2000u);
	// Each of the three values has its own pointer, so a bad one in any position makes the call
	// fail.
	EXPECT_EQ(sys_getresuid(&ids.u[0], um.end<uid_t>(), &ids.u[2]), -EFAULT);
	EXPECT_EQ(sys_getresgid(um.end<gid_t>(), &ids.u[1], &ids.u[2]), -EFAULT);
}

TEST_F(IdCalls, NprocExceededFollowsTheNewUser)
{
	// The record is shared by everything that looks up uid 3000, so the count set here is the one
	// the system call sees when it switches user.
	struct user_struct *u = alloc_uid(KUIDT_INIT(3000));
	atomic_set(&u->processes, 5);
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = 5;
	// Five processes against a limit of 5 already count as over. The call still succeeds and only
	// marks the task. The saved uid stays 0, which lets the next setresuid go back to root without
	// a capability.
	ASSERT_EQ(sys_setresuid(3000, 3000, 0), 0);
	EXPECT_TRUE(current->flags & PF_NPROC_EXCEEDED);
	EXPECT_EQ(current_user(), u);
	ASSERT_EQ(sys_setresuid(0, -1, -1), 0);
	EXPECT_FALSE(current->flags & PF_NPROC_EXCEEDED) << "root is never over";
	// The count was made up for the test, so it is put back to 0 before the reference is dropped.
	atomic_set(&u->processes, 0);
	free_uid(u);
}

TEST_F(IdCalls, Groups)
{
	// getgroups(0, NULL) counts without copying; a smaller buffer is refused.
	auto list = um.alloc<gid_t>(8);
	// Stored out of order on purpose: the kernel keeps group lists sorted, and reading them back
	// gives 10, 20, 30.
	list[0] = 30, list[1] = 10, list[2] = 20;
	ASSERT_EQ(sys_setgroups(3, list), 0);
	EXPECT_EQ(sys_getgroups(0, nullptr), 3);
	EXPECT_EQ(sys_getgroups(2, list), -EINVAL);
	EXPECT_EQ(sys_getgroups(-1, list), -EINVAL);
	memset(list.k, 0, 8 * sizeof(gid_t));
	EXPECT_EQ(sys_getgroups(8, list), 3);
	EXPECT_EQ(list[0], 10u) << "sorted";
	EXPECT_EQ(list[2], 30u);
	EXPECT_EQ(sys_getgroups(3, um.end<gid_t>()), -EFAULT);

	// One more than the 65536 groups a task may have. The length is refused before the list
	// matters, since this buffer holds only eight entries.
	EXPECT_EQ(sys_setgroups(65537, list), -EINVAL);
	EXPECT_EQ(sys_setgroups(-1, list), -EINVAL);
	EXPECT_EQ(sys_setgroups(2, um.end<gid_t>()), -EFAULT);
	list[0] = (gid_t)-1;
	EXPECT_EQ(sys_setgroups(1, list), -EINVAL) << "no mapping";
	EXPECT_EQ(sys_getgroups(0, nullptr), 3) << "failures change nothing";
	EXPECT_EQ(sys_setgroups(0, nullptr), 0);
	EXPECT_EQ(sys_getgroups(0, nullptr), 0);

	// Without CAP_SETGID the list is never read.
	become(1000, 1000);
	// The window is emptied, so the list has no memory behind it; -EPERM with no access counted
	// shows that the right is checked before the copy.
	host_user_window(cred_test::user_memory::BASE, nullptr, 0);
	EXPECT_EQ(sys_setgroups(1, list), -EPERM);
	EXPECT_EQ(host_user_accesses(), 0u);
}

TEST_F(IdCalls, SixteenBitIds)
{
	// Neither id fits in 16 bits. Cutting 70000 down would give 4464, another user's id, so the
	// old calls answer the overflow id 65534 instead.
	become(70000, 70001);
	EXPECT_EQ(sys_getuid16(), 65534);
	EXPECT_EQ(sys_getgid16(), 65534);
	EXPECT_EQ(sys_getuid(), 70000);
	auto ids = um.alloc<old_uid_t>(3);
	EXPECT_EQ(sys_getresuid16(&ids.u[0], &ids.u[1], &ids.u[2]), 0);
	EXPECT_EQ(ids[1], 65534);

	become(0, 0);
	// The 16-bit -1 has to be widened to the 32-bit -1 first; taken as the number 65535 it would
	// become the real and saved uid.
	EXPECT_EQ(sys_setresuid16(0xffff, 500, 0xffff), 0) << "0xffff keeps";
	expect_ids(0, 500, 0, 500);
	EXPECT_EQ(sys_geteuid16(), 500);
	EXPECT_EQ(sys_setfsuid16(0xffff), 500) << "-1 does not map and changes nothing";

	become(0, 0);
	auto g = um.alloc<old_gid_t>(4);
	g[0] = 7, g[1] = 3;
	ASSERT_EQ(sys_setgroups16(2, g), 0);
	// Cleared so that 3 and 7 can only come from the call, in sorted order.
	g[0] = g[1] = 0;
	EXPECT_EQ(sys_getgroups16(4, g), 2);
	EXPECT_EQ(g[0], 3);
	EXPECT_EQ(g[1], 7);
	g[0] = 0xffff;
	EXPECT_EQ(sys_setgroups16(1, g), -EINVAL) << "0xffff widens to -1";
	auto big = um.alloc<gid_t>(1);
	big[0] = 70000;
	ASSERT_EQ(sys_setgroups(1, big), 0);
	EXPECT_EQ(sys_getgroups16(1, g), 1);
	EXPECT_EQ(g[0], 65534) << "too wide for 16 bits";
}

TEST_F(IdCalls, Prlimit)
{
	auto r = um.alloc<struct rlimit64>(2);
	struct Case {
		const char *what;
		bool root;
		unsigned resource;
		u64 cur, max;
		long want;
	} cases[] = {
		{"nofile above nr_open, root", true, RLIMIT_NOFILE, 1024, 1048577, -EPERM},
		{"nofile at nr_open, root", true, RLIMIT_NOFILE, 1024, 1048576, 0},
		{"lower a maximum, unprivileged", false, RLIMIT_NOFILE, 512, 4096, 0},
		{"raise a maximum, unprivileged", false, RLIMIT_NOFILE, 512, 8192, -EPERM},
		{"current above maximum", true, RLIMIT_CORE, 10, 5, -EINVAL},
		{"resource 16", true, 16, 1, 1, -EINVAL},
		{"resource 15", true, 15, 1, 1, 0},
	};
	// The limit is reset for each row, so the maximum an unprivileged caller is measured against
	// is always 4096: keeping it while lowering the current value to 512 is allowed, going to 8192
	// is not. For open files even root is held to nr_open, 1048576. Resource 15 is the last valid
	// index.
	for (const auto &c : cases) {
		current->signal->rlim[RLIMIT_NOFILE] = {1024, 4096};
		become(c.root ? 0 : 1000, 0);
		r[0] = {c.cur, c.max};
		// Pid 0 means the caller. The new limit is read from r[0] and the old one stored in r[1].
		EXPECT_EQ(sys_prlimit64(0, c.resource, r, &r.u[1]), c.want) << c.what;
	}
	// The old value comes back; infinity is all ones in both widths.
	become(0, 0);
	current->signal->rlim[RLIMIT_CORE] = {RLIM_INFINITY, RLIM_INFINITY};
	ASSERT_EQ(sys_prlimit64(0, RLIMIT_CORE, nullptr, &r.u[1]), 0);
	EXPECT_EQ(r[1].rlim_cur, RLIM64_INFINITY);
	EXPECT_EQ(sys_prlimit64(99999, RLIMIT_CORE, nullptr, &r.u[1]), -ESRCH);
	EXPECT_EQ(sys_prlimit64(0, RLIMIT_CORE, um.end<struct rlimit64>(), nullptr), -EFAULT);

	auto r1 = um.alloc<struct rlimit>();
	*r1 = {100, 200};
	ASSERT_EQ(sys_setrlimit(RLIMIT_CORE, r1), 0);
	*r1 = {};
	// The buffer was zeroed in between, so the 200 checked next must come from the kernel.
	ASSERT_EQ(sys_getrlimit(RLIMIT_CORE, r1), 0);
	EXPECT_EQ(r1->rlim_max, 200u);
}

extern "C" long compat_sys_getrlimit(unsigned int resource, u32 *rlim);
extern "C" long compat_sys_setrlimit(unsigned int resource, u32 *rlim);

TEST_F(IdCalls, CompatRlimitsFitThirtyTwoBits)
{
	auto r = um.alloc<u32>(2);
	struct Case {
		unsigned long cur, max;
		u32 want_cur, want_max;
	} cases[] = {
		{0x7fffffff, 0x80000000, 0x7fffffff, 0xffffffff},
		{RLIM_INFINITY, RLIM_INFINITY, 0xffffffff, 0xffffffff},
		{0, 0x7ffffffe, 0, 0x7ffffffe},
	};
	// The largest value passed on as it is here is 0x7fffffff; 0x80000000 and above read as the
	// 32-bit infinity, 0xffffffff.
	for (const auto &c : cases) {
		current->signal->rlim[RLIMIT_CORE] = {c.cur, c.max};
		ASSERT_EQ(compat_sys_getrlimit(RLIMIT_CORE, r), 0);
		EXPECT_EQ(r[0], c.want_cur) << std::hex << c.cur;
		EXPECT_EQ(r[1], c.want_max) << std::hex << c.max;
	}
	// The 32-bit infinity widens to the kernel's.
	r[0] = 100, r[1] = 0xffffffff;
	ASSERT_EQ(compat_sys_setrlimit(RLIMIT_CORE, r), 0);
	EXPECT_EQ(current->signal->rlim[RLIMIT_CORE].rlim_max, RLIM_INFINITY);
	EXPECT_EQ(current->signal->rlim[RLIMIT_CORE].rlim_cur, 100u);
	EXPECT_EQ(compat_sys_getrlimit(RLIMIT_CORE, um.end<u32>()), -EFAULT);
	// The number of limits is itself the first index out of range.
	EXPECT_EQ(compat_sys_getrlimit(RLIM_NLIMITS, r), -EINVAL);
}

TEST_F(IdCalls, PrctlTable)
{
	// Twenty letters: the name is cut to 15 so that its ending zero fits in the 16 bytes of comm.
	auto name = um.str("abcdefghijklmnopqrst");
	auto out = um.alloc<char>(16);
	ASSERT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)name.u, 0, 0, 0), 0);
	EXPECT_STREQ(current->comm, "abcdefghijklmno");
	ASSERT_EQ(sys_prctl(PR_GET_NAME, (unsigned long)out.u, 0, 0, 0), 0);
	EXPECT_EQ(std::string(out.k, 16), std::string("abcdefghijklmno\0", 16));
	auto shorter = um.str("ab");
	ASSERT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)shorter.u, 0, 0, 0), 0);
	// The bytes after a shorter name must be zero, or the rest of the earlier, longer one would
	// stay in comm.
	EXPECT_EQ(std::string(current->comm, 16), std::string("ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
	EXPECT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)um.end<char>(), 0, 0, 0), -EFAULT);

	// The rows run in order on one task and build on each other: no-new-privileges reads 0, is
	// set, then reads 1, and the parent-death signal 64 set here is read back after the loop.
	// Signal 65 is one past the last valid number.
	struct Case {
		int option;
		unsigned long a2, a3, a4, a5;
		long want;
	} cases[] = {
		{PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, -EINVAL}, {PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, -EINVAL},
		{PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 0},	    {PR_GET_UNALIGN, 0, 0, 0, 0, -EINVAL},
		{PR_SET_PDEATHSIG, 65, 0, 0, 0, -EINVAL},   {PR_SET_PDEATHSIG, 64, 0, 0, 0, 0},
		{PR_SET_DUMPABLE, 2, 0, 0, 0, -EINVAL},	    {PR_GET_TIMING, 0, 0, 0, 0, PR_TIMING_STATISTICAL},
		{PR_SET_TIMING, 1, 0, 0, 0, -EINVAL},	    {PR_GET_SECCOMP, 0, 0, 0, 0, 0},
		{PR_SET_SECCOMP, 3, 0, 0, 0, -EINVAL},	    {PR_MPX_ENABLE_MANAGEMENT, 0, 0, 0, 0, -EINVAL},
		{PR_GET_FPEMU, 0, 0, 0, 0, -EINVAL},	    {PR_GET_TID_ADDRESS, 0, 0, 0, 0, -EINVAL},
		{PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_DEFAULT},
		{PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0},	    {PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 1},
		{PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, -EINVAL}, {PR_CAPBSET_READ, CAP_KILL, 0, 0, 0, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sys_prctl(c.option, c.a2, c.a3, c.a4, c.a5), c.want) << c.option << " " << c.a2;
	auto sig = um.alloc<int>();
	ASSERT_EQ(sys_prctl(PR_GET_PDEATHSIG, (unsigned long)sig.u, 0, 0, 0), 0);
	EXPECT_EQ(*sig, 64);
	// No prctl option takes no-new-privileges back, so the word is cleared directly; otherwise
	// later tests would run with it set.
	current->atomic_flags = 0;
	current->pdeath_signal = 0;
}

std::vector<int> finished_options;
// Runs inside the system call, so current is the caller and must be the task the hook is given.
void prctl_finished_probe(void *, int option, struct task_struct *task)
{
	EXPECT_EQ(task, current);
	finished_options.push_back(option);
}

TEST_F(IdCalls, PrctlVendorHookSeesHandledOptions)
{
	finished_options.clear();
	ASSERT_EQ(register_trace_virelan_vh_syscall_prctl_finished(prctl_finished_probe, nullptr), 0);
	auto name = um.str("hooked");
	EXPECT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)name.u, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0), -EINVAL) << "an early refusal";
	EXPECT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)um.end<char>(), 0, 0, 0), -EFAULT) << "a fault";
	EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0) << "the capability module's";
	EXPECT_EQ(sys_prctl(PR_GET_TIMING, 0, 0, 0, 0), 0);
	unregister_trace_virelan_vh_syscall_prctl_finished(prctl_finished_probe, nullptr);
	// Five calls, two records: the refused one, the faulting one and the one answered by the
	// capability module do not reach the hook.
	EXPECT_EQ(finished_options, (std::vector<int>{PR_SET_NAME, PR_GET_TIMING}));
}

// The policy lives in the task's flags, so each change is checked by asking for it back, and the
// refusals also by comparing the flags.
TEST_F(IdCalls, MceKillPolicyIsCheckedBeforeMarking)
{
	ASSERT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_EARLY);
	ASSERT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);

	// An unknown policy fails and leaves the task unmarked.
	unsigned int flags = current->flags;
	EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, 7, 0, 0), -EINVAL);
	// The whole word is compared: a task marked before the policy was checked would differ here
	// even though the call failed.
	EXPECT_EQ(current->flags, flags);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);

	ASSERT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_LATE, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_LATE);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_DEFAULT, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);
	// Arguments an option does not use must be zero, so a policy given along with the clear is
	// refused; the next lines try the same with a spare argument of the set and of the query.
	EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 1, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL, 2, 0, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 1, 0, 0, 0), -EINVAL);
}

TEST_F(IdCalls, GetcpuAndPids)
{
	auto cpu = um.alloc<unsigned>(2);
	// 99 is neither answer, so both values must have been stored. Either pointer may also be null,
	// which skips that store.
	cpu[0] = cpu[1] = 99;
	EXPECT_EQ(sys_getcpu(&cpu.u[0], &cpu.u[1], nullptr), 0);
	EXPECT_EQ(cpu[0], raw_smp_processor_id());
	EXPECT_EQ(cpu[1], 0u);
	EXPECT_EQ(sys_getcpu(nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(sys_getcpu(um.end<unsigned>(), nullptr, nullptr), -EFAULT);
}

} // namespace

namespace {

// Adds no saving of its own, so each test puts back the task fields it changes.
class ProcCalls : public cred_test::Creds {};

TEST_F(ProcCalls, GetpriorityAndTimes)
{
	int saved = current->static_prio;
	// The result is 20 minus the nice value, which keeps it from 1 to 40 and apart from the
	// negative error codes: nice 19 gives 1 and nice -20 gives 40.
	struct Case {
		int nice;
		long want;
	} cases[] = {{0, 20}, {-20, 40}, {19, 1}};
	for (auto c : cases) {
		current->static_prio = NICE_TO_PRIO(c.nice);
		EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), c.want) << c.nice;
	}
	current->static_prio = NICE_TO_PRIO(0);
	// The kinds run from 0 to 2, so 3 and -1 are the nearest values outside them.
	EXPECT_EQ(sys_getpriority(PRIO_PGRP + 2, 0), -EINVAL);
	EXPECT_EQ(sys_getpriority(PRIO_PROCESS - 1, 0), -EINVAL);
	EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 99999), -ESRCH);
	current->static_prio = saved;

	long ticks = sys_times(nullptr);
	EXPECT_EQ(ticks, (long)jiffies_64_to_clock_t(get_jiffies_64())) << "a NULL buffer still gets the tick count";
	auto t = um.alloc<struct tms>();
	// Saved by hand because the accounting fields are overwritten below with round numbers.
	u64 saved_utime = current->utime, saved_stime = current->stime, saved_cstime = current->signal->cstime;
	u64 saved_runtime = current->se.sum_exec_runtime;
	// Ticks sampled 1 s of each while the caller ran 4 s: the split is scaled to 2 s each.
	current->utime = NSEC_PER_SEC;
	current->stime = NSEC_PER_SEC;
	current->se.sum_exec_runtime = 4 * NSEC_PER_SEC;
	current->signal->cstime = NSEC_PER_SEC / 2;
	EXPECT_GE(sys_times(t), ticks);
	// Clock ticks for user space come at 100 a second: 2 s make 200, and the half second of the
	// children makes 50.
	EXPECT_EQ(t->tms_utime, 200) << "the group's times include the caller's, adjusted";
	EXPECT_EQ(t->tms_stime, 200);
	EXPECT_EQ(t->tms_cstime, 50) << "and its reaped children's";
	current->signal->cstime = saved_cstime;
	EXPECT_EQ(sys_times(um.end<struct tms>()), -EFAULT);
	current->utime = saved_utime;
	current->stime = saved_stime;
	current->se.sum_exec_runtime = saved_runtime;
}

TEST_F(ProcCalls, CompatPersonality)
{
	unsigned int saved = current->personality;
	current->personality = 0;
	// The answer is the personality that was replaced, here the 0 set just above.
	EXPECT_EQ(compat_sys_personality(PER_OMBRI32), 0);
	EXPECT_EQ(compat_sys_personality(0xffffffff), PER_OMBRI32) << "only asks";
	EXPECT_EQ(current->personality, (unsigned)PER_OMBRI32);
	current->personality = saved;
}

} // namespace
