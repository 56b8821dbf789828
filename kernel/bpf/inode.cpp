// The bpf file system: programs and maps pinned under path names outlive the processes that
// made them, and any process that may open the path gets a new descriptor for them. Its
// inodes are directories, symbolic links and pinned objects, told apart by their inode
// operations. Start-up makes its mount point under sysfs's fs directory and registers it.
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/fs_struct.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/rcupdate.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/fcntl.h>

// Represents a pinned object as an inode whose i_private holds the program or map and whose i_op
// address tells which. Pinning turns a descriptor into a reference and hands it to a new inode;
// opening by path takes a further reference and wraps it in a new descriptor; evicting the inode
// drops the inode's own. Maps that can print their elements are also readable as text through an
// iterator kept for each open file. Mount options wait in the mount context until the root
// directory is set up.
#define BPF_FS_MAGIC 0xcafe4a11

namespace {

enum bpf_type {
	BPF_TYPE_UNSPEC = 0,
	BPF_TYPE_PROG,
	BPF_TYPE_MAP,
};

// Belongs to the mount context from bpf_init_fs_context until bpf_free_fc; the mode is copied into
// the root inode in between.
struct bpf_mount_opts {
	umode_t mode;
};

// Pinned programs and maps are known by these tables' addresses; they are kept writable so
// that no merging of equal read-only data can make the two one.
struct inode_operations bpffs_prog_inode_ops = {};
struct inode_operations bpffs_map_inode_ops = {};
extern const struct inode_operations bpffs_dir_inode_ops;
extern const struct file_operations bpffs_obj_fops;
extern const struct file_operations bpffs_map_fops;

// Takes one reference that bpf_any_put must later drop with the same type. It can return an error
// pointer, so callers test the result before using it.
void *bpf_any_get(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		return bpf_prog_inc((struct bpf_prog *)raw);
	case BPF_TYPE_MAP:
		// The true asks for a user reference as well, which bpf_map_put_with_uref gives back.
		return bpf_map_inc((struct bpf_map *)raw, true);
	default:
		WARN_ON_ONCE(1);
		return ERR_PTR(-EINVAL);
	}
}

void bpf_any_put(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_put((struct bpf_prog *)raw);
		break;
	case BPF_TYPE_MAP:
		bpf_map_put_with_uref((struct bpf_map *)raw);
		break;
	default:
		WARN_ON_ONCE(1);
	}
}

// A descriptor is tried as a map first, then as a program.
void *bpf_fd_probe_obj(u32 ufd, enum bpf_type *type)
{
	void *raw = bpf_map_get_with_uref(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_MAP;
		return raw;
	}
	raw = bpf_prog_get(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_PROG;
		return raw;
	}
	// When neither lookup succeeds, the caller sees the program lookup's error; the map's is
	// discarded.
	return raw;
}

// Directories and links match neither table and give -EACCES. Opening by path reports that error,
// while eviction takes it to mean that there is no reference to drop.
int bpf_inode_type(const struct inode *inode, enum bpf_type *type)
{
	*type = BPF_TYPE_UNSPEC;
	if (inode->i_op == &bpffs_prog_inode_ops)
		*type = BPF_TYPE_PROG;
	else if (inode->i_op == &bpffs_map_inode_ops)
		*type = BPF_TYPE_MAP;
	else
		return -EACCES;
	return 0;
}

// Makes an inode without operations or contents; the caller sets these before bpf_dentry_finalize
// makes it reachable by name.
struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR:
	case S_IFREG:
	case S_IFLNK:
		break;
	default:
		return (struct inode *)ERR_PTR(-EINVAL);
	}
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOSPC);
	inode->i_ino = get_next_ino();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode_init_owner(inode, dir, mode);
	return inode;
}

// The dentry cache is the only record of an entry: it stays pinned until unlink or rmdir.
void bpf_dentry_finalize(struct dentry *dentry, struct inode *inode, struct inode *dir)
{
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
}

