// Charging and releasing space and inodes against the dquots of an inode: hard limits, soft
// limits with grace, reservations and their claims, moving an inode's usage on chown, and
// the warnings written to the charging task's terminal.
#include "dquot_internal.h"

#include <ombri/stat.h>

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <ombri/tty_driver.h>

static bool ignore_hardlimit(struct dquot *dquot)
{
	struct mem_dqinfo *info = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];
	return capable(CAP_SYS_RESOURCE) &&
	       (info->dqi_format->qf_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & DQF_ROOT_SQUASH));
}

static void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
	// A hard-limit or too-long warning is given once per episode; a release clears the bit.
	if (warntype == QUOTA_NL_IHARDWARN || warntype == QUOTA_NL_ISOFTLONGWARN) {
		if (test_and_set_bit(DQ_INODES_B, &dquot->dq_flags))
			return;
	} else if (warntype == QUOTA_NL_BHARDWARN || warntype == QUOTA_NL_BSOFTLONGWARN) {
		if (test_and_set_bit(DQ_BLKS_B, &dquot->dq_flags))
			return;
	}
	warn->w_type = (short)warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

int dquot_add_inode_usage(struct dquot *dquot, qsize_t inodes, struct dquot_warn *warn)
{
	qsize_t newinodes = dquot->dq_dqb.dqb_curinodes + inodes;
	int type = dquot->dq_id.type;

	if (!sb_has_quota_limits_enabled(dquot->dq_sb, type) || test_bit(DQ_FAKE_B, &dquot->dq_flags))
		goto add;
	if (dquot->dq_dqb.dqb_ihardlimit && newinodes > dquot->dq_dqb.dqb_ihardlimit && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QUOTA_NL_IHARDWARN);
		return -EDQUOT;
	}
	if (dquot->dq_dqb.dqb_isoftlimit && newinodes > dquot->dq_dqb.dqb_isoftlimit && dquot->dq_dqb.dqb_itime &&
	    ktime_get_real_seconds() >= dquot->dq_dqb.dqb_itime && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QUOTA_NL_ISOFTLONGWARN);
		return -EDQUOT;
	}
	if (dquot->dq_dqb.dqb_isoftlimit && newinodes > dquot->dq_dqb.dqb_isoftlimit && dquot->dq_dqb.dqb_itime == 0) {
		prepare_warning(warn, dquot, QUOTA_NL_ISOFTWARN);
		dquot->dq_dqb.dqb_itime =
			ktime_get_real_seconds() + sb_dqopt(dquot->dq_sb)->info[type].dqi_igrace;
	}
add:
	dquot->dq_dqb.dqb_curinodes = newinodes;
	return 0;
}

int dquot_space_charge(struct dquot *dquot, qsize_t space, qsize_t rsv_space, unsigned int flags,
		       struct dquot_warn *warn)
{
	qsize_t tspace;
	struct super_block *sb = dquot->dq_sb;
	int ret = 0;

	spin_lock(&dquot->dq_dqb_lock);
	if (!sb_has_quota_limits_enabled(sb, dquot->dq_id.type) || test_bit(DQ_FAKE_B, &dquot->dq_flags))
		goto finish;

	tspace = dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace + space + rsv_space;
	if (dquot->dq_dqb.dqb_bhardlimit && tspace > dquot->dq_dqb.dqb_bhardlimit && !ignore_hardlimit(dquot)) {
		if (flags & DQUOT_SPACE_WARN)
			prepare_warning(warn, dquot, QUOTA_NL_BHARDWARN);
		ret = -EDQUOT;
		goto finish;
	}
	if (dquot->dq_dqb.dqb_bsoftlimit && tspace > dquot->dq_dqb.dqb_bsoftlimit && dquot->dq_dqb.dqb_btime &&
	    ktime_get_real_seconds() >= dquot->dq_dqb.dqb_btime && !ignore_hardlimit(dquot)) {
		if (flags & DQUOT_SPACE_WARN)
			prepare_warning(warn, dquot, QUOTA_NL_BSOFTLONGWARN);
		ret = -EDQUOT;
		goto finish;
	}
	if (dquot->dq_dqb.dqb_bsoftlimit && tspace > dquot->dq_dqb.dqb_bsoftlimit && dquot->dq_dqb.dqb_btime == 0) {
		if (flags & DQUOT_SPACE_WARN) {
			prepare_warning(warn, dquot, QUOTA_NL_BSOFTWARN);
			dquot->dq_dqb.dqb_btime =
				ktime_get_real_seconds() + sb_dqopt(sb)->info[dquot->dq_id.type].dqi_bgrace;
		} else {
			// A reservation may never pass the soft limit without a warning.
			ret = -EDQUOT;
			goto finish;
		}
	}
finish:
	// A charge that must not fail still warns and starts the grace above.
	if (flags & DQUOT_SPACE_NOFAIL)
		ret = 0;
	if (!ret) {
		dquot->dq_dqb.dqb_rsvspace += rsv_space;
		dquot->dq_dqb.dqb_curspace += space;
	}
	spin_unlock(&dquot->dq_dqb_lock);
	return ret;
}

