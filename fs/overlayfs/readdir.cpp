// Reading a merged directory: the entries of every layer gathered once per directory version
// into a cache (the lowest layer's names first, higher layers' names after them, a name seen
// in a higher layer winning, whiteouts kept to hide their names), emitted from a cursor with
// inode numbers that agree with stat. The same merge checks a directory for emptiness and
// clears leftovers of the work directory.
#include "overlayfs.h"

#include <ombri/file.h>
#include <ombri/list.h>
#include <ombri/namei.h>
#include <ombri/rbtree.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/stat.h>

// Serves reads of overlay directories in two ways, chosen by the OVL_WHITEOUTS flag. A directory
// without it is read from its real file, with inode numbers corrected by ovl_fill_real where
// needed; one with it is read in full by ovl_dir_read_merged and emitted from the cached list. The
// cache hangs on the inode, is matched by version and counted without atomics, so taking it,
// dropping it and moving the cursor rely on the directory's inode lock. The same ovl_dir_read
// loop, given other callbacks, also serves the emptiness check, work directory cleaning and the
// entry type probe.
struct ovl_merged_dirent {
	int len;
	unsigned int type;
	u64 real_ino;
	u64 ino;
	struct list_head l_node;
	struct rb_node node;
	struct ovl_merged_dirent *next_maybe_whiteout;
	bool is_upper;
	bool is_whiteout;
	char name[];
};

// One snapshot of a directory's names. For a merged directory refcount counts the open files using
// it, and the inode's pointer holds no count of its own. An impure upper's cache leaves refcount
// at zero and belongs to the inode alone.
struct ovl_merged_dir {
	long refcount;
	u64 version;
	struct list_head entries;
	// An index, not an owner: the list frees the entries. Names first met in the lowest layer are
	// on the list but not in this tree.
	struct rb_root root;
};

