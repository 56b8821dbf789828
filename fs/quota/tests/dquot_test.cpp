// The quota core on a qtest volume with in-memory quota files: charging to the limits with
// grace and terminal warnings, rollback across types and on chown, the dquot cache and the
// states of a type, and what quotactl's operations accept.
#include "quota_fixture.h"

#include "../../../kernel/printk/tests/log_text.h"
#include "../dquot_internal.h"
#include "../../proc/proc_sysctl_internal.h"

#include <ombri/signal_struct.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <ombri/tty_driver.h>

using namespace quota_test;

namespace {

// The task's controlling terminal for a block: a line that keeps what is written to it.
std::string terminal_text;
// Claims the whole count as written, so the caller has nothing left to retry; the text gathers in
// terminal_text until a test or a new terminal clears it.
int term_write(struct tty_struct *, const unsigned char *buf, int count)
{
	terminal_text.append((const char *)buf, (size_t)count);
	return count;
}
const struct tty_operations term_ops = {.write = term_write};

// Puts a bare tty on the current task for as long as the object lives. It has to be made inside
// the task that charges, because it works on current, and the old pointer must come back before
// tty goes out of scope. Making one also empties terminal_text, so earlier messages don't count.
struct terminal {
	struct tty_struct tty = {};
	struct tty_struct *saved;
	terminal()
	{
		terminal_text.clear();
		kref_init(&tty.kref);
		mutex_init(&tty.atomic_write_lock);
		init_waitqueue_head(&tty.write_wait);
		tty.ops = &term_ops;
		saved = current->signal->tty;
		current->signal->tty = &tty;
	}
	~terminal() { current->signal->tty = saved; }
};

// A charging task acts as the file's owner would: no right to pass the limits.
void as_user(uid_t uid, gid_t gid, std::function<void()> fn)
{
	run_in_task([&] {
		cred_test::boot_once();
		cred_test::become(uid, gid);
		fn();
	});
}

// Moves the system's wall clock, not a private one; the tests that compare deadlines set it to
// kEpoch first, which makes the deadlines exact numbers.
void set_now(time64_t sec)
{
	struct timespec64 now = {sec, 0};
	ASSERT_EQ(do_settimeofday64(&now), 0);
}

const time64_t kEpoch = 1800000000;

// Usage may equal the hard limit but not pass it. The refused charges add nothing, so usage is
// still 8192 after three of them, and the message appears for the first one alone.
TEST(QuotaCharge, HardLimitBoundaryAndOneWarningPerEpisode)
{
	as_user(1000, 1000, [] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 8192), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		terminal term;
		struct {
			qsize_t bytes;
			int want;
			size_t warnings; // " block limit reached." seen so far
		} steps[] = {
			{8192, 0, 0},	     // exactly to the hard limit
			{1, -EDQUOT, 1},     // one byte more
			{1, -EDQUOT, 1},     // the same episode: no second warning
			{512, -EDQUOT, 1},
		};
		for (auto &s : steps) {
			EXPECT_EQ(dquot_alloc_space_nodirty(f, s.bytes), s.want) << s.bytes;
			EXPECT_EQ(count_of(terminal_text, " block limit reached."), s.warnings) << terminal_text;
		}
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 8192u);
		EXPECT_EQ(terminal_text, vol.sb->s_id + std::string(": write failed, user block limit reached.\r\n"));
		// Usage drops: the next excess is a new episode.
		dquot_free_space_nodirty(f, 1024);
		// After the drop usage is 7168: 1025 more would make 8193 and is refused with a second
		// message, while 1024 more ends at 8192 and fits.
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1025), -EDQUOT);
		EXPECT_EQ(count_of(terminal_text, " block limit reached."), 2u);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1024), 0);
		// Inodes: the same boundary.
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 0, 0, 2), 0);
		// f already counts as one inode, so g brings the count to the limit of 2 and h is refused.
		// h is put at the end like the others, although it was not charged.
		struct inode *g = vol.charged_file(1000, 1000);
		int err = 0;
		struct inode *h = vol.charged_file(1000, 1000, &err);
		EXPECT_EQ(err, -EDQUOT);
		EXPECT_EQ(count_of(terminal_text, ": write failed, user file limit reached.\r\n"), 1u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_ino_count, 2u);
		dquot_free_space_nodirty(f, 8192);
		dquot_free_inode(g);
		for (struct inode *i : {f, g, h})
			iput(i);
	});
}

