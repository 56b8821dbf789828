// FS_IOC_GETFSMAP: who owns each piece of the volume's physical space. The fixed metadata
// of every group (superblock copies, descriptor blocks, reserved descriptor blocks,
// bitmaps, inode tables) and the journal are listed and sorted, the allocator's free
// extents are walked group by group, and the gaps between known pieces are reported as
// owned by an unknown owner (file data and tree blocks). A journal on its own device is
// reported as one record of that device.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/jbd2.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/fsmap.h>

#include <trace/events/ext4.h>
#include "ext4_fsmap.h"
#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// Growable array that build_fixed fills, sorts and merges, and that emit_fixed_before then
// consumes from the front through next. It belongs to the query, and ext4_fsmap_query frees recs
// after the walk whatever the result.
struct fixed_list {
	struct ext4_fsmap_rec *recs;
	size_t n, cap;
	size_t next; /* the first not yet emitted or dropped */
	// A zero length succeeds and adds nothing, so callers may pass an empty descriptor area or a
	// journal run that has not started. The device is left zero here, and emit fills it in.
	int add(u64 start, u64 len, u64 owner)
	{
		if (!len)
			return 0;
		if (n == cap) {
			// Capacity goes 64, 128, 256 and so on. A failed krealloc leaves the old array intact,
			// so recs is replaced only on success and can still be freed.
			size_t ncap = cap ? cap * 2 : 64;
			auto *nr = (struct ext4_fsmap_rec *)krealloc(recs, ncap * sizeof(*recs), GFP_NOFS);
			if (!nr)
				return -ENOMEM;
			recs = nr;
			cap = ncap;
		}
		struct ext4_fsmap_rec r = {};
		r.fmr_flags = FMR_OF_SPECIAL_OWNER;
		r.fmr_physical = start;
		r.fmr_owner = owner;
		r.fmr_length = len;
		recs[n++] = r;
		return 0;
	}
};

// State of one device's walk. ext4_fsmap_query allocates it zeroed, so the fixed list is empty and
// no free run is pending at the start.
struct query {
	struct super_block *sb;
	struct ext4_fsmap_head *head;
	ext4_fsmap_format_t format;
	void *priv;
	u32 dev;
	// First block not yet accounted for. Once a walk has set it, it only moves forward, and a
	// record starting beyond it reveals a gap.
	u64 next_fsblk;
	struct ext4_fsmap_rec low, high;
	// The free run still being grown. Start and length have a meaning only while free_valid is
	// set.
	u64 free_start, free_len;
	bool free_valid;
	fixed_list fixed;
	bool finish;
};

// A record handed to the caller's formatter, traced first.
int format_traced(struct query *q, const struct ext4_fsmap_rec *r)
{
	trace_ext4_getfsmap_mapping(q->sb, r->fmr_device, r->fmr_physical, r->fmr_length, r->fmr_owner,
				    r->fmr_flags);
	return q->format(r, q->priv);
}

// Compares instead of subtracting, because the difference of two u64 block numbers does not fit
// the int result.
int cmp_rec(const void *a, const void *b)
{
	const auto *x = (const struct ext4_fsmap_rec *)a, *y = (const struct ext4_fsmap_rec *)b;
	if (x->fmr_physical != y->fmr_physical)
		return x->fmr_physical < y->fmr_physical ? -1 : 1;
	return 0;
}

// Device weighs most, then block, then owner; lengths and flags are ignored.
int key_cmp(const struct ext4_fsmap_rec *a, const struct ext4_fsmap_rec *b)
{
	if (a->fmr_device != b->fmr_device)
		return a->fmr_device < b->fmr_device ? -1 : 1;
	if (a->fmr_physical != b->fmr_physical)
		return a->fmr_physical < b->fmr_physical ? -1 : 1;
	if (a->fmr_owner != b->fmr_owner)
		return a->fmr_owner < b->fmr_owner ? -1 : 1;
	return 0;
}

