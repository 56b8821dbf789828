/*
 * Checks the capability rules for a task's credentials through the capget and capset system calls,
 * the security_* wrappers and the cap_* functions themselves. The state under test is the
 * credentials of the current task: a step takes a copy with prepare_creds and edits it, then
 * either makes it current with commit_creds or passes it to the function under test as the
 * proposed set and drops it with abort_creds. Switching user ids with become gains or sheds
 * privilege between steps. Later expectations often rest on what earlier calls in the same test
 * left behind, so statements can't be reordered freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../kernel/tests/cred_fixture.h"
#include <ombri/errno.h>
#include <ombri/security.h>
#include <ombri/sys.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/prctl.h>
#include <uapi/ombri/securebits.h>

using cred_test::become;

namespace {

class Caps : public cred_test::Creds {};

using hdr = struct __user_cap_header_struct;
using capdata = struct __user_cap_data_struct;

TEST_F(Caps, CapgetVersionProbe)
{
	auto h = um.alloc<hdr>();
	*h = {0, 0};
	// Version 0 is unknown, but with no data pointer the call still succeeds and writes the
	// supported version into the header for the caller to read.
	EXPECT_EQ(sys_capget(h, nullptr), 0);
	EXPECT_EQ(h->version, 0x20080522u);

	// With a data buffer the same unknown version is an error, though the version is still written
	// back. The header is reset first because the probe above overwrote it.
	auto data = um.alloc<capdata>(2);
	*h = {0, 0};
	EXPECT_EQ(sys_capget(h, data), -EINVAL);
	EXPECT_EQ(h->version, 0x20080522u);

	// A known version without data is a probe too; a header that faults is a fault.
	*h = {_OMBRI_CAPABILITY_VERSION_3, 0};
	EXPECT_EQ(sys_capget(h, nullptr), 0);
	// One pointer faults at a time, the other being good, so each -EFAULT has a single possible
	// source.
	EXPECT_EQ(sys_capget(um.end<hdr>(), data), -EFAULT);
	EXPECT_EQ(sys_capget(h, um.end<capdata>()), -EFAULT);
	*h = {_OMBRI_CAPABILITY_VERSION_3, -1};
	EXPECT_EQ(sys_capget(h, data), -EINVAL) << "negative pid";
	*h = {_OMBRI_CAPABILITY_VERSION_3, 99999};
	EXPECT_EQ(sys_capget(h, data), -ESRCH);
}

TEST_F(Caps, CapgetVersions)
{
	// One record more than version 3 fills, so that a write past the second would show in data[2].
	auto data = um.alloc<capdata>(3);
	memset(data.k, 0x5a, 3 * sizeof(capdata));
	auto h = um.alloc<hdr>();
	*h = {_OMBRI_CAPABILITY_VERSION_3, 0};
	ASSERT_EQ(sys_capget(h, data), 0);
	// The set is split over two records: the first holds capabilities 0 to 31, the second those
	// from 32 up. 0x3f is six bits, so the highest capability is 32 + 5 = 37.
	EXPECT_EQ(data[0].effective, ~0u);
	EXPECT_EQ(data[1].effective, 0x3fu);
	EXPECT_EQ(data[1].permitted, 0x3fu);
	EXPECT_EQ(data[1].inheritable, 0u);
	EXPECT_EQ(data[2].effective, 0x5a5a5a5au) << "two records only";

	// The version 3 call wrote data[1]; refilling it lets the check below tell whether version 1
	// touches that record.
	memset(data.k, 0x5a, 3 * sizeof(capdata));
	*h = {_OMBRI_CAPABILITY_VERSION_1, 0};
	// Both calls run under one capture, so a repeated warning would land in the same log.
	testing::internal::CaptureStderr();
	ASSERT_EQ(sys_capget(h, data), 0);
	ASSERT_EQ(sys_capget(h, data), 0);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(data[0].permitted, ~0u);
	EXPECT_EQ(data[1].effective, 0x5a5a5a5au) << "the low 32 capabilities only";
	const std::string warning =
		"capability: warning: `" + std::string(current->comm) + "' uses 32-bit capabilities (legacy support in use)";
	size_t at = log.find(warning);
	EXPECT_NE(at, std::string::npos) << log;
	// Searching from at + 1 finds a second copy. If the first search failed, at is npos and at + 1
	// wraps to 0, so the whole log is searched again.
	EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "once per boot";
}

TEST_F(Caps, CapsetOfAnotherTaskIsRefused)
{
	auto data = um.alloc<capdata>(2);
	auto h = um.alloc<hdr>();
	*h = {_OMBRI_CAPABILITY_VERSION_3, 1234};
	// This test creates no task 1234, yet the answer is -EPERM and not the -ESRCH that capget
	// gives for an absent pid: capset refuses a foreign pid without depending on whether the task
	// exists.
	EXPECT_EQ(sys_capset(h, data), -EPERM);
}

TEST_F(Caps, CapsetClearsBitsAboveTheLastCapability)
{
	auto data = um.alloc<capdata>(2);
	// Effective and permitted ask for all 64 bits, inheritable for none.
	data[0] = data[1] = {~0u, ~0u, 0};
	auto h = um.alloc<hdr>();
	*h = {_OMBRI_CAPABILITY_VERSION_3, 0};
	ASSERT_EQ(sys_capset(h, data), 0);
	// Bits 6 to 31 of the upper word name no capability. They are dropped silently, turning ~0u
	// into 0x3f, instead of failing the call.
	EXPECT_EQ(current_cred()->cap_effective.cap[1], 0x3fu);
	EXPECT_EQ(current_cred()->cap_permitted.cap[1], 0x3fu);

	// Version 1 names the low word only: the upper one is cleared.
	data[0] = {0xff, 0xff, 0};
	*h = {_OMBRI_CAPABILITY_VERSION_1, 0};
	// The capture keeps the legacy warning, if it is printed here, out of the test output; the
	// text itself is not checked.
	testing::internal::CaptureStderr();
	ASSERT_EQ(sys_capset(h, data), 0);
	testing::internal::GetCapturedStderr();
	// 0xff is capabilities 0 to 7, all within the permitted set left by the first capset, so this
	// is a permitted reduction.
	EXPECT_EQ(current_cred()->cap_permitted.cap[0], 0xffu);
	EXPECT_EQ(current_cred()->cap_permitted.cap[1], 0u);
}

TEST_F(Caps, CapsetRules)
{
	// Start from permitted {KILL, SETPCAP, CHOWN}, effective {KILL}, bounding without NET_RAW.
	struct cred *c = prepare_creds();
	c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = cap_empty_set();
	// CAP_SETPCAP goes into permitted but not into effective, so the table below runs under the
	// stricter rule for inheritable; it is made effective only afterwards.
	for (int cap : {CAP_KILL, CAP_SETPCAP, CAP_CHOWN})
		cap_raise(c->cap_permitted, cap);
	cap_raise(c->cap_effective, CAP_KILL);
	cap_lower(c->cap_bset, CAP_NET_RAW);
	commit_creds(c);

	auto set = [](std::initializer_list<int> caps) {
		kernel_cap_t s = cap_empty_set();
		for (int cap : caps)
			cap_raise(s, cap);
		return s;
	};
	// The proposed effective, permitted and inheritable sets, and the expected result.
	struct Case {
		kernel_cap_t e, p, i;
		int want;
	} cases[] = {
		{set({CAP_KILL}), set({CAP_KILL}), set({}), 0},
		{set({CAP_KILL}), set({CAP_KILL, CAP_SYS_ADMIN}), set({}), -EPERM}, // permitted grows
		{set({CAP_CHOWN}), set({CAP_KILL}), set({}), -EPERM},		    // effective outside permitted
		{set({}), set({CAP_KILL}), set({CAP_SYS_ADMIN}), -EPERM},	    // inheritable from nowhere
		{set({}), set({CAP_KILL}), set({CAP_CHOWN}), 0},		    // from permitted: fine
	};
	for (const auto &k : cases) {
		struct cred *new_ = prepare_creds();
		// The call takes effective, inheritable, permitted, while the table lists permitted
		// second. Each row gets a fresh copy that is aborted, so every row is judged against the
		// same current credentials. The printed &k - cases is the row's index.
		EXPECT_EQ(security_capset(new_, current_cred(), &k.e, &k.i, &k.p), k.want) << &k - cases;
		abort_creds(new_);
	}

	// With CAP_SETPCAP effective inheritable may take anything in the bounding set, but
	// never what the bounding set dropped.
	c = prepare_creds();
	cap_raise(c->cap_effective, CAP_SETPCAP);
	commit_creds(c);
	kernel_cap_t e = set({}), p = set({CAP_KILL}), i = set({CAP_SYS_ADMIN});
	struct cred *new_ = prepare_creds();
	// The table refused CAP_SYS_ADMIN as inheritable; now that CAP_SETPCAP is effective the same
	// request passes, since the bounding set still holds it.
	EXPECT_EQ(security_capset(new_, current_cred(), &e, &i, &p), 0);
	abort_creds(new_);
	i = set({CAP_NET_RAW});
	new_ = prepare_creds();
	EXPECT_EQ(security_capset(new_, current_cred(), &e, &i, &p), -EPERM);
	abort_creds(new_);

	// The ambient set shrinks to what stays both permitted and inheritable.
	c = prepare_creds();
	// Both capabilities are already permitted, so making them inheritable before ambient keeps
	// ambient within permitted and inheritable.
	cap_raise(c->cap_inheritable, CAP_KILL);
	cap_raise(c->cap_inheritable, CAP_CHOWN);
	cap_raise(c->cap_ambient, CAP_KILL);
	cap_raise(c->cap_ambient, CAP_CHOWN);
	commit_creds(c);
	p = set({CAP_KILL, CAP_CHOWN});
	// Ambient {KILL, CHOWN} cut down by permitted {KILL, CHOWN} and inheritable {KILL} leaves
	// {KILL}. The effective set e is still the empty one from above.
	i = set({CAP_KILL});
	new_ = prepare_creds();
	ASSERT_EQ(security_capset(new_, current_cred(), &e, &i, &p), 0);
	EXPECT_TRUE(cap_equal(new_->cap_ambient, set({CAP_KILL})));
	abort_creds(new_);
}

TEST_F(Caps, CapableMarksTheTaskHasCapabilityNever)
{
	// PF_SUPERPRIV records that privilege was used. Clearing it first means that finding it set
	// later can be put down to the calls made here.
	current->flags &= ~PF_SUPERPRIV;
	EXPECT_TRUE(has_capability(current, CAP_SYS_ADMIN));
	EXPECT_TRUE(has_capability_noaudit(current, CAP_SYS_ADMIN));
	EXPECT_FALSE(current->flags & PF_SUPERPRIV);
	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	EXPECT_TRUE(current->flags & PF_SUPERPRIV);

	// The successful capable above set the flag, so it has to be cleared again before the refusal
	// is tried.
	current->flags &= ~PF_SUPERPRIV;
	become(1000, 1000);
	EXPECT_FALSE(capable(CAP_SYS_ADMIN));
	EXPECT_FALSE(current->flags & PF_SUPERPRIV) << "a refusal is no use of privilege";
	EXPECT_FALSE(has_capability(current, CAP_SYS_ADMIN));
}

TEST_F(Caps, FixSetuidLeavingRoot)
{
	struct Case {
		unsigned securebits;
		uid_t ruid, euid, suid;
		bool permitted_kept, effective_kept;
	} cases[] = {
		{0, 1000, 1000, 1000, false, false},		    // every root id gone: all gone
		{SECBIT_KEEP_CAPS, 1000, 1000, 1000, true, false}, // keep-caps keeps permitted only
		{0, 1000, 1000, 0, true, false},		    // saved root left: permitted stays
		{0, 0, 1000, 0, true, false},			    // euid leaves root: effective goes
		{SECBIT_NO_SETUID_FIXUP, 1000, 1000, 1000, true, true},
	};
	for (const auto &c : cases) {
		// Earlier rows changed nothing but the committed securebits and sets, and this puts root's
		// credentials back before each row.
		become(0, 0);
		struct cred *s = prepare_creds();
		s->securebits = c.securebits;
		cap_raise(s->cap_inheritable, CAP_KILL);
		cap_raise(s->cap_ambient, CAP_KILL);
		commit_creds(s);
		struct cred *new_ = prepare_creds();
		// The hook compares the new ids with those of the current credentials, so the new ones are
		// written into the copy before the call. fsuid follows euid.
		new_->uid = KUIDT_INIT(c.ruid);
		new_->euid = new_->fsuid = KUIDT_INIT(c.euid);
		new_->suid = KUIDT_INIT(c.suid);
		ASSERT_EQ(security_task_fix_setuid(new_, current_cred(), LSM_SETID_RES), 0);
		EXPECT_EQ(!cap_isclear(new_->cap_permitted), c.permitted_kept) << &c - cases;
		EXPECT_EQ(!cap_isclear(new_->cap_effective), c.effective_kept) << &c - cases;
		// Ambient is emptied once no root id is left, and keep-caps does not save it: row 1 keeps
		// permitted but loses ambient. Row 2 keeps saved id 0, so its ambient set stays.
		bool all_gone = c.ruid && c.euid && c.suid;
		EXPECT_EQ(cap_isclear(new_->cap_ambient), all_gone && !(c.securebits & SECBIT_NO_SETUID_FIXUP))
			<< &c - cases;
		abort_creds(new_);
	}
	struct cred *new_ = prepare_creds();
	// An unknown kind of id change is refused, not ignored.
	EXPECT_EQ(security_task_fix_setuid(new_, current_cred(), 3), -EINVAL);
	abort_creds(new_);
}

TEST_F(Caps, FixSetuidBackToRootRaisesEffective)
{
	// A task that has stepped down from root in its effective id alone: real and saved ids, and
	// the permitted set, are left as they were.
	struct cred *s = prepare_creds();
	s->euid = s->fsuid = KUIDT_INIT(1000);
	s->cap_effective = cap_empty_set();
	commit_creds(s);
	struct cred *new_ = prepare_creds();
	new_->euid = GLOBAL_ROOT_UID;
	ASSERT_EQ(security_task_fix_setuid(new_, current_cred(), LSM_SETID_RE), 0);
	// The effective set was empty, so equality with permitted shows it was refilled from there.
	EXPECT_TRUE(cap_equal(new_->cap_effective, new_->cap_permitted));
	abort_creds(new_);
}

TEST_F(Caps, FixSetuidFsSet)
{
	struct cred *new_ = prepare_creds();
	new_->fsuid = KUIDT_INIT(1000);
	ASSERT_EQ(security_task_fix_setuid(new_, current_cred(), LSM_SETID_FS), 0);
	// These concern access to files and leave the effective set when fsuid leaves root; the two
	// checked after the loop do not and must remain.
	for (int cap : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_OMBRI_IMMUTABLE,
			CAP_MKNOD, CAP_MAC_OVERRIDE})
		EXPECT_FALSE(cap_raised(new_->cap_effective, cap)) << cap;
	EXPECT_TRUE(cap_raised(new_->cap_effective, CAP_KILL));
	EXPECT_TRUE(cap_raised(new_->cap_effective, CAP_SYS_ADMIN));
	// Committed and not aborted, because the next step needs current credentials with fsuid 1000
	// to see a change back to 0.
	commit_creds(new_);

	// Back to fs root: the fs capabilities return from permitted.
	new_ = prepare_creds();
	new_->fsuid = GLOBAL_ROOT_UID;
	ASSERT_EQ(security_task_fix_setuid(new_, current_cred(), LSM_SETID_FS), 0);
	// Permitted was full throughout, so returning the file capabilities makes effective full
	// again.
	EXPECT_TRUE(cap_equal(new_->cap_effective, cap_full_set()));
	abort_creds(new_);
}

TEST_F(Caps, PrctlSecureBits)
{
	struct Case {
		unsigned long bits;
		int want;
	} cases[] = {
		{0x100, -EPERM},			     // outside the known bits
		{SECBIT_KEEP_CAPS, 0},			     // set a bit
		{SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED, 0}, // and lock it
		{SECBIT_KEEP_CAPS_LOCKED, -EPERM},	     // a locked bit may not change
		{SECBIT_KEEP_CAPS, -EPERM},		     // a lock may not be released
		{SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NOROOT, 0},
	};
	// The rows form one sequence, each acting on the securebits the accepted rows before it left.
	// Row 3 fails because row 2 locked keep-caps; the last row passes because it repeats the
	// locked bit and the lock while adding a new bit.
	for (const auto &c : cases)
		EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, c.bits, 0, 0, 0), c.want) << &c - cases;
	// Equal to the last accepted row, so the refused ones left no trace.
	EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), (int)(SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NOROOT));
	EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM) << "locked";

	// New root credentials come without the lock, which is why keep-caps can be set again below.
	// Its argument is a plain 0 or 1.
	become(0, 0);
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);

	// Without CAP_SETPCAP nothing changes.
	struct cred *c = prepare_creds();
	// Keep-caps is already on, so even a request for a bit that is set needs the capability.
	cap_lower(c->cap_effective, CAP_SETPCAP);
	commit_creds(c);
	EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS, 0, 0, 0), -EPERM);
}

TEST_F(Caps, PrctlBoundingSet)
{
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_LAST_CAP, 0, 0, 0), 1);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_LAST_CAP + 1, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_LAST_CAP + 1, 0, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0), 0);
	// 0 means the capability is absent from the bounding set; it is an answer, where -EINVAL is
	// reserved for numbers past CAP_LAST_CAP.
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_NET_RAW, 0, 0, 0), 0);
	become(1000, 1000);
	EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), -EPERM);
	// -ENOSYS tells the caller that the option was not handled here, so others may be asked.
	EXPECT_EQ(cap_task_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), -ENOSYS) << "not the capability module's";
}

TEST_F(Caps, PrctlAmbient)
{
	// A capability must be both permitted and inheritable to become ambient; being root is not
	// enough.
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0), -EPERM) << "not inheritable";
	struct cred *c = prepare_creds();
	cap_raise(c->cap_inheritable, CAP_KILL);
	commit_creds(c);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 0), 1);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_CHOWN, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_LAST_CAP + 1, 0, 0), -EINVAL);
	// Unused arguments must be 0, so a stray 1 fails although the capability and the command are
	// valid. Clearing all takes no capability, hence its refusal of 1 below.
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 1, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, 5, CAP_KILL, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_KILL, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 0), 0);
	// Raised again so that clearing everything has something to remove.
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0), 0);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
	EXPECT_TRUE(cap_isclear(current_cred()->cap_ambient));

	c = prepare_creds();
	// CAP_KILL is still permitted and inheritable, so the refusal below comes from this bit.
	c->securebits |= SECBIT_NO_CAP_AMBIENT_RAISE;
	commit_creds(c);
	EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0), -EPERM);
}

TEST_F(Caps, NiceAndTraceRules)
{
	// A bare task holding root's credentials, copied before the switch to user 1000. Both pointers
	// share the one reference, which put_cred gives back at the end.
	struct task_struct other = {};
	struct cred *oc = prepare_creds();
	other.real_cred = other.cred = oc;

	become(1000, 1000);
	// Root's permitted set is not a subset of an unprivileged caller's.
	EXPECT_EQ(cap_task_setnice(&other, 0), -EPERM);
	EXPECT_EQ(cap_task_setscheduler(&other), -EPERM);
	EXPECT_EQ(cap_task_setioprio(&other, 0), -EPERM);
	EXPECT_EQ(cap_ptrace_access_check(&other, PTRACE_MODE_READ), -EPERM);
	// The roles are reversed here: other would be the tracer, so its capabilities have to cover
	// the caller's.
	EXPECT_EQ(cap_ptrace_traceme(&other), 0) << "root may trace the caller";

	// Edited in place, as these credentials were never committed. An empty set is a subset of any
	// other, so the same requests now pass.
	oc->cap_permitted = cap_empty_set();
	EXPECT_EQ(cap_task_setnice(&other, 0), 0);
	EXPECT_EQ(cap_ptrace_access_check(&other, PTRACE_MODE_READ), 0);
	put_cred(oc);
}

TEST_F(Caps, LowMappingsNeedRawIo)
{
	EXPECT_EQ(mmap_min_addr, 32768ul);
	current->flags &= ~PF_SUPERPRIV;
	// At the limit itself no capability is consulted, and the flag stays clear. One byte lower the
	// check is made and passes for root, which sets the flag.
	EXPECT_EQ(cap_mmap_addr(32768), 0);
	EXPECT_FALSE(current->flags & PF_SUPERPRIV);
	EXPECT_EQ(cap_mmap_addr(32767), 0);
	EXPECT_TRUE(current->flags & PF_SUPERPRIV);
	become(1000, 1000);
	EXPECT_EQ(cap_mmap_addr(32767), -EPERM);
	EXPECT_EQ(cap_mmap_addr(32768), 0);

	// The limit in force is the larger of this setting and the floor of 32768: 0 gives 32768,
	// 65536 gives 65536. It takes effect on update_mmap_min_addr, and the old value is put back
	// because these globals outlive the test.
	unsigned long saved = dac_mmap_min_addr;
	dac_mmap_min_addr = 0;
	update_mmap_min_addr();
	EXPECT_EQ(mmap_min_addr, 32768ul) << "never below the floor";
	dac_mmap_min_addr = 65536;
	update_mmap_min_addr();
	EXPECT_EQ(mmap_min_addr, 65536ul);
	dac_mmap_min_addr = saved;
	update_mmap_min_addr();

	// The result is a yes or no, not an error code: 1 for root, 0 for an ordinary user.
	EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
	become(0, 0);
	EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1);
}

TEST_F(Caps, MmapMinAddrSysctl)
{
	struct ctl_table *row = &mmap_min_addr_table[0];
	EXPECT_STREQ(row->procname, "mmap_min_addr");
	EXPECT_EQ(row->mode, 0644);
	unsigned long saved = dac_mmap_min_addr;
	// The handler takes a writable buffer and updates length and position through pointers, so
	// each write gets its own copy, length and zero offset.
	auto write = [row](const char *text) {
		std::string t = text;
		size_t len = t.size();
		loff_t pos = 0;
		return row->proc_handler(row, 1, t.data(), &len, &pos);
	};
	EXPECT_EQ(write("0"), 0);
	EXPECT_EQ(dac_mmap_min_addr, 0ul);
	EXPECT_EQ(mmap_min_addr, 32768ul) << "never below the floor";
	EXPECT_EQ(write("65536\n"), 0);
	EXPECT_EQ(mmap_min_addr, 65536ul);
	// Text that is no number leaves the earlier value in place.
	EXPECT_EQ(write("x"), -EINVAL);
	EXPECT_EQ(dac_mmap_min_addr, 65536ul);
	char buf[32] = {};
	size_t len = sizeof(buf);
	loff_t pos = 0;
	ASSERT_EQ(row->proc_handler(row, 0, buf, &len, &pos), 0);
	// The read shortens len from 32 to the six bytes produced, newline included.
	EXPECT_EQ(std::string(buf, len), "65536\n");
	{
		cred_test::without_capability unprivileged(CAP_SYS_RAWIO);
		// The refusal comes before the value is stored, so 65536 survives.
		EXPECT_EQ(write("4096"), -EPERM);
		EXPECT_EQ(dac_mmap_min_addr, 65536ul);
	}
	dac_mmap_min_addr = saved;
	update_mmap_min_addr();
}

} // namespace
