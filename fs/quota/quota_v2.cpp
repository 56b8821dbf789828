// The v2 quota file format in its two revisions (format 2 with 32-bit limits, format 4 with
// 64-bit limits) over the quota tree: the header and info block, the entry layouts and their
// conversions, and the two format records registered at start-up.
#include "dquot_internal.h"

#include <ombri/byteorder.h>
#include <ombri/dqblk_qtree.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "quota_v2_format.h"

// Translates quota entries between their little-endian file form and the in-memory dquot, and
// leaves finding and placing them to the qtree calls. v2_read_file_info has to succeed first: it
// checks the header and the block lists, then hangs a qtree_mem_dqinfo on dqi_priv with the entry
// size and callbacks of the file's revision. The dquot operations hand that record to the qtree
// code, which gets the conversions through dqi_ops. dqio_sem guards the tree, shared for reading
// or overwriting an entry and exclusive for adding or releasing one.
static const unsigned int v2_initqmagics[MAXQUOTAS] = {V2_USER_MAGIC, V2_GROUP_MAGIC, V2_PROJECT_MAGIC};

static void v2r0_mem2diskdqb(void *dp, struct dquot *dquot);
static void v2r0_disk2memdqb(struct dquot *dquot, void *dp);
static int v2r0_is_id(void *dp, struct dquot *dquot);
static void v2r1_mem2diskdqb(void *dp, struct dquot *dquot);
static void v2r1_disk2memdqb(struct dquot *dquot, void *dp);
static int v2r1_is_id(void *dp, struct dquot *dquot);

static const struct qtree_fmt_operations v2r0_qtree_ops = {v2r0_mem2diskdqb, v2r0_disk2memdqb, v2r0_is_id};
static const struct qtree_fmt_operations v2r1_qtree_ops = {v2r1_mem2diskdqb, v2r1_disk2memdqb, v2r1_is_id};

// Space limits are kept in 1 KiB units, rounded up. The arithmetic is unsigned: a limit near
// the largest one would overflow a signed sum.
static u64 v2_stoqb(qsize_t space) { return ((u64)space + QUOTABLOCK_SIZE - 1) >> QUOTABLOCK_BITS; }
// Units read back as bytes; a count of units past what bytes can hold (a file's own value,
// or the largest limit rounded up) reads as the largest limit, never as a negative one.
static qsize_t v2_qbtos(u64 blocks)
{
	// The bound is 2^53 - 1 units, or 2^63 - 1024 bytes. The largest limit, 2^63 - 1, is stored by
	// v2_stoqb as 2^53 units; shifted back it would land on the sign bit, so it is caught here.
	if (blocks > (0x7fffffffffffffffull >> QUOTABLOCK_BITS))
		return 0x7fffffffffffffffLL;
	return (qsize_t)(blocks << QUOTABLOCK_BITS);
}

static int v2_read_header(struct super_block *sb, int type, struct v2_disk_dqheader *dqhead)
{
	ssize_t size = sb->s_op->quota_read(sb, type, (char *)dqhead, sizeof(struct v2_disk_dqheader), 0);
	if (size != sizeof(struct v2_disk_dqheader)) {
		__quota_error(sb, "v2_read_header", "Failed header read: expected=%zd got=%zd",
			      sizeof(struct v2_disk_dqheader), size);
		if (size < 0)
			return (int)size;
		return -EIO;
	}
	return 0;
}

// Answers 1 for a match and 0 otherwise, so a failed read counts as no match and not as an error.
// Both revisions pass; matching the revision to the format id is left to v2_read_file_info.
static int v2_check_quota_file(struct super_block *sb, int type)
{
	struct v2_disk_dqheader dqhead;
	if (v2_read_header(sb, type, &dqhead))
		return 0;
	if (le32_to_cpu(dqhead.dqh_magic) != v2_initqmagics[type] || le32_to_cpu(dqhead.dqh_version) > V2_MAX_REVISION)
		return 0;
	return 1;
}

// Follows a free list from its head; more links than the file has blocks is a loop.
static int v2_check_free_list(struct super_block *sb, int type, unsigned int head, unsigned int blocks,
			      const char *what)
{
	unsigned int blk = head, steps = 0;
	while (blk) {
		struct qt_disk_dqdbheader dh = {};
		// Block 0 holds the header, so a zero link can mark the end. With 4 blocks the links may
		// be 1 to 3, and a loop 2, 3, 2, 3 is stopped at the fifth step. The range test comes
		// before the number is used as a file offset.
		if (blk >= blocks || ++steps > blocks) {
			__quota_error(sb, "v2_read_file_info", "%s list is corrupted or loops at block %u", what, blk);
			return -EUCLEAN;
		}
		ssize_t size = sb->s_op->quota_read(sb, type, (char *)&dh, sizeof(dh), (loff_t)blk << V2_BLOCK_BITS);
		if (size != sizeof(dh))
			return size < 0 ? (int)size : -EIO;
		blk = le32_to_cpu(dh.dqdh_next_free);
	}
	return 0;
}