// Reports one record, after the unknown gap before it. 1 stops the walk (the caller's
// buffer is full, or the count would overflow).
int emit(struct query *q, const struct ext4_fsmap_rec *rec)
{
	if (fatal_signal_pending(current))
		return -EINTR;
	u64 end = rec->fmr_physical + rec->fmr_length;
	// A record ending at or before the low key is not reported but still advances next_fsblk. One
	// that straddles the key is reported whole: with low at 100, blocks 90 to 109 come out as a
	// record starting at 90.
	if (end <= q->low.fmr_physical) {
		if (end > q->next_fsblk)
			q->next_fsblk = end;
		return 0;
	}
	struct ext4_fsmap_head *h = q->head;
	bool gap = rec->fmr_physical > q->next_fsblk;
	// A count of zero asks only how many records there are, so the formatter is not called and the
	// gap is counted as a record of its own.
	if (h->fmh_count == 0) {
		if (gap)
			h->fmh_entries++;
		// Stops before the 32-bit counter would wrap to zero.
		if (h->fmh_entries == 0xFFFFFFFFu)
			return 1;
		h->fmh_entries++;
		if (end > q->next_fsblk)
			q->next_fsblk = end;
		return 0;
	}
	// With next_fsblk at 50 and a record at 60, the gap is 50, length 10. If only one slot is
	// left, the gap takes it and the record itself ends the walk at the next room test.
	if (gap) {
		if (h->fmh_entries >= h->fmh_count)
			return 1;
		struct ext4_fsmap_rec g = {};
		g.fmr_device = q->dev;
		g.fmr_flags = FMR_OF_SPECIAL_OWNER;
		g.fmr_physical = q->next_fsblk;
		g.fmr_owner = FMR_OWN_UNKNOWN;
		g.fmr_length = rec->fmr_physical - q->next_fsblk;
		int err = format_traced(q, &g);
		if (err)
			return err;
		h->fmh_entries++;
	}
	if (h->fmh_entries >= h->fmh_count)
		return 1;
	struct ext4_fsmap_rec r = *rec;
	r.fmr_device = q->dev;
	int err = format_traced(q, &r);
	if (err)
		return err;
	h->fmh_entries++;
	if (end > q->next_fsblk)
		q->next_fsblk = end;
	return 0;
}

// Emits the fixed records that start before `before` (records wholly before the next
// expected block are dropped).
int emit_fixed_before(struct query *q, u64 before)
{
	fixed_list &f = q->fixed;
	// The list covers the whole volume even when the query starts in the middle, so records behind
	// next_fsblk are skipped. The position in next survives between calls, and each record is
	// visited once.
	while (f.next < f.n && f.recs[f.next].fmr_physical < before) {
		struct ext4_fsmap_rec *r = &f.recs[f.next++];
		if (r->fmr_physical + r->fmr_length <= q->next_fsblk)
			continue;
		int err = emit(q, r);
		if (err)
			return err;
	}
	return 0;
}

int flush_free(struct query *q)
{
	if (!q->free_valid)
		return 0;
	// Cleared before emitting, so a later flush cannot report the same run again.
	q->free_valid = false;
	struct ext4_fsmap_rec r = {};
	r.fmr_flags = FMR_OF_SPECIAL_OWNER;
	r.fmr_physical = q->free_start;
	r.fmr_owner = FMR_OWN_FREE;
	r.fmr_length = q->free_len;
	return emit(q, &r);
}

int free_space(struct query *q, u64 start, u64 len)
{
	// Joins runs across group borders, since walk_group reports each group apart: 8 free blocks at
	// 32760 are extended by a run starting at 32768.
	if (q->free_valid && q->free_start + q->free_len == start) {
		q->free_len += len;
		return 0;
	}
	// The pending run lies below the fixed records that separate it from the new run, so it must
	// go out first. Swapping the two calls would break the ascending order that gap detection in
	// emit relies on.
	int err = flush_free(q);
	if (!err)
		err = emit_fixed_before(q, start);
	if (err)
		return err;
	q->free_start = start;
	q->free_len = len;
	q->free_valid = true;
	return 0;
}

