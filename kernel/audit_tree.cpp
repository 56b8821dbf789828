// Directory trees for exit rules: a tree rule matches a call that touches any inode below its
// path, on every mount below it. The root inode of each of those mounts carries a chunk (a
// mark in the tree group) that names the trees owning it; a call collects the chunks of the
// inodes it touches and their ancestors, and a rule matches when one of them is owned by its
// tree. Chunks never change size: an owner more or less builds a replacement, so readers
// under RCU always see a whole one.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include <ombri/atomic.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

struct audit_tree {
	refcount_t count;
	int goner;
	struct audit_chunk *root;
	struct list_head chunks;    // its owner nodes in the chunks
	struct list_head rules;	    // the rules' rlist
	struct list_head list;	    // on the tree list, the prune list or a call's killed list
	struct list_head same_root; // on its root chunk's trees
	struct rcu_head head;
	char *pathname;
};

namespace {

constexpr unsigned int NODE_MARKED = 1U << 31; // the node goes unless the tagging is confirmed

struct audit_node {
	struct list_head list; // on the owner's chunks
	struct audit_tree *owner;
	unsigned int index; // the node's place in its chunk, NODE_MARKED or'ed in
};

} // namespace

struct audit_chunk {
	struct list_head hash;
	unsigned long key; // the address of the inode's mark anchor
	struct fsnotify_mark *mark;
	struct list_head trees; // the trees whose root it is
	int count;
	atomic_long_t refs; // the mark's and each call context's
	struct rcu_head head;
	struct audit_node owners[];
};

namespace {

// The mark that ties a chunk to its inode; the chunk it points at changes under the hash lock.
struct audit_tree_mark {
	struct fsnotify_mark mark;
	struct audit_chunk *chunk;
};

constexpr int HASH_SIZE = 128;

DEFINE_SPINLOCK(hash_lock); // chunk lists, owners, tree roots and goner flags
struct list_head chunk_hash_heads[HASH_SIZE];
bool chunk_hash_ready;
LIST_HEAD(tree_list);
LIST_HEAD(prune_list);
struct task_struct *prune_thread;
struct fsnotify_group *audit_tree_group;
struct kmem_cache *audit_tree_mark_cachep;
atomic_t live_chunks = ATOMIC_INIT(0);

// A hash reader sees either the old chunk or the complete new one; one standing on the old
// one still finds its way forward.
void chunk_hash_replace(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	__atomic_store_n(&n->prev->next, n, __ATOMIC_RELEASE);
	n->next->prev = n;
	old->prev = LIST_POISON2;
}

struct audit_tree_mark *tree_mark(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_tree_mark, mark);
}

struct audit_chunk *mark_chunk(struct fsnotify_mark *mark) { return tree_mark(mark)->chunk; }

unsigned long inode_to_key(const struct inode *inode) { return (unsigned long)&inode->i_fsnotify_marks; }

struct list_head *chunk_hash(unsigned long key) { return &chunk_hash_heads[(key / 64) % HASH_SIZE]; }

struct audit_tree *alloc_tree(char *path)
{
	auto *tree = static_cast<struct audit_tree *>(kzalloc(sizeof(struct audit_tree), GFP_KERNEL));
	if (!tree)
		return nullptr;
	refcount_set(&tree->count, 1);
	INIT_LIST_HEAD(&tree->chunks);
	INIT_LIST_HEAD(&tree->rules);
	INIT_LIST_HEAD(&tree->list);
	INIT_LIST_HEAD(&tree->same_root);
	tree->pathname = path;
	return tree;
}

void get_tree(struct audit_tree *tree) { refcount_inc(&tree->count); }

void free_tree_rcu(struct rcu_head *head)
{
	auto *tree = container_of(head, struct audit_tree, head);
	kfree(tree->pathname);
	kfree(tree);
}

void put_tree(struct audit_tree *tree)
{
	if (refcount_dec_and_test(&tree->count))
		call_rcu(&tree->head, free_tree_rcu);
}