// Loads the header and info record, builds the qtree record and checks it before returning 0.
// Failures up to the allocation leave through out, later ones through out_free, which also drops
// the record.
static int v2_read_file_info(struct super_block *sb, int type)
{
	struct v2_disk_dqinfo dinfo;
	struct v2_disk_dqheader dqhead;
	struct quota_info *dqopt = sb_dqopt(sb);
	struct mem_dqinfo *info = &dqopt->info[type];
	struct qtree_mem_dqinfo *qinfo;
	ssize_t size;
	unsigned int version;
	int ret;

	down_read(&sb->dqio_sem);
	ret = v2_read_header(sb, type, &dqhead);
	if (ret < 0)
		goto out;
	version = le32_to_cpu(dqhead.dqh_version);
	// The revision in the file must agree with the format id held in info, since the revision
	// picks the entry size, the callbacks and the largest limits below.
	if ((info->dqi_fmt_id == QFMT_VFS_V0 && version != 0) || (info->dqi_fmt_id == QFMT_VFS_V1 && version != 1)) {
		ret = -EINVAL;
		goto out;
	}
	size = sb->s_op->quota_read(sb, type, (char *)&dinfo, sizeof(struct v2_disk_dqinfo), V2_DQINFOOFF);
	if (size != sizeof(struct v2_disk_dqinfo)) {
		__quota_error(sb, "v2_read_file_info", "Can't read info structure");
		ret = size < 0 ? (int)size : -EIO;
		goto out;
	}
	// GFP_NOFS keeps the allocator from calling back into the filesystem while dqio_sem is held.
	info->dqi_priv = kzalloc(sizeof(struct qtree_mem_dqinfo), GFP_NOFS);
	if (!info->dqi_priv) {
		ret = -ENOMEM;
		goto out;
	}
	qinfo = (struct qtree_mem_dqinfo *)info->dqi_priv;
	if (version == 0) {
		// The largest 32-bit count of 1 KiB units, 0x3fffffffc00 bytes. One byte more would round
		// up to 2^32 units, which the cast in v2r0_mem2diskdqb would store as 0.
		info->dqi_max_spc_limit = 0xffffffffLL << QUOTABLOCK_BITS;
		info->dqi_max_ino_limit = 0xffffffff;
	} else {
		info->dqi_max_spc_limit = 0x7fffffffffffffffLL;
		info->dqi_max_ino_limit = 0x7fffffffffffffffLL;
	}
	info->dqi_bgrace = le32_to_cpu(dinfo.dqi_bgrace);
	info->dqi_igrace = le32_to_cpu(dinfo.dqi_igrace);
	// The flags on disk are never taken over.
	info->dqi_flags = 0;
	qinfo->dqi_sb = sb;
	qinfo->dqi_type = type;
	qinfo->dqi_blocks = le32_to_cpu(dinfo.dqi_blocks);
	qinfo->dqi_free_blk = le32_to_cpu(dinfo.dqi_free_blk);
	qinfo->dqi_free_entry = le32_to_cpu(dinfo.dqi_free_entry);
	qinfo->dqi_blocksize_bits = V2_BLOCK_BITS;
	qinfo->dqi_usable_bs = 1 << V2_BLOCK_BITS;
	qinfo->dqi_qtree_depth = qtree_depth(qinfo);
	// Entry size and callbacks are chosen as a pair: 72-byte conversions on 48-byte entries would
	// run over the neighbouring entry.
	if (version == 0) {
		qinfo->dqi_entry_size = sizeof(struct v2r0_disk_dqblk);
		qinfo->dqi_ops = &v2r0_qtree_ops;
	} else {
		qinfo->dqi_entry_size = sizeof(struct v2r1_disk_dqblk);
		qinfo->dqi_ops = &v2r1_qtree_ops;
	}
	ret = -EUCLEAN;
	{
		// Without an open file for the type there is no size to compare with, and -1 skips the
		// check. Otherwise 5 blocks need 5120 bytes, so a 4096-byte file is refused; a longer file
		// is accepted.
		loff_t isize = dqopt->files[type] ? i_size_read(dqopt->files[type]) : -1;
		if (isize >= 0 && ((loff_t)qinfo->dqi_blocks << qinfo->dqi_blocksize_bits) > isize) {
			__quota_error(sb, "v2_read_file_info",
				      "Number of blocks too big for quota file size (%llu > %llu).",
				      (unsigned long long)qinfo->dqi_blocks << qinfo->dqi_blocksize_bits,
				      (unsigned long long)isize);
			goto out_free;
		}
	}
	if (qinfo->dqi_free_blk && qinfo->dqi_free_blk >= qinfo->dqi_blocks) {
		__quota_error(sb, "v2_read_file_info", "Free block number too big (%u >= %u).", qinfo->dqi_free_blk,
			      qinfo->dqi_blocks);
		goto out_free;
	}
	if (qinfo->dqi_free_entry && qinfo->dqi_free_entry >= qinfo->dqi_blocks) {
		__quota_error(sb, "v2_read_file_info", "Block with free entry too big (%u >= %u).",
			      qinfo->dqi_free_entry, qinfo->dqi_blocks);
		goto out_free;
	}
	ret = v2_check_free_list(sb, type, qinfo->dqi_free_blk, qinfo->dqi_blocks, "Free block");
	if (!ret)
		ret = v2_check_free_list(sb, type, qinfo->dqi_free_entry, qinfo->dqi_blocks, "Free entry");
	if (ret)
		goto out_free;
	ret = 0;
out_free:
	// Success falls through here too, so the record is freed on failure alone. Clearing the
	// pointer keeps a later v2_free_file_info from freeing it twice.
	if (ret) {
		kfree(info->dqi_priv);
		info->dqi_priv = nullptr;
	}
out:
	up_read(&sb->dqio_sem);
	return ret;
}