// Block grace is 100 seconds here. Usage goes 4096, 4097, 4098: the step past the soft limit is
// granted and sets the deadline, and once the clock reaches the deadline further growth is
// refused.
TEST(QuotaCharge, SoftLimitStartsGraceThenRefusesAfterDeadline)
{
	as_user(1000, 1000, [] {
		set_now(kEpoch);
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1, 100, 100)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 4096, 0), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		terminal term;
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 4096), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_timer, 0) << "at the soft limit: no grace";
		EXPECT_EQ(terminal_text, "");
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_timer, kEpoch + 100);
		EXPECT_EQ(terminal_text, vol.sb->s_id + std::string(": warning, user block quota exceeded.\r\n"));
		set_now(kEpoch + 99);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1), 0) << "the last second of grace";
		set_now(kEpoch + 100);
		terminal_text.clear();
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1), -EDQUOT);
		EXPECT_EQ(terminal_text, vol.sb->s_id + std::string(": write failed, user block quota exceeded too long.\r\n"));
		// Back to the soft limit: the grace ends (usage is 4098 here).
		dquot_free_space_nodirty(f, 1);
		// Usage is 4097, still over the soft limit, so the deadline stays; the next byte freed
		// brings it to 4096 and clears it.
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_timer, kEpoch + 100);
		dquot_free_space_nodirty(f, 1);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_timer, 0);
		dquot_free_space_nodirty(f, 4096);
		iput(f);
	});
}

// A plain charge one byte past the soft limit would be granted and start the grace. A reservation
// is refused there instead, and leaves the timer at 0 and the reserved amount at 4096.
TEST(QuotaCharge, ReservationMayNotPassSoftLimitSilently)
{
	as_user(1000, 1000, [] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 4096, 0), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		EXPECT_EQ(__dquot_alloc_space(f, 4096, DQUOT_SPACE_RESERVE), 0);
		EXPECT_EQ(__dquot_alloc_space(f, 1, DQUOT_SPACE_RESERVE), -EDQUOT);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_timer, 0) << "no grace started";
		EXPECT_EQ(QT_I(f)->reserved, 4096);
		// The claim moves reserved to used; the inode's bytes follow.
		EXPECT_EQ(dquot_claim_space_nodirty(f, 4096), 0);
		EXPECT_EQ(QT_I(f)->reserved, 0);
		EXPECT_EQ(((qsize_t)f->i_blocks * 512 + f->i_bytes), 4096);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 4096u);
		dquot_free_space_nodirty(f, 4096);
		iput(f);
	});
}

// The second charge would take the user to 3072 of 1 MiB and the group to 3072 of 2048. The
// group's refusal must leave no trace in the user's usage, or it would drift apart from the file's
// own byte count.
TEST(QuotaCharge, GroupRefusalLeavesUserCharge)
{
	as_user(1000, 1000, [] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 1 << 20), 0);
		ASSERT_EQ(set_limits(vol.sb, GRPQUOTA, 1000, 0, 2048), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 2048), 0);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1024), -EDQUOT);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 2048u);
		EXPECT_EQ(get(vol.sb, GRPQUOTA, 1000).d_space, 2048u);
		EXPECT_EQ(((qsize_t)f->i_blocks * 512 + f->i_bytes), 2048);
		dquot_free_space_nodirty(f, 2048);
		iput(f);
	});
}

// The file carries 8192 bytes and one inode. The new owner's limit of 4096 refuses the move, and
// then the inode must not have moved either, although no inode limit stood in its way. With a
// limit of 8192 the same transfer fits exactly and moves both.
TEST(QuotaCharge, ChownMovesUsageOrLeavesBothUsersAsTheyWere)
{
	run_in_task([] {
		cred_test::boot_once();
		cred_test::become(0, 0);
		// Uid 0 may pass limits through this capability, so without dropping it the transfer that
		// has to be refused would go through.
		cred_test::without_capability nores(CAP_SYS_RESOURCE);
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 2000, 0, 4096), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		ASSERT_EQ(dquot_alloc_space_nodirty(f, 8192), 0);
		struct iattr ia = {};
		ia.ia_valid = ATTR_UID;
		ia.ia_uid = KUIDT_INIT(2000);
		EXPECT_EQ(dquot_transfer(f, &ia), -EDQUOT);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 8192u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_ino_count, 1u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 2000).d_space, 0u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 2000).d_ino_count, 0u);
		// Room made: the transfer moves the file's inode and bytes.
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 2000, 0, 8192), 0);
		EXPECT_EQ(dquot_transfer(f, &ia), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 0u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_ino_count, 0u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 2000).d_space, 8192u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 2000).d_ino_count, 1u);
		dquot_free_space_nodirty(f, 8192);
		dquot_free_inode(f);
		iput(f);
	});
}

