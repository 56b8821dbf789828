#include <gtest/gtest.h>

#include "cred_fixture.h"
#include <ombri/errno.h>
#include <ombri/sched_coredump.h>
#include <uapi/ombri/sched.h>

using cred_test::Creds;
using cred_test::become;

namespace {

// A new task as fork leaves it before its credentials are copied: sharing the parent's.
struct task_struct new_child()
{
	// The pointers are borrowed: no reference is taken here, so exit_creds may run on this task
	// only after copy_creds has succeeded.
	struct task_struct child = {};
	child.real_cred = current->real_cred;
	child.cred = current->cred;
	return child;
}

TEST_F(Creds, ThreadCloneSharesTheRecord)
{
	become(1000, 1000);
	const struct cred *parent = current_cred();
	int usage = atomic_read(&parent->usage);
	int procs = atomic_read(&parent->user->processes);

	struct task_struct child = new_child();
	ASSERT_EQ(copy_creds(&child, CLONE_THREAD | CLONE_VM), 0);
	EXPECT_EQ(child.cred, parent);
	EXPECT_EQ(child.real_cred, parent);
	// One reference for each of the child's two pointers, cred and real_cred.
	EXPECT_EQ(atomic_read(&parent->usage), usage + 2);
	EXPECT_EQ(atomic_read(&parent->user->processes), procs + 1);

	struct task_struct proc = new_child();
	ASSERT_EQ(copy_creds(&proc, 0), 0);
	EXPECT_NE(proc.cred, parent);
	EXPECT_EQ(proc.cred, proc.real_cred);
	// The new record belongs to the child alone, and its two pointers account for both references.
	EXPECT_EQ(atomic_read(&proc.cred->usage), 2);
	EXPECT_TRUE(uid_eq(proc.cred->uid, KUIDT_INIT(1000)));
	EXPECT_EQ(proc.cred->user, parent->user);
	EXPECT_EQ(atomic_read(&parent->user->processes), procs + 2);

	// Release gives it all back (the release step lowers processes itself).
	atomic_sub(2, &parent->user->processes);
	exit_creds(&child);
	exit_creds(&proc);
	EXPECT_EQ(atomic_read(&parent->usage), usage);
	EXPECT_EQ(atomic_read(&parent->user->processes), procs);
}

TEST_F(Creds, NewUserNamespaceCloneIsRefused)
{
	const struct cred *parent = current_cred();
	int usage = atomic_read(&parent->usage);
	struct task_struct child = new_child();
	// The fixture made the caller root with every capability, so this refusal is not about missing
	// privilege.
	EXPECT_EQ(copy_creds(&child, CLONE_NEWUSER), -EINVAL);
	EXPECT_EQ(atomic_read(&parent->usage), usage);
	EXPECT_EQ(child.cred, parent) << "a failed copy leaves the child as it was";
}

TEST_F(Creds, CommitMovesTheProcessCountBetweenUsers)
{
	become(2000, 2000);
	// The commit drops the old record and its hold on this user; the extra reference keeps the
	// count readable afterwards.
	struct user_struct *old_user = get_uid(current_user());
	int old_procs = atomic_read(&old_user->processes);
	struct user_struct *nu = alloc_uid(KUIDT_INIT(2001));
	int new_procs = atomic_read(&nu->processes);

	struct cred *new_ = prepare_creds();
	ASSERT_NE(new_, nullptr);
	EXPECT_EQ(atomic_read(&new_->usage), 1);
	free_uid(new_->user);
	// The reference from alloc_uid passes to the record here, which is why only old_user is freed
	// at the end.
	new_->user = nu;
	new_->uid = KUIDT_INIT(2001);
	// Kept for its address alone: the commit may free the record it points to.
	const struct cred *before = current_cred();
	EXPECT_EQ(commit_creds(new_), 0);
	EXPECT_EQ(current->cred, new_);
	EXPECT_EQ(current->real_cred, new_);
	EXPECT_NE(current_cred(), before);
	EXPECT_EQ(atomic_read(&nu->processes), new_procs + 1);
	EXPECT_EQ(atomic_read(&old_user->processes), old_procs - 1);
	free_uid(old_user);
}

TEST_F(Creds, IdentityChangeClearsParentDeathSignalAndDumpMode)
{
	struct mm_struct mm = {};
	set_dumpable(&mm, SUID_DUMP_USER);
	current->mm = &mm;
	current->pdeath_signal = 9;

	// Only the groups change: the task keeps its signal and dump mode.
	struct cred *new_ = prepare_creds();
	set_groups(new_, groups_alloc(0));
	// set_groups took a reference of its own, so this drops the one from groups_alloc, reached
	// through the pointer just stored.
	put_group_info(new_->group_info);
	commit_creds(new_);
	EXPECT_EQ(current->pdeath_signal, 9);
	EXPECT_EQ(get_dumpable(&mm), SUID_DUMP_USER);

	new_ = prepare_creds();
	new_->fsgid = KGIDT_INIT(5);
	commit_creds(new_);
	EXPECT_EQ(current->pdeath_signal, 0);
	EXPECT_EQ(get_dumpable(&mm), suid_dumpable);

	// Shrinking permitted counts too; growing it back is not possible here anyway.
	set_dumpable(&mm, SUID_DUMP_USER);
	// The previous commit zeroed the signal, so it has to be set again before the next one.
	current->pdeath_signal = 9;
	new_ = prepare_creds();
	cap_lower(new_->cap_permitted, CAP_KILL);
	commit_creds(new_);
	EXPECT_EQ(current->pdeath_signal, 9) << "a subset of the old permitted set is no change of privilege";
	// mm lives on this stack frame, so the task must let go of it before the test returns.
	current->mm = nullptr;
}

TEST_F(Creds, OverrideAndRevert)
{
	const struct cred *mine = current_cred();
	struct cred *other = prepare_kernel_cred(nullptr);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(other->jit_keyring, KEY_REQKEY_DEFL_THREAD_KEYRING);
	const struct cred *old = override_creds(other);
	EXPECT_EQ(old, mine);
	EXPECT_EQ(current->cred, other);
	EXPECT_EQ(current->real_cred, mine) << "others still see the task as it is";
	// One reference from prepare_kernel_cred and one from the override; revert_creds gives back
	// only the second.
	EXPECT_EQ(atomic_read(&other->usage), 2);
	revert_creds(old);
	EXPECT_EQ(current->cred, mine);
	EXPECT_EQ(atomic_read(&other->usage), 1);
	put_cred(other);
}

TEST_F(Creds, GetTaskCredTakesAReference)
{
	const struct cred *c = get_task_cred(current);
	EXPECT_EQ(c, current->real_cred);
	// The task's two pointers hold two, and the look-up adds the third.
	EXPECT_EQ(atomic_read(&c->usage), 3);
	put_cred(c);
}

// Returns a sorted list whose single reference belongs to the caller, who must put it.
struct group_info *groups_of(std::initializer_list<gid_t> gids)
{
	struct group_info *gi = groups_alloc((int)gids.size());
	int i = 0;
	for (gid_t g : gids)
		gi->gid[i++] = KGIDT_INIT(g);
	groups_sort(gi);
	return gi;
}

TEST_F(Creds, GroupsSortAndSearch)
{
	struct group_info *gi = groups_of({40, 7, 0xffff0000u, 12, 7});
	EXPECT_EQ(gi->gid[0].val, 7u);
	// As a signed number 0xffff0000 is -65536 and would sort first instead of last.
	EXPECT_EQ(gi->gid[4].val, 0xffff0000u) << "compared unsigned";
	for (gid_t g : {7u, 12u, 40u, 0xffff0000u})
		EXPECT_EQ(groups_search(gi, KGIDT_INIT(g)), 1) << g;
	// The misses fall below the first entry, between 7 and 12, between 40 and 0xffff0000, and
	// above the last.
	for (gid_t g : {0u, 8u, 41u, 0xffffffffu})
		EXPECT_EQ(groups_search(gi, KGIDT_INIT(g)), 0) << g;
	EXPECT_EQ(groups_search(nullptr, KGIDT_INIT(7)), 0);

	become(1000, 300);
	set_current_groups(gi);
	put_group_info(gi);
	EXPECT_EQ(in_group_p(KGIDT_INIT(12)), 1);
	// 300 is not in the list; it matches through the gid that become installed.
	EXPECT_EQ(in_group_p(KGIDT_INIT(300)), 1);
	EXPECT_EQ(in_group_p(KGIDT_INIT(301)), 0);
	struct cred *new_ = prepare_creds();
	// Only the fs gid moves to 301 while the effective gid stays 300, which separates the two
	// checks below.
	new_->fsgid = KGIDT_INIT(301);
	commit_creds(new_);
	EXPECT_EQ(in_group_p(KGIDT_INIT(301)), 1) << "the fs gid";
	EXPECT_EQ(in_egroup_p(KGIDT_INIT(301)), 0);
	EXPECT_EQ(in_egroup_p(KGIDT_INIT(300)), 1) << "the effective gid";
}

TEST_F(Creds, FsCompare)
{
	struct cred a = init_cred, b = init_cred;
	// Two distinct empty lists, so that equality cannot come from comparing the same pointer.
	struct group_info *none1 = groups_alloc(0), *none2 = groups_alloc(0);
	struct group_info *one = groups_of({5}), *two = groups_of({5, 6}), *other = groups_of({4, 9});
	a.group_info = none1;
	b.group_info = none2;
	EXPECT_EQ(cred_fscmp(&a, &b), 0) << "equal fs ids, no groups";
	EXPECT_EQ(cred_fscmp(&a, &a), 0);

	// Every row but the last differs in one respect: fs uid, fs gid or groups. A null list sorts
	// before a real one and {5} before the longer {5, 6}; at equal length the entries decide, so
	// {5, 6} against {4, 9} gives 1 because 5 is above 4.
	struct Case {
		uid_t afsuid, bfsuid;
		gid_t afsgid, bfsgid;
		struct group_info *ag, *bg;
		int want;
	} cases[] = {
		{1, 2, 0, 0, none1, none2, -1}, {3, 2, 0, 0, none1, none2, 1},	{0, 0, 1, 2, none1, none2, -1},
		{0, 0, 2, 1, none1, none2, 1},	{0, 0, 0, 0, one, two, -1},	{0, 0, 0, 0, two, one, 1},
		{0, 0, 0, 0, nullptr, one, -1}, {0, 0, 0, 0, one, nullptr, 1}, {0, 0, 0, 0, two, other, 1},
		{0, 0, 0, 0, other, two, -1},	{0, 0, 0, 0, one, one, 0},
	};
	for (const auto &c : cases) {
		a.fsuid = KUIDT_INIT(c.afsuid);
		b.fsuid = KUIDT_INIT(c.bfsuid);
		a.fsgid = KGIDT_INIT(c.afsgid);
		b.fsgid = KGIDT_INIT(c.bfsgid);
		a.group_info = c.ag;
		b.group_info = c.bg;
		EXPECT_EQ(cred_fscmp(&a, &b), c.want) << &c - cases;
	}
	// a and b are plain stack copies that took no references, so each list still has just the one
	// from its allocation.
	for (auto *g : {none1, none2, one, two, other})
		put_group_info(g);
}

} // namespace