struct audit_chunk *alloc_chunk(int count)
{
	size_t size = sizeof(struct audit_chunk) + (size_t)count * sizeof(struct audit_node);
	auto *chunk = static_cast<struct audit_chunk *>(kzalloc(size, GFP_KERNEL));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->hash);
	INIT_LIST_HEAD(&chunk->trees);
	chunk->count = count;
	atomic_long_set(&chunk->refs, 1);
	for (int i = 0; i < count; i++) {
		INIT_LIST_HEAD(&chunk->owners[i].list);
		chunk->owners[i].index = (unsigned int)i;
	}
	atomic_inc(&live_chunks);
	return chunk;
}

void free_chunk(struct audit_chunk *chunk)
{
	for (int i = 0; i < chunk->count; i++)
		if (chunk->owners[i].owner)
			put_tree(chunk->owners[i].owner);
	atomic_dec(&live_chunks);
	kfree(chunk);
}

void put_chunk_rcu(struct rcu_head *head) { audit_put_chunk(container_of(head, struct audit_chunk, head)); }

// The mark's reference: readers may still be walking the hash list past it.
void mark_put_chunk(struct audit_chunk *chunk) { call_rcu(&chunk->head, put_chunk_rcu); }

void audit_tree_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(audit_tree_mark_cachep, tree_mark(mark)); }

struct fsnotify_mark *alloc_mark(void)
{
	auto *amark = static_cast<struct audit_tree_mark *>(kmem_cache_zalloc(audit_tree_mark_cachep, GFP_KERNEL));
	if (!amark)
		return nullptr;
	fsnotify_init_mark(&amark->mark, audit_tree_group);
	amark->mark.mask = FS_IN_IGNORED;
	return &amark->mark;
}

// Hash lock held.
void replace_mark_chunk(struct fsnotify_mark *mark, struct audit_chunk *chunk)
{
	struct audit_chunk *old = mark_chunk(mark);
	tree_mark(mark)->chunk = chunk;
	if (chunk)
		chunk->mark = mark;
	if (old)
		old->mark = nullptr;
}

struct audit_chunk *find_chunk(struct audit_node *p)
{
	unsigned int index = p->index & ~NODE_MARKED;
	p -= index;
	return container_of(p, struct audit_chunk, owners[0]);
}

int chunk_count_trees(const struct audit_chunk *chunk)
{
	int n = 0;
	for (int i = 0; i < chunk->count; i++)
		if (chunk->owners[i].owner)
			n++;
	return n;
}

// Hash lock held: new takes over old's owners (dropping the emptied ones), its trees and its
// place in the hash.
void replace_chunk(struct audit_chunk *nchunk, struct audit_chunk *old)
{
	nchunk->key = old->key;
	list_splice_init(&old->trees, &nchunk->trees);
	struct audit_tree *owner;
	list_for_each_entry(owner, &nchunk->trees, same_root)
		owner->root = nchunk;
	for (int i = 0, j = 0; j < old->count; j++) {
		owner = old->owners[j].owner;
		if (!owner)
			continue;
		nchunk->owners[i].owner = owner;
		nchunk->owners[i].index = (old->owners[j].index & NODE_MARKED) | (unsigned int)i;
		get_tree(owner);
		list_replace_init(&old->owners[j].list, &nchunk->owners[i].list);
		i++;
	}
	chunk_hash_replace(&old->hash, &nchunk->hash);
}

// Hash lock held.
void remove_chunk_node(struct audit_chunk *chunk, struct audit_node *p)
{
	struct audit_tree *owner = p->owner;
	if (owner->root == chunk) {
		list_del_init(&owner->same_root);
		owner->root = nullptr;
	}
	list_del_init(&p->list);
	p->owner = nullptr;
	put_tree(owner);
}