static int v2_write_file_info(struct super_block *sb, int type)
{
	struct v2_disk_dqinfo dinfo;
	struct quota_info *dqopt = sb_dqopt(sb);
	struct mem_dqinfo *info = &dqopt->info[type];
	struct qtree_mem_dqinfo *qinfo = (struct qtree_mem_dqinfo *)info->dqi_priv;
	ssize_t size;

	down_write(&sb->dqio_sem);
	spin_lock(&dq_data_lock);
	// The dirty mark is cleared in the same hold of dq_data_lock that copies the grace times, so a
	// change made under that lock falls either before both steps or after both.
	info->dqi_flags &= ~DQF_INFO_DIRTY;
	dinfo.dqi_bgrace = cpu_to_le32(info->dqi_bgrace);
	dinfo.dqi_igrace = cpu_to_le32(info->dqi_igrace);
	dinfo.dqi_flags = cpu_to_le32(0);
	spin_unlock(&dq_data_lock);
	// The tree's block count and list heads are covered by dqio_sem, held for writing here, so the
	// spinlock can be let go before they are copied.
	dinfo.dqi_blocks = cpu_to_le32(qinfo->dqi_blocks);
	dinfo.dqi_free_blk = cpu_to_le32(qinfo->dqi_free_blk);
	dinfo.dqi_free_entry = cpu_to_le32(qinfo->dqi_free_entry);
	size = sb->s_op->quota_write(sb, type, (char *)&dinfo, sizeof(struct v2_disk_dqinfo), V2_DQINFOOFF);
	up_write(&sb->dqio_sem);
	if (size != sizeof(struct v2_disk_dqinfo)) {
		__quota_error(sb, "v2_write_file_info", "Can't write info structure");
		return -1;
	}
	return 0;
}

static void v2r0_disk2memdqb(struct dquot *dquot, void *dp)
{
	struct v2r0_disk_dqblk *d = (struct v2r0_disk_dqblk *)dp, empty;
	struct mem_dqblk *m = &dquot->dq_dqb;

	m->dqb_ihardlimit = le32_to_cpu(d->dqb_ihardlimit);
	m->dqb_isoftlimit = le32_to_cpu(d->dqb_isoftlimit);
	m->dqb_curinodes = le32_to_cpu(d->dqb_curinodes);
	m->dqb_itime = (time64_t)le64_to_cpu(d->dqb_itime);
	m->dqb_bhardlimit = v2_qbtos(le32_to_cpu(d->dqb_bhardlimit));
	m->dqb_bsoftlimit = v2_qbtos(le32_to_cpu(d->dqb_bsoftlimit));
	m->dqb_curspace = (qsize_t)le64_to_cpu(d->dqb_curspace);
	m->dqb_btime = (time64_t)le64_to_cpu(d->dqb_btime);
	// The mark written for an entry that would be all zeros.
	memset(&empty, 0, sizeof(empty));
	empty.dqb_itime = cpu_to_le64(1);
	// The id takes part in the comparison, so the mark can match just id 0 with no limits, usage
	// or space timer. Its itime of 1 is not a real deadline and is turned back to 0.
	if (!memcmp(&empty, dp, sizeof(empty)))
		m->dqb_itime = 0;
}