// The group's metadata, the journal's blocks in place, sorted and merged.
int build_fixed(struct query *q)
{
	struct super_block *sb = q->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	fixed_list &f = q->fixed;
	bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
	u32 first_meta = le32_to_cpu(es->s_first_meta_group);
	u64 resv = le16_to_cpu(es->s_reserved_gdt_blocks);
	int err = 0;
	// Visits all groups, not just the queried ones, because with flexible block groups a group's
	// bitmaps and inode table can lie inside another group.
	for (u32 g = 0; g < fsi->groups_count && !err; g++) {
		// Steps through the head of the group in disk order: superblock copy, descriptors,
		// reserved descriptors. Each length must be added before the next area is placed.
		u64 at = ext4_group_first_block(sb, g);
		if (ext4_group_has_backup(sb, g)) {
			err = f.add(at, 1, EXT4_OWN_FS);
			at++;
		}
		unsigned long gdt = ext4_group_desc_blocks(sb, g);
		if (!err)
			err = f.add(at, gdt, EXT4_OWN_GDT);
		at += gdt;
		// The division gives the meta group number: with 64 descriptors per block, group 130 is in
		// meta group 2. From first_meta on, no reserved descriptor blocks are listed.
		if (!err && ext4_group_has_backup(sb, g) && !(meta_bg && g / fsi->descs_per_block >= first_meta))
			err = f.add(at, resv, EXT4_OWN_RESV_GDT);
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			return -EFSCORRUPTED;
		if (!err)
			err = f.add(ext4_block_bitmap(sb, gdp), 1, EXT4_OWN_BLKBM);
		if (!err)
			err = f.add(ext4_inode_bitmap(sb, gdp), 1, EXT4_OWN_INOBM);
		if (!err)
			err = f.add(ext4_inode_table(sb, gdp), fsi->itable_blocks_per_group, EXT4_OWN_INODES);
	}
	// A journal inside the volume: its blocks as the journal's bmap gives them.
	journal_t *j = fsi->journal;
	if (!err && j && j->j_inode && j->j_dev == sb->s_bdev) {
		// Joins the journal's blocks into runs: 500, 501, 502, 900 becomes 500 with length 3 and
		// 900 with length 1. On the first pass run_len is 0 and add ignores it; the last run is
		// added after the loop.
		u64 run = 0, run_len = 0;
		for (unsigned long b = 0; b < j->j_maxlen && !err; b++) {
			unsigned long long phys;
			if (jbd2_journal_bmap(j, b, &phys))
				break;
			if (run_len && run + run_len == phys) {
				run_len++;
				continue;
			}
			err = f.add(run, run_len, EXT4_OWN_LOG);
			run = phys;
			run_len = 1;
		}
		if (!err)
			err = f.add(run, run_len, EXT4_OWN_LOG);
	}
	if (err)
		return err;
	sort(f.recs, f.n, sizeof(*f.recs), cmp_rec, nullptr);
	// Merges in place, which works because out never gets ahead of i. Only touching records of the
	// same owner are joined, such as the bitmaps of neighbouring groups laid side by side.
	size_t out = 0;
	for (size_t i = 0; i < f.n; i++) {
		if (out && f.recs[out - 1].fmr_owner == f.recs[i].fmr_owner &&
		    f.recs[out - 1].fmr_physical + f.recs[out - 1].fmr_length == f.recs[i].fmr_physical) {
			f.recs[out - 1].fmr_length += f.recs[i].fmr_length;
			continue;
		}
		f.recs[out++] = f.recs[i];
	}
	f.n = out;
	return 0;
}

