// The extent status cache: per inode, what is known of runs of logical blocks (written,
// unwritten, delayed or hole) in a tree ordered by start, so that mapping rarely walks the
// extent tree. Entries that are only a cache are reclaimed by a per-volume shrinker with a
// second chance for entries used since its last pass; delayed entries are never dropped.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ktime.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/timekeeping.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_io.h"
#include "ext4_internal.h"

namespace {

// Keeps non-overlapping runs of blocks in a red-black tree per inode and answers lookups from it,
// trying the last entry used before searching from the root. ext4_es_insert_extent clears its
// range with tree_remove and then links or merges the new run with tree_insert, in that order
// under one hold of i_es_lock. Entries are counted per inode and per volume, and an inode sits on
// the volume's list while it has an entry that is not delayed. Memory pressure and failed
// allocations both walk that list through ext4_es_shrink_some. The volume's list and counters and
// the inode's tree must be initialised before entries are added.
struct kmem_cache *ext4_es_cachep;

u32 es_end(const struct extent_status *es) { return es->es_lblk + es->es_len - 1; }
u64 es_type(const struct extent_status *es) { return es->es_pblk_status & ES_TYPE_MASK; }
// An entry can be delayed and unwritten at once; that kind has a physical block, so it is kept
// apart from the purely delayed kind counted on removal.
bool es_delonly(const struct extent_status *es) { return ext4_es_is_delayed(es) && !ext4_es_is_unwritten(es); }
bool es_has_pblk(const struct extent_status *es) { return ext4_es_is_written(es) || ext4_es_is_unwritten(es); }
void es_set_referenced(struct extent_status *es)
{
	// Lookups set this bit while holding the lock just for reading, so several may update the same
	// word at once; a plain read-modify-write could lose a bit.
	__atomic_fetch_or(&es->es_pblk_status, 1ull << ES_ACCESSED_B, __ATOMIC_RELAXED);
}
void es_clear_referenced(struct extent_status *es)
{
	__atomic_fetch_and(&es->es_pblk_status, ~(1ull << ES_ACCESSED_B), __ATOMIC_RELAXED);
}
void es_set_pblk(struct extent_status *es, u64 pblk)
{
	// The status bits stay as they are. Entries are counted by their delayed status in es_alloc
	// and es_free, so changing that status in place would unbalance the counters.
	es->es_pblk_status = (es->es_pblk_status & ~ES_PBLK_MASK) | (pblk & ES_PBLK_MASK);
}

struct extent_status *es_of(struct rb_node *n) { return n ? rb_entry(n, struct extent_status, rb_node) : nullptr; }

// The entry holding lblk, else the first one after it, else null.
struct extent_status *tree_search(struct rb_root *root, u32 lblk)
{
	struct rb_node *node = root->rb_node;
	struct extent_status *es = nullptr;
	while (node) {
		es = es_of(node);
		if (lblk < es->es_lblk)
			node = node->rb_left;
		else if (lblk > es_end(es))
			node = node->rb_right;
		else
			return es;
	}
	// The descent ended beside the gap holding lblk, so the last node visited is either the gap's
	// right neighbour or its left one. With entries 0..9 and 20..29, a search for 15 returns
	// 20..29 whichever of the two came last.
	if (es && lblk < es->es_lblk)
		return es;
	if (es && lblk > es_end(es))
		return es_of(rb_next(&es->rb_node));
	return nullptr;
}

// Allocates and counts an entry but does not link it; tree_insert does that. Null means no memory,
// with no counter changed.
struct extent_status *es_alloc(struct inode *inode, u32 lblk, u32 len, u64 pblk_status)
{
	// The allocation must not sleep, because tree_insert runs under the inode's spinning
	// i_es_lock.
	struct extent_status *es = (struct extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC);
	if (!es)
		return nullptr;
	es->es_lblk = lblk;
	es->es_len = len;
	es->es_pblk_status = pblk_status;
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	ei->i_es_all_nr++;
	atomic64_inc(&fsi->es_all_cnt);
	if (!ext4_es_is_delayed(es)) {
		// The first reclaimable entry puts the inode on the volume's list, where the shrinker
		// finds it. Here es_lock is taken inside i_es_lock, which is why ext4_es_shrink_some may
		// only try for the locks in the opposite order.
		if (!ei->i_es_shk_nr++) {
			spin_lock(&fsi->es_lock);
			if (list_empty(&ei->i_es_list)) {
				list_add_tail(&ei->i_es_list, &fsi->es_list);
				fsi->es_nr_inode++;
			}
			spin_unlock(&fsi->es_lock);
		}
		atomic64_inc(&fsi->es_shk_cnt);
	}
	return es;
}

// Undoes the accounting of es_alloc; the entry must already be out of the tree. When the last
// entry that is not delayed goes, the inode leaves the volume's list.
void es_free(struct inode *inode, struct extent_status *es)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	ei->i_es_all_nr--;
	atomic64_dec(&fsi->es_all_cnt);
	if (!ext4_es_is_delayed(es)) {
		BUG_ON(ei->i_es_shk_nr == 0);
		if (!--ei->i_es_shk_nr) {
			spin_lock(&fsi->es_lock);
			if (!list_empty(&ei->i_es_list)) {
				list_del_init(&ei->i_es_list);
				fsi->es_nr_inode--;
				BUG_ON(fsi->es_nr_inode < 0);
			}
			spin_unlock(&fsi->es_lock);
		}
		atomic64_dec(&fsi->es_shk_cnt);
	}
	kmem_cache_free(ext4_es_cachep, es);
}