// The switch affects the message and not the result: 1025 bytes against 1024 are refused either
// way. The second half has the switch on again and charges a file of uid 1001 from a task of uid
// 1000, which is refused silently too.
TEST(QuotaCharge, WarningsSwitchSilencesTerminalNotRefusal)
{
	as_user(1000, 1000, [] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 1024), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		terminal term;
		dquot_print_warnings = 0;
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1025), -EDQUOT);
		// The switch is global, so it goes back to 1 before the next charge; the sysctl test also
		// expects to read 1.
		dquot_print_warnings = 1;
		EXPECT_EQ(terminal_text, "");
		// Another user's refusal is not this user's business either.
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1001, 0, 1024), 0);
		struct inode *g = vol.charged_file(1001, 1000);
		EXPECT_EQ(dquot_alloc_space_nodirty(g, 1025), -EDQUOT);
		EXPECT_EQ(terminal_text, "");
		iput(f);
		iput(g);
	});
}

TEST(QuotaCharge, CapableCallerPassesLimits)
{
	run_in_task([] {
		cred_test::boot_once();
		cred_test::become(0, 0);
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 1024), 0);
		struct inode *f = vol.charged_file(1000, 1000);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 4096), 0);
		{
			// The capability is missing for this block alone. Usage is already 4096 against a
			// limit of 1024, so even one byte is refused.
			cred_test::without_capability nores(CAP_SYS_RESOURCE);
			EXPECT_EQ(dquot_alloc_space_nodirty(f, 1), -EDQUOT);
		}
		dquot_free_space_nodirty(f, 4096);
		iput(f);
	});
}

// Both tasks ask for an id that has not been used before, so both may try to create it. They must
// end with one pointer and a count of 2, one reference each; two copies would split the usage of
// the id. Three ids give the race three fresh chances.
TEST(DquotCache, TwoTasksTakingOneNewIdGetOneDquot)
{
	volume *vol = nullptr;
	run_in_task([&] {
		vol = new volume;
		ASSERT_EQ(vol->quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
	});
	ASSERT_NE(vol, nullptr);
	for (qid_t id : {5000u, 5001u, 5002u}) {
		struct dquot *got[2] = {};
		sim_task a, b;
		a.start(2, [&] { got[0] = dqget(vol->sb, make_kqid(nullptr, USRQUOTA, id)); });
		b.start(3, [&] { got[1] = dqget(vol->sb, make_kqid(nullptr, USRQUOTA, id)); });
		ASSERT_TRUE(a.finish(600));
		ASSERT_TRUE(b.finish(600));
		ASSERT_FALSE(IS_ERR(got[0]));
		ASSERT_FALSE(IS_ERR(got[1]));
		EXPECT_EQ(got[0], got[1]);
		EXPECT_EQ(atomic_read(&got[0]->dq_count), 2);
		run_in_task([&] {
			dqput(got[0]);
			dqput(got[1]);
		});
	}
	run_in_task([&] {
		EXPECT_EQ(PTR_ERR(dqget(vol->sb, make_kqid(nullptr, USRQUOTA, (qid_t)-1))), -EINVAL);
		EXPECT_EQ(PTR_ERR(dqget(vol->sb, make_kqid(nullptr, GRPQUOTA, 1))), -ESRCH) << "group quota is off";
		delete vol;
	});
}

// While suspended the type gives out no dquots, so 4096 bytes pass a limit of 1024. They are freed
// again before the resume. Both changes of state are made with s_umount held for writing.
TEST(DquotCache, SuspendedTypeIsSearchFailureAndResumeKeepsLimits)
{
	as_user(1000, 1000, [] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 1024), 0);
		down_write(&vol.sb->s_umount);
		EXPECT_EQ(dquot_suspend(vol.sb, USRQUOTA), 0);
		up_write(&vol.sb->s_umount);
		EXPECT_EQ(PTR_ERR(dqget(vol.sb, make_kqid(nullptr, USRQUOTA, 1000))), -ESRCH);
		struct inode *f = vol.charged_file(1000, 1000);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 4096), 0) << "nothing enforced while suspended";
		dquot_free_space_nodirty(f, 4096);
		iput(f);
		down_write(&vol.sb->s_umount);
		EXPECT_EQ(dquot_resume(vol.sb, USRQUOTA), 0);
		up_write(&vol.sb->s_umount);
		EXPECT_TRUE(sb_has_quota_limits_enabled(vol.sb, USRQUOTA));
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_spc_hardlimit, 1024u) << "the limit came back from the file";
		f = vol.charged_file(1000, 1000);
		EXPECT_EQ(dquot_alloc_space_nodirty(f, 1025), -EDQUOT);
		iput(f);
	});
}

