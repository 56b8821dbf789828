// Mount propagation: peer groups and slaves, the walk over the propagation tree, the copies
// an attach makes, and what an unmount takes along or is blocked by. Everything runs with
// namespace_rwsem held for writing.
#include "mount_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <uapi/ombri/mount.h>

// Propagation is kept as rings of peers (peer_link) plus lists of slaves hanging off a master, and
// two walks cover it: propagation_next goes mount by mount, next_group peer group by peer group.
// propagation_attach copies a tree onto the mounts of the group walk and keeps its progress in
// file-level statics, so two runs must not overlap. The busy, unlock, umount and remount functions
// walk from the parent of the given mount and look up what sits on the same mountpoint dentry in
// each receiver.
static struct mount_node *next_peer(struct mount_node *p)
{
	return list_entry(p->peer_link.next, struct mount_node, peer_link);
}

static struct mount_node *first_slave(struct mount_node *p)
{
	return list_entry(p->slaves.next, struct mount_node, slave_link);
}

static struct mount_node *last_slave(struct mount_node *p)
{
	return list_entry(p->slaves.prev, struct mount_node, slave_link);
}

static struct mount_node *next_slave(struct mount_node *p)
{
	return list_entry(p->slave_link.next, struct mount_node, slave_link);
}

// Group id 0 means no group, so two mounts that both have 0 are not peers.
static bool peers(struct mount_node *m1, struct mount_node *m2)
{
	return m1->group_id == m2->group_id && m1->group_id;
}