void es_erase(struct inode *inode, struct extent_status *es)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	rb_erase(&es->rb_node, &ei->i_es_root);
	// The shortcut pointer must not outlive the entry, or the next lookup would read freed memory.
	if (ei->i_es_last_hit == es)
		ei->i_es_last_hit = nullptr;
	es_free(inode, es);
}

// Tells whether b continues a, so the order of the arguments matters: a must be the run on the
// left.
bool can_merge(struct extent_status *a, struct extent_status *b)
{
	if (es_type(a) != es_type(b))
		return false;
	if ((u64)a->es_len + b->es_len > 0xFFFFFFFFull) {
		pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is bigger than allowed file size (%d)\n",
			a->es_len, b->es_len, 0x7FFFFFFF);
		WARN_ON(1);
		return false;
	}
	if ((u64)a->es_lblk + a->es_len != b->es_lblk)
		return false;
	// Runs with physical blocks must be contiguous on disk too. Logical 10..19 at 510 joins
	// logical 20..29 at 520, but not the same run at 600.
	if (es_has_pblk(a))
		return ext4_es_pblock(a) + a->es_len == ext4_es_pblock(b);
	if (ext4_es_is_hole(a))
		return true;
	return es_delonly(a);
}

void merge_referenced(struct extent_status *into, struct extent_status *from)
{
	if (ext4_es_is_referenced(from))
		es_set_referenced(into);
}

// Returns the entry that survives. When a merge happens, es itself has been freed and the caller
// must go on with the returned one.
struct extent_status *try_merge_left(struct inode *inode, struct extent_status *es)
{
	struct extent_status *prev = es_of(rb_prev(&es->rb_node));
	if (!prev || !can_merge(prev, es))
		return es;
	prev->es_len += es->es_len;
	merge_referenced(prev, es);
	es_erase(inode, es);
	return prev;
}

struct extent_status *try_merge_right(struct inode *inode, struct extent_status *es)
{
	struct extent_status *next = es_of(rb_next(&es->rb_node));
	if (!next || !can_merge(es, next))
		return es;
	es->es_len += next->es_len;
	merge_referenced(es, next);
	es_erase(inode, next);
	return es;
}