static bool negative_usage_allowed(struct dquot *dquot)
{
	return sb_dqopt(dquot->dq_sb)->flags & DQUOT_NEGATIVE_USAGE;
}

void dquot_decr_inodes(struct dquot *dquot, qsize_t number)
{
	if (negative_usage_allowed(dquot) || dquot->dq_dqb.dqb_curinodes >= number)
		dquot->dq_dqb.dqb_curinodes -= number;
	else
		dquot->dq_dqb.dqb_curinodes = 0;
	if (dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit)
		dquot->dq_dqb.dqb_itime = 0;
	clear_bit(DQ_INODES_B, &dquot->dq_flags);
}

void dquot_decr_space(struct dquot *dquot, qsize_t number)
{
	if (negative_usage_allowed(dquot) || dquot->dq_dqb.dqb_curspace >= number)
		dquot->dq_dqb.dqb_curspace -= number;
	else
		dquot->dq_dqb.dqb_curspace = 0;
	if (dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace <= dquot->dq_dqb.dqb_bsoftlimit)
		dquot->dq_dqb.dqb_btime = 0;
	clear_bit(DQ_BLKS_B, &dquot->dq_flags);
}

void dquot_free_reserved_space(struct dquot *dquot, qsize_t number)
{
	if (dquot->dq_dqb.dqb_rsvspace >= number)
		dquot->dq_dqb.dqb_rsvspace -= number;
	else {
		WARN_ON_ONCE(1);
		dquot->dq_dqb.dqb_rsvspace = 0;
	}
	if (dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace <= dquot->dq_dqb.dqb_bsoftlimit)
		dquot->dq_dqb.dqb_btime = 0;
	clear_bit(DQ_BLKS_B, &dquot->dq_flags);
}

static int info_idq_free(struct dquot *dquot, qsize_t inodes)
{
	qsize_t newinodes;
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit ||
	    !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return QUOTA_NL_NOWARN;
	newinodes = dquot->dq_dqb.dqb_curinodes - inodes;
	if (newinodes <= dquot->dq_dqb.dqb_isoftlimit)
		return QUOTA_NL_ISOFTBELOW;
	if (dquot->dq_dqb.dqb_curinodes >= dquot->dq_dqb.dqb_ihardlimit && newinodes < dquot->dq_dqb.dqb_ihardlimit)
		return QUOTA_NL_IHARDBELOW;
	return QUOTA_NL_NOWARN;
}

static int info_bdq_free(struct dquot *dquot, qsize_t space)
{
	qsize_t tspace = dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace;
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || tspace <= dquot->dq_dqb.dqb_bsoftlimit)
		return QUOTA_NL_NOWARN;
	if (tspace - space <= dquot->dq_dqb.dqb_bsoftlimit)
		return QUOTA_NL_BSOFTBELOW;
	if (tspace >= dquot->dq_dqb.dqb_bhardlimit && tspace - space < dquot->dq_dqb.dqb_bhardlimit)
		return QUOTA_NL_BHARDBELOW;
	return QUOTA_NL_NOWARN;
}

static void prepare_release_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
	warn->w_type = (short)warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