// Hands mnt and its slaves to one new master: a remaining peer, or the master mnt already had if
// it has no peers. With neither, the slaves are cut loose and mnt ends up private.
static int do_make_slave(struct mount_node *mnt)
{
	struct mount_node *master, *slave_mnt;

	if (list_empty(&mnt->peer_link)) {
		if (IS_MNT_SHARED(mnt))
			mount_group_id_put(mnt);
		mnt->vfs.mnt_flags &= ~MNT_SHARED;
		master = mnt->master;
		if (!master) {
			struct list_head *p = &mnt->slaves;
			while (!list_empty(p)) {
				slave_mnt = list_first_entry(p, struct mount_node, slave_link);
				list_del_init(&slave_mnt->slave_link);
				slave_mnt->master = NULL;
			}
			return 0;
		}
	} else {
		// master starts as the next peer and changes only on a match, so some peer is chosen even
		// when no root matches.
		struct mount_node *m;
		// A peer with the same root sees the same tree: the best new master.
		for (m = master = next_peer(mnt); m != mnt; m = next_peer(m)) {
			if (m->vfs.mnt_root == mnt->vfs.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->peer_link);
		// The id is only cleared here, not put, because the remaining peers still use it.
		mnt->group_id = 0;
		mnt->vfs.mnt_flags &= ~MNT_SHARED;
	}
	list_for_each_entry(slave_mnt, &mnt->slaves, slave_link)
		slave_mnt->master = master;
	list_move(&mnt->slave_link, &master->slaves);
	list_splice(&mnt->slaves, master->slaves.prev);
	// list_splice leaves the old head pointing into the merged list, so it must be reinitialised.
	INIT_LIST_HEAD(&mnt->slaves);
	mnt->master = master;
	return 0;
}

// MS_SHARED changes flags only and sets no group_id. The other types first pass through
// do_make_slave, which moves mnt's slaves elsewhere; all but MS_SLAVE then drop the new master
// too.
void mount_set_propagation(struct mount_node *mnt, int type)
{
	if (type == MS_SHARED) {
		mnt->vfs.mnt_flags &= ~MNT_UNBINDABLE;
		mnt->vfs.mnt_flags |= MNT_SHARED;
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->slave_link);
		mnt->master = NULL;
		if (type == MS_UNBINDABLE)
			mnt->vfs.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->vfs.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

// Depth first, slaves before the next peer; origin itself is not returned. With peers A and B, and
// S a slave of B, starting from A gives B, then S, then climbs back to B, finds A next in the ring
// and returns NULL.
struct mount_node *propagation_next(struct mount_node *m, struct mount_node *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
		return first_slave(m);
	while (1) {
		struct mount_node *master = m->master;

		// Sharing origin's master means the climb is back in origin's own group. From there the
		// ring is followed, not the slave list, so other slaves of that master are left out.
		if (master == origin->master) {
			struct mount_node *next = next_peer(m);
			return (next == origin) ? NULL : next;
		} else if (m->slave_link.next != &master->slaves) {
			return next_slave(m);
		}
		m = master;
	}
}

// Returns a position from which propagation_next moves on past m's direct slaves.
static struct mount_node *skip_propagation_subtree(struct mount_node *m, struct mount_node *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
		return last_slave(m);
	return m;
}

// Returns one member of the next group, or NULL once the ring is back at origin. The caller covers
// the rest of that group with next_peer.
static struct mount_node *next_group(struct mount_node *m, struct mount_node *origin)
{
	while (1) {
		while (1) {
			struct mount_node *next;
			if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
				return first_slave(m);
			next = next_peer(m);
			if (m->group_id == origin->group_id) {
				if (next == origin)
					return NULL;
			} else if (m->slave_link.next != &next->slave_link) {
				// Peers are expected side by side in their master's slave list, in ring order. If
				// the next peer does not follow m there, m is the last of its group.
				break;
			}
			m = next;
		}
		while (1) {
			struct mount_node *master = m->master;
			if (m->slave_link.next != &master->slaves)
				return next_slave(m);
			// The slaves of master are used up, but its next peer may have some. Outside origin's
			// group that peer must directly follow master in the slave list; otherwise the group
			// is done and the climb goes on from master.
			m = next_peer(master);
			if (master->group_id == origin->group_id)
				break;
			if (master->slave_link.next == &m->slave_link)
				break;
			m = master;
		}
		if (m == origin)
			return NULL;
	}
}

// Scratch state of one propagation_attach run, guarded by namespace_rwsem.
static struct mount_node *last_dest, *first_source, *last_source, *dest_master;
static struct mountpoint_entry *dest_mp;
static struct hlist_head *copies;

// Clones from last_source, the latest copy or one of its masters, so the copies mirror the peer
// and slave relations of the mounts they land on. Returns 0 when m is skipped.
static int propagation_copy_one(struct mount_node *m)
{
	struct mount_node *child;
	int type;

	if (IS_MNT_NEW(m))
		return 0;
	// m may expose only part of the filesystem, without the mountpoint in it.
	if (!is_subdir(dest_mp->dentry, m->vfs.mnt_root))
		return 0;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount_node *n, *p;
		bool done;
		// Finds the nearest master that is marked, meaning a slave of it already got a copy.
		// Comparing with dest_master first also stops the climb at NULL when dest_mnt has no
		// master.
		for (n = m;; n = p) {
			p = n->master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		// Backs last_source up to the level of n. If S1 and S2 are unrelated slaves of D and S1
		// just got copy C1, then for S2 the parent S1 has master D but is no peer, so last_source
		// moves to C1's master.
		do {
			struct mount_node *parent = last_source->parent;
			if (peers(last_source, first_source))
				break;
			done = parent->master == p;
			if (done && peers(n, parent))
				break;
			last_source = last_source->master;
		} while (!done);

		type = CL_SLAVE;
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}

	child = mount_copy_tree(last_source, last_source->vfs.mnt_root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	lock_mount_hash_excl();
	mount_set_mountpoint(m, dest_mp, child);
	if (m->master != dest_master)
		m->master->vfs.mnt_flags |= MNT_MARKED;
	unlock_mount_hash_excl();
	last_dest = m;
	last_source = child;
	// Listed before the count is reserved, so if that fails propagation_attach still finds the
	// copy's parent and clears the mark.
	hlist_add_head(&child->hash_node, copies);
	return mount_count_reserve(m->ns, child);
}

int propagation_attach(struct mount_node *dest_mnt, struct mountpoint_entry *mp, struct mount_node *source_mnt,
		       struct hlist_head *tree_list)
{
	struct mount_node *m, *n;
	int ret = 0;

	last_dest = dest_mnt;
	first_source = source_mnt;
	last_source = source_mnt;
	dest_mp = mp;
	copies = tree_list;
	dest_master = dest_mnt->master;

	// Peers come first, while last_dest is still dest_mnt or one of its peers, so their copies are
	// made shared.
	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagation_copy_one(n);
		if (ret)
			goto out;
	}
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagation_copy_one(n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	// Success and failure both end here: a leftover MNT_MARKED would make __propagate_umount pass
	// the mount over.
	lock_mount_hash_excl();
	hlist_for_each_entry(n, tree_list, hash_node) {
		m = n->parent;
		if (m->master != dest_mnt->master)
			m->master->vfs.mnt_flags &= ~MNT_MARKED;
	}
	unlock_mount_hash_excl();
	return ret;
}

static struct mount_node *find_topper(struct mount_node *mnt)
{
	struct mount_node *child;

	if (!list_is_singular(&mnt->children))
		return NULL;
	child = list_first_entry(&mnt->children, struct mount_node, sibling);
	if (child->mountpoint_dentry != mnt->vfs.mnt_root)
		return NULL;
	return child;
}

static bool do_refcount_check(struct mount_node *mnt, int count) { return mnt_get_count(mnt) > count; }

// Returns nonzero if mnt or a copy of it is in use. refcnt is the allowance for mnt alone; copies
// get their own below.
int propagation_busy(struct mount_node *mnt, int refcnt)
{
	struct mount_node *m, *child, *topper;
	struct mount_node *parent = mnt->parent;

	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);
	if (!list_empty(&mnt->children) || do_refcount_check(mnt, refcnt))
		return 1;
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		int count = 1;
		child = mount_hash_find(&m->vfs, mnt->mountpoint_dentry);
		if (!child)
			continue;
		// A mount covering the copy's whole root holds one more reference, and goes too.
		topper = find_topper(child);
		// A covered copy may hold 2 references, so a third makes it busy. A copy with other
		// children is passed over rather than counted as busy.
		if (topper)
			count += 1;
		else if (!list_empty(&child->children))
			continue;
		if (do_refcount_check(child, count))
			return 1;
	}
	return 0;
}

// Without this, __propagate_umount would put the locked copies on the restore list.
void propagation_unlock(struct mount_node *mnt)
{
	struct mount_node *parent = mnt->parent;
	struct mount_node *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = mount_hash_find(&m->vfs, mnt->mountpoint_dentry);
		if (child)
			child->vfs.mnt_flags &= ~MNT_LOCKED;
	}
}