// Links a range nothing in the tree overlaps, growing a neighbour it continues.
int tree_insert(struct inode *inode, struct extent_status *newes)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct rb_node **p = &ei->i_es_root.rb_node, *parent = nullptr;
	struct extent_status *es;
	while (*p) {
		parent = *p;
		es = es_of(parent);
		if (newes->es_lblk < es->es_lblk) {
			if (can_merge(newes, es)) {
				// Lowering the key in place keeps the tree ordered, since nothing overlaps the new
				// range. The physical start must move with it: 20..29 at 520 grown by 10..19 at
				// 510 becomes 10..29 at 510. Only the left neighbour can have come into contact,
				// so just that side is tried next.
				es->es_lblk = newes->es_lblk;
				es->es_len += newes->es_len;
				if (es_has_pblk(es))
					es_set_pblk(es, ext4_es_pblock(newes));
				es = try_merge_left(inode, es);
				goto out;
			}
			p = &parent->rb_left;
		} else if (newes->es_lblk > es_end(es)) {
			if (can_merge(es, newes)) {
				es->es_len += newes->es_len;
				es = try_merge_right(inode, es);
				goto out;
			}
			p = &parent->rb_right;
		} else {
			// The start of the new range lies inside an existing entry: the caller did not clear
			// the range first.
			BUG();
		}
	}
	es = es_alloc(inode, newes->es_lblk, newes->es_len, newes->es_pblk_status);
	if (!es)
		return -ENOMEM;
	rb_link_node(&es->rb_node, parent, p);
	rb_insert_color(&es->rb_node, &ei->i_es_root);
out:
	ei->i_es_last_hit = es;
	return 0;
}

// Forgets [lblk, end]: the straddling entry keeps its head and a new entry its tail.
int tree_remove(struct inode *inode, u32 lblk, u32 end)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct extent_status *es = tree_search(&ei->i_es_root, lblk);
	if (!es || es->es_lblk > end)
		return 0;
	ei->i_es_last_hit = nullptr;
	// The copy is needed because the entry is shortened below, while the tail's length and
	// physical start are derived from the original values.
	struct extent_status orig = *es;
	u32 len1 = lblk > es->es_lblk ? lblk - es->es_lblk : 0;
	u32 len2 = es_end(es) > end ? es_end(es) - end : 0;
	if (len1 > 0)
		es->es_len = len1;
	if (len2 > 0) {
		if (len1 > 0) {
			struct extent_status tail = {};
			tail.es_lblk = end + 1;
			tail.es_len = len2;
			// Forgetting 120..149 from 100..199 at physical 5000 gives len1 = 20 and len2 = 50, so
			// the tail starts at logical 150 and physical 5000 + 100 - 50 = 5050.
			u64 pblk = es_has_pblk(&orig) ? ext4_es_pblock(&orig) + orig.es_len - len2 : ES_SPLIT_PBLK;
			tail.es_pblk_status = (orig.es_pblk_status & ~ES_PBLK_MASK) | (pblk & ES_PBLK_MASK);
			int err = tree_insert(inode, &tail);
			if (err) {
				es->es_lblk = orig.es_lblk;
				es->es_len = orig.es_len;
				return err;
			}
		} else {
			es->es_lblk = end + 1;
			es->es_len = len2;
			if (es_has_pblk(es))
				es_set_pblk(es, ext4_es_pblock(&orig) + orig.es_len - len2);
		}
		return 0;
	}
	// The first entry keeps its head, so erasing starts with its successor. With no head left, the
	// first entry is wholly covered and the loop below erases it.
	if (len1 > 0) {
		es = es_of(rb_next(&es->rb_node));
	}
	while (es && es_end(es) <= end) {
		struct extent_status *next = es_of(rb_next(&es->rb_node));
		es_erase(inode, es);
		es = next;
	}
	if (es && es->es_lblk <= end) {
		// The last entry loses its front. Forgetting up to 24 from 20..29 at 520 cuts 5 blocks and
		// leaves 25..29 at 525.
		u32 cut = end - es->es_lblk + 1;
		es->es_lblk = end + 1;
		es->es_len -= cut;
		if (es_has_pblk(es))
			es_set_pblk(es, ext4_es_pblock(es) + cut);
	}
	return 0;
}