// Marking twice before the put still gives one write. In the second half the write fails, and the
// put must log it, drop the last reference and clear the dirty bit all the same.
TEST(DquotCache, LastPutWritesDirtyDquotOnceAndFailureStillReleases)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		struct dquot *d = dqget(vol.sb, make_kqid(nullptr, USRQUOTA, 42));
		ASSERT_FALSE(IS_ERR(d));
		unsigned long writes = dqstats_read(DQST_WRITES);
		spin_lock(&d->dq_dqb_lock);
		d->dq_dqb.dqb_curinodes = 3;
		spin_unlock(&d->dq_dqb_lock);
		mark_dquot_dirty(d);
		mark_dquot_dirty(d);
		dqput(d);
		EXPECT_EQ(dqstats_read(DQST_WRITES) - writes, 1u);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 42).d_ino_count, 3u);

		d = dqget(vol.sb, make_kqid(nullptr, USRQUOTA, 42));
		ASSERT_FALSE(IS_ERR(d));
		spin_lock(&d->dq_dqb_lock);
		d->dq_dqb.dqb_curinodes = 4;
		spin_unlock(&d->dq_dqb_lock);
		mark_dquot_dirty(d);
		vol.v()->fail_writes = -EIO;
		std::string log = captured([&] { dqput(d); });
		vol.v()->fail_writes = 0;
		EXPECT_EQ(count_of(log, "Quota error (device " + std::string(vol.sb->s_id) +
					       "): dqput: Can't write quota structure (error -5). Quota may get out of sync!"),
			  1u)
			<< log;
		// Reading d after its last put relies on an unused dquot staying parked in the cache until
		// it is reclaimed.
		EXPECT_EQ(atomic_read(&d->dq_count), 0);
		EXPECT_FALSE(test_bit(DQ_MOD_B, &d->dq_flags));
	});
}

// make_inode attaches no dquot, so the reservation is known to the inode alone and the user's
// usage reads 0 after quota goes on. dquot_initialize must bring the 4096 bytes with it; otherwise
// the later free would take away what was not added.
TEST(DquotCache, ReservationMadeBeforeQuotaOnComesInAtInitialize)
{
	run_in_task([] {
		volume vol;
		struct inode *f = vol.make_inode(S_IFREG | 0644, KUIDT_INIT(1000), KGIDT_INIT(1000));
		ASSERT_EQ(__dquot_alloc_space(f, 4096, DQUOT_SPACE_RESERVE), 0);
		qsize_t rsv = QT_I(f)->reserved;
		EXPECT_EQ(rsv, 4096);
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 0u);
		ASSERT_EQ(dquot_initialize(f), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, (u64)rsv);
		__dquot_free_space(f, rsv, DQUOT_SPACE_RESERVE);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1000).d_space, 0u);
		iput(f);
	});
}

