// The quotactl system call: the device path resolved to its mounted super block under the
// lock the command needs, the caller's rights, the records of the classic and the extended
// command families converted to and from the in-kernel ones, and the quota-id operations.
#include "dquot_internal.h"

#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/namei.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

#include <stddef.h>

// These records cross the system call boundary by plain copy, so a shifted field or changed size
// would misread the caller's data or write past its buffer. The asserts turn such a change into a
// build failure.
static_assert(sizeof(struct if_dqblk) == 72);
static_assert(offsetof(struct if_dqblk, dqb_valid) == 64);
static_assert(sizeof(struct if_nextdqblk) == 72);
// The id sits in the four bytes after dqb_valid, inside the 72 bytes that if_dqblk also spans.
// quota_getquota relies on this when it fills this record through an if_dqblk pointer.
static_assert(offsetof(struct if_nextdqblk, dqb_id) == 68);
static_assert(sizeof(struct if_dqinfo) == 24);
static_assert(offsetof(struct if_dqinfo, dqi_valid) == 20);
static_assert(sizeof(struct fs_disk_quota) == 112);
static_assert(offsetof(struct fs_disk_quota, d_itimer) == 56);
static_assert(offsetof(struct fs_disk_quota, d_rtb_hardlimit) == 72);
static_assert(offsetof(struct fs_disk_quota, d_rtbtimer) == 96);
static_assert(offsetof(struct fs_disk_quota, d_padding4) == 104);
static_assert(sizeof(struct fs_qfilestat) == 24);
static_assert(sizeof(struct fs_quota_stat) == 80);
static_assert(offsetof(struct fs_quota_stat, qs_flags) == 2);
static_assert(offsetof(struct fs_quota_stat, qs_pad) == 4);
static_assert(offsetof(struct fs_quota_stat, qs_uquota) == 8);
static_assert(offsetof(struct fs_quota_stat, qs_gquota) == 32);
static_assert(offsetof(struct fs_quota_stat, qs_incoredqs) == 56);
static_assert(offsetof(struct fs_quota_stat, qs_bwarnlimit) == 72);
static_assert(sizeof(struct fs_quota_statv) == 160);
static_assert(offsetof(struct fs_quota_statv, qs_incoredqs) == 4);
// The project slot lies where the older fs_quota_stat keeps qs_incoredqs, so the two records can't
// be read as one another; the version byte tells them apart.
static_assert(offsetof(struct fs_quota_statv, qs_pquota) == 56);
static_assert(offsetof(struct fs_quota_statv, qs_btimelimit) == 80);
static_assert(offsetof(struct fs_quota_statv, qs_pad2) == 96);

// Quota ids: one id space, so the namespaces are accepted and ignored. Only the three
// types reach these (quotactl refuses others first): another is a broken invariant.
static void qid_check(struct kqid q) { BUG_ON(q.type > PRJQUOTA); }
// Type and id must both match: user 5 and group 5 are different quotas.
extern "C" bool qid_eq(struct kqid left, struct kqid right)
{
	qid_check(left);
	qid_check(right);
	return left.type == right.type && left.id == right.id;
}
EXPORT_SYMBOL(qid_eq);
// Orders by type before id, so user 900 sorts ahead of group 5.
extern "C" bool qid_lt(struct kqid left, struct kqid right)
{
	qid_check(left);
	qid_check(right);
	if (left.type < right.type)
		return true;
	if (left.type > right.type)
		return false;
	return left.id < right.id;
}
EXPORT_SYMBOL(qid_lt);
extern "C" qid_t from_kqid(struct user_namespace *, struct kqid qid)
{
	qid_check(qid);
	return qid.id;
}
EXPORT_SYMBOL(from_kqid);
extern "C" qid_t from_kqid_munged(struct user_namespace *ns, struct kqid qid)
{
	// An invalid id shows as the overflow id of its kind.
	switch (qid.type) {
	case USRQUOTA:
		return from_kuid_munged(ns, KUIDT_INIT(qid.id));
	case GRPQUOTA:
		return from_kgid_munged(ns, KGIDT_INIT(qid.id));
	case PRJQUOTA:
		return qid.id == (qid_t)-1 ? 65534 : qid.id;
	default:
		BUG();
	}
}
EXPORT_SYMBOL(from_kqid_munged);
// The largest qid_t value is reserved to mean no id, so no quota can belong to it.
extern "C" bool qid_valid(struct kqid qid)
{
	qid_check(qid);
	return qid.id != (qid_t)-1;
}
EXPORT_SYMBOL(qid_valid);
// The type isn't checked here. A wrong one is caught later, by the qid_check in the functions that
// take the finished id.
extern "C" struct kqid make_kqid(struct user_namespace *, int type, qid_t qid) { return (struct kqid){qid, type}; }
// With one id space, having a mapping comes down to not being the reserved id. The get and set
// handlers run this test before handing an id to the file system.
extern "C" bool qid_has_mapping(struct user_namespace *, struct kqid qid) { return qid_valid(qid); }