namespace {

// State of one ovl_dir_read run, which the callbacks reach from ctx through container_of. dentry
// is the overlay directory being merged; left null, no whiteouts are looked up and no inode
// numbers are put off for later.
struct ovl_readdir_data {
	struct dir_context ctx;
	struct dentry *dentry;
	bool is_lowest;
	struct rb_root *root;
	struct list_head *list;
	struct list_head middle;
	struct ovl_merged_dirent *first_maybe_whiteout;
	int count;
	int err;
	bool is_upper;
	bool d_type_supported;
};

struct ovl_dir_reader {
	bool is_real;
	bool is_upper;
	struct ovl_merged_dir *cache;
	struct list_head *cursor;
	struct file *realfile;
	struct file *upperfile;
};

struct ovl_merged_dirent *ovl_node_to_entry(struct rb_node *n) { return rb_entry(n, struct ovl_merged_dirent, node); }

// Descends to the name, or to the empty link where it belongs, handed back for rb_link_node. Order
// is strncmp over len, then length: ab against a stored abc is equal over 2 characters but
// shorter, so it goes left; abc against a stored ab meets the NUL and goes right.
// ovl_cache_entry_find must keep the same order.
bool ovl_cache_entry_find_link(const char *name, int len, struct rb_node ***link, struct rb_node **parent)
{
	bool found = false;
	struct rb_node **newp = *link;
	while (!found && *newp) {
		struct ovl_merged_dirent *tmp = ovl_node_to_entry(*newp);
		*parent = *newp;
		int cmp = strncmp(name, tmp->name, (size_t)len);
		if (cmp > 0)
			newp = &tmp->node.rb_right;
		else if (cmp < 0 || len < tmp->len)
			newp = &tmp->node.rb_left;
		else
			found = true;
	}
	*link = newp;
	return found;
}

struct ovl_merged_dirent *ovl_cache_entry_find(struct rb_root *root, const char *name, int len)
{
	struct rb_node *node = root->rb_node;
	while (node) {
		struct ovl_merged_dirent *p = ovl_node_to_entry(node);
		int cmp = strncmp(name, p->name, (size_t)len);
		if (cmp > 0)
			node = p->node.rb_right;
		else if (cmp < 0 || len < p->len)
			node = p->node.rb_left;
		else
			return p;
	}
	return nullptr;
}

// True when the number the layer reports may differ from what stat gives, so that
// ovl_cache_update_ino has to work it out later. The parent entry qualifies whenever a dentry is
// set, since the real parent need not be the overlay's. Without xino, other names from a lower
// layer keep their own number.
bool ovl_calc_d_ino(struct ovl_readdir_data *rdd, struct ovl_merged_dirent *p)
{
	if (!rdd->dentry)
		return false;
	struct ovl_fs *ofs = OVL_FS(rdd->dentry->d_sb);
	if (ofs->xino_mode > 0)
		return true;
	if (p->len == 2 && p->name[0] == '.' && p->name[1] == '.')
		return true;
	if (!rdd->is_upper)
		return false;
	if (p->len == 1 && p->name[0] == '.')
		return true;
	// Entries of a merged upper may be copied-up objects reported by their origin's number.
	return ofs->same_sb_all && OVL_TYPE_MERGE(ovl_path_type(rdd->dentry));
}

struct ovl_merged_dirent *ovl_cache_entry_new(struct ovl_readdir_data *rdd, const char *name, int len, u64 ino,
					       unsigned int d_type)
{
	// One byte more than the name, for the NUL that the tree comparisons depend on.
	size_t size = offsetof(struct ovl_merged_dirent, name[len + 1]);
	struct ovl_merged_dirent *p = (struct ovl_merged_dirent *)kmalloc(size, GFP_KERNEL);
	if (!p)
		return nullptr;
	memcpy(p->name, name, (size_t)len);
	p->name[len] = '\0';
	p->len = len;
	p->type = d_type;
	p->real_ino = ino;
	p->ino = ino;
	// Zero marks a number not worked out yet. The test reads name and len, so both must be filled
	// in before it.
	if (ovl_calc_d_ino(rdd, p))
		p->ino = 0;
	p->is_upper = rdd->is_upper;
	p->is_whiteout = false;
	p->next_maybe_whiteout = nullptr;
	// The type alone does not tell a whiteout from an ordinary character device, so the entry is
	// chained for ovl_check_whiteouts to look up.
	if (d_type == DT_CHR) {
		p->next_maybe_whiteout = rdd->first_maybe_whiteout;
		rdd->first_maybe_whiteout = p;
	}
	return p;
}

int ovl_cache_entry_add_rb(struct ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned int d_type)
{
	struct rb_node **newp = &rdd->root->rb_node;
	struct rb_node *parent = nullptr;
	// Layers are read from the top, so a name already present, whiteout or not, wins over this
	// one.
	if (ovl_cache_entry_find_link(name, len, &newp, &parent))
		return 0;
	struct ovl_merged_dirent *p = ovl_cache_entry_new(rdd, name, len, ino, d_type);
	if (!p) {
		rdd->err = -ENOMEM;
		return -ENOMEM;
	}
	list_add_tail(&p->l_node, rdd->list);
	rb_link_node(&p->node, parent, newp);
	rb_insert_color(&p->node, rdd->root);
	return 0;
}

// A name known from a higher layer keeps that layer's data and only moves into this layer's order.
// A new name joins the list but not the tree, as no further layer will search for it.
int ovl_fill_lowest(struct ovl_readdir_data *rdd, const char *name, int namelen, loff_t offset, u64 ino,
		    unsigned int d_type)
{
	(void)offset;
	struct ovl_merged_dirent *p = ovl_cache_entry_find(rdd->root, name, namelen);
	if (p) {
		list_move_tail(&p->l_node, &rdd->middle);
	} else {
		p = ovl_cache_entry_new(rdd, name, namelen, ino, d_type);
		if (!p)
			rdd->err = -ENOMEM;
		else
			list_add_tail(&p->l_node, &rdd->middle);
	}
	return rdd->err;
}

int ovl_fill_merge(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	struct ovl_readdir_data *rdd = container_of(ctx, struct ovl_readdir_data, ctx);
	rdd->count++;
	if (!rdd->is_lowest)
		return ovl_cache_entry_add_rb(rdd, name, namelen, ino, d_type);
	return ovl_fill_lowest(rdd, name, namelen, offset, ino, d_type);
}

// Settles which chained character devices are whiteouts by looking them up in the layer's own
// directory, under its lock. A failed lookup leaves the entry visible. If the wait for the lock is
// interrupted by a fatal signal, the error is returned and nothing is marked.
int ovl_check_whiteouts(struct dentry *dir, struct ovl_readdir_data *rdd)
{
	struct dentry *dentry;
	const struct cred *old = ovl_override_creds(rdd->dentry->d_sb);
	int err = down_write_killable(&d_inode(dir)->i_rwsem);
	if (!err) {
		while (rdd->first_maybe_whiteout) {
			struct ovl_merged_dirent *p = rdd->first_maybe_whiteout;
			rdd->first_maybe_whiteout = p->next_maybe_whiteout;
			dentry = lookup_one_len(p->name, dir, p->len);
			if (!IS_ERR(dentry)) {
				p->is_whiteout = ovl_dentry_is_whiteout(dentry);
				dput(dentry);
			}
		}
		inode_unlock(d_inode(dir));
	}
	ovl_creds_restore(old);
	return err;
}

// Feeds a whole real directory to the callback. One iterate_dir call may deliver only part of it,
// so the call is repeated until a pass counts no entries.
int ovl_dir_read(const struct path *realpath, struct ovl_readdir_data *rdd)
{
	struct file *realfile = ovl_real_path_open(realpath, O_RDONLY | O_DIRECTORY);
	if (IS_ERR(realfile))
		return (int)PTR_ERR(realfile);
	int err;
	// The chain is kept per layer, since its names are looked up in the directory just read.
	rdd->first_maybe_whiteout = nullptr;
	rdd->ctx.pos = 0;
	do {
		rdd->count = 0;
		rdd->err = 0;
		err = iterate_dir(realfile, &rdd->ctx);
		// The callback's failure comes back through rdd, as iterate_dir itself can still report
		// success.
		if (err >= 0)
			err = rdd->err;
	} while (!err && rdd->count);
	if (!err && rdd->first_maybe_whiteout && rdd->dentry)
		err = ovl_check_whiteouts(realpath->dentry, rdd);
	fput(realfile);
	return err;
}

// The layers of a directory from the top, with whether each is its upper.
int ovl_path_next(int idx, struct dentry *dentry, struct path *path)
{
	// A return of -1 marks the path just filled as the lowest. With an upper and two lowers, idx 0
	// returns 1, idx 1 returns 2 and idx 2 returns -1. Without an upper, idx 0 moves on to 1 at
	// once, so there must be at least one lower.
	struct ovl_entry *oe = OVL_E(dentry);
	if (idx == 0) {
		ovl_upper_path(dentry, path);
		if (path->dentry)
			return oe->numlower ? 1 : -1;
		idx++;
	}
	path->dentry = oe->lowerstack[idx - 1].dentry;
	path->mnt = oe->lowerstack[idx - 1].layer->mnt;
	return (idx < (int)oe->numlower) ? idx + 1 : -1;
}

int ovl_dir_read_merged(struct dentry *dentry, struct list_head *list, struct rb_root *root)
{
	struct path realpath;
	struct ovl_readdir_data rdd = {};
	rdd.ctx.actor = ovl_fill_merge;
	rdd.dentry = dentry;
	rdd.list = list;
	rdd.root = root;
	rdd.is_lowest = false;
	int err = 0;
	for (int idx = 0; idx != -1;) {
		int next = ovl_path_next(idx, dentry, &realpath);
		rdd.is_upper = ovl_upper_dentry(dentry) == realpath.dentry;
		if (next != -1) {
			err = ovl_dir_read(&realpath, &rdd);
			if (err)
				break;
		} else {
			// The lowest layer's names come first: insert them before the marker.
			list_add(&rdd.middle, rdd.list);
			rdd.is_lowest = true;
			err = ovl_dir_read(&realpath, &rdd);
			// middle lives in this function's frame, so it must leave the list before the return,
			// after a failed read too.
			list_del(&rdd.middle);
		}
		idx = next;
	}
	return err;
}

void ovl_cache_free(struct list_head *list)
{
	struct ovl_merged_dirent *p, *n;
	list_for_each_entry_safe(p, n, list, l_node) kfree(p);
	INIT_LIST_HEAD(list);
}

// Drops one open file's hold; the inode lock must be held. The inode's pointer is cleared only if
// it still names this cache, because a newer one may have replaced it.
void ovl_cache_put(struct ovl_dir_reader *od, struct dentry *dentry)
{
	struct ovl_merged_dir *cache = od->cache;
	WARN_ON(cache->refcount <= 0);
	cache->refcount--;
	if (!cache->refcount) {
		if (OVL_I(d_inode(dentry))->cache == cache)
			OVL_I(d_inode(dentry))->cache = nullptr;
		ovl_cache_free(&cache->entries);
		kfree(cache);
	}
}

// pos is an index into the list, hidden whiteouts counted. Past the end the cursor lands on the
// list head, which ovl_iterate_merged takes as finished.
void ovl_seek_cursor(struct ovl_dir_reader *od, loff_t pos)
{
	struct list_head *p;
	loff_t off = 0;
	list_for_each(p, &od->cache->entries)
	{
		if (off >= pos)
			break;
		off++;
	}
	od->cursor = p;
}

struct ovl_merged_dir *ovl_cache_get(struct dentry *dentry)
{
	struct ovl_merged_dir *cache = OVL_I(d_inode(dentry))->cache;
	if (cache && ovl_dentry_version_get(dentry) == cache->version) {
		WARN_ON(!cache->refcount);
		cache->refcount++;
		return cache;
	}
	// Open files keep the old one through their own references.
	OVL_I(d_inode(dentry))->cache = nullptr;
	cache = (struct ovl_merged_dir *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return (struct ovl_merged_dir *)ERR_PTR(-ENOMEM);
	cache->refcount = 1;
	INIT_LIST_HEAD(&cache->entries);
	cache->root = RB_ROOT;
	int res = ovl_dir_read_merged(dentry, &cache->entries, &cache->root);
	if (res) {
		ovl_cache_free(&cache->entries);
		kfree(cache);
		return (struct ovl_merged_dir *)ERR_PTR(res);
	}
	cache->version = ovl_dentry_version_get(dentry);
	OVL_I(d_inode(dentry))->cache = cache;
	return cache;
}

// Sets p->ino to the number stat would give, looking the name up in the overlay directory. An
// object with an origin is asked through vfs_getattr; with xino, a purely lower one gets its
// layer's fsid in the high bits; otherwise real_ino stands. A failure also stores real_ino,
// besides returning the error.
int ovl_cache_update_ino(const struct path *path, struct ovl_merged_dirent *p)
{
	struct dentry *dir = path->dentry;
	struct ovl_fs *ofs = OVL_FS(dir->d_sb);
	struct dentry *this_ = nullptr;
	enum ovl_path_type type;
	u64 ino = p->real_ino;
	int err = 0;
	if (!ofs->same_sb_all && ofs->xino_mode <= 0)
		goto out;
	if (p->name[0] == '.') {
		if (p->len == 1) {
			this_ = dget(dir);
			goto get;
		}
		if (p->len == 2 && p->name[1] == '.') {
			this_ = dget_parent(dir);
			goto get;
		}
	}
	this_ = lookup_one_len(p->name, dir, p->len);
	if (IS_ERR_OR_NULL(this_) || !d_inode(this_)) {
		if (IS_ERR(this_)) {
			err = (int)PTR_ERR(this_);
			this_ = nullptr;
			goto fail;
		}
		goto out;
	}
get:
	type = ovl_path_type(this_);
	if (OVL_TYPE_ORIGIN(type)) {
		struct kstat stat;
		struct path statpath = *path;
		statpath.dentry = this_;
		err = vfs_getattr(&statpath, &stat, STATX_INO, 0);
		if (err)
			goto fail;
		WARN_ON_ONCE(dir->d_sb->s_dev != stat.dev);
		ino = stat.ino;
	} else if (ofs->xino_mode > 0 && !OVL_TYPE_UPPER(type)) {
		ino = ovl_remap_lower_ino(ino, ofs->xino_mode, OVL_E(this_)->lowerstack[0].layer->fsid, p->name,
					  p->len);
	}
out:
	p->ino = ino;
	dput(this_);
	return err;
fail:
	pr_ovl_warn_ratelimited("failed to look up (%s) for ino (%i)\n", p->name, err);
	goto out;
}

int ovl_iterate_merged(struct file *file, struct dir_context *ctx)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	struct dentry *dentry = file->f_path.dentry;
	if (!od->cache) {
		struct ovl_merged_dir *cache = ovl_cache_get(dentry);
		if (IS_ERR(cache))
			return (int)PTR_ERR(cache);
		od->cache = cache;
		ovl_seek_cursor(od, ctx->pos);
	}
	while (od->cursor != &od->cache->entries) {
		struct ovl_merged_dirent *p = list_entry(od->cursor, struct ovl_merged_dirent, l_node);
		if (!p->is_whiteout) {
			if (!p->ino) {
				int err = ovl_cache_update_ino(&file->f_path, p);
				if (err)
					return err;
			}
			// A full buffer leaves cursor and pos on this entry, so the next call offers it again.
			if (!dir_emit(ctx, p->name, p->len, p->ino, p->type))
				break;
		}
		od->cursor = p->l_node.next;
		// Whiteouts advance the position as well, which keeps it equal to the index
		// ovl_seek_cursor counts.
		ctx->pos++;
	}
	return 0;
}

// Called at position 0 only, so a read in progress keeps its snapshot and positions, while a
// rewind picks up changes.
void ovl_dir_reset(struct file *file)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	struct ovl_merged_dir *cache = od->cache;
	struct dentry *dentry = file->f_path.dentry;
	bool is_real;
	if (cache && ovl_dentry_version_get(dentry) != cache->version) {
		ovl_cache_put(od, dentry);
		od->cache = nullptr;
		od->cursor = nullptr;
	}
	is_real = !ovl_inode_flag_test(OVL_WHITEOUTS, d_inode(dentry));
	if (od->is_real != is_real) {
		// Copy-up only ever turns a real directory into a merged one.
		if (WARN_ON(is_real))
			return;
		od->is_real = false;
	}
}