// Whether a warning concerns the task that caused it.
static bool need_print_warning(struct dquot_warn *warn)
{
	if (!dquot_print_warnings)
		return false;
	switch (warn->w_dq_id.type) {
	case USRQUOTA:
		return __kuid_val(current_fsuid()) == warn->w_dq_id.id;
	case GRPQUOTA:
		return in_group_p(KGIDT_INIT(warn->w_dq_id.id));
	case PRJQUOTA:
		return true;
	}
	return false;
}

static void tty_write_text(struct tty_struct *tty, const char *msg)
{
	if (!tty->ops || !tty->ops->write)
		return;
	if (tty_write_lock(tty, 0) < 0)
		return;
	tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
	tty_write_unlock(tty);
}

static void print_warning(struct dquot_warn *warn)
{
	static const char *const quotatypes[] = {"user", "group", "project"};
	int warntype = warn->w_type;
	if (warntype == QUOTA_NL_IHARDBELOW || warntype == QUOTA_NL_ISOFTBELOW || warntype == QUOTA_NL_BHARDBELOW ||
	    warntype == QUOTA_NL_BSOFTBELOW || !need_print_warning(warn))
		return;
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return;
	tty_write_text(tty, warn->w_sb->s_id);
	if (warntype == QUOTA_NL_ISOFTWARN || warntype == QUOTA_NL_BSOFTWARN)
		tty_write_text(tty, ": warning, ");
	else
		tty_write_text(tty, ": write failed, ");
	tty_write_text(tty, quotatypes[warn->w_dq_id.type]);
	const char *msg = "";
	switch (warntype) {
	case QUOTA_NL_IHARDWARN:
		msg = " file limit reached.\r\n";
		break;
	case QUOTA_NL_ISOFTLONGWARN:
		msg = " file quota exceeded too long.\r\n";
		break;
	case QUOTA_NL_ISOFTWARN:
		msg = " file quota exceeded.\r\n";
		break;
	case QUOTA_NL_BHARDWARN:
		msg = " block limit reached.\r\n";
		break;
	case QUOTA_NL_BSOFTLONGWARN:
		msg = " block quota exceeded too long.\r\n";
		break;
	case QUOTA_NL_BSOFTWARN:
		msg = " block quota exceeded.\r\n";
		break;
	}
	tty_write_text(tty, msg);
	tty_kref_put(tty);
}

void flush_warnings(struct dquot_warn *warn)
{
	for (int i = 0; i < MAXQUOTAS; i++)
		if (warn[i].w_type != QUOTA_NL_NOWARN)
			print_warning(&warn[i]);
}

static void init_warns(struct dquot_warn *warn)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		warn[cnt].w_type = QUOTA_NL_NOWARN;
}

extern "C" int dquot_alloc_inode(struct inode *inode)
{
	int ret = 0, index;
	struct dquot_warn warn[MAXQUOTAS];

	if (!inode_quota_active(inode))
		return 0;
	init_warns(warn);
	struct dquot **dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		spin_lock(&dquots[cnt]->dq_dqb_lock);
		ret = dquot_add_inode_usage(dquots[cnt], 1, &warn[cnt]);
		spin_unlock(&dquots[cnt]->dq_dqb_lock);
		if (ret) {
			for (cnt--; cnt >= 0; cnt--) {
				if (!dquots[cnt])
					continue;
				spin_lock(&dquots[cnt]->dq_dqb_lock);
				dquot_decr_inodes(dquots[cnt], 1);
				spin_unlock(&dquots[cnt]->dq_dqb_lock);
			}
			break;
		}
	}
	spin_unlock(&inode->i_lock);
	if (!ret)
		mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
	return ret;
}

extern "C" void dquot_free_inode(struct inode *inode)
{
	struct dquot_warn warn[MAXQUOTAS];
	int index;

	if (!inode_quota_active(inode))
		return;
	struct dquot **dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		warn[cnt].w_type = QUOTA_NL_NOWARN;
		if (!dquots[cnt])
			continue;
		spin_lock(&dquots[cnt]->dq_dqb_lock);
		int wtype = info_idq_free(dquots[cnt], 1);
		if (wtype != QUOTA_NL_NOWARN)
			prepare_release_warning(&warn[cnt], dquots[cnt], wtype);
		dquot_decr_inodes(dquots[cnt], 1);
		spin_unlock(&dquots[cnt]->dq_dqb_lock);
	}
	spin_unlock(&inode->i_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}