int bpf_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFDIR);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &bpffs_dir_inode_ops;
	inode->i_fop = &simple_dir_operations;
	// A new inode starts with one link; the directory's own "." makes it two, and its ".." adds
	// one to the parent.
	inc_nlink(inode);
	inc_nlink(dir);
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

// On success the inode owns the caller's reference to raw. The only failure comes before raw is
// stored, so the caller then still owns it.
int bpf_mkobj_ops(struct dentry *dentry, umode_t mode, void *raw, const struct inode_operations *iops,
		  const struct file_operations *fops)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = iops;
	inode->i_fop = fops;
	inode->i_private = raw;
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

int bpf_mkprog(struct dentry *dentry, umode_t mode, void *arg)
{
	return bpf_mkobj_ops(dentry, mode, arg, &bpffs_prog_inode_ops, &bpffs_obj_fops);
}

// A map whose elements can be printed with its types reads as text; others cannot be read.
int bpf_mkmap(struct dentry *dentry, umode_t mode, void *arg)
{
	auto *map = (struct bpf_map *)arg;
	return bpf_mkobj_ops(dentry, mode, arg, &bpffs_map_inode_ops,
			     map->btf && map->ops->map_seq_show_elem ? &bpffs_map_fops : &bpffs_obj_fops);
}

// Names with a dot are kept for later use of the file system itself.
struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	// Creating an entry looks its name up first, so this bars making such names as well as finding
	// them.
	if (strchr((const char *)dentry->d_name.name, '.'))
		return (struct dentry *)ERR_PTR(-EPERM);
	return simple_lookup(dir, dentry, flags);
}

int bpf_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
	// The target is copied because the inode keeps it for life. The inode owns the copy once
	// i_link is set; until then a failure must free it here.
	char *link = kstrdup(target, GFP_USER | __GFP_NOWARN);
	if (!link)
		return -ENOMEM;
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, S_IRWXUGO | S_IFLNK);
	if (IS_ERR(inode)) {
		kfree(link);
		return (int)PTR_ERR(inode);
	}
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_link = link;
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

// With no create operation, an ordinary open cannot make files here; pinned objects come in
// through bpf_obj_do_pin.
const struct inode_operations bpffs_dir_inode_ops = {
	.lookup = bpf_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = bpf_symlink,
	.mkdir = bpf_mkdir,
	.rmdir = simple_rmdir,
	.rename = simple_rename,
};

// Map contents as text: a header, then one element per key in the map's own key order.
struct map_iter {
	struct bpf_map *map;
	// Holds the key last reached, which is both the element to show and the place to go on from.
	void *key;
	// Set when the map has no further key and not cleared again, so later reads of the same open
	// file stay at the end.
	bool done;
};

// Accepts null and a half-built iterator, which lets map_iter_alloc use it when the key allocation
// fails.
void map_iter_free(struct map_iter *iter)
{
	if (iter) {
		kfree(iter->key);
		kfree(iter);
	}
}

struct map_iter *map_iter_alloc(struct bpf_map *map)
{
	auto *iter = (struct map_iter *)kzalloc(sizeof(struct map_iter), GFP_KERNEL | __GFP_NOWARN);
	if (!iter)
		return nullptr;
	iter->map = map;
	// A key size of 0 still gets one byte, so that key points at real memory.
	iter->key = kzalloc(map->key_size ? map->key_size : 1, GFP_KERNEL | __GFP_NOWARN);
	if (!iter->key) {
		map_iter_free(iter);
		return nullptr;
	}
	return iter;
}

// Steps from the header to the first key by passing a null previous key, then from key to key.
// With keys 1 and 2 the calls yield 1, 2 and null.
void *map_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *iter = (struct map_iter *)m->private_;
	struct bpf_map *map = iter->map;
	(*pos)++;
	if (iter->done)
		return nullptr;
	void *prev_key = v == SEQ_START_TOKEN ? nullptr : iter->key;
	rcu_read_lock();
	// The same buffer serves as previous key and as destination, so each step overwrites the old
	// position.
	if (map->ops->map_get_next_key(map, prev_key, iter->key)) {
		iter->done = true;
		v = nullptr;
	} else {
		v = iter->key;
	}
	rcu_read_unlock();
	return v;
}