// Sorts commands into three groups: free to everyone, free for one's own id, and the rest, which
// need CAP_SYS_ADMIN. The security hook is asked after that, so it can still refuse what the first
// test let through.
extern "C" int quotactl_check_access(struct super_block *sb, int type, int cmd, qid_t id)
{
	switch (cmd) {
	// These report on or sync a quota type as a whole and take no particular id's record, so no
	// capability is asked for.
	case Q_GETFMT:
	case Q_SYNC:
	case Q_GETINFO:
	case Q_XGETQSTAT:
	case Q_XGETQSTATV:
	case Q_XQUOTASYNC:
		break;
	case Q_GETQUOTA:
	case Q_XGETQUOTA:
		// One's own usage is no secret from oneself.
		if ((type == USRQUOTA && __kuid_val(current_euid()) == id) ||
		    (type == GRPQUOTA && in_egroup_p(KGIDT_INIT(id))))
			break;
		// Another's id falls through to the capability test, and so does a project id, which has
		// no owner to compare with. The get-next commands land in the default case as well, since
		// the record they return can belong to an id other than the one asked for.
		[[fallthrough]];
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return security_quotactl(cmd, type, (int)id, sb);
}

// Callback for iterate_supers. File systems without quota operations, without a sync operation or
// without this type are passed over, and a failed sync is not reported, so one volume can't stop
// the others from being synced.
static void quota_sync_one(struct super_block *sb, void *arg)
{
	int type = *(int *)arg;
	if (sb->s_qcop && sb->s_qcop->quota_sync && (sb->s_quota_types & (1 << type)))
		sb->s_qcop->quota_sync(sb, type);
}

// No single super block is concerned, so the security hook is asked once with a null one, before
// the walk begins.
extern "C" int quotactl_sync_all_supers(int type)
{
	if (type >= MAXQUOTAS)
		return -EINVAL;
	int ret = security_quotactl(Q_SYNC, type, 0, nullptr);
	if (!ret)
		iterate_supers(quota_sync_one, &type);
	return ret;
}

// Gives the enforcement bit, not the accounting bit, so the classic on and off commands ask a
// quota_enable or quota_disable operation about limits alone.
static unsigned int qtype_enforce_flag(int type)
{
	switch (type) {
	case USRQUOTA:
		return FS_QUOTA_UDQ_ENFD;
	case GRPQUOTA:
		return FS_QUOTA_GDQ_ENFD;
	case PRJQUOTA:
		return FS_QUOTA_PDQ_ENFD;
	}
	// The dispatcher refuses types outside the three before this is reached; zero stands for no
	// flag.
	return 0;
}

// Two kinds of file system meet here. One with quota_enable gets the enforcement flag, and id and
// path go unused; otherwise quota_on is given the format id and the quota file's path.
static int quota_quotaon(struct super_block *sb, int type, qid_t id, const struct path *path)
{
	if (!sb->s_qcop->quota_on && !sb->s_qcop->quota_enable)
		return -ENOSYS;
	if (sb->s_qcop->quota_enable)
		return sb->s_qcop->quota_enable(sb, qtype_enforce_flag(type));
	// The path may carry the error of the lookup made in quotactl_call. It is looked at this late
	// so that a bad path doesn't fail the command on a file system that needs no path.
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	return sb->s_qcop->quota_on(sb, type, (int)id, path);
}

// Mirrors quota_quotaon: quota_disable is preferred when both operations exist.
static int quota_quotaoff(struct super_block *sb, int type)
{
	if (!sb->s_qcop->quota_off && !sb->s_qcop->quota_disable)
		return -ENOSYS;
	if (sb->s_qcop->quota_disable)
		return sb->s_qcop->quota_disable(sb, qtype_enforce_flag(type));
	return sb->s_qcop->quota_off(sb, type);
}

static int quota_getfmt(struct super_block *sb, int type, void __user *addr)
{
	// The format pointer read below is used without a null test, so a type that isn't active has
	// to be turned away first.
	if (!sb_has_quota_active(sb, type))
		return -ESRCH;
	__u32 fmt = (__u32)sb_dqopt(sb)->info[type].dqi_format->qf_fmt_id;
	if (copy_to_user(addr, &fmt, sizeof(fmt)))
		return -EFAULT;
	return 0;
}

static int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
	struct qc_state state;
	struct qc_type_state *tstate;
	struct if_dqinfo uinfo;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	int ret = sb->s_qcop->get_state(sb, &state);
	if (ret)
		return ret;
	tstate = state.s_state + type;
	// The state covers every type, so get_state can succeed while the type asked for is off; that
	// case is -ESRCH.
	if (!(tstate->flags & QCI_ACCT_ENABLED))
		return -ESRCH;
	// The whole record is copied out, so it is cleared first: flag bits are only ORed in below,
	// and leftover stack bytes must not reach the caller.
	memset(&uinfo, 0, sizeof(uinfo));
	uinfo.dqi_bgrace = tstate->spc_timelimit;
	uinfo.dqi_igrace = tstate->ino_timelimit;
	if (tstate->flags & QCI_SYSFILE)
		uinfo.dqi_flags |= DQF_SYS_FILE;
	if (tstate->flags & QCI_ROOT_SQUASH)
		uinfo.dqi_flags |= DQF_ROOT_SQUASH;
	uinfo.dqi_valid = IIF_ALL;
	if (copy_to_user(addr, &uinfo, sizeof(uinfo)))
		return -EFAULT;
	return 0;
}