// parent and mp stay set, since restore_mounts climbs through them.
static void umount_one(struct mount_node *mnt, struct list_head *to_umount)
{
	mnt->vfs.mnt_flags &= ~MNT_MARKED;
	mnt->vfs.mnt_flags |= MNT_UMOUNT;
	list_del_init(&mnt->sibling);
	list_del_init(&mnt->umounting_link);
	list_move_tail(&mnt->ns_link, to_umount);
}

// Returns true only when mnt is newly marked, which tells the caller that its parent may now be
// able to go as well.
static bool __propagate_umount(struct mount_node *mnt, struct list_head *to_umount, struct list_head *to_restore)
{
	bool progress = false;
	struct mount_node *child;

	if (mnt->vfs.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
		goto out;
	list_for_each_entry(child, &mnt->children, sibling) {
		if (child->mountpoint_dentry == mnt->vfs.mnt_root)
			continue;
		// Such a child is held back only by its lock and can go together with mnt.
		if (!list_empty(&child->umounting_link) && IS_MNT_MARKED(child))
			continue;
		// Mounts elsewhere inside it keep it.
		goto children;
	}
	mnt->vfs.mnt_flags |= MNT_MARKED;
	progress = true;
	if (!IS_MNT_LOCKED(mnt)) {
		umount_one(mnt, to_umount);
	} else {
// Mounts kept by children arrive unmarked and may be tried again; locked ones arrive marked and go
// only if their parent does.
children:
		list_move_tail(&mnt->umounting_link, to_restore);
	}
out:
	return progress;
}

static void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount_node *mnt, *child, *tmp;

	// umount_one appends to this same list, so the loop also reaches the children of children.
	list_for_each_entry(mnt, to_umount, ns_link) {
		list_for_each_entry_safe(child, tmp, &mnt->children, sibling) {
			if (child->mountpoint_dentry == mnt->vfs.mnt_root)
				list_move_tail(&child->umounting_link, to_restore);
			else
				umount_one(child, to_umount);
		}
	}
}

