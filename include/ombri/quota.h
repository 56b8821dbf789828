/* The disk-quota core: quota ids, the cached per-id record (dquot) with its limits and usage,
 * the per-volume quota state, the operations a quota file format gives, the operations a file
 * system gives the core, and the operations quotactl calls. */
#pragma once

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/mutex.h>
#include <ombri/rwsem.h>
#include <ombri/uidgid.h>
#include <ombri/time64.h>
#include <uapi/ombri/quota.h>

#define __DQUOT_VERSION__ "dquot_6.6.0"

typedef long long qsize_t;
typedef __u32 qid_t;
typedef __u32 projid_t;

typedef struct {
	projid_t val;
} kprojid_t;
#define KPROJIDT_INIT(value) ((kprojid_t){(projid_t)(value)})

/* A quota id with its type. All ones is the invalid id. This system has one id space, so
 * the namespace arguments of the conversions are accepted and ignored. */
struct kqid {
	qid_t id;
	int type;
};

struct user_namespace;

__BEGIN_DECLS
bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
qid_t from_kqid(struct user_namespace *to, struct kqid qid);
qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid);
bool qid_valid(struct kqid qid);
struct kqid make_kqid(struct user_namespace *from, int type, qid_t qid);
bool qid_has_mapping(struct user_namespace *ns, struct kqid qid);
__END_DECLS

static inline struct kqid make_kqid_uid(kuid_t uid) { return (struct kqid){__kuid_val(uid), USRQUOTA}; }
static inline struct kqid make_kqid_gid(kgid_t gid) { return (struct kqid){__kgid_val(gid), GRPQUOTA}; }
static inline struct kqid make_kqid_projid(kprojid_t projid) { return (struct kqid){projid.val, PRJQUOTA}; }

#define QTYPE_MASK_USR (1 << USRQUOTA)
#define QTYPE_MASK_GRP (1 << GRPQUOTA)
#define QTYPE_MASK_PRJ (1 << PRJQUOTA)

/* Limits and usage of one id; space in bytes, times in seconds since the epoch. */
struct mem_dqblk {
	qsize_t dqb_bhardlimit;
	qsize_t dqb_bsoftlimit;
	qsize_t dqb_curspace;
	qsize_t dqb_rsvspace;
	qsize_t dqb_ihardlimit;
	qsize_t dqb_isoftlimit;
	qsize_t dqb_curinodes;
	time64_t dqb_btime;
	time64_t dqb_itime;
};

struct quota_format_type;

/* Per type: the format, grace times, dirty list and the format's private info. */
struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	int dqi_fmt_id;
	struct list_head dqi_dirty_list;
	unsigned long dqi_flags;
	unsigned int dqi_bgrace;
	unsigned int dqi_igrace;
	qsize_t dqi_max_spc_limit;
	qsize_t dqi_max_ino_limit;
	void *dqi_priv;
};

/* dqi_flags: the low bits are the format's (root squash for the old format), then ours. */
#define DQF_ROOT_SQUASH_B 0
#define DQF_SYS_FILE_B 16
#define DQF_PRIVATE 17
#define DQF_INFO_DIRTY_B DQF_PRIVATE
#define DQF_INFO_DIRTY (1 << DQF_INFO_DIRTY_B)

struct super_block;

/* dq_flags bits. */
#define DQ_MOD_B 0
#define DQ_BLKS_B 1
#define DQ_INODES_B 2
#define DQ_FAKE_B 3
#define DQ_READ_B 4
#define DQ_ACTIVE_B 5
#define DQ_LASTSET_B 6

/* The classes of fields an administrator may set, counted from DQ_LASTSET_B. */
#define QIF_BLIMITS_B 0
#define QIF_SPACE_B 1
#define QIF_ILIMITS_B 2
#define QIF_INODES_B 3
#define QIF_BTIME_B 4
#define QIF_ITIME_B 5

struct dquot {
	struct hlist_node dq_hash;
	struct list_head dq_inuse;
	struct list_head dq_free;
	struct list_head dq_dirty;
	struct mutex dq_lock;
	spinlock_t dq_dqb_lock;
	atomic_t dq_count;
	struct super_block *dq_sb;
	struct kqid dq_id;
	loff_t dq_off;
	unsigned long dq_flags;
	struct mem_dqblk dq_dqb;
};

/* What a quota file format does with its file. */
struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

struct module;
struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	struct quota_format_type *qf_next;
};

struct inode;
struct path;
struct file;
struct iattr;