// Usage can't be switched off while limits stay on, and the suspended flag can't be combined with
// either of them. After these refusals the type must still be running.
TEST(QuotaState, RefusedStateChanges)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		struct {
			unsigned int flags;
			int want;
		} offs[] = {
			{DQUOT_USAGE_ENABLED, -EINVAL},
			{DQUOT_SUSPENDED | DQUOT_LIMITS_ENABLED, -EINVAL},
			{DQUOT_SUSPENDED | DQUOT_USAGE_ENABLED, -EINVAL},
		};
		for (auto &o : offs)
			EXPECT_EQ(vol.quota_off(USRQUOTA, o.flags), o.want) << o.flags;
		EXPECT_TRUE(sb_has_quota_active(vol.sb, USRQUOTA));
		EXPECT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), -EBUSY);
		EXPECT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1), 3), -ESRCH) << "no such format";
		EXPECT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(USRQUOTA, 1)), -EINVAL) << "a user file as group file";
		EXPECT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 0)), -EINVAL) << "revision 0 as format 4";
		EXPECT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1), QFMT_VFS_V0), -EINVAL);
		EXPECT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1), QFMT_VFS_V1, DQUOT_LIMITS_ENABLED), -EINVAL);
		// Limits only go: the type stays loaded for usage.
		EXPECT_EQ(vol.quota_off(USRQUOTA, DQUOT_LIMITS_ENABLED), 0);
		EXPECT_TRUE(sb_has_quota_usage_enabled(vol.sb, USRQUOTA));
		EXPECT_FALSE(sb_has_quota_limits_enabled(vol.sb, USRQUOTA));
	});
}

// User quota runs on revision 0 and group quota on revision 1, so one test covers the limit ranges
// of both. The user file carries grace times of 50 seconds for blocks and 60 for inodes.
TEST(QuotaState, SetDqblkLimitsAndGrace)
{
	run_in_task([] {
		set_now(kEpoch);
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 0, 50, 60), QFMT_VFS_V0), 0);
		ASSERT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1), QFMT_VFS_V1), 0);
		struct kqid u7 = make_kqid(nullptr, USRQUOTA, 7);
		struct qc_dqblk d = {};
		d.d_fieldmask = QC_SPACE | QC_INO_COUNT;
		d.d_space = 8192;
		d.d_ino_count = 5;
		ASSERT_EQ(dquot_set_dqblk(vol.sb, u7, &d), 0);
		// Limits set under the usage start the grace.
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 7, 4096, 0, 2, 0), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 7).d_spc_timer, kEpoch + 50);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 7).d_ino_timer, kEpoch + 60);
		// A soft limit over the usage ends it.
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 7, 8192, 0, 5, 0), 0);
		// The new limits equal the usage of 8192 bytes and 5 inodes; being at the limit is enough
		// to end the grace.
		EXPECT_EQ(get(vol.sb, USRQUOTA, 7).d_spc_timer, 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 7).d_ino_timer, 0);
		// Revision 0 ends at 0xffffffff units of 1 KiB, which is 0x3fffffffc00 bytes; one byte
		// more is out of range. Revision 1 ends at the largest signed 64-bit number.
		struct {
			int type;
			u64 hard;
			int want;
		} ranges[] = {
			{USRQUOTA, 0x3fffffffc00ull, 0},
			{USRQUOTA, 0x3fffffffc01ull, -ERANGE},
			{GRPQUOTA, 0x7fffffffffffffffull, 0},
			{GRPQUOTA, 0x8000000000000000ull, -ERANGE},
		};
		for (auto &r : ranges)
			EXPECT_EQ(set_limits(vol.sb, r.type, 7, 0, r.hard), r.want) << std::hex << r.hard;
		// The largest limit rounds up to 2^53 units on disk and reads back as itself.
		struct dquot *g7 = dqget(vol.sb, make_kqid(nullptr, GRPQUOTA, 7));
		ASSERT_FALSE(IS_ERR(g7));
		// Called directly so that the value comes from the file through v2_qbtos and not from the
		// cached dquot.
		ASSERT_EQ(vol.sb->s_dquot.ops[GRPQUOTA]->read_dqblk(g7), 0);
		EXPECT_EQ(g7->dq_dqb.dqb_bhardlimit, 0x7fffffffffffffffLL);
		dqput(g7);
		d = {};
		d.d_fieldmask = QC_RT_SPC_HARD;
		EXPECT_EQ(dquot_set_dqblk(vol.sb, u7, &d), -EINVAL);
		// Grace times of a type.
		struct qc_info ii = {};
		ii.i_fieldmask = QC_SPC_TIMER;
		ii.i_spc_timelimit = 77;
		EXPECT_EQ(dquot_set_dqinfo(vol.sb, USRQUOTA, &ii), 0);
		// Offset 8 is dqi_bgrace, the first field after the 8-byte header.
		EXPECT_EQ(get32(vol.v()->file[USRQUOTA], 8), 77u) << "written through at once";
		ii.i_fieldmask = QC_SPC_WARNS;
		EXPECT_EQ(dquot_set_dqinfo(vol.sb, USRQUOTA, &ii), -EINVAL);
		ii.i_fieldmask = QC_FLAGS;
		ii.i_flags = QCI_ROOT_SQUASH;
		EXPECT_EQ(dquot_set_dqinfo(vol.sb, USRQUOTA, &ii), -EINVAL) << "root squash is the old format's";
		ii.i_fieldmask = QC_SPC_TIMER;
		EXPECT_EQ(dquot_set_dqinfo(vol.sb, PRJQUOTA, &ii), -ESRCH);
		struct qc_state st;
		ASSERT_EQ(dquot_get_state(vol.sb, &st), 0);
		EXPECT_EQ(st.s_state[USRQUOTA].flags, (unsigned)(QCI_ACCT_ENABLED | QCI_LIMITS_ENFORCED | QCI_SYSFILE));
		EXPECT_EQ(st.s_state[USRQUOTA].spc_timelimit, 77u);
		EXPECT_EQ(st.s_state[PRJQUOTA].flags, 0u);
	});
}