// Moves bytes between an inode's reserved and used space, in its dquots too: a claim
// (reserved becomes used) or its reverse. More than the dquot holds is a warned
// inconsistency, and only what it holds moves.
static void move_reserved_space(struct inode *inode, qsize_t number, bool claim)
{
	if (!inode_quota_active(inode)) {
		spin_lock(&inode->i_lock);
		if (claim) {
			__inode_sub_rsv_space(inode, number);
			__inode_add_bytes(inode, number);
		} else {
			__inode_add_rsv_space(inode, number);
			__inode_sub_bytes(inode, number);
		}
		spin_unlock(&inode->i_lock);
		return;
	}
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dquot = dquots[cnt];
		if (!dquot)
			continue;
		spin_lock(&dquot->dq_dqb_lock);
		qsize_t *from = claim ? &dquot->dq_dqb.dqb_rsvspace : &dquot->dq_dqb.dqb_curspace;
		qsize_t *to = claim ? &dquot->dq_dqb.dqb_curspace : &dquot->dq_dqb.dqb_rsvspace;
		qsize_t n = number;
		if (WARN_ON_ONCE(*from < n))
			n = *from;
		*to += n;
		*from -= n;
		spin_unlock(&dquot->dq_dqb_lock);
	}
	if (claim) {
		__inode_sub_rsv_space(inode, number);
		__inode_add_bytes(inode, number);
	} else {
		__inode_add_rsv_space(inode, number);
		__inode_sub_bytes(inode, number);
	}
	spin_unlock(&inode->i_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
}

extern "C" int dquot_claim_space_nodirty(struct inode *inode, qsize_t number)
{
	move_reserved_space(inode, number, true);
	return 0;
}

extern "C" void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number)
{
	move_reserved_space(inode, number, false);
}

extern "C" void __dquot_free_space(struct inode *inode, qsize_t number, int flags)
{
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & DQUOT_SPACE_RESERVE;
	int index;

	if (!inode_quota_active(inode)) {
		if (reserve) {
			spin_lock(&inode->i_lock);
			__inode_sub_rsv_space(inode, number);
			spin_unlock(&inode->i_lock);
		} else {
			inode_sub_bytes(inode, number);
		}
		return;
	}
	struct dquot **dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		warn[cnt].w_type = QUOTA_NL_NOWARN;
		struct dquot *dquot = dquots[cnt];
		if (!dquot)
			continue;
		spin_lock(&dquot->dq_dqb_lock);
		int wtype = info_bdq_free(dquot, number);
		if (wtype != QUOTA_NL_NOWARN)
			prepare_release_warning(&warn[cnt], dquot, wtype);
		if (reserve)
			dquot_free_reserved_space(dquot, number);
		else
			dquot_decr_space(dquot, number);
		spin_unlock(&dquot->dq_dqb_lock);
	}
	if (reserve)
		__inode_sub_rsv_space(inode, number);
	else
		__inode_sub_bytes(inode, number);
	spin_unlock(&inode->i_lock);
	if (!reserve)
		mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}