/* What the file system gives the core. */
struct dquot_operations {
	int (*write_dquot)(struct dquot *dquot);
	struct dquot *(*alloc_dquot)(struct super_block *sb, int type);
	void (*destroy_dquot)(struct dquot *dquot);
	int (*acquire_dquot)(struct dquot *dquot);
	int (*release_dquot)(struct dquot *dquot);
	int (*mark_dirty)(struct dquot *dquot);
	int (*write_info)(struct super_block *sb, int type);
	qsize_t *(*get_reserved_space)(struct inode *inode);
	int (*get_projid)(struct inode *inode, kprojid_t *projid);
	int (*get_inode_usage)(struct inode *inode, qsize_t *usage);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

/* In-kernel records of quotactl; space in bytes. */
struct qc_dqblk {
	int d_fieldmask;
	u64 d_spc_hardlimit;
	u64 d_spc_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_space;
	u64 d_ino_count;
	s64 d_ino_timer;
	s64 d_spc_timer;
	int d_ino_warns;
	int d_spc_warns;
	u64 d_rt_spc_hardlimit;
	u64 d_rt_spc_softlimit;
	u64 d_rt_space;
	s64 d_rt_spc_timer;
	int d_rt_spc_warns;
};

#define QC_INO_SOFT (1 << 0)
#define QC_INO_HARD (1 << 1)
#define QC_SPC_SOFT (1 << 2)
#define QC_SPC_HARD (1 << 3)
#define QC_RT_SPC_SOFT (1 << 4)
#define QC_RT_SPC_HARD (1 << 5)
#define QC_LIMIT_MASK (QC_INO_SOFT | QC_INO_HARD | QC_SPC_SOFT | QC_SPC_HARD | QC_RT_SPC_SOFT | QC_RT_SPC_HARD)
#define QC_SPC_TIMER (1 << 6)
#define QC_INO_TIMER (1 << 7)
#define QC_RT_SPC_TIMER (1 << 8)
#define QC_TIMER_MASK (QC_SPC_TIMER | QC_INO_TIMER | QC_RT_SPC_TIMER)
#define QC_SPC_WARNS (1 << 9)
#define QC_INO_WARNS (1 << 10)
#define QC_RT_SPC_WARNS (1 << 11)
#define QC_WARNS_MASK (QC_SPC_WARNS | QC_INO_WARNS | QC_RT_SPC_WARNS)
#define QC_SPACE (1 << 12)
#define QC_INO_COUNT (1 << 13)
#define QC_RT_SPACE (1 << 14)
#define QC_ACCT_MASK (QC_SPACE | QC_INO_COUNT | QC_RT_SPACE)
#define QC_FLAGS (1 << 15)

#define QCI_SYSFILE (1 << 0)
#define QCI_ROOT_SQUASH (1 << 1)
#define QCI_ACCT_ENABLED (1 << 2)
#define QCI_LIMITS_ENFORCED (1 << 3)

struct qc_info {
	int i_fieldmask;
	unsigned int i_flags;
	unsigned int i_spc_timelimit;
	unsigned int i_ino_timelimit;
	unsigned int i_rt_spc_timelimit;
	unsigned int i_spc_warnlimit;
	unsigned int i_ino_warnlimit;
	unsigned int i_rt_spc_warnlimit;
};

struct qc_type_state {
	unsigned int flags;
	unsigned int spc_timelimit;
	unsigned int ino_timelimit;
	unsigned int rt_spc_timelimit;
	unsigned int spc_warnlimit;
	unsigned int ino_warnlimit;
	unsigned int rt_spc_warnlimit;
	unsigned long long ino;
	s64 blocks;
	s64 nextents;
};

struct qc_state {
	unsigned int s_incoredqs;
	struct qc_type_state s_state[MAXQUOTAS];
};

struct quotactl_ops {
	int (*quota_on)(struct super_block *sb, int type, int format_id, const struct path *path);
	int (*quota_off)(struct super_block *sb, int type);
	int (*quota_enable)(struct super_block *sb, unsigned int flags);
	int (*quota_disable)(struct super_block *sb, unsigned int flags);
	int (*quota_sync)(struct super_block *sb, int type);
	int (*set_info)(struct super_block *sb, int type, struct qc_info *info);
	int (*get_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	int (*get_nextdqblk)(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di);
	int (*set_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	int (*get_state)(struct super_block *sb, struct qc_state *state);
	int (*rm_xquota)(struct super_block *sb, unsigned int flags);
};

/* State flags of a volume, per type t: usage 1 << t, limits 1 << (3 + t), suspended
 * 1 << (6 + t); then the volume-wide bits. */
#define DQUOT_USAGE_ENABLED (1 << 0)
#define DQUOT_LIMITS_ENABLED (1 << 3)
#define DQUOT_SUSPENDED (1 << 6)
#define DQUOT_STATE_FLAGS (DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED)
#define DQUOT_STATE_LAST (3 * MAXQUOTAS)
#define DQUOT_QUOTA_SYS_FILE (1 << DQUOT_STATE_LAST)
#define DQUOT_NEGATIVE_USAGE (1 << (DQUOT_STATE_LAST + 1))
#define DQUOT_NOLIST_DIRTY (1 << (DQUOT_STATE_LAST + 2))

static inline unsigned int dquot_state_flag(unsigned int flags, int type) { return flags << type; }
static inline unsigned int dquot_generic_flag(unsigned int flags, int type) { return (flags >> type) & DQUOT_STATE_FLAGS; }
static inline unsigned int dquot_state_types(unsigned int flags, unsigned int flag)
{
	return (flags / flag) & ((1 << MAXQUOTAS) - 1);
}

/* The quota state of a volume (its I/O lock is the super block's dqio_sem). */
struct quota_info {
	unsigned int flags;
	struct inode *files[MAXQUOTAS];
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

/* Charging flags. */
#define DQUOT_SPACE_WARN 0x1
#define DQUOT_SPACE_RESERVE 0x2
#define DQUOT_SPACE_NOFAIL 0x4

/* Warning types of a charge or release. */
#define QUOTA_NL_NOWARN 0
#define QUOTA_NL_IHARDWARN 1
#define QUOTA_NL_ISOFTLONGWARN 2
#define QUOTA_NL_ISOFTWARN 3
#define QUOTA_NL_BHARDWARN 4
#define QUOTA_NL_BSOFTLONGWARN 5
#define QUOTA_NL_BSOFTWARN 6
#define QUOTA_NL_IHARDBELOW 7
#define QUOTA_NL_ISOFTBELOW 8
#define QUOTA_NL_BHARDBELOW 9
#define QUOTA_NL_BSOFTBELOW 10

/* Statistics. */
enum {
	DQST_LOOKUPS,
	DQST_DROPS,
	DQST_READS,
	DQST_WRITES,
	DQST_CACHE_HITS,
	DQST_ALLOC_DQUOTS,
	DQST_FREE_DQUOTS,
	DQST_SYNCS,
	_DQST_DQSTAT_LAST
};