// Reclaims up to *budget entries of one inode, from where its last pass stopped; the
// inode's cache lock is held.
int reclaim_inode(struct inode *inode, int *budget)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ei->i_es_shk_nr)
		return 0;
	int freed = 0;
	u32 start = ei->i_es_shrink_lblk;
	auto walk = [&](u32 from, u32 to) {
		struct extent_status *es = tree_search(&ei->i_es_root, from);
		while (es && es->es_lblk <= to) {
			if (*budget <= 0) {
				// The entry at which the budget ran out is where the next pass resumes.
				ei->i_es_shrink_lblk = es->es_lblk;
				return true;
			}
			(*budget)--;
			// The successor has to be fetched before es may be freed.
			struct extent_status *next = es_of(rb_next(&es->rb_node));
			if (ext4_es_is_delayed(es)) {
			} else if (ext4_es_is_referenced(es)) {
				// The second chance: an entry used since the last pass loses its mark now and is
				// freed by a later pass unless a lookup marks it again.
				es_clear_referenced(es);
			} else {
				es_erase(inode, es);
				freed++;
			}
			es = next;
		}
		return false;
	};
	if (!walk(start, EXTENT_LBLK_END)) {
		ei->i_es_shrink_lblk = 0;
		// The walk reached the end with budget left, so it wraps round to cover the blocks before
		// its starting point. If the budget runs out there too, the walk records the new resume
		// point over the 0 just stored.
		if (start != 0 && *budget > 0 && walk(0, start - 1))
			;
	}
	ei->i_es_last_hit = nullptr;
	return freed;
}

unsigned long es_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct ext4_fs_info *fsi = container_of(shrink, struct ext4_fs_info, es_shrinker);
	s64 n = atomic64_read(&fsi->es_shk_cnt);
	trace_ext4_es_shrink_count(fsi->sb, (int)sc->nr_to_scan, (int)n);
	// The counter is signed, so a negative reading is reported as nothing to reclaim and not as a
	// huge unsigned number.
	return n > 0 ? (unsigned long)n : 0;
}

unsigned long es_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct ext4_fs_info *fsi = container_of(shrink, struct ext4_fs_info, es_shrinker);
	trace_ext4_es_shrink_scan_enter(fsi->sb, (int)sc->nr_to_scan, (int)atomic64_read(&fsi->es_shk_cnt));
	int shrunk = ext4_es_shrink_some(fsi, (int)sc->nr_to_scan, nullptr);
	trace_ext4_es_shrink_scan_exit(fsi->sb, shrunk, (int)atomic64_read(&fsi->es_shk_cnt));
	return (unsigned long)shrunk;
}

} // namespace

extern "C" {

int ext4_init_es(void)
{
	// The slab cache is shared by all volumes, so later registrations find it already created.
	if (ext4_es_cachep)
		return 0;
	ext4_es_cachep = kmem_cache_create("ext4_extent_status", sizeof(struct extent_status), 0, SLAB_RECLAIM_ACCOUNT,
					   nullptr);
	return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_es_init_inode(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	ei->i_es_root = RB_ROOT;
	ei->i_es_last_hit = nullptr;
	rwlock_init(&ei->i_es_lock);
	INIT_LIST_HEAD(&ei->i_es_list);
	ei->i_es_all_nr = 0;
	ei->i_es_shk_nr = 0;
	ei->i_es_shrink_lblk = 0;
}

int ext4_es_insert_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status)
{
	if (!len)
		return 0;
	// A range must not wrap past the last block number: a start of 0xFFFFFFFF with length 2 would
	// give an end of 0.
	BUG_ON(lblk + len - 1 < lblk);
	trace_ext4_es_insert_extent(inode, lblk, len, pblk, (char)status);
	if ((status & EXTENT_STATUS_DELAYED) && (status & EXTENT_STATUS_WRITTEN)) {
		ext4_warn(inode->i_sb,
			  "Inserting extent [%u/%u] as  delayed and written which can potentially  cause data loss.", lblk,
			  len);
		WARN_ON(1);
	}
	struct extent_status newes = {};
	newes.es_lblk = lblk;
	newes.es_len = len;
	newes.es_pblk_status = ((u64)status << ES_SHIFT) | (pblk & ES_PBLK_MASK);
	u32 end = lblk + len - 1;
	struct ext4_inode_info *ei = EXT4_I(inode);
	int err;
	for (;;) {
		write_lock(&ei->i_es_lock);
		// Whatever was known of the range is replaced. Delayed entries overwritten here do not
		// give back their reservation, unlike in ext4_es_remove_extent.
		err = tree_remove(inode, lblk, end);
		if (!err)
			err = tree_insert(inode, &newes);
		write_unlock(&ei->i_es_lock);
		// Retries as long as reclaiming frees something. The lock is dropped first, so the tree
		// may have changed and the next round clears the range afresh.
		if (err != -ENOMEM || ext4_es_shrink_some(EXT4_SB(inode->i_sb), 128, inode) == 0)
			break;
	}
	// Only a delayed entry is more than a cache: losing any other costs a tree walk.
	if (err == -ENOMEM && !(status & EXTENT_STATUS_DELAYED))
		err = 0;
	return err;
}

void ext4_es_cache_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status)
{
	if (!len)
		return;
	trace_ext4_es_cache_extent(inode, lblk, len, pblk, (char)status);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct extent_status newes = {};
	newes.es_lblk = lblk;
	newes.es_len = len;
	newes.es_pblk_status = ((u64)status << ES_SHIFT) | (pblk & ES_PBLK_MASK);
	write_lock(&ei->i_es_lock);
	struct extent_status *es = tree_search(&ei->i_es_root, lblk);
	// Inserts only if no part of the range is known yet, so existing entries win over the offered
	// one. Failure is ignored because the caller merely loses a hint.
	if (!es || es->es_lblk > lblk + len - 1)
		(void)tree_insert(inode, &newes);
	write_unlock(&ei->i_es_lock);
}