// The chunk loses the owners already taken off it: a smaller copy replaces it, or, with no
// owner left, it goes with its mark.
void untag_chunk(struct audit_chunk *chunk, struct fsnotify_mark *mark)
{
	mutex_lock(&audit_tree_group->mark_mutex);
	// The mark mutex keeps the mark's chunk still: it may have changed while unlocked.
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) || mark_chunk(mark) != chunk) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		return;
	}
	int size = chunk_count_trees(chunk);
	if (!size) {
		spin_lock(&hash_lock);
		list_del_init(&chunk->trees);
		list_del_rcu(&chunk->hash);
		replace_mark_chunk(mark, nullptr);
		spin_unlock(&hash_lock);
		fsnotify_detach_mark(mark);
		mutex_unlock(&audit_tree_group->mark_mutex);
		mark_put_chunk(chunk);
		fsnotify_free_mark(mark);
		return;
	}
	struct audit_chunk *nchunk = alloc_chunk(size);
	if (!nchunk) {
		// The emptied node stays in the old chunk; it matches nothing.
		mutex_unlock(&audit_tree_group->mark_mutex);
		return;
	}
	spin_lock(&hash_lock);
	replace_chunk(nchunk, chunk);
	replace_mark_chunk(mark, nchunk);
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	mark_put_chunk(chunk);
}

// Mark mutex held on entry, let go on return.
int create_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct audit_chunk *chunk = alloc_chunk(1);
	if (!chunk) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		return -ENOMEM;
	}
	struct fsnotify_mark *mark = alloc_mark();
	if (!mark) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		free_chunk(chunk);
		return -ENOMEM;
	}
	if (fsnotify_add_inode_mark_locked(mark, inode, 0)) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(mark);
		free_chunk(chunk);
		return -ENOSPC;
	}
	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		fsnotify_detach_mark(mark);
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
		free_chunk(chunk);
		return 0;
	}
	replace_mark_chunk(mark, chunk);
	chunk->owners[0].index = NODE_MARKED;
	chunk->owners[0].owner = tree;
	get_tree(tree);
	list_add(&chunk->owners[0].list, &tree->chunks);
	if (!tree->root) {
		tree->root = chunk;
		list_add(&tree->same_root, &chunk->trees);
	}
	chunk->key = inode_to_key(inode);
	list_add_rcu(&chunk->hash, chunk_hash(chunk->key));
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	fsnotify_put_mark(mark); // the group's list holds it now
	return 0;
}

// The inode joins the tree: a chunk of its own, or its chunk grown by one owner. The new
// node is marked until the caller confirms the whole tagging.
int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
	mutex_lock(&audit_tree_group->mark_mutex);
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(inode, audit_tree_group);
	if (!mark)
		return create_chunk(inode, tree);

	spin_lock(&hash_lock);
	struct audit_chunk *old = mark_chunk(mark);
	for (int n = 0; n < old->count; n++) {
		if (old->owners[n].owner == tree) {
			spin_unlock(&hash_lock);
			mutex_unlock(&audit_tree_group->mark_mutex);
			fsnotify_put_mark(mark);
			return 0;
		}
	}
	spin_unlock(&hash_lock);

	struct audit_chunk *chunk = alloc_chunk(old->count + 1);
	if (!chunk) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(mark);
		return -ENOMEM;
	}
	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(mark);
		free_chunk(chunk);
		return 0;
	}
	struct audit_node *p = &chunk->owners[chunk->count - 1];
	p->index = (unsigned int)(chunk->count - 1) | NODE_MARKED;
	p->owner = tree;
	get_tree(tree);
	list_add(&p->list, &tree->chunks);
	if (!tree->root) {
		tree->root = chunk;
		list_add(&tree->same_root, &chunk->trees);
	}
	replace_chunk(chunk, old);
	replace_mark_chunk(mark, chunk);
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	fsnotify_put_mark(mark);
	mark_put_chunk(old);
	return 0;
}