int ovl_fill_plain(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	(void)offset;
	struct ovl_readdir_data *rdd = container_of(ctx, struct ovl_readdir_data, ctx);
	rdd->count++;
	struct ovl_merged_dirent *p = ovl_cache_entry_new(rdd, name, namelen, ino, d_type);
	if (!p) {
		rdd->err = -ENOMEM;
		return -ENOMEM;
	}
	list_add_tail(&p->l_node, rdd->list);
	return 0;
}

bool ovl_is_dot_or_dotdot(const char *name, int len)
{
	return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// Wraps the caller's dir_context in one of its own, so that ovl_fill_real can change the inode
// number before passing the entry on.
struct ovl_readdir_translate {
	struct dir_context *orig_ctx;
	struct ovl_merged_dir *cache;
	struct dir_context ctx;
	u64 parent_ino;
	int fsid;
	int xinobits;
};

// The first rule that applies gives the number: the merged parent's for the parent entry, then the
// impure cache, then the xino remap. A name missing from the cache keeps its real number.
int ovl_fill_real(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	struct ovl_readdir_translate *rdt = container_of(ctx, struct ovl_readdir_translate, ctx);
	struct dir_context *orig_ctx = rdt->orig_ctx;
	if (rdt->parent_ino && namelen == 2 && name[0] == '.' && name[1] == '.') {
		ino = rdt->parent_ino;
	} else if (rdt->cache) {
		struct ovl_merged_dirent *p = ovl_cache_entry_find(&rdt->cache->root, name, namelen);
		if (p)
			ino = p->ino;
	} else if (rdt->xinobits) {
		ino = ovl_remap_lower_ino(ino, rdt->xinobits, rdt->fsid, name, namelen);
	}
	return orig_ctx->actor(orig_ctx, name, namelen, offset, ino, d_type);
}

// The cache of an impure upper directory: only the entries whose reported number differs
// from the real one (copied-up or moved objects). None left: the mark goes.
struct ovl_merged_dir *ovl_impure_cache_get(const struct path *path)
{
	struct dentry *dentry = path->dentry;
	struct ovl_merged_dir *cache = OVL_I(d_inode(dentry))->cache;
	if (cache && ovl_dentry_version_get(dentry) == cache->version)
		return cache;
	// Frees without looking at refcount, as open files take no hold on an impure cache.
	ovl_merged_dir_free(d_inode(dentry));
	OVL_I(d_inode(dentry))->cache = nullptr;
	cache = (struct ovl_merged_dir *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return (struct ovl_merged_dir *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&cache->entries);
	cache->root = RB_ROOT;
	struct ovl_readdir_data rdd = {};
	rdd.ctx.actor = ovl_fill_plain;
	rdd.list = &cache->entries;
	rdd.root = &cache->root;
	struct path upperpath;
	ovl_upper_path(dentry, &upperpath);
	int res = ovl_dir_read(&upperpath, &rdd);
	struct ovl_merged_dirent *p, *n;
	if (res)
		goto fail;
	list_for_each_entry_safe(p, n, &cache->entries, l_node)
	{
		if (ovl_is_dot_or_dotdot(p->name, p->len))
			goto del_entry;
		res = ovl_cache_update_ino(path, p);
		if (res)
			goto fail;
		// The number is already right, and ovl_fill_real passes on the real one for names it does
		// not find.
		if (p->ino == p->real_ino)
			goto del_entry;
		{
			struct rb_node **newp = &cache->root.rb_node;
			struct rb_node *parent = nullptr;
			if (WARN_ON(ovl_cache_entry_find_link(p->name, p->len, &newp, &parent))) {
				res = -EIO;
				goto fail;
			}
			rb_link_node(&p->node, parent, newp);
			rb_insert_color(&p->node, &cache->root);
		}
		continue;
del_entry:
		list_del(&p->l_node);
		kfree(p);
	}
	if (list_empty(&cache->entries)) {
		// Nothing needs a new number: the directory is pure again. The mark is the
		// overlay's, removed with the mounter's rights whoever reads.
		if (!ovl_upper_write_begin(dentry)) {
			const struct cred *old = ovl_override_creds(dentry->d_sb);
			vfs_removexattr(upperpath.dentry, OVL_XATTR_IMPURE);
			ovl_creds_restore(old);
			ovl_upper_write_end(dentry);
		}
		ovl_inode_flag_clear(OVL_IMPURE, d_inode(dentry));
		kfree(cache);
		// Null is not an error: ovl_iterate_real then goes on without a cache.
		return nullptr;
	}
	cache->version = ovl_dentry_version_get(dentry);
	OVL_I(d_inode(dentry))->cache = cache;
	return cache;
fail:
	ovl_cache_free(&cache->entries);
	kfree(cache);
	return (struct ovl_merged_dir *)ERR_PTR(res);
}

int ovl_iterate_real(struct file *file, struct dir_context *ctx)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	struct dentry *dir = file->f_path.dentry;
	struct ovl_fs *ofs = OVL_FS(dir->d_sb);
	struct ovl_readdir_translate rdt = {};
	rdt.ctx.actor = ovl_fill_real;
	// The wrapper has its own position, so it starts from the caller's and is copied back after
	// the read.
	rdt.ctx.pos = ctx->pos;
	rdt.orig_ctx = ctx;
	rdt.xinobits = ofs->xino_mode > 0 ? ofs->xino_mode : 0;
	int err;
	if (rdt.xinobits && OVL_E(dir)->numlower)
		rdt.fsid = OVL_E(dir)->lowerstack[0].layer->fsid;
	// The real directory's parent entry names a parent in one layer; below a merged parent the
	// overlay's number has to replace it.
	if (OVL_TYPE_MERGE(ovl_path_type(dir->d_parent))) {
		struct kstat stat;
		struct path statpath = file->f_path;
		statpath.dentry = dir->d_parent;
		err = vfs_getattr(&statpath, &stat, STATX_INO, 0);
		if (err)
			return err;
		WARN_ON_ONCE(dir->d_sb->s_dev != stat.dev);
		rdt.parent_ino = stat.ino;
	}
	if (od->is_upper && ovl_inode_flag_test(OVL_IMPURE, d_inode(dir))) {
		rdt.cache = ovl_impure_cache_get(&file->f_path);
		if (IS_ERR(rdt.cache))
			return (int)PTR_ERR(rdt.cache);
	}
	err = iterate_dir(od->realfile, &rdt.ctx);
	ctx->pos = rdt.ctx.pos;
	return err;
}

bool ovl_dir_translates(struct file *file)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	struct dentry *dir = file->f_path.dentry;
	struct ovl_fs *ofs = OVL_FS(dir->d_sb);
	if (ofs->xino_mode > 0)
		return true;
	if (!ofs->same_sb_all)
		return false;
	return (od->is_upper && ovl_inode_flag_test(OVL_IMPURE, d_inode(dir))) ||
	       OVL_TYPE_MERGE(ovl_path_type(dir->d_parent));
}