// Returns 1 and copies the entry if one holds lblk. On a miss it returns 0 and leaves both out and
// next_lblk untouched.
int ext4_es_lookup_extent(struct inode *inode, u32 lblk, u32 *next_lblk, struct extent_status *out)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	int found = 0;
	trace_ext4_es_lookup_extent_enter(inode, lblk);
	read_lock(&ei->i_es_lock);
	struct extent_status *es = ei->i_es_last_hit;
	if (!es || lblk < es->es_lblk || lblk > es_end(es)) {
		es = tree_search(&ei->i_es_root, lblk);
		if (es && es->es_lblk > lblk)
			es = nullptr;
	}
	if (es) {
		found = 1;
		es_set_referenced(es);
		*out = *es;
		// Reports where the next cached entry starts, or 0 if this is the last one; 0 is
		// unambiguous, as a following entry cannot start at block 0.
		if (next_lblk) {
			struct extent_status *next = es_of(rb_next(&es->rb_node));
			*next_lblk = next ? next->es_lblk : 0;
		}
		atomic64_inc(&fsi->es_hits);
	} else {
		atomic64_inc(&fsi->es_misses);
	}
	read_unlock(&ei->i_es_lock);
	trace_ext4_es_lookup_extent_exit(inode, found ? out->es_lblk : lblk, found ? out->es_len : 0, found ? ext4_es_pblock(out) : 0, found ? (char)ext4_es_status(out) : 0, found);
	return found;
}

int ext4_es_remove_extent(struct inode *inode, u32 lblk, u32 len)
{
	if (!len)
		return 0;
	trace_ext4_es_remove_extent(inode, lblk, len);
	// A length reaching past the last block number is clamped, whereas ext4_es_insert_extent
	// treats it as a bug.
	u32 end = lblk + len - 1 < lblk ? EXTENT_LBLK_END : lblk + len - 1;
	struct ext4_inode_info *ei = EXT4_I(inode);
	int err, delayed;
	for (;;) {
		write_lock(&ei->i_es_lock);
		// Delayed blocks that are forgotten give back the clusters reserved for them.
		delayed = 0;
		for (struct extent_status *es = tree_search(&ei->i_es_root, lblk); es && es->es_lblk <= end;
		     es = es_of(rb_next(&es->rb_node))) {
			if (!es_delonly(es))
				continue;
			// Only the overlap counts: removing 10..19 from a delayed entry 15..24 adds 5. The
			// count restarts in each round because the tree may change while the lock is dropped.
			u32 from = es->es_lblk > lblk ? es->es_lblk : lblk, to = es_end(es) < end ? es_end(es) : end;
			delayed += (int)(to - from + 1);
		}
		err = tree_remove(inode, lblk, end);
		write_unlock(&ei->i_es_lock);
		if (err != -ENOMEM || ext4_es_shrink_some(EXT4_SB(inode->i_sb), 128, inode) == 0)
			break;
	}
	// The reservation is given back after the lock is released, and only if the entries really
	// were removed.
	if (!err && delayed)
		ext4_da_release_space(inode, delayed);
	return err;
}