// Position 0 yields the header. Any other resumes at the key kept in the iterator rather than
// counting forward to *pos, so a read split over several calls goes on where it stopped.
void *map_seq_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = (struct map_iter *)m->private_;
	if (iter->done)
		return nullptr;
	return *pos ? iter->key : SEQ_START_TOKEN;
}

// Nothing to release: next and show each enter and leave their own RCU section, so none stays open
// between calls.
void map_seq_stop(struct seq_file *, void *) {}

int map_seq_show(struct seq_file *m, void *v)
{
	auto *iter = (struct map_iter *)m->private_;
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
		seq_puts(m, "# WARNING!! The output format will change\n");
	} else {
		rcu_read_lock();
		iter->map->ops->map_seq_show_elem(iter->map, iter->key, m);
		rcu_read_unlock();
	}
	return 0;
}

const struct seq_operations bpffs_map_seq_ops = {
	.start = map_seq_start,
	.stop = map_seq_stop,
	.next = map_seq_next,
	.show = map_seq_show,
};

int bpffs_map_open(struct inode *inode, struct file *file)
{
	// Allocated before seq_open, so that a failure on either side leaves nothing half open; the
	// seq_file gets the iterator only once both exist.
	struct map_iter *iter = map_iter_alloc((struct bpf_map *)inode->i_private);
	if (!iter)
		return -ENOMEM;
	int err = seq_open(file, &bpffs_map_seq_ops);
	if (err) {
		map_iter_free(iter);
		return err;
	}
	((struct seq_file *)file->private_data)->private_ = iter;
	return 0;
}

int bpffs_map_release(struct inode *inode, struct file *file)
{
	// The iterator must go first, since seq_release frees the seq_file that points to it.
	map_iter_free((struct map_iter *)((struct seq_file *)file->private_data)->private_);
	return seq_release(inode, file);
}

// Objects without a text form can be pinned and fetched by path but not opened as files.
int bpffs_obj_open(struct inode *, struct file *) { return -EIO; }

const struct file_operations bpffs_map_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bpffs_map_open,
	.release = bpffs_map_release,
};

const struct file_operations bpffs_obj_fops = {
	.open = bpffs_obj_open,
};

int bpf_obj_do_pin(const struct filename *pathname, void *raw, enum bpf_type type)
{
	struct path path;
	// Fails if the name already exists; on success the parent directory stays locked until
	// done_path_create, which therefore runs on every path below.
	struct dentry *dentry = kern_path_create(AT_FDCWD, pathname->name, &path, 0);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	// At most the owner may read and write, less what the umask takes: umask 0200 leaves 0400.
	umode_t mode = S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask());
	struct inode *dir = d_inode(path.dentry);
	int ret;
	// The path may lead to any file system, but only a directory of this one can hold a pinned
	// object.
	if (dir->i_op != &bpffs_dir_inode_ops)
		ret = -EPERM;
	else if (type == BPF_TYPE_PROG)
		ret = vfs_mkobj(dentry, mode, bpf_mkprog, raw);
	else
		ret = vfs_mkobj(dentry, mode, bpf_mkmap, raw);
	done_path_create(&path, dentry);
	return ret;
}

// Anything but read-only or write-only asks for both permissions.
int bpf_access_mask(int f_flags)
{
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY:
		return MAY_READ;
	case O_WRONLY:
		return MAY_WRITE;
	default:
		return MAY_READ | MAY_WRITE;
	}
}