static void v2r0_mem2diskdqb(void *dp, struct dquot *dquot)
{
	struct v2r0_disk_dqblk *d = (struct v2r0_disk_dqblk *)dp;
	struct mem_dqblk *m = &dquot->dq_dqb;
	struct qtree_mem_dqinfo *info = (struct qtree_mem_dqinfo *)sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_priv;

	d->dqb_ihardlimit = cpu_to_le32((u32)m->dqb_ihardlimit);
	d->dqb_isoftlimit = cpu_to_le32((u32)m->dqb_isoftlimit);
	d->dqb_curinodes = cpu_to_le32((u32)m->dqb_curinodes);
	d->dqb_itime = cpu_to_le64(m->dqb_itime);
	// Rounds up to whole units, so a limit of 1025 bytes is stored as 2 and reads back as 2048.
	d->dqb_bhardlimit = cpu_to_le32((u32)v2_stoqb(m->dqb_bhardlimit));
	d->dqb_bsoftlimit = cpu_to_le32((u32)v2_stoqb(m->dqb_bsoftlimit));
	d->dqb_curspace = cpu_to_le64(m->dqb_curspace);
	d->dqb_btime = cpu_to_le64(m->dqb_btime);
	d->dqb_id = cpu_to_le32(from_kqid(nullptr, dquot->dq_id));
	// An all-zero entry counts as a free slot. Id 0 without limits, usage or timers would look
	// like one, so itime is set to 1 to keep the slot taken.
	if (qtree_entry_unused(info, (char *)dp))
		d->dqb_itime = cpu_to_le64(1);
}

static int v2r0_is_id(void *dp, struct dquot *dquot)
{
	struct v2r0_disk_dqblk *d = (struct v2r0_disk_dqblk *)dp;
	struct qtree_mem_dqinfo *info = (struct qtree_mem_dqinfo *)sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_priv;
	// A free slot is all zeros and its id field reads as 0, so without this test it would pass for
	// the entry of id 0.
	if (qtree_entry_unused(info, (char *)dp))
		return 0;
	return qid_eq(make_kqid(nullptr, dquot->dq_id.type, le32_to_cpu(d->dqb_id)), dquot->dq_id);
}

static void v2r1_disk2memdqb(struct dquot *dquot, void *dp)
{
	struct v2r1_disk_dqblk *d = (struct v2r1_disk_dqblk *)dp, empty;
	struct mem_dqblk *m = &dquot->dq_dqb;

	m->dqb_ihardlimit = (qsize_t)le64_to_cpu(d->dqb_ihardlimit);
	m->dqb_isoftlimit = (qsize_t)le64_to_cpu(d->dqb_isoftlimit);
	m->dqb_curinodes = (qsize_t)le64_to_cpu(d->dqb_curinodes);
	m->dqb_itime = (time64_t)le64_to_cpu(d->dqb_itime);
	m->dqb_bhardlimit = v2_qbtos(le64_to_cpu(d->dqb_bhardlimit));
	m->dqb_bsoftlimit = v2_qbtos(le64_to_cpu(d->dqb_bsoftlimit));
	m->dqb_curspace = (qsize_t)le64_to_cpu(d->dqb_curspace);
	m->dqb_btime = (time64_t)le64_to_cpu(d->dqb_btime);
	memset(&empty, 0, sizeof(empty));
	empty.dqb_itime = cpu_to_le64(1);
	// Compares all 72 bytes, the padding included, so it depends on v2r1_mem2diskdqb writing the
	// padding as zero.
	if (!memcmp(&empty, dp, sizeof(empty)))
		m->dqb_itime = 0;
}