extern "C" int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
	qsize_t cur_space, rsv_space, inode_usage = 1;
	struct dquot *transfer_from[MAXQUOTAS] = {};
	int cnt, ret = 0;
	char is_valid[MAXQUOTAS] = {};
	struct dquot_warn warn_to[MAXQUOTAS];
	struct dquot_warn warn_from_inodes[MAXQUOTAS];
	struct dquot_warn warn_from_space[MAXQUOTAS];

	if (IS_NOQUOTA(inode))
		return 0;
	if (inode->i_sb->dq_op->get_inode_usage) {
		ret = inode->i_sb->dq_op->get_inode_usage(inode, &inode_usage);
		if (ret)
			return ret;
	}
	init_warns(warn_to);
	init_warns(warn_from_inodes);
	init_warns(warn_from_space);

	struct dquot **dquots = i_dquot(inode);
	spin_lock(&dq_data_lock);
	spin_lock(&inode->i_lock);
	if (IS_NOQUOTA(inode)) {
		spin_unlock(&inode->i_lock);
		spin_unlock(&dq_data_lock);
		return 0;
	}
	cur_space = ((qsize_t)inode->i_blocks << 9) + inode->i_bytes;
	rsv_space = inode_reserved_space(inode) ? *inode_reserved_space(inode) : 0;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!transfer_to[cnt])
			continue;
		if (!sb_has_quota_active(inode->i_sb, cnt))
			continue;
		is_valid[cnt] = 1;
		transfer_from[cnt] = dquots[cnt];
		spin_lock(&transfer_to[cnt]->dq_dqb_lock);
		ret = dquot_add_inode_usage(transfer_to[cnt], inode_usage, &warn_to[cnt]);
		spin_unlock(&transfer_to[cnt]->dq_dqb_lock);
		if (ret)
			goto over_quota;
		ret = dquot_space_charge(transfer_to[cnt], cur_space, rsv_space, DQUOT_SPACE_WARN, &warn_to[cnt]);
		if (ret) {
			spin_lock(&transfer_to[cnt]->dq_dqb_lock);
			dquot_decr_inodes(transfer_to[cnt], inode_usage);
			spin_unlock(&transfer_to[cnt]->dq_dqb_lock);
			goto over_quota;
		}
	}

	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!is_valid[cnt])
			continue;
		if (transfer_from[cnt]) {
			struct dquot *from = transfer_from[cnt];
			spin_lock(&from->dq_dqb_lock);
			int w = info_idq_free(from, inode_usage);
			if (w != QUOTA_NL_NOWARN)
				prepare_release_warning(&warn_from_inodes[cnt], from, w);
			w = info_bdq_free(from, cur_space + rsv_space);
			if (w != QUOTA_NL_NOWARN)
				prepare_release_warning(&warn_from_space[cnt], from, w);
			dquot_decr_inodes(from, inode_usage);
			dquot_decr_space(from, cur_space);
			dquot_free_reserved_space(from, rsv_space);
			spin_unlock(&from->dq_dqb_lock);
		}
		dquots[cnt] = transfer_to[cnt];
	}
	spin_unlock(&inode->i_lock);
	spin_unlock(&dq_data_lock);

	mark_all_dquot_dirty(transfer_from);
	mark_all_dquot_dirty(transfer_to);
	flush_warnings(warn_to);
	flush_warnings(warn_from_inodes);
	flush_warnings(warn_from_space);
	// The caller puts the references of the dquots the inode no longer holds.
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (is_valid[cnt])
			transfer_to[cnt] = transfer_from[cnt];
	return 0;
over_quota:
	// Give back what the earlier types took.
	for (cnt--; cnt >= 0; cnt--) {
		if (!is_valid[cnt])
			continue;
		spin_lock(&transfer_to[cnt]->dq_dqb_lock);
		dquot_decr_inodes(transfer_to[cnt], inode_usage);
		dquot_decr_space(transfer_to[cnt], cur_space);
		dquot_free_reserved_space(transfer_to[cnt], rsv_space);
		spin_unlock(&transfer_to[cnt]->dq_dqb_lock);
	}
	spin_unlock(&inode->i_lock);
	spin_unlock(&dq_data_lock);
	flush_warnings(warn_to);
	return ret;
}

// The new owner's dquot of one type; a type turned off meanwhile gives none.
static int transfer_target(struct super_block *sb, struct kqid qid, struct dquot **to)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot)) {
		if (PTR_ERR(dquot) != -ESRCH)
			return (int)PTR_ERR(dquot);
		dquot = nullptr;
	}
	*to = dquot;
	return 0;
}

extern "C" int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
	struct dquot *transfer_to[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	int ret;

	if (!inode_quota_active(inode))
		return 0;
	if ((iattr->ia_valid & ATTR_UID) && !uid_eq(iattr->ia_uid, inode->i_uid)) {
		ret = transfer_target(sb, make_kqid_uid(iattr->ia_uid), &transfer_to[USRQUOTA]);
		if (ret)
			goto out_put;
	}
	if ((iattr->ia_valid & ATTR_GID) && !gid_eq(iattr->ia_gid, inode->i_gid)) {
		ret = transfer_target(sb, make_kqid_gid(iattr->ia_gid), &transfer_to[GRPQUOTA]);
		if (ret)
			goto out_put;
	}
	ret = __dquot_transfer(inode, transfer_to);
out_put:
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(transfer_to[cnt]);
	return ret;
}