// The free runs of a group's bitmap between two cluster offsets, in blocks.
int walk_group(struct query *q, u32 group, u32 first, u32 last)
{
	struct super_block *sb = q->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_buddy_ref b;
	int err = ext4_mb_load_group(sb, group, GFP_NOFS, &b);
	if (err)
		return err;
	u32 max = ext4_group_clusters(sb, group);
	// The last group may hold fewer clusters than the others, and last is an inclusive offset.
	if (last >= max)
		last = max - 1;
	u64 base = ext4_group_first_block(sb, group);
	unsigned cbits = fsi->cluster_bits;
	for (u32 at = first; at <= last && !err;) {
		// The lock covers only the bitmap search, because free_space can reach a formatter that
		// copies to user memory and may sleep. The bitmap can therefore change between two runs,
		// and the result is not a snapshot.
		ext4_lock_group(sb, group);
		u32 s = (u32)ext4_find_next_zero_bit(b.bitmap, last + 1, at);
		u32 e = s <= last ? (u32)ext4_find_next_bit(b.bitmap, last + 1, s) : s;
		ext4_unlock_group(sb, group);
		if (s > last)
			break;
		// Clusters become blocks here: with cluster_bits 4, free clusters 3 and 4 give offset 48
		// and length 32.
		err = free_space(q, base + ((u64)s << cbits), (u64)(e - s) << cbits);
		at = e;
	}
	// Reached on errors and early stops too, since the loop ends through err instead of returning;
	// the loaded group must be released.
	ext4_mb_unload_group(&b);
	return err;
}

// Returns 0 when the range is done, 1 when emit stopped early, or a negative error.
int walk_data(struct query *q)
{
	struct super_block *sb = q->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	u64 blocks = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 first_data = le32_to_cpu(es->s_data_start_block);
	u64 start = q->low.fmr_physical, end = q->high.fmr_physical;
	if (start >= blocks)
		return 0;
	// Keeps the subtractions of first_data below from wrapping.
	if (start < first_data)
		start = first_data;
	// A high key of all ones is cut down to the last block of the volume.
	if (end >= blocks)
		end = blocks - 1;
	if (end < start)
		return 0;
	// Must precede the first emit, because the gap before the first record is measured from here.
	q->next_fsblk = start;
	int err = build_fixed(q);
	if (err)
		return err;
	u64 bpg = fsi->blocks_per_group;
	u32 g0 = (u32)((start - first_data) / bpg), g1 = (u32)((end - first_data) / bpg);
	for (u32 g = g0; g <= g1 && !err; g++) {
		// Only the first and last group are walked in part. With 32768 blocks per group,
		// first_data 0 and single-block clusters, start 40000 is group 1, offset 7232.
		u32 first = g == g0 ? (u32)(((start - first_data) % bpg) >> fsi->cluster_bits) : 0;
		u32 last = g == g1 ? (u32)(((end - first_data) % bpg) >> fsi->cluster_bits) : (u32)fsi->clusters_per_group - 1;
		err = walk_group(q, g, first, last);
	}
	if (!err)
		err = flush_free(q);
	// The bound is end + 1 so that a record starting exactly on the end block is still included.
	if (!err)
		err = emit_fixed_before(q, end + 1);
	// The rest up to the end key belongs to an unknown owner: a record of no length at
	// the end reports the gap before it.
	if (!err && q->next_fsblk <= end) {
		struct ext4_fsmap_rec tail = {};
		tail.fmr_physical = end + 1;
		q->finish = true;
		struct ext4_fsmap_head *h = q->head;
		// Handled here because emit would also report the empty record itself. With next_fsblk at
		// 900 and end at 999, one unknown record of length 100 results.
		if (h->fmh_count == 0) {
			h->fmh_entries++;
		} else if (h->fmh_entries >= h->fmh_count) {
			err = 1;
		} else {
			struct ext4_fsmap_rec g = {};
			g.fmr_device = q->dev;
			g.fmr_flags = FMR_OF_SPECIAL_OWNER;
			g.fmr_physical = q->next_fsblk;
			g.fmr_owner = FMR_OWN_UNKNOWN;
			g.fmr_length = tail.fmr_physical - q->next_fsblk;
			err = format_traced(q, &g);
			if (!err)
				h->fmh_entries++;
		}
	}
	return err;
}