// A row of the sysctl tree by its path under /proc/sys.
struct ctl_table *sysctl_row(const std::string &path)
{
	struct ctl_dir *dir = &sysctl_default_root.default_set.dir;
	size_t start = 0;
	// Goes down one name at a time: fs, then quota, then the file. The last name returns its row
	// and a missing one returns null at whatever level. A name before the last has to be a
	// directory for container_of to be right.
	for (;;) {
		size_t end = path.find('/', start);
		size_t stop = end == std::string::npos ? path.size() : end;
		struct ctl_table_header *head;
		spin_lock(&sysctl_tree_lock);
		struct ctl_table *e = sysctl_find_entry(&head, dir, path.c_str() + start, stop - start);
		spin_unlock(&sysctl_tree_lock);
		if (!e || end == std::string::npos)
			return e;
		dir = container_of(head, struct ctl_dir, header);
		start = end + 1;
	}
}

std::string sysctl_text(struct ctl_table *e)
{
	char buf[64] = {};
	// len goes in as the room in buf and comes back as the number of bytes produced, which sets
	// the length of the string.
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	EXPECT_EQ(e->proc_handler(e, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

// The counters are global and run on across tests, so changes are compared and not totals. The
// first get misses the cache and the second hits, giving two lookups and one hit.
TEST(QuotaStatistics, SysctlFilesShowTheCounters)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		unsigned long lookups = dqstats_read(DQST_LOOKUPS), hits = dqstats_read(DQST_CACHE_HITS);
		get(vol.sb, USRQUOTA, 9);
		get(vol.sb, USRQUOTA, 9);
		EXPECT_EQ(dqstats_read(DQST_LOOKUPS) - lookups, 2u);
		EXPECT_EQ(dqstats_read(DQST_CACHE_HITS) - hits, 1u) << "the second finds the parked dquot";
		EXPECT_GE(dqstats_read(DQST_FREE_DQUOTS), 1u);
		struct {
			const char *name;
			umode_t mode;
		} files[] = {{"lookups", 0444},	 {"drops", 0444},	     {"reads", 0444},
			     {"writes", 0444},	 {"cache_hits", 0444},	     {"allocated_dquots", 0444},
			     {"free_dquots", 0444}, {"syncs", 0444},	     {"warnings", 0644}};
		for (auto &f : files) {
			struct ctl_table *e = sysctl_row(std::string("fs/quota/") + f.name);
			ASSERT_NE(e, nullptr) << f.name;
			EXPECT_EQ(e->mode, f.mode) << f.name;
		}
		EXPECT_EQ(sysctl_text(sysctl_row("fs/quota/cache_hits")), std::to_string(dqstats_read(DQST_CACHE_HITS)) + "\n");
		EXPECT_EQ(sysctl_text(sysctl_row("fs/quota/warnings")), "1\n");
		// The shrinker frees parked dquots from the head of the free list.
		unsigned long freed = dquot_free_unused(1);
		EXPECT_EQ(freed, 1u);
	});
}

} // namespace