static void restore_mounts(struct list_head *to_restore)
{
	while (!list_empty(to_restore)) {
		struct mount_node *mnt, *parent;
		struct mountpoint_entry *mp;

		mnt = list_first_entry(to_restore, struct mount_node, umounting_link);
		mnt->vfs.mnt_flags &= ~MNT_MARKED;
		list_del_init(&mnt->umounting_link);

		mp = mnt->mp;
		parent = mnt->parent;
		// Climbs to the first ancestor that stays, keeping mp in step. If B on A goes and C covers
		// B's root, C ends up on A at B's old mountpoint.
		while (parent->vfs.mnt_flags & MNT_UMOUNT) {
			mp = parent->mp;
			parent = parent->parent;
		}
		if (parent != mnt->parent)
			mount_change_mountpoint(parent, mp, mnt);
	}
}

// A link left in place would make a later propagation_umount take the mount for visited.
static void cleanup_umount_visitations(struct list_head *visited)
{
	while (!list_empty(visited)) {
		struct mount_node *mnt = list_first_entry(visited, struct mount_node, umounting_link);
		list_del_init(&mnt->umounting_link);
	}
}

int propagation_umount(struct list_head *list)
{
	struct mount_node *mnt;
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);
	LIST_HEAD(visited);

	// Going from the tail handles children first when the list has parents before them.
	list_for_each_entry_reverse(mnt, list, ns_link) {
		struct mount_node *parent = mnt->parent;
		struct mount_node *m;

		if (!list_empty(&mnt->umounting_link))
			continue;
		list_add_tail(&mnt->umounting_link, &visited);
		for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
			struct mount_node *child = mount_hash_find(&m->vfs, mnt->mountpoint_dentry);
			if (!child)
				continue;
			if (!list_empty(&child->umounting_link)) {
				// An earlier pass already went through this child's own receivers.
				m = skip_propagation_subtree(m, parent);
				continue;
			} else if (child->vfs.mnt_flags & MNT_UMOUNT) {
				list_add_tail(&child->umounting_link, &visited);
				continue;
			}
			// Losing this child may free a parent that was kept for it, but only parents already
			// considered are retried.
			while (__propagate_umount(child, &to_umount, &to_restore)) {
				child = child->parent;
				if (list_empty(&child->umounting_link))
					break;
			}
		}
	}
	// to_umount must be complete before restoring, because restore_mounts relies on MNT_UMOUNT to
	// tell which parents go.
	umount_list(&to_umount, &to_restore);
	restore_mounts(&to_restore);
	cleanup_umount_visitations(&visited);
	list_splice_tail(&to_umount, list);
	return 0;
}

void propagation_remount(struct mount_node *mnt)
{
	struct mount_node *parent = mnt->parent;
	struct mount_node *m;
	struct super_block *sb = mnt->vfs.mnt_sb;

	if (!sb->s_op->copy_mnt_data)
		return;
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount_node *child = mount_hash_find(&m->vfs, mnt->mountpoint_dentry);
		if (child)
			sb->s_op->copy_mnt_data(child->vfs.data, mnt->vfs.data);
	}
}

// Searches upwards one master group at a time and returns the first group with a member in mnt's
// namespace reachable from root, or 0 if there is none.
int dominating_group_id(struct mount_node *mnt, const struct path *root)
{
	for (struct mount_node *m = mnt->master; m; m = m->master) {
		struct mount_node *d = m;
		do {
			if (d->ns == mnt->ns && path_reachable_from(d, d->vfs.mnt_root, root))
				return d->group_id;
			d = next_peer(d);
		} while (d != m);
	}
	return 0;
}