int ext4_es_match_delayed(const struct extent_status *es) { return ext4_es_is_delayed(es); }
int ext4_es_match_delonly(const struct extent_status *es) { return es_delonly(es); }

void ext4_es_find_range(struct inode *inode, int (*match)(const struct extent_status *), u32 lblk, u32 end,
			struct extent_status *out)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	trace_ext4_es_find_extent_range_enter(inode, lblk);
	// A length of 0 on return means no match. A match is copied whole, so it may begin before lblk
	// or end after the end asked for.
	out->es_lblk = out->es_len = 0;
	out->es_pblk_status = 0;
	read_lock(&ei->i_es_lock);
	struct extent_status *es = ei->i_es_last_hit;
	if (!es || lblk < es->es_lblk || lblk > es_end(es))
		es = tree_search(&ei->i_es_root, lblk);
	while (es && es->es_lblk <= end) {
		if (match(es)) {
			*out = *es;
			ei->i_es_last_hit = es;
			break;
		}
		es = es_of(rb_next(&es->rb_node));
	}
	read_unlock(&ei->i_es_lock);
	trace_ext4_es_find_extent_range_exit(inode, out->es_lblk, out->es_len, ext4_es_pblock(out), (char)ext4_es_status(out));
}

void ext4_es_drop_clean(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	write_lock(&ei->i_es_lock);
	struct extent_status *es = es_of(rb_first(&ei->i_es_root));
	while (es) {
		struct extent_status *next = es_of(rb_next(&es->rb_node));
		if (!ext4_es_is_delayed(es))
			es_erase(inode, es);
		es = next;
	}
	write_unlock(&ei->i_es_lock);
}

// Looks at up to nr_to_scan entries across the volume's inodes and returns how many were freed. A
// second pass is made only if the first freed nothing and had to pass over some inode.
int ext4_es_shrink_some(struct ext4_fs_info *fsi, int nr_to_scan, struct inode *skip)
{
	ktime_t start = ktime_get();
	int shrunk = 0, budget = nr_to_scan;
	for (int pass = 0; pass < 2 && !shrunk; pass++) {
		int skipped = 0;
		spin_lock(&fsi->es_lock);
		// The count is taken once because inodes rotate to the tail as they are visited; the list
		// alone would never signal a full round.
		int visits = fsi->es_nr_inode;
		while (visits-- > 0 && !list_empty(&fsi->es_list) && budget > 0) {
			struct ext4_inode_info *ei = list_first_entry(&fsi->es_list, struct ext4_inode_info, i_es_list);
			list_move_tail(&ei->i_es_list, &fsi->es_list);
			// Waiting for i_es_lock here could deadlock, since es_alloc and es_free take es_lock
			// while i_es_lock is held. A busy inode is passed over instead.
			if (&ei->vfs_inode == skip || !write_trylock(&ei->i_es_lock)) {
				skipped++;
				continue;
			}
			// The list lock must be released before reclaiming, because es_free takes it again
			// when the inode's last reclaimable entry goes.
			spin_unlock(&fsi->es_lock);
			shrunk += reclaim_inode(&ei->vfs_inode, &budget);
			write_unlock(&ei->i_es_lock);
			spin_lock(&fsi->es_lock);
		}
		spin_unlock(&fsi->es_lock);
		if (!skipped)
			break;
	}
	if (!shrunk && skip) {
		budget = nr_to_scan;
		shrunk = reclaim_inode(skip, &budget);
	}
	u64 ns = (u64)ktime_to_ns(ktime_get() - start);
	trace_ext4_es_shrink(fsi->sb, shrunk, ns, 0, 0);
	// A running average in which the new sample weighs a quarter: 800 followed by 400 gives (400 +
	// 2400) / 4 = 700. An average of 0 counts as unset and takes the sample as it is.
	fsi->es_scan_time_avg = fsi->es_scan_time_avg ? (ns + 3 * fsi->es_scan_time_avg) / 4 : ns;
	if (ns > fsi->es_scan_time_max)
		fsi->es_scan_time_max = ns;
	fsi->es_shrunk_avg = fsi->es_shrunk_avg ? (shrunk + 3 * fsi->es_shrunk_avg) / 4 : (unsigned long)shrunk;
	return shrunk;
}