// Translates the caller's valid bits into i_fieldmask, which tells set_info which members of qinfo
// carry a value. Members without their bit stay zero from the memset.
static int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
	struct if_dqinfo info;
	struct qc_info qinfo;

	if (copy_from_user(&info, addr, sizeof(info)))
		return -EFAULT;
	if (!sb->s_qcop->set_info)
		return -ENOSYS;
	// Unknown valid bits are an error rather than ignored, so a caller never believes that an
	// unsupported setting was applied.
	if (info.dqi_valid & ~(IIF_FLAGS | IIF_BGRACE | IIF_IGRACE))
		return -EINVAL;
	memset(&qinfo, 0, sizeof(qinfo));
	if (info.dqi_valid & IIF_FLAGS) {
		// Root squash is the one flag that can be set. DQF_SYS_FILE, which quota_getinfo reports,
		// is refused here.
		if (info.dqi_flags & ~DQF_ROOT_SQUASH)
			return -EINVAL;
		if (info.dqi_flags & DQF_ROOT_SQUASH)
			qinfo.i_flags |= QCI_ROOT_SQUASH;
		// The mask bit is set even when the squash flag is clear, because that combination is the
		// request to turn root squash off.
		qinfo.i_fieldmask |= QC_FLAGS;
	}
	if (info.dqi_valid & IIF_BGRACE) {
		qinfo.i_spc_timelimit = (unsigned int)info.dqi_bgrace;
		qinfo.i_fieldmask |= QC_SPC_TIMER;
	}
	if (info.dqi_valid & IIF_IGRACE) {
		qinfo.i_ino_timelimit = (unsigned int)info.dqi_igrace;
		qinfo.i_fieldmask |= QC_INO_TIMER;
	}
	return sb->s_qcop->set_info(sb, type, &qinfo);
}

// Limits in the classic record count quota blocks while the kernel keeps bytes. This direction is
// exact unless the shift pushes high bits out.
static u64 qbtos(u64 blocks) { return blocks << QIF_DQBLKSIZE_BITS; }
// Rounds up, so a limit one byte past a whole block shows as one block more instead of appearing
// lower than it is.
static u64 stoqb(u64 space) { return (space + QIF_DQBLKSIZE - 1) >> QIF_DQBLKSIZE_BITS; }

// Limits are converted to blocks, but dqb_curspace stays in bytes on both sides, so the space
// fields of this record don't share a unit.
static void copy_to_if_dqblk(struct if_dqblk *dst, struct qc_dqblk *src)
{
	// Clears all 72 bytes, including those past dqb_valid, which the field assignments below don't
	// touch.
	memset(dst, 0, sizeof(*dst));
	dst->dqb_bhardlimit = stoqb(src->d_spc_hardlimit);
	dst->dqb_bsoftlimit = stoqb(src->d_spc_softlimit);
	dst->dqb_curspace = src->d_space;
	dst->dqb_ihardlimit = src->d_ino_hardlimit;
	dst->dqb_isoftlimit = src->d_ino_softlimit;
	dst->dqb_curinodes = src->d_ino_count;
	dst->dqb_btime = (u64)src->d_spc_timer;
	dst->dqb_itime = (u64)src->d_ino_timer;
	dst->dqb_valid = QIF_ALL;
}

// One id's record, or with `next` the record of the first id in use at or after it.
static int get_one_dqblk(struct super_block *sb, int type, qid_t *id, bool next, struct qc_dqblk *fdq)
{
	// Each lookup has its own operation, and a file system may offer one without the other, so the
	// test follows the one about to be called.
	if (next ? !sb->s_qcop->get_nextdqblk : !sb->s_qcop->get_dqblk)
		return -ENOSYS;
	struct kqid qid = make_kqid(nullptr, type, *id);
	if (!qid_has_mapping(nullptr, qid))
		return -EINVAL;
	// The next lookup gets the address of qid so that it can store the id it found; the plain
	// lookup gets a copy and leaves qid alone. Either way the caller's id is then refreshed from
	// qid.
	int ret = next ? sb->s_qcop->get_nextdqblk(sb, &qid, fdq) : sb->s_qcop->get_dqblk(sb, qid, fdq);
	*id = from_kqid(nullptr, qid);
	return ret;
}