void *bpf_obj_do_get(const struct filename *pathname, enum bpf_type *type, int flags)
{
	struct path path;
	int ret = kern_path(pathname->name, LOOKUP_FOLLOW, &path);
	if (ret)
		return ERR_PTR(ret);
	struct inode *inode = d_backing_inode(path.dentry);
	void *raw;
	ret = inode_permission(inode, bpf_access_mask(flags));
	if (!ret)
		ret = bpf_inode_type(inode, type);
	if (ret) {
		raw = ERR_PTR(ret);
	} else {
		// The inode's reference keeps the object alive up to here, and the path keeps the inode.
		// The object needs its own reference before path_put lets go.
		raw = bpf_any_get(inode->i_private, *type);
		if (!IS_ERR(raw))
			touch_atime(&path);
	}
	path_put(&path);
	return raw;
}

// The mount.
int bpf_show_options(struct seq_file *m, struct dentry *root)
{
	// The sticky bit is left out because bpf_fill_super sets it on every root. The default 0777
	// prints nothing; 0700 prints ",mode=700".
	umode_t mode = d_inode(root)->i_mode & S_IALLUGO & ~S_ISVTX;
	if (mode != S_IRWXUGO)
		seq_printf(m, ",mode=%o", mode);
	return 0;
}

// The references an object's inode owns go with the inode.
void bpffs_release_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	enum bpf_type type;
	// The type is read from i_op, which must therefore still be the table set at pinning.
	if (!bpf_inode_type(inode, &type))
		bpf_any_put(inode->i_private, type);
}

// A link's target is read by lock-free walks until the inode itself goes.
void bpffs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

// With generic_delete_inode an inode is not cached after its last user, so an unlinked object's
// reference is dropped without waiting for memory pressure.
const struct super_operations bpf_super_ops = {
	.free_inode = bpffs_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bpffs_release_inode,
	.statfs = simple_statfs,
	.show_options = bpf_show_options,
};

enum { OPT_MODE };

// The value is read as octal, so mode=700 means rwx for the owner alone.
const struct fs_parameter_spec bpf_param_specs[] = {
	fsparam_u32oct("mode", OPT_MODE),
	{},
};

const struct fs_parameter_description bpf_fs_parameters = {"bpf", bpf_param_specs, nullptr};

int bpf_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *opts = (struct bpf_mount_opts *)fc->fs_private;
	struct fs_parse_result result;
	int opt = fs_parse(fc, &bpf_fs_parameters, param, &result);
	if (opt < 0) {
		// Options of other file systems are passed over; the source goes on to the VFS.
		if (opt == -ENOPARAM)
			return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
		return opt;
	}
	// Bits beyond the permission, set-id and sticky bits are dropped, not refused: mode=10755
	// becomes 0755.
	if (opt == OPT_MODE)
		opts->mode = (umode_t)(result.uint_32 & S_IALLUGO);
	return 0;
}

int bpf_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr bpf_rfiles[] = {{""}};
	auto *opts = (struct bpf_mount_opts *)fc->fs_private;
	int ret = simple_fill_super(sb, BPF_FS_MAGIC, bpf_rfiles);
	if (ret)
		return ret;
	// Must follow simple_fill_super, which installs its own superblock and root operations; these
	// replace them.
	sb->s_op = &bpf_super_ops;
	struct inode *inode = sb->s_root->d_inode;
	inode->i_op = &bpffs_dir_inode_ops;
	// Only permission bits are cleared, so the directory type stays. The default then gives 01777,
	// where the sticky bit stops users from removing each other's entries.
	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= S_ISVTX | opts->mode;
	return 0;
}

int bpf_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, bpf_fill_super); }

void bpf_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations bpf_context_ops = {
	.free = bpf_free_fc,
	.parse_param = bpf_parse_param,
	.get_tree = bpf_get_tree,
};

int bpf_init_fs_context(struct fs_context *fc)
{
	auto *opts = (struct bpf_mount_opts *)kzalloc(sizeof(struct bpf_mount_opts), GFP_KERNEL);
	if (!opts)
		return -ENOMEM;
	// Set before options are parsed, so it holds when no mode is given.
	opts->mode = S_IRWXUGO;
	fc->fs_private = opts;
	fc->ops = &bpf_context_ops;
	return 0;
}