int ext4_es_shrinker_info_show(struct seq_file *seq, void *)
{
	struct ext4_fs_info *fsi = (struct ext4_fs_info *)seq->private_;
	s64 n_all = atomic64_read(&fsi->es_all_cnt);
	s64 n_shk = atomic64_read(&fsi->es_shk_cnt);
	seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n", (long long)(n_all > 0 ? n_all : 0),
		   (long long)(n_shk > 0 ? n_shk : 0));
	seq_printf(seq, "  %lld/%lld cache hits/misses\n", (long long)atomic64_read(&fsi->es_hits),
		   (long long)atomic64_read(&fsi->es_misses));
	struct ext4_inode_info *max = nullptr;
	spin_lock(&fsi->es_lock);
	int nr = fsi->es_nr_inode;
	struct ext4_inode_info *ei;
	// Finds the listed inode with the most entries, the later one on a tie. Its numbers are copied
	// under the lock so that printing needs no pointer to it.
	list_for_each_entry(ei, &fsi->es_list, i_es_list)
		if (!max || ei->i_es_all_nr >= max->i_es_all_nr)
			max = ei;
	u64 max_ino = max ? max->vfs_inode.i_ino : 0;
	u32 max_all = max ? max->i_es_all_nr : 0, max_shk = max ? max->i_es_shk_nr : 0;
	spin_unlock(&fsi->es_lock);
	if (nr)
		seq_printf(seq, "  %d inodes on list\n", nr);
	seq_printf(seq, "average:\n  %llu us scan time\n", (unsigned long long)(fsi->es_scan_time_avg / 1000));
	seq_printf(seq, "  %lu shrunk objects\n", fsi->es_shrunk_avg);
	if (nr)
		seq_printf(seq, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n",
			   (unsigned long)max_ino, max_all, max_shk, (unsigned long long)(fsi->es_scan_time_max / 1000));
	return 0;
}

int ext4_es_register_shrinker(struct ext4_fs_info *fsi)
{
	// All state the callbacks use is set up before registration, since the shrinker may be called
	// as soon as it is registered.
	INIT_LIST_HEAD(&fsi->es_list);
	spin_lock_init(&fsi->es_lock);
	fsi->es_nr_inode = 0;
	atomic64_set(&fsi->es_all_cnt, 0);
	atomic64_set(&fsi->es_shk_cnt, 0);
	atomic64_set(&fsi->es_hits, 0);
	atomic64_set(&fsi->es_misses, 0);
	fsi->es_scan_time_avg = fsi->es_scan_time_max = 0;
	fsi->es_shrunk_avg = 0;
	int err = ext4_init_es();
	if (err)
		return err;
	fsi->es_shrinker.count_objects = es_count;
	fsi->es_shrinker.scan_objects = es_scan;
	fsi->es_shrinker.seeks = 2;
	err = register_shrinker(&fsi->es_shrinker);
	fsi->es_registered = err == 0;
	return err;
}

void ext4_es_unregister_shrinker(struct ext4_fs_info *fsi)
{
	// The flag makes a repeated call, or one after a failed registration, do nothing. The shared
	// slab cache stays in place for other volumes.
	if (fsi->es_registered)
		unregister_shrinker(&fsi->es_shrinker);
	fsi->es_registered = false;
}

} // extern "C"