int ovl_iterate(struct file *file, struct dir_context *ctx)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	if (!ctx->pos)
		ovl_dir_reset(file);
	if (od->is_real) {
		if (ovl_dir_translates(file))
			return ovl_iterate_real(file, ctx);
		return iterate_dir(od->realfile, ctx);
	}
	return ovl_iterate_merged(file, ctx);
}

loff_t ovl_dir_llseek(struct file *file, loff_t offset, int origin)
{
	loff_t res;
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	inode_lock(file_inode(file));
	if (!file->f_pos)
		ovl_dir_reset(file);
	if (od->is_real) {
		res = vfs_llseek(od->realfile, offset, origin);
		file->f_pos = od->realfile->f_pos;
	} else {
		res = -EINVAL;
		switch (origin) {
		case SEEK_CUR:
			offset += file->f_pos;
			break;
		case SEEK_SET:
			break;
		default:
			goto out_unlock;
		}
		if (offset < 0)
			goto out_unlock;
		if (offset != file->f_pos) {
			file->f_pos = offset;
			if (od->cache)
				ovl_seek_cursor(od, offset);
		}
		res = offset;
	}
out_unlock:
	inode_unlock(file_inode(file));
	return res;
}

// Only the upper is synced, so a purely lower directory returns 0. If the directory was copied up
// after the open, realfile is still the lower one; the upper is then opened on first use and kept
// in upperfile until release.
int ovl_dir_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	struct dentry *dentry = file->f_path.dentry;
	struct file *realfile = od->realfile;
	if (!OVL_TYPE_UPPER(ovl_path_type(dentry)))
		return 0;
	if (!od->is_upper) {
		struct inode *inode = file_inode(file);
		// Read without the lock; it pairs with the release store below, so a non-null pointer
		// leads to a fully opened file.
		realfile = smp_load_acquire(&od->upperfile);
		if (!realfile) {
			struct path upperpath;
			ovl_upper_path(dentry, &upperpath);
			realfile = ovl_real_path_open(&upperpath, O_RDONLY);
			inode_lock(inode);
			// Another fsync may have stored its file while this one was opening: the first stays,
			// and the spare reference is dropped.
			if (!od->upperfile) {
				if (IS_ERR(realfile)) {
					inode_unlock(inode);
					return (int)PTR_ERR(realfile);
				}
				smp_store_release(&od->upperfile, realfile);
			} else {
				if (!IS_ERR(realfile))
					fput(realfile);
				realfile = od->upperfile;
			}
			inode_unlock(inode);
		}
	}
	return vfs_fsync_range(realfile, start, end, datasync);
}