static void v2r1_mem2diskdqb(void *dp, struct dquot *dquot)
{
	struct v2r1_disk_dqblk *d = (struct v2r1_disk_dqblk *)dp;
	struct mem_dqblk *m = &dquot->dq_dqb;
	struct qtree_mem_dqinfo *info = (struct qtree_mem_dqinfo *)sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_priv;

	d->dqb_ihardlimit = cpu_to_le64(m->dqb_ihardlimit);
	d->dqb_isoftlimit = cpu_to_le64(m->dqb_isoftlimit);
	d->dqb_curinodes = cpu_to_le64(m->dqb_curinodes);
	d->dqb_itime = cpu_to_le64(m->dqb_itime);
	d->dqb_bhardlimit = cpu_to_le64(v2_stoqb(m->dqb_bhardlimit));
	d->dqb_bsoftlimit = cpu_to_le64(v2_stoqb(m->dqb_bsoftlimit));
	d->dqb_curspace = cpu_to_le64(m->dqb_curspace);
	d->dqb_btime = cpu_to_le64(m->dqb_btime);
	d->dqb_id = cpu_to_le32(from_kqid(nullptr, dquot->dq_id));
	// Leftover bytes of the buffer would otherwise reach the file and take part in the all-zero
	// test below.
	d->dqb_pad = 0;
	if (qtree_entry_unused(info, (char *)dp))
		d->dqb_itime = cpu_to_le64(1);
}

static int v2r1_is_id(void *dp, struct dquot *dquot)
{
	struct v2r1_disk_dqblk *d = (struct v2r1_disk_dqblk *)dp;
	struct qtree_mem_dqinfo *info = (struct qtree_mem_dqinfo *)sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_priv;
	if (qtree_entry_unused(info, (char *)dp))
		return 0;
	return qid_eq(make_kqid(nullptr, dquot->dq_id.type, le32_to_cpu(d->dqb_id)), dquot->dq_id);
}

static struct qtree_mem_dqinfo *v2_qinfo(struct dquot *dquot)
{
	return (struct qtree_mem_dqinfo *)sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_priv;
}

static int v2_read_dquot(struct dquot *dquot)
{
	down_read(&dquot->dq_sb->dqio_sem);
	int ret = qtree_read_dquot(v2_qinfo(dquot), dquot);
	up_read(&dquot->dq_sb->dqio_sem);
	return ret;
}

static int v2_write_dquot(struct dquot *dquot)
{
	// Placing a new entry changes the tree; overwriting a placed one does not.
	bool alloc = !dquot->dq_off;
	// The choice is kept in alloc because the release below must match the side taken here, even
	// if the write gives the dquot its offset.
	if (alloc)
		down_write(&dquot->dq_sb->dqio_sem);
	else
		down_read(&dquot->dq_sb->dqio_sem);
	int ret = qtree_write_dquot(v2_qinfo(dquot), dquot);
	if (alloc)
		up_write(&dquot->dq_sb->dqio_sem);
	else
		up_read(&dquot->dq_sb->dqio_sem);
	return ret;
}

static int v2_release_dquot(struct dquot *dquot)
{
	down_write(&dquot->dq_sb->dqio_sem);
	int ret = qtree_release_dquot(v2_qinfo(dquot), dquot);
	up_write(&dquot->dq_sb->dqio_sem);
	return ret;
}

static int v2_free_file_info(struct super_block *sb, int type)
{
	kfree(sb_dqopt(sb)->info[type].dqi_priv);
	sb_dqopt(sb)->info[type].dqi_priv = nullptr;
	return 0;
}

static int v2_get_next_id(struct super_block *sb, struct kqid *qid)
{
	down_read(&sb->dqio_sem);
	int ret = qtree_get_next_id((struct qtree_mem_dqinfo *)sb_dqopt(sb)->info[qid->type].dqi_priv, qid);
	up_read(&sb->dqio_sem);
	return ret;
}

// Serves both formats. What differs between the revisions is reached through dqi_ops and
// dqi_entry_size, not through this table.
static const struct quota_format_ops v2_format_ops = {
	.check_quota_file = v2_check_quota_file,
	.read_file_info = v2_read_file_info,
	.write_file_info = v2_write_file_info,
	.free_file_info = v2_free_file_info,
	.read_dqblk = v2_read_dquot,
	.commit_dqblk = v2_write_dquot,
	.release_dqblk = v2_release_dquot,
	.get_next_id = v2_get_next_id,
};

static struct quota_format_type v2r0_quota_format = {QFMT_VFS_V0, &v2_format_ops, nullptr, nullptr};
static struct quota_format_type v2r1_quota_format = {QFMT_VFS_V1, &v2_format_ops, nullptr, nullptr};

static int init_v2_quota_format(void)
{
	int ret = register_quota_format(&v2r0_quota_format);
	if (ret)
		return ret;
	return register_quota_format(&v2r1_quota_format);
}
device_initcall(init_v2_quota_format);

// The first call attempts the registration; later calls return 0 and leave the format records
// alone.
extern "C" int quota_v2_register_formats(void)
{
	static bool done;
	if (done)
		return 0;
	done = true;
	return init_v2_quota_format();
}