// Serves Q_GETQUOTA and Q_GETNEXTQUOTA. The id is passed on by address and may come back changed:
// asking for the next id from 10 can return the record of 25, and 25 is then what goes into
// dqb_id.
static int quota_getquota(struct super_block *sb, int type, qid_t id, void __user *addr, bool next)
{
	struct qc_dqblk fdq;
	struct if_nextdqblk idq;
	int ret = get_one_dqblk(sb, type, &id, next, &fdq);
	if (ret)
		return ret;
	// if_dqblk is if_nextdqblk without the id.
	copy_to_if_dqblk((struct if_dqblk *)&idq, &fdq);
	// Has to follow the conversion, whose memset covers these bytes too and would wipe an id
	// stored earlier.
	idq.dqb_id = id;
	if (copy_to_user(addr, &idq, next ? sizeof(struct if_nextdqblk) : sizeof(struct if_dqblk)))
		return -EFAULT;
	return 0;
}

// Copies the values whether or not the caller marked them valid; d_fieldmask alone says which ones
// count. A block limit and its soft limit share one classic bit but have two in-kernel bits, so
// QIF_BLIMITS sets both QC_SPC_SOFT and QC_SPC_HARD.
static void copy_from_if_dqblk(struct qc_dqblk *dst, struct if_dqblk *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->d_spc_hardlimit = qbtos(src->dqb_bhardlimit);
	dst->d_spc_softlimit = qbtos(src->dqb_bsoftlimit);
	dst->d_space = src->dqb_curspace;
	dst->d_ino_hardlimit = src->dqb_ihardlimit;
	dst->d_ino_softlimit = src->dqb_isoftlimit;
	dst->d_ino_count = src->dqb_curinodes;
	dst->d_spc_timer = (s64)src->dqb_btime;
	dst->d_ino_timer = (s64)src->dqb_itime;
	dst->d_fieldmask = 0;
	if (src->dqb_valid & QIF_BLIMITS)
		dst->d_fieldmask |= QC_SPC_SOFT | QC_SPC_HARD;
	if (src->dqb_valid & QIF_SPACE)
		dst->d_fieldmask |= QC_SPACE;
	if (src->dqb_valid & QIF_ILIMITS)
		dst->d_fieldmask |= QC_INO_SOFT | QC_INO_HARD;
	if (src->dqb_valid & QIF_INODES)
		dst->d_fieldmask |= QC_INO_COUNT;
	if (src->dqb_valid & QIF_BTIME)
		dst->d_fieldmask |= QC_SPC_TIMER;
	if (src->dqb_valid & QIF_ITIME)
		dst->d_fieldmask |= QC_INO_TIMER;
}

static int quota_setquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct qc_dqblk fdq;
	struct if_dqblk idq;

	// The record is fetched before the operation is looked for, so a bad address yields -EFAULT
	// even on a file system that can't set quotas.
	if (copy_from_user(&idq, addr, sizeof(idq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	struct kqid qid = make_kqid(nullptr, type, id);
	if (!qid_has_mapping(nullptr, qid))
		return -EINVAL;
	copy_from_if_dqblk(&fdq, &idq);
	return sb->s_qcop->set_dqblk(sb, qid, &fdq);
}

// The flags word names the types to act on, so the command's own type isn't passed along; it has
// served its purpose in the dispatcher's checks.
static int quota_enable(struct super_block *sb, void __user *addr)
{
	__u32 flags;
	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->quota_enable)
		return -ENOSYS;
	return sb->s_qcop->quota_enable(sb, flags);
}

static int quota_disable(struct super_block *sb, void __user *addr)
{
	__u32 flags;
	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->quota_disable)
		return -ENOSYS;
	return sb->s_qcop->quota_disable(sb, flags);
}