int ovl_dir_release(struct inode *inode, struct file *file)
{
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)file->private_data;
	if (od->cache) {
		inode_lock(inode);
		ovl_cache_put(od, file->f_path.dentry);
		inode_unlock(inode);
	}
	fput(od->realfile);
	if (od->upperfile)
		fput(od->upperfile);
	kfree(od);
	return 0;
}

int ovl_dir_open(struct inode *inode, struct file *file)
{
	struct path realpath;
	struct ovl_dir_reader *od = (struct ovl_dir_reader *)kzalloc(sizeof(*od), GFP_KERNEL);
	if (!od)
		return -ENOMEM;
	enum ovl_path_type type = ovl_real_path(file->f_path.dentry, &realpath);
	struct file *realfile = ovl_real_path_open(&realpath, (int)file->f_flags);
	if (IS_ERR(realfile)) {
		kfree(od);
		return (int)PTR_ERR(realfile);
	}
	od->realfile = realfile;
	od->is_real = !ovl_inode_flag_test(OVL_WHITEOUTS, inode);
	od->is_upper = OVL_TYPE_UPPER(type);
	file->private_data = od;
	return 0;
}


// Notes whether the file system fills in entry types. The two dot entries are skipped, as they say
// nothing about the others. count stays zero, so ovl_dir_read makes a single pass.
int ovl_check_d_type(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino,
		     unsigned int d_type)
{
	(void)offset;
	(void)ino;
	struct ovl_readdir_data *rdd = container_of(ctx, struct ovl_readdir_data, ctx);
	if ((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (d_type != DT_UNKNOWN)
		rdd->d_type_supported = true;
	return 0;
}


} // namespace

// Puts fsid into the top xinobits bits: with 2 bits, ino 5 and fsid 1 give 0x4000000000000005. A
// number already using those bits is returned unchanged, with a warning. xinobits must be above 0,
// since shifting a 64-bit value by 64 is undefined.
u64 ovl_remap_lower_ino(u64 ino, int xinobits, int fsid, const char *name, int namelen)
{
	if (ino >> (64 - xinobits)) {
		pr_ovl_warn_ratelimited("d_ino too big (%.*s, ino=%llu, xinobits=%d)\n", namelen, name,
					(unsigned long long)ino, xinobits);
		return ino;
	}
	return ino | ((u64)fsid << (64 - xinobits));
}

void ovl_merged_list_free(struct list_head *list) { ovl_cache_free(list); }

// Returns 0 when only whiteouts and dot entries were found, and -ENOTEMPTY at the first visible
// name. On success the list keeps just the upper's whiteouts; after a failure it can still hold
// entries of other kinds, so it must not go to ovl_purge_whiteouts.
int ovl_merged_dir_is_empty(struct dentry *dentry, struct list_head *list)
{
	struct rb_root root = RB_ROOT;
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	int err = ovl_dir_read_merged(dentry, list, &root);
	ovl_creds_restore(old);
	if (err)
		return err;
	struct ovl_merged_dirent *p, *n;
	list_for_each_entry_safe(p, n, list, l_node)
	{
		// Upper whiteouts stay: they are removed before the directory goes.
		if (p->is_whiteout) {
			if (p->is_upper)
				continue;
			goto del_entry;
		}
		if (ovl_is_dot_or_dotdot(p->name, p->len))
			goto del_entry;
		err = -ENOTEMPTY;
		break;
del_entry:
		list_del(&p->l_node);
		kfree(p);
	}
	return err;
}

// Expects the list a successful ovl_merged_dir_is_empty left, and takes the upper directory's lock
// itself. A name that cannot be looked up is reported and skipped.
void ovl_purge_whiteouts(struct dentry *upper, struct list_head *list)
{
	struct ovl_merged_dirent *p;
	inode_lock_nested(d_inode(upper), I_MUTEX_CHILD);
	list_for_each_entry(p, list, l_node)
	{
		if (WARN_ON(!p->is_whiteout || !p->is_upper))
			continue;
		struct dentry *dentry = lookup_one_len(p->name, upper, p->len);
		if (IS_ERR(dentry)) {
			pr_ovl_err("lookup '%s/%.*s' failed (%i)\n", upper->d_name.name, p->len, p->name,
				   (int)PTR_ERR(dentry));
			continue;
		}
		if (d_inode(dentry))
			ovl_cleanup(d_inode(upper), dentry);
		dput(dentry);
	}
	inode_unlock(d_inode(upper));
}

// Ignores refcount and leaves the inode's pointer set, so a caller that goes on using the inode
// must clear it, as ovl_impure_cache_get does.
void ovl_merged_dir_free(struct inode *inode)
{
	struct ovl_merged_dir *cache = OVL_I(inode)->cache;
	if (cache) {
		ovl_cache_free(&cache->entries);
		kfree(cache);
	}
}

// Clears a leftover entry. Directories at levels 0 and 1 have their contents removed if a plain
// rmdir fails, while anything at level 2 goes straight to ovl_cleanup. dir is locked on entry and
// on return, but unlocked while the contents are read and cleared, so a caller must not count on
// it staying unchanged.
int ovl_work_entry_remove(struct inode *dir, struct vfsmount *mnt, struct dentry *dentry, int level)
{
	if (!d_is_dir(dentry) || level > 1)
		return ovl_cleanup(dir, dentry);
	dget(dentry);
	int err = vfs_rmdir(dir, dentry);
	if (err) {
		struct path path = {.mnt = mnt, .dentry = dentry};
		LIST_HEAD(list);
		struct rb_root root = RB_ROOT;
		struct ovl_readdir_data rdd = {};
		rdd.ctx.actor = ovl_fill_merge;
		rdd.list = &list;
		rdd.root = &root;
		inode_unlock(dir);
		err = ovl_dir_read(&path, &rdd);
		if (!err) {
			struct ovl_merged_dirent *p;
			inode_lock_nested(d_inode(dentry), I_MUTEX_CHILD);
			list_for_each_entry(p, &list, l_node)
			{
				if (ovl_is_dot_or_dotdot(p->name, p->len))
					continue;
				struct dentry *child = lookup_one_len(p->name, dentry, p->len);
				if (IS_ERR(child))
					continue;
				if (d_inode(child))
					ovl_work_entry_remove(d_inode(dentry), mnt, child, level + 1);
				dput(child);
			}
			inode_unlock(d_inode(dentry));
		}
		ovl_cache_free(&list);
		inode_lock_nested(dir, I_MUTEX_PARENT);
		err = ovl_cleanup(dir, dentry);
	}
	dput(dentry);
	return err;
}

// Returns 1 if some entry besides the dot entries carries a type, 0 if none does, an empty
// directory included, or a negative error.
int ovl_probe_entry_types(const struct path *realpath)
{
	LIST_HEAD(list);
	struct rb_root root = RB_ROOT;
	struct ovl_readdir_data rdd = {};
	rdd.ctx.actor = ovl_check_d_type;
	rdd.list = &list;
	rdd.root = &root;
	int err = ovl_dir_read(realpath, &rdd);
	ovl_cache_free(&list);
	if (err)
		return err;
	return rdd.d_type_supported;
}

// iterate takes no inode lock of its own, unlike llseek and release: it runs under the one
// iterate_dir holds, which guards cursor and cache.
const struct file_operations ovl_dir_operations = {
	.llseek = ovl_dir_llseek,
	.read = generic_read_dir,
	.iterate = ovl_iterate,
	.open = ovl_dir_open,
	.release = ovl_dir_release,
	.fsync = ovl_dir_fsync,
};