// The nodes of the tree leave their chunks: all of them, or only the marked ones, which
// sit at the front of its list.
void prune_tree_chunks(struct audit_tree *victim, bool tagged)
{
	spin_lock(&hash_lock);
	while (!list_empty(&victim->chunks)) {
		struct audit_node *p = list_first_entry(&victim->chunks, struct audit_node, list);
		if (tagged && !(p->index & NODE_MARKED))
			break;
		struct audit_chunk *chunk = find_chunk(p);
		struct fsnotify_mark *mark = chunk->mark;
		remove_chunk_node(chunk, p);
		// The inode's mark is going away on its own: its chunk goes with it.
		if (!mark)
			continue;
		fsnotify_get_mark(mark);
		spin_unlock(&hash_lock);
		untag_chunk(chunk, mark);
		fsnotify_put_mark(mark);
		spin_lock(&hash_lock);
	}
	spin_unlock(&hash_lock);
}

// Filter mutex held: the record of a tree rule that went with its tree.
void audit_tree_log_remove_rule(const struct audit_krule *rule, const char *path)
{
	if (!audit_enabled)
		return;
	// A dying inode's mark may bring it here from inside a file-system operation.
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "op=remove_rule dir=");
	audit_log_untrustedstring(ab, path);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=1", (int)rule->listnr);
	audit_log_end(ab);
}

// Filter mutex held: every rule of a dead tree goes, each logged. A rule still being added
// (its tree not set yet) only loses its link, which its addition notices.
void kill_rules(struct audit_tree *tree)
{
	struct audit_krule *rule, *next;
	list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
		list_del_init(&rule->rlist);
		if (!rule->tree)
			continue;
		audit_tree_log_remove_rule(rule, tree->pathname);
		rule->tree = nullptr;
		audit_del_rule_locked(container_of(rule, struct audit_entry, rule));
	}
}

// The tree's existence ends: its nodes leave their chunks and its list reference goes.
void prune_one(struct audit_tree *victim)
{
	prune_tree_chunks(victim, false);
	put_tree(victim);
}

// The marked nodes of the tree go; a tree that lost its root that way dies.
void trim_marked(struct audit_tree *tree)
{
	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		return;
	}
	struct list_head *p, *q;
	for (p = tree->chunks.next; p != &tree->chunks; p = q) {
		q = p->next;
		if (list_entry(p, struct audit_node, list)->index & NODE_MARKED)
			list_move(p, &tree->chunks);
	}
	spin_unlock(&hash_lock);
	prune_tree_chunks(tree, true);

	spin_lock(&hash_lock);
	if (!tree->root && !tree->goner) {
		tree->goner = 1;
		spin_unlock(&hash_lock);
		mutex_lock(&audit_filter_mutex);
		kill_rules(tree);
		list_del_init(&tree->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(tree);
	} else {
		spin_unlock(&hash_lock);
	}
}

void confirm_nodes(struct audit_tree *tree)
{
	spin_lock(&hash_lock);
	struct audit_node *node;
	list_for_each_entry(node, &tree->chunks, list)
		node->index &= ~NODE_MARKED;
	spin_unlock(&hash_lock);
}

int prune_tree_thread(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&prune_list))
			schedule();
		__set_current_state(TASK_RUNNING);
		audit_tree_prune_pending();
	}
	return 0;
}

int audit_launch_prune(void)
{
	if (prune_thread)
		return 0;
	struct task_struct *t = kthread_create(prune_tree_thread, nullptr, "audit_prune_tree");
	if (IS_ERR(t)) {
		pr_err("cannot start thread audit_prune_tree\n");
		return -ENOMEM;
	}
	prune_thread = t;
	wake_up_process(t);
	return 0;
}

void audit_schedule_prune(void)
{
	if (prune_thread)
		wake_up_process(prune_thread);
}

int tag_mount(struct vfsmount *mnt, void *arg)
{
	return tag_chunk(d_backing_inode(mnt->mnt_root), static_cast<struct audit_tree *>(arg));
}

int compare_root(struct vfsmount *mnt, void *arg)
{
	return inode_to_key(d_backing_inode(mnt->mnt_root)) == (unsigned long)arg;
}