// Accounting and enforcement are independent bits: a type that counts usage without applying
// limits contributes only its ACCT flag. A result of zero makes both state queries below answer
// -ENOSYS.
static int quota_state_to_flags(struct qc_state *state)
{
	int flags = 0;
	if (state->s_state[USRQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_UDQ_ACCT;
	if (state->s_state[USRQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_UDQ_ENFD;
	if (state->s_state[GRPQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_GDQ_ACCT;
	if (state->s_state[GRPQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_GDQ_ENFD;
	if (state->s_state[PRJQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_PDQ_ACCT;
	if (state->s_state[PRJQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_PDQ_ENFD;
	return flags;
}

// Fills the older extended record. Time and warning limits are those of the type named in the
// command, while the flags and file slots describe the types together.
static int quota_getstate(struct super_block *sb, int type, struct fs_quota_stat *fqs)
{
	struct qc_state state;
	// A member that get_state leaves alone then reads as zero, meaning no flag and no quota file,
	// instead of as stack contents.
	memset(&state, 0, sizeof(state));
	int ret = sb->s_qcop->get_state(sb, &state);
	if (ret < 0)
		return ret;
	memset(fqs, 0, sizeof(*fqs));
	fqs->qs_version = FS_QSTAT_VERSION;
	fqs->qs_flags = (__u16)quota_state_to_flags(&state);
	// No quota enabled at all is no state to report.
	if (!fqs->qs_flags)
		return -ENOSYS;
	fqs->qs_incoredqs = state.s_incoredqs;
	fqs->qs_btimelimit = (__s32)state.s_state[type].spc_timelimit;
	fqs->qs_itimelimit = (__s32)state.s_state[type].ino_timelimit;
	fqs->qs_rtbtimelimit = (__s32)state.s_state[type].rt_spc_timelimit;
	fqs->qs_bwarnlimit = (__u16)state.s_state[type].spc_warnlimit;
	fqs->qs_iwarnlimit = (__u16)state.s_state[type].ino_warnlimit;
	// Inode number zero means that the type has no quota file; its slot stays zeroed.
	if (state.s_state[USRQUOTA].ino) {
		fqs->qs_uquota.qfs_ino = state.s_state[USRQUOTA].ino;
		fqs->qs_uquota.qfs_nblks = (__u64)state.s_state[USRQUOTA].blocks;
		fqs->qs_uquota.qfs_nextents = (__u32)state.s_state[USRQUOTA].nextents;
	}
	if (state.s_state[GRPQUOTA].ino) {
		fqs->qs_gquota.qfs_ino = state.s_state[GRPQUOTA].ino;
		fqs->qs_gquota.qfs_nblks = (__u64)state.s_state[GRPQUOTA].blocks;
		fqs->qs_gquota.qfs_nextents = (__u32)state.s_state[GRPQUOTA].nextents;
	}
	// The old record has no project slot: projects show in the group slot when it is free.
	if (state.s_state[PRJQUOTA].ino && !(state.s_state[GRPQUOTA].flags & QCI_ACCT_ENABLED)) {
		fqs->qs_gquota.qfs_ino = state.s_state[PRJQUOTA].ino;
		fqs->qs_gquota.qfs_nblks = (__u64)state.s_state[PRJQUOTA].blocks;
		fqs->qs_gquota.qfs_nextents = (__u32)state.s_state[PRJQUOTA].nextents;
	}
	return 0;
}

static int quota_getxstate(struct super_block *sb, int type, void __user *addr)
{
	struct fs_quota_stat fqs;
	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	int ret = quota_getstate(sb, type, &fqs);
	// Copied out only on success; after an error the record may be partly filled or not filled at
	// all.
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

// Unlike quota_getstate this doesn't clear the record, since the version byte is already in it.
// The caller must have zeroed the rest, or slots skipped below would go out with stale bytes.
static int quota_getstatev(struct super_block *sb, int type, struct fs_quota_statv *fqs)
{
	struct qc_state state;
	memset(&state, 0, sizeof(state));
	int ret = sb->s_qcop->get_state(sb, &state);
	if (ret < 0)
		return ret;
	fqs->qs_flags = (__u16)quota_state_to_flags(&state);
	if (!fqs->qs_flags)
		return -ENOSYS;
	fqs->qs_incoredqs = state.s_incoredqs;
	fqs->qs_btimelimit = (__s32)state.s_state[type].spc_timelimit;
	fqs->qs_itimelimit = (__s32)state.s_state[type].ino_timelimit;
	fqs->qs_rtbtimelimit = (__s32)state.s_state[type].rt_spc_timelimit;
	fqs->qs_bwarnlimit = (__u16)state.s_state[type].spc_warnlimit;
	fqs->qs_iwarnlimit = (__u16)state.s_state[type].ino_warnlimit;
	// Indexed by type number, so the order has to stay user, group, project. This record has a
	// slot for each, so projects needn't borrow the group's.
	struct fs_qfilestatv *slot[MAXQUOTAS] = {&fqs->qs_uquota, &fqs->qs_gquota, &fqs->qs_pquota};
	for (int t = 0; t < MAXQUOTAS; t++) {
		if (!state.s_state[t].ino)
			continue;
		slot[t]->qfs_ino = state.s_state[t].ino;
		slot[t]->qfs_nblks = (__u64)state.s_state[t].blocks;
		slot[t]->qfs_nextents = (__u32)state.s_state[t].nextents;
	}
	return 0;
}

static int quota_getxstatev(struct super_block *sb, int type, void __user *addr)
{
	struct fs_quota_statv fqs;
	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	// Must come before the copy of the version byte, which it would otherwise erase.
	memset(&fqs, 0, sizeof(fqs));
	// Only the first byte, the version, is read from the caller. It says which layout the caller's
	// buffer has, and nothing is written there until it matches.
	if (copy_from_user(&fqs, addr, 1))
		return -EFAULT;
	if (fqs.qs_version != FS_QSTATV_VERSION1)
		return -EINVAL;
	int ret = quota_getstatev(sb, type, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

// Basic blocks of 512 bytes.
static u64 quota_bbtob(u64 blocks) { return blocks << 9; }
// Rounds up to whole blocks: 1000 bytes give (1000 + 511) >> 9 = 2, and 1024 bytes also give 2.
static u64 quota_btobb(u64 bytes) { return (bytes + (1 << 9) - 1) >> 9; }

// Space values are turned from 512-byte blocks into bytes; inode counts, timers and warnings pass
// through unchanged.
static void copy_from_xfs_dqblk(struct qc_dqblk *dst, struct fs_disk_quota *src)
{
	dst->d_spc_hardlimit = quota_bbtob(src->d_blk_hardlimit);
	dst->d_spc_softlimit = quota_bbtob(src->d_blk_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_space = quota_bbtob(src->d_bcount);
	dst->d_ino_count = src->d_icount;
	dst->d_ino_timer = src->d_itimer;
	dst->d_spc_timer = src->d_btimer;
	dst->d_ino_warns = src->d_iwarns;
	dst->d_spc_warns = src->d_bwarns;
	dst->d_rt_spc_hardlimit = quota_bbtob(src->d_rtb_hardlimit);
	dst->d_rt_spc_softlimit = quota_bbtob(src->d_rtb_softlimit);
	dst->d_rt_space = quota_bbtob(src->d_rtbcount);
	dst->d_rt_spc_timer = src->d_rtbtimer;
	dst->d_rt_spc_warns = src->d_rtbwarns;
	// The extended mask bits 0-14 sit where the in-kernel bits of the same meaning sit.
	dst->d_fieldmask = src->d_fieldmask & 0x7fff;
}

// Picks out the timers and warnings, which set_info takes as defaults for the type. Mask bits for
// limits and usage have no counterpart here and are dropped.
static void copy_qcinfo_from_xfs_dqblk(struct qc_info *dst, struct fs_disk_quota *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->i_spc_timelimit = (unsigned int)src->d_btimer;
	dst->i_ino_timelimit = (unsigned int)src->d_itimer;
	dst->i_rt_spc_timelimit = (unsigned int)src->d_rtbtimer;
	dst->i_ino_warnlimit = src->d_iwarns;
	dst->i_spc_warnlimit = src->d_bwarns;
	dst->i_rt_spc_warnlimit = src->d_rtbwarns;
	if (src->d_fieldmask & FS_DQ_BWARNS)
		dst->i_fieldmask |= QC_SPC_WARNS;
	if (src->d_fieldmask & FS_DQ_IWARNS)
		dst->i_fieldmask |= QC_INO_WARNS;
	if (src->d_fieldmask & FS_DQ_RTBWARNS)
		dst->i_fieldmask |= QC_RT_SPC_WARNS;
	if (src->d_fieldmask & FS_DQ_BTIMER)
		dst->i_fieldmask |= QC_SPC_TIMER;
	if (src->d_fieldmask & FS_DQ_ITIMER)
		dst->i_fieldmask |= QC_INO_TIMER;
	if (src->d_fieldmask & FS_DQ_RTBTIMER)
		dst->i_fieldmask |= QC_RT_SPC_TIMER;
}

// One request can become two calls. For id 0 with a limit and a timer marked, the timer goes to
// set_info as the type's default, its bit is cleared, and set_dqblk then sees the limit alone.
static int quota_setxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;

	if (copy_from_user(&fdq, addr, sizeof(fdq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	struct kqid qid = make_kqid(nullptr, type, id);
	if (!qid_has_mapping(nullptr, qid))
		return -EINVAL;
	// Timers and warning limits given for id 0 are the type's defaults.
	if (from_kqid(nullptr, qid) == 0 && fdq.d_fieldmask & (FS_DQ_WARNS_MASK | FS_DQ_TIMER_MASK)) {
		struct qc_info qinfo;
		if (!sb->s_qcop->set_info)
			return -EINVAL;
		copy_qcinfo_from_xfs_dqblk(&qinfo, &fdq);
		int ret = sb->s_qcop->set_info(sb, type, &qinfo);
		// If the defaults can't be set, the limits are left untouched as well.
		if (ret)
			return ret;
		// Without this the same timers and warnings would also be applied to the record of id 0
		// itself.
		fdq.d_fieldmask &= ~(FS_DQ_WARNS_MASK | FS_DQ_TIMER_MASK);
	}
	copy_from_xfs_dqblk(&qdq, &fdq);
	return sb->s_qcop->set_dqblk(sb, qid, &qdq);
}

// Counterpart of copy_from_xfs_dqblk, with byte values rounded up to 512-byte blocks. The id is a
// separate argument because qc_dqblk doesn't supply it.
static void copy_to_xfs_dqblk(struct fs_disk_quota *dst, struct qc_dqblk *src, int type, qid_t id)
{
	memset(dst, 0, sizeof(*dst));
	dst->d_version = FS_DQUOT_VERSION;
	dst->d_id = id;
	if (type == USRQUOTA)
		dst->d_flags = FS_USER_QUOTA;
	else if (type == PRJQUOTA)
		dst->d_flags = FS_PROJ_QUOTA;
	else
		dst->d_flags = FS_GROUP_QUOTA;
	dst->d_blk_hardlimit = quota_btobb(src->d_spc_hardlimit);
	dst->d_blk_softlimit = quota_btobb(src->d_spc_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_bcount = quota_btobb(src->d_space);
	dst->d_icount = src->d_ino_count;
	// The record's timers are 32 bits wide and its warning counts 16, so wider in-kernel values
	// are cut to fit.
	dst->d_itimer = (__s32)src->d_ino_timer;
	dst->d_btimer = (__s32)src->d_spc_timer;
	dst->d_iwarns = (__u16)src->d_ino_warns;
	dst->d_bwarns = (__u16)src->d_spc_warns;
	dst->d_rtb_hardlimit = quota_btobb(src->d_rt_spc_hardlimit);
	dst->d_rtb_softlimit = quota_btobb(src->d_rt_spc_softlimit);
	dst->d_rtbcount = quota_btobb(src->d_rt_space);
	dst->d_rtbtimer = (__s32)src->d_rt_spc_timer;
	dst->d_rtbwarns = (__u16)src->d_rt_spc_warns;
}

static int quota_getxquota(struct super_block *sb, int type, qid_t id, void __user *addr, bool next)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	int ret = get_one_dqblk(sb, type, &id, next, &qdq);
	if (ret)
		return ret;
	// Uses the id as get_one_dqblk left it, so a get-next request reports the id that was found.
	copy_to_xfs_dqblk(&fdq, &qdq, type, id);
	if (copy_to_user(addr, &fdq, sizeof(fdq)))
		return -EFAULT;
	return 0;
}

static int quota_rmxquota(struct super_block *sb, void __user *addr)
{
	__u32 flags;
	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->rm_xquota)
		return -ENOSYS;
	return sb->s_qcop->rm_xquota(sb, flags);
}

// Clamps a checked type without a branch, so that a mispredicted check never indexes past
// the three types.
static int quota_type_nospec(int type)
{
	// As an unsigned long a negative type becomes a huge number, so the one comparison below
	// covers both ends of the range.
	unsigned long t = (unsigned long)type;
	// All ones for a type in range and zero otherwise: type 2 stays 2, while 3 would become 0.
	unsigned long mask = 0ul - (unsigned long)(t < MAXQUOTAS);
	// The empty asm makes the compiler treat mask as unknown. It could otherwise conclude from the
	// caller's earlier check that the AND is redundant and drop it.
	asm volatile("" : "+r"(mask));
	return (int)(t & mask);
}

// Runs one command on a super block that the caller has already locked in the mode the command
// needs. The order of checks matters: the type is bounded before it is used as a shift count, and
// s_qcop is known to be set before the handlers follow it without testing.
extern "C" int quotactl_dispatch(struct super_block *sb, int type, int cmd, qid_t id, void __user *addr,
				 const struct path *path)
{
	if (type >= MAXQUOTAS || type < 0)
		return -EINVAL;
	type = quota_type_nospec(type);
	if (!sb->s_qcop)
		return -ENOSYS;
	// A file system may support only some of the types; one it lacks is an invalid argument rather
	// than a missing operation.
	if (!(sb->s_quota_types & (1 << type)))
		return -EINVAL;
	int ret = quotactl_check_access(sb, type, cmd, id);
	if (ret < 0)
		return ret;

	switch (cmd) {
	case Q_QUOTAON:
		return quota_quotaon(sb, type, id, path);
	case Q_QUOTAOFF:
		return quota_quotaoff(sb, type);
	case Q_GETFMT:
		return quota_getfmt(sb, type, addr);
	case Q_GETINFO:
		return quota_getinfo(sb, type, addr);
	case Q_SETINFO:
		return quota_setinfo(sb, type, addr);
	case Q_GETQUOTA:
		return quota_getquota(sb, type, id, addr, false);
	case Q_GETNEXTQUOTA:
		return quota_getquota(sb, type, id, addr, true);
	case Q_SETQUOTA:
		return quota_setquota(sb, type, id, addr);
	case Q_SYNC:
		if (!sb->s_qcop->quota_sync)
			return -ENOSYS;
		return sb->s_qcop->quota_sync(sb, type);
	case Q_XQUOTAON:
		return quota_enable(sb, addr);
	case Q_XQUOTAOFF:
		return quota_disable(sb, addr);
	case Q_XQUOTARM:
		return quota_rmxquota(sb, addr);
	case Q_XGETQSTAT:
		return quota_getxstate(sb, type, addr);
	case Q_XGETQSTATV:
		return quota_getxstatev(sb, type, addr);
	case Q_XSETQLIM:
		return quota_setxquota(sb, type, id, addr);
	case Q_XGETQUOTA:
		return quota_getxquota(sb, type, id, addr, false);
	case Q_XGETNEXTQUOTA:
		return quota_getxquota(sb, type, id, addr, true);
	case Q_XQUOTASYNC:
		// Extended-family file systems keep their quota in sync themselves.
		if (sb_rdonly(sb))
			return -EROFS;
		return 0;
	default:
		return -EINVAL;
	}
}

// Consulted both when the super block is taken and when it is dropped. The two answers must agree,
// or the lock would be released in a different mode from the one it was taken in.
static bool quotactl_cmd_onoff(int cmd)
{
	return cmd == Q_QUOTAON || cmd == Q_QUOTAOFF || cmd == Q_XQUOTAON || cmd == Q_XQUOTAOFF;
}

// The read-only commands take the super block shared without waiting for a thaw.
static bool quotactl_cmd_write(int cmd)
{
	// Any command not listed counts as a write and waits for a frozen volume to thaw. Q_GETQUOTA
	// and Q_GETNEXTQUOTA are among those, unlike their extended counterparts.
	switch (cmd) {
	case Q_GETFMT:
	case Q_GETINFO:
	case Q_SYNC:
	case Q_XGETQSTAT:
	case Q_XGETQSTATV:
	case Q_XGETQUOTA:
	case Q_XGETNEXTQUOTA:
	case Q_XQUOTASYNC:
		return false;
	}
	return true;
}

// On success the super block comes back referenced and locked, and the caller must drop it in the
// matching mode. An error pointer means that nothing is held.
extern "C" struct super_block *quotactl_find_super(const char __user *special, int cmd)
{
	struct filename *tmp = getname(special);
	if (IS_ERR(tmp))
		return (struct super_block *)tmp;
	struct block_device *bdev = lookup_bdev(tmp->name);
	putname(tmp);
	if (IS_ERR(bdev))
		return (struct super_block *)bdev;
	struct super_block *sb;
	if (quotactl_cmd_onoff(cmd))
		sb = get_super_exclusive_thawed(bdev);
	else if (quotactl_cmd_write(cmd))
		sb = get_super_thawed(bdev);
	else
		sb = get_super(bdev);
	// The device reference served only to find the super block, which has its own reference by
	// now.
	bdput(bdev);
	if (!sb)
		return (struct super_block *)ERR_PTR(-ENODEV);
	return sb;
}

extern "C" long quotactl_call(unsigned int cmd, const char __user *special, qid_t id, void __user *addr)
{
	// The command word packs two values: the subcommand above SUBCMDSHIFT and the quota type in
	// the low bits under SUBCMDMASK.
	unsigned int cmds = cmd >> SUBCMDSHIFT;
	unsigned int type = cmd & SUBCMDMASK;
	struct path path, *pathp = nullptr;
	struct super_block *sb;
	int ret;

	// Without a device only a sync of every volume makes sense.
	if (!special) {
		if (cmds == Q_SYNC)
			return quotactl_sync_all_supers((int)type);
		return -ENODEV;
	}
	// The quota file is looked up before the super block is locked: the lookup may need
	// the very lock (an automount, a walk through this volume).
	if (cmds == Q_QUOTAON) {
		// A failed lookup doesn't end the call. The error travels on in pathp, and quota_quotaon
		// decides whether the path was needed at all.
		ret = user_path_at_empty(AT_FDCWD, (const char __user *)addr, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path,
					 nullptr);
		if (ret)
			pathp = (struct path *)ERR_PTR(ret);
		else
			pathp = &path;
	}
	sb = quotactl_find_super(special, (int)cmds);
	if (IS_ERR(sb)) {
		ret = (int)PTR_ERR(sb);
		goto out;
	}
	ret = quotactl_dispatch(sb, (int)type, (int)cmds, id, addr, pathp);
	if (!quotactl_cmd_onoff((int)cmds))
		drop_super(sb);
	else
		drop_super_exclusive(sb);
out:
	// Reached with or without a super block. The path holds a reference only if its lookup
	// succeeded; pathp is null for other commands and an error pointer after a failure.
	if (pathp && !IS_ERR(pathp))
		path_put(pathp);
	return ret;
}

SYSCALL_DEFINE4(quotactl, unsigned int, cmd, const char __user *, special, qid_t, id, void __user *, addr)
{
	return quotactl_call(cmd, special, id, addr);
}