int walk_log(struct query *q)
{
	journal_t *j = EXT4_SB(q->sb)->journal;
	// Starting at the low key means the record at block 0 never has a gap before it; emit drops
	// the record if the key lies past the journal's end.
	q->next_fsblk = q->low.fmr_physical;
	struct ext4_fsmap_rec r = {};
	r.fmr_flags = FMR_OF_SPECIAL_OWNER;
	r.fmr_physical = 0;
	r.fmr_owner = EXT4_OWN_LOG;
	r.fmr_length = j->j_maxlen;
	if (r.fmr_physical > q->high.fmr_physical)
		return 0;
	return emit(q, &r);
}

} // namespace

extern "C" {

// Returns 0 when all matching devices were walked, 1 when a walk stopped early, or a negative
// error. A formatter's nonzero result also ends the walk and is passed on.
int ext4_fsmap_query(struct super_block *sb, struct ext4_fsmap_head *head, ext4_fsmap_format_t format, void *priv)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 data_dev = new_encode_dev(sb->s_bdev->bd_dev);
	u32 log_dev = fsi->journal_bdev ? new_encode_dev(fsi->journal_bdev->bd_dev) : 0;
	if (head->fmh_iflags)
		return -EINVAL;
	for (int k = 0; k < 2; k++) {
		u32 d = head->fmh_keys[k].fmr_device;
		if (d != 0 && d != 0xFFFFFFFFu && d != data_dev && !(log_dev && d == log_dev))
			return -EINVAL;
	}
	head->fmh_oflags = 0;
	for (int k = 0; k < 2; k++) {
		const struct ext4_fsmap_rec *key = &head->fmh_keys[k];
		(k ? trace_ext4_getfsmap_high_key : trace_ext4_getfsmap_low_key)(
			sb, key->fmr_device, key->fmr_physical, key->fmr_length, key->fmr_owner, key->fmr_flags);
	}
	struct handler {
		u32 dev;
		int (*fn)(struct query *);
	} handlers[2] = {{data_dev, walk_data}, {log_dev, walk_log}};
	int n = log_dev ? 2 : 1;
	// Devices are walked in ascending number, which the clearing of the low key below depends on.
	if (n == 2 && handlers[1].dev < handlers[0].dev) {
		struct handler t = handlers[0];
		handlers[0] = handlers[1];
		handlers[1] = t;
	}
	struct ext4_fsmap_rec low = head->fmh_keys[0];
	// Lets a caller resume by passing the last record received as the low key: a record at 100
	// with length 20 continues at 120.
	low.fmr_physical += low.fmr_length;
	low.fmr_owner = 0;
	low.fmr_length = 0;
	if (key_cmp(&low, &head->fmh_keys[1]) >= 0)
		return -EINVAL;
	int err = 0;
	head->fmh_entries = 0;
	for (int i = 0; i < n && !err; i++) {
		if (handlers[i].dev < low.fmr_device || handlers[i].dev > head->fmh_keys[1].fmr_device)
			continue;
		auto *q = (query *)kzalloc(sizeof(query), GFP_NOFS);
		if (!q)
			return -ENOMEM;
		q->sb = sb;
		q->head = head;
		q->format = format;
		q->priv = priv;
		q->dev = handlers[i].dev;
		// The low block applies only to the low key's own device, and later ones start at block 0.
		// The cleared device number also lets them pass the range test above.
		if (handlers[i].dev > low.fmr_device)
			memset(&low, 0, sizeof(low));
		q->low = low;
		// The high key's block likewise limits only its own device; a lower device is walked to
		// its end.
		memset(&q->high, 0xFF, sizeof(q->high));
		if (handlers[i].dev == head->fmh_keys[1].fmr_device)
			q->high = head->fmh_keys[1];
		err = handlers[i].fn(q);
		kfree(q->fixed.recs);
		kfree(q);
	}
	head->fmh_oflags = FMH_OF_DEV_T;
	return err;
}

// Bytes become blocks, rounded down: with 4096-byte blocks, 10000 becomes block 2. Offset and
// reserved fields are not carried over, so the ioctl checks them beforehand.
void ext4_fsmap_from_user(struct ext4_fsmap_rec *dest, const struct fsmap *src, unsigned bits)
{
	dest->fmr_device = src->fmr_device;
	dest->fmr_flags = src->fmr_flags;
	dest->fmr_physical = src->fmr_physical >> bits;
	dest->fmr_owner = src->fmr_owner;
	dest->fmr_length = src->fmr_length >> bits;
}