// kill_litter_super drops the extra dentry counts taken by bpf_dentry_finalize; without that,
// unmounting would leave the entries and their objects behind.
struct file_system_type bpf_fs_type = {
	.name = "bpf",
	.init_fs_context = bpf_init_fs_context,
	.parameters = &bpf_fs_parameters,
	.kill_sb = kill_litter_super,
};

} // namespace

int bpf_obj_pin_user(u32 ufd, const char __user *pathname)
{
	struct filename *pname = getname(pathname);
	if (IS_ERR(pname))
		return (int)PTR_ERR(pname);
	enum bpf_type type = BPF_TYPE_UNSPEC;
	void *raw = bpf_fd_probe_obj(ufd, &type);
	int ret;
	if (IS_ERR(raw)) {
		ret = (int)PTR_ERR(raw);
	} else {
		// The reference from the probe passes to the new inode on success; on failure it is still
		// ours and is put back.
		ret = bpf_obj_do_pin(pname, raw, type);
		if (ret)
			bpf_any_put(raw, type);
	}
	putname(pname);
	return ret;
}

// The access mode in flags is checked against the inode's permissions for both kinds, but only a
// map's descriptor receives the flags.
int bpf_obj_get_user(const char __user *pathname, int flags)
{
	int f_flags = bpf_get_file_flag(flags);
	if (f_flags < 0)
		return f_flags;
	struct filename *pname = getname(pathname);
	if (IS_ERR(pname))
		return (int)PTR_ERR(pname);
	enum bpf_type type = BPF_TYPE_UNSPEC;
	void *raw = bpf_obj_do_get(pname, &type, f_flags);
	int ret;
	if (IS_ERR(raw)) {
		ret = (int)PTR_ERR(raw);
	} else {
		if (type == BPF_TYPE_PROG)
			ret = bpf_prog_new_fd((struct bpf_prog *)raw);
		else
			ret = bpf_map_new_fd((struct bpf_map *)raw, f_flags);
		// A new descriptor takes over the reference, so it is dropped only when none was made.
		if (ret < 0)
			bpf_any_put(raw, type);
	}
	putname(pname);
	return ret;
}

// Gives kernel code a program by path, with no descriptor. A map or a program of another type is
// -EINVAL, and anything else -EACCES. The caller owns the reference returned.
struct bpf_prog *bpf_prog_get_type_path(const char *name, enum bpf_prog_type type)
{
	struct path path;
	int ret = kern_path(name, LOOKUP_FOLLOW, &path);
	if (ret)
		return (struct bpf_prog *)ERR_PTR(ret);
	struct inode *inode = d_backing_inode(path.dentry);
	struct bpf_prog *prog;
	ret = inode_permission(inode, MAY_READ);
	if (ret)
		goto out;
	if (inode->i_op == &bpffs_map_inode_ops) {
		ret = -EINVAL;
		goto out;
	}
	if (inode->i_op != &bpffs_prog_inode_ops) {
		ret = -EACCES;
		goto out;
	}
	prog = (struct bpf_prog *)inode->i_private;
	ret = security_bpf_prog(prog);
	if (ret)
		goto out;
	if (prog->type != type) {
		ret = -EINVAL;
		goto out;
	}
	// Taken only after all checks have passed, so the error exit has just the path to release.
	prog = bpf_prog_inc(prog);
	if (!IS_ERR(prog))
		touch_atime(&path);
	path_put(&path);
	return prog;
out:
	path_put(&path);
	return (struct bpf_prog *)ERR_PTR(ret);
}

// The mount point is made first and removed again if registration fails, so no empty directory is
// left behind.
int bpf_init(void)
{
	int ret = sysfs_create_mount_point(fs_kobj, "bpf");
	if (ret)
		return ret;
	ret = register_filesystem(&bpf_fs_type);
	if (ret)
		sysfs_remove_mount_point(fs_kobj, "bpf");
	return ret;
}
fs_initcall(bpf_init);