// A place holder in the tree list for walks that let go of the filter mutex; it never
// matches a path.
struct tree_cursor {
	struct audit_tree tree;
	char empty[1];
	tree_cursor()
	{
		memset(&tree, 0, sizeof(tree));
		empty[0] = 0;
		refcount_set(&tree.count, 1); // walkers take and drop references on what they pass
		tree.goner = 1;
		tree.pathname = empty;
		INIT_LIST_HEAD(&tree.chunks);
		INIT_LIST_HEAD(&tree.rules);
		INIT_LIST_HEAD(&tree.list);
		INIT_LIST_HEAD(&tree.same_root);
	}
};

// Called with the mark mutex let go: the chunk's inode is going, and the trees rooted there
// die. Inside a call their rules go at its exit, so that its own records still see them.
void evict_chunk(struct audit_chunk *chunk)
{
	struct list_head *postponed = audit_killed_trees();
	bool need_prune = false;
	mutex_lock(&audit_filter_mutex);
	spin_lock(&hash_lock);
	while (!list_empty(&chunk->trees)) {
		struct audit_tree *owner = list_first_entry(&chunk->trees, struct audit_tree, same_root);
		owner->goner = 1;
		owner->root = nullptr;
		list_del_init(&owner->same_root);
		spin_unlock(&hash_lock);
		if (!postponed) {
			kill_rules(owner);
			list_move(&owner->list, &prune_list);
			need_prune = true;
		} else {
			list_move(&owner->list, postponed);
		}
		spin_lock(&hash_lock);
	}
	list_del_rcu(&chunk->hash);
	for (int n = 0; n < chunk->count; n++)
		list_del_init(&chunk->owners[n].list);
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_filter_mutex);
	if (need_prune)
		audit_schedule_prune();
}

int audit_tree_handle_event(struct fsnotify_group *, struct inode *, u32, const void *, int, const struct qstr *,
			    u32, struct fsnotify_iter_info *)
{
	return 0;
}

void audit_tree_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	spin_lock(&hash_lock);
	struct audit_chunk *chunk = mark_chunk(mark);
	replace_mark_chunk(mark, nullptr);
	spin_unlock(&hash_lock);
	mutex_unlock(&group->mark_mutex);
	if (chunk) {
		evict_chunk(chunk);
		mark_put_chunk(chunk);
	}
}

const struct fsnotify_ops audit_tree_ops = {
	.handle_event = audit_tree_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = audit_tree_freeing_mark,
	.free_event = nullptr,
	.free_mark = audit_tree_free_mark,
};

} // namespace

extern "C" const char *audit_tree_path(const struct audit_tree *tree) { return tree->pathname; }

extern "C" void audit_put_tree(struct audit_tree *tree) { put_tree(tree); }

extern "C" void audit_put_chunk(struct audit_chunk *chunk)
{
	if (atomic_long_dec_and_test(&chunk->refs))
		free_chunk(chunk);
}

extern "C" bool audit_tree_chunks_exist(void) { return atomic_read(&live_chunks) != 0; }