void ext4_fsmap_to_user(struct fsmap *dest, const struct ext4_fsmap_rec *src, unsigned bits)
{
	// Clears the offset and reserved fields too, since emit_record copies the whole structure to
	// user memory from an uninitialised local.
	memset(dest, 0, sizeof(*dest));
	dest->fmr_device = src->fmr_device;
	dest->fmr_flags = src->fmr_flags;
	dest->fmr_physical = src->fmr_physical << bits;
	dest->fmr_owner = src->fmr_owner;
	dest->fmr_length = src->fmr_length << bits;
}

} // extern "C"

namespace {

// n is both the number of records delivered and the next slot. last_flags keeps the newest
// record's flags, so the ioctl can add a bit without reading user memory back.
struct user_out {
	struct fsmap __user *recs;
	unsigned bits;
	u32 n;
	u32 last_flags;
};

int emit_record(const struct ext4_fsmap_rec *rec, void *priv)
{
	auto *o = (user_out *)priv;
	struct fsmap out;
	ext4_fsmap_to_user(&out, rec, o->bits);
	o->last_flags = rec->fmr_flags;
	if (copy_to_user(&o->recs[o->n], &out, sizeof(out)))
		return -EFAULT;
	o->n++;
	return 0;
}

bool key_reserved_set(const struct fsmap *k) { return k->fmr_reserved[0] || k->fmr_reserved[1] || k->fmr_reserved[2]; }

} // namespace

extern "C" long ext4_ioctl_getfsmap(struct super_block *sb, struct fsmap_head __user *arg)
{
	struct fsmap_head head;
	if (copy_from_user(&head, arg, sizeof(head)))
		return -EFAULT;
	for (u64 r : head.fmh_reserved)
		if (r)
			return -EINVAL;
	// The high key's offset may also be all ones, as a caller asking for everything would set it,
	// but its reserved words must still be zero.
	if (key_reserved_set(&head.fmh_keys[0]) || key_reserved_set(&head.fmh_keys[1]) || head.fmh_keys[0].fmr_offset ||
	    (head.fmh_keys[1].fmr_offset != 0 && head.fmh_keys[1].fmr_offset != ~0ull))
		return -EINVAL;
	unsigned bits = sb->s_blocksize_bits;
	struct ext4_fsmap_head xhead = {};
	xhead.fmh_iflags = head.fmh_iflags;
	xhead.fmh_count = head.fmh_count;
	ext4_fsmap_from_user(&xhead.fmh_keys[0], &head.fmh_keys[0], bits);
	ext4_fsmap_from_user(&xhead.fmh_keys[1], &head.fmh_keys[1], bits);
	user_out o = {arg->fmh_recs, bits, 0, 0};
	int err = ext4_fsmap_query(sb, &xhead, emit_record, &o);
	// An early stop counts as success, but no record gets FMR_OF_LAST, which tells the caller that
	// more may follow.
	if (err == 1) {
		err = 0;
	} else if (err) {
		return err;
	} else if (o.n > 0) {
		// Only a completed walk gets here. In counting mode nothing was formatted, so o.n is 0 and
		// no flag is written.
		o.last_flags |= FMR_OF_LAST;
		if (copy_to_user(&arg->fmh_recs[o.n - 1].fmr_flags, &o.last_flags, sizeof(o.last_flags)))
			return -EFAULT;
	}
	head.fmh_entries = xhead.fmh_entries;
	head.fmh_oflags = xhead.fmh_oflags;
	if (copy_to_user(&arg->fmh_oflags, &head.fmh_oflags, sizeof(head.fmh_oflags)) ||
	    copy_to_user(&arg->fmh_entries, &head.fmh_entries, sizeof(head.fmh_entries)))
		return -EFAULT;
	return 0;
}