extern "C" struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
	if (!READ_ONCE(chunk_hash_ready))
		return nullptr;
	unsigned long key = inode_to_key(inode);
	struct list_head *list = chunk_hash(key);
	struct audit_chunk *p;
	rcu_read_lock();
	list_for_each_entry_rcu(p, list, hash) {
		// A chunk being replaced may still be found here; it is whole until freed.
		if (READ_ONCE(p->key) == key) {
			atomic_long_inc(&p->refs);
			rcu_read_unlock();
			return p;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

extern "C" bool audit_tree_match(const struct audit_chunk *chunk, const struct audit_tree *tree)
{
	for (int n = 0; n < chunk->count; n++)
		if (chunk->owners[n].owner == tree)
			return true;
	return false;
}

extern "C" int audit_tree_from_path(struct audit_krule *rule, char *path, u32 op)
{
	if (path[0] != '/' || rule->listnr != AUDIT_FILTER_EXIT || op != Audit_equal || rule->inode_f ||
	    rule->watch || rule->tree)
		return -EINVAL;
	if (!audit_tree_group)
		return -EOPNOTSUPP;
	rule->tree = alloc_tree(path);
	if (!rule->tree)
		return -ENOMEM;
	return 0;
}

extern "C" int audit_tree_detach_rule(struct audit_krule *rule)
{
	struct audit_tree *tree = rule->tree;
	if (!tree)
		return 0;
	spin_lock(&hash_lock);
	list_del_init(&rule->rlist);
	if (list_empty(&tree->rules) && !tree->goner) {
		tree->root = nullptr;
		list_del_init(&tree->same_root);
		tree->goner = 1;
		list_move(&tree->list, &prune_list);
		rule->tree = nullptr;
		spin_unlock(&hash_lock);
		audit_schedule_prune();
		return 1;
	}
	rule->tree = nullptr;
	spin_unlock(&hash_lock);
	return 1;
}

extern "C" int audit_tree_attach_rule(struct audit_krule *rule)
{
	struct audit_tree *seed = rule->tree;
	rule->tree = nullptr;
	struct audit_tree *tree;
	list_for_each_entry(tree, &tree_list, list) {
		if (!tree->goner && !strcmp(seed->pathname, tree->pathname)) {
			put_tree(seed);
			rule->tree = tree;
			list_add(&rule->rlist, &tree->rules);
			return 0;
		}
	}
	// The seed is the new tree; its reference is the tree list's. The rule's tree stays
	// unset until the tagging is done, so that a dying chunk meanwhile leaves it alone.
	tree = seed;
	list_add(&tree->list, &tree_list);
	list_add(&rule->rlist, &tree->rules);
	get_tree(tree);
	mutex_unlock(&audit_filter_mutex);

	int err = audit_launch_prune();
	struct path path;
	if (!err)
		err = kern_path(tree->pathname, 0, &path);
	struct vfsmount *mnt = nullptr;
	if (!err) {
		mnt = collect_mounts(&path);
		path_put(&path);
		if (IS_ERR(mnt)) {
			err = (int)PTR_ERR(mnt);
			mnt = nullptr;
		}
	}
	if (mnt) {
		err = iterate_mounts(tag_mount, tree, mnt);
		drop_collected_mounts(mnt);
		if (!err)
			confirm_nodes(tree);
		else
			prune_tree_chunks(tree, true);
	}
	mutex_lock(&audit_filter_mutex);
	if (!err && list_empty(&rule->rlist))
		err = -ENOENT; // its tree died while it was being tagged
	if (err) {
		list_del_init(&rule->rlist);
		spin_lock(&hash_lock);
		bool was_goner = tree->goner;
		tree->goner = 1;
		spin_unlock(&hash_lock);
		// A tree that died meanwhile sits on a list whose owner prunes it; otherwise it is
		// unlinked here, with any rule that joined it in the meantime.
		if (!was_goner) {
			kill_rules(tree);
			list_del_init(&tree->list);
			mutex_unlock(&audit_filter_mutex);
			prune_one(tree);
			mutex_lock(&audit_filter_mutex);
		}
		put_tree(tree);
		return err;
	}
	rule->tree = tree;
	put_tree(tree);
	return 0;
}

extern "C" void audit_tree_trim_all(void)
{
	struct tree_cursor cursor;
	struct list_head *cur = &cursor.tree.list;
	mutex_lock(&audit_filter_mutex);
	list_add(cur, &tree_list);
	while (cur->next != &tree_list) {
		struct audit_tree *tree = list_entry(cur->next, struct audit_tree, list);
		get_tree(tree);
		list_move(cur, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		struct path path;
		if (!kern_path(tree->pathname, 0, &path)) {
			struct vfsmount *root_mnt = collect_mounts(&path);
			path_put(&path);
			if (!IS_ERR(root_mnt)) {
				spin_lock(&hash_lock);
				struct audit_node *node;
				list_for_each_entry(node, &tree->chunks, list) {
					struct audit_chunk *chunk = find_chunk(node);
					node->index |= NODE_MARKED;
					if (iterate_mounts(compare_root, (void *)chunk->key, root_mnt))
						node->index &= ~NODE_MARKED;
				}
				spin_unlock(&hash_lock);
				trim_marked(tree);
				drop_collected_mounts(root_mnt);
			}
		}
		put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(cur);
	mutex_unlock(&audit_filter_mutex);
}

extern "C" int audit_tree_make_equiv(const char *old, const char *newp)
{
	struct path path1, path2;
	int err = kern_path(newp, 0, &path2);
	if (err)
		return err;
	struct vfsmount *tagged = collect_mounts(&path2);
	path_put(&path2);
	if (IS_ERR(tagged))
		return (int)PTR_ERR(tagged);
	err = kern_path(old, 0, &path1);
	if (err) {
		drop_collected_mounts(tagged);
		return err;
	}

	struct tree_cursor barrier_s, cursor_s;
	struct list_head *barrier = &barrier_s.tree.list, *cur = &cursor_s.tree.list;
	int failed = 0;
	mutex_lock(&audit_filter_mutex);
	list_add(barrier, &tree_list);
	list_add(cur, barrier);
	while (cur->next != &tree_list) {
		struct audit_tree *tree = list_entry(cur->next, struct audit_tree, list);
		get_tree(tree);
		list_move(cur, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		bool good_one = false;
		if (!kern_path(tree->pathname, 0, &path2)) {
			good_one = path_is_under(&path1, &path2);
			path_put(&path2);
		}
		if (!good_one) {
			put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			continue;
		}
		failed = iterate_mounts(tag_mount, tree, tagged);
		if (failed) {
			put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			break;
		}
		mutex_lock(&audit_filter_mutex);
		spin_lock(&hash_lock);
		// Tagged trees gather in front of the barrier, in the order they were done.
		if (!tree->goner)
			list_move(&tree->list, &tree_list);
		spin_unlock(&hash_lock);
		put_tree(tree);
	}
	while (barrier->prev != &tree_list) {
		struct audit_tree *tree = list_entry(barrier->prev, struct audit_tree, list);
		get_tree(tree);
		list_move(&tree->list, barrier);
		mutex_unlock(&audit_filter_mutex);
		if (!failed)
			confirm_nodes(tree);
		else
			trim_marked(tree);
		put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(barrier);
	list_del(cur);
	mutex_unlock(&audit_filter_mutex);
	path_put(&path1);
	drop_collected_mounts(tagged);
	return failed;
}

namespace {

// Each dead tree of the list is pruned; trees killed inside a call lose their rules here.
void prune_dead_trees(struct list_head *list, bool kill)
{
	audit_ctl_lock();
	mutex_lock(&audit_filter_mutex);
	while (!list_empty(list)) {
		struct audit_tree *victim = list_first_entry(list, struct audit_tree, list);
		if (kill)
			kill_rules(victim);
		list_del_init(&victim->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(victim);
		mutex_lock(&audit_filter_mutex);
	}
	mutex_unlock(&audit_filter_mutex);
	audit_ctl_unlock();
}

} // namespace

extern "C" void audit_tree_kill_pending(struct list_head *killed)
{
	if (!list_empty(killed))
		prune_dead_trees(killed, true);
}

extern "C" void audit_tree_prune_pending(void) { prune_dead_trees(&prune_list, false); }

extern "C" int audit_tree_init(void)
{
	if (audit_tree_group)
		return 0;
	audit_tree_mark_cachep =
		kmem_cache_create("audit_tree_mark", sizeof(struct audit_tree_mark), 0, SLAB_PANIC, nullptr);
	if (!chunk_hash_ready) {
		for (auto &head : chunk_hash_heads)
			INIT_LIST_HEAD(&head);
		chunk_hash_ready = true;
	}
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_tree_ops);
	if (IS_ERR(group)) {
		audit_panic("cannot initialize fsnotify group for rectree watches");
		return (int)PTR_ERR(group);
	}
	audit_tree_group = group;
	return 0;
}
device_initcall(audit_tree_init);
