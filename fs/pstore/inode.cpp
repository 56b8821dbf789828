// The "pstore" file system: one super block for all mounts, one read-only file per stored
// record of the previous boot; deleting a file erases its record from the backend.
#include "internal.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>

#undef pr_fmt
#define pr_fmt(fmt) "pstore: " fmt

namespace {

constexpr size_t kNameMax = 64;

struct pstore_fs_entry {
	struct list_head list;
	struct pstore_record *record;
	size_t total_size;
};

LIST_HEAD(pstore_fs_entries);
DEFINE_SPINLOCK(pstore_fs_entries_lock);
DEFINE_MUTEX(pstore_sb_lock);
struct super_block *pstore_superblock;

void free_fs_entry(struct pstore_fs_entry *p)
{
	if (!p)
		return;
	if (p->record) {
		kfree(p->record->buf);
		kfree(p->record);
	}
	kfree(p);
}

// A function-trace record is read as its listing, made when the file is opened.
struct listing {
	size_t len;
	char text[];
};

int pstore_file_open(struct inode *inode, struct file *file)
{
	auto *p = static_cast<struct pstore_fs_entry *>(inode->i_private);
	file->private_data = nullptr;
	if (p->record->type != PSTORE_TYPE_FTRACE)
		return 0;
	ssize_t len = pstore_ftrace_format(p->record, p->total_size, nullptr, 0);
	auto *l = static_cast<struct listing *>(kmalloc(sizeof(struct listing) + (size_t)len + 1, GFP_KERNEL));
	if (!l)
		return -ENOMEM;
	l->len = (size_t)pstore_ftrace_format(p->record, p->total_size, l->text, (size_t)len + 1);
	file->private_data = l;
	return 0;
}

int pstore_file_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t pstore_file_read(struct file *file, char __user *userbuf, size_t count, loff_t *ppos)
{
	auto *l = static_cast<struct listing *>(file->private_data);
	if (l)
		return simple_read_from_buffer(userbuf, count, ppos, l->text, l->len);
	auto *p = static_cast<struct pstore_fs_entry *>(file_inode(file)->i_private);
	return simple_read_from_buffer(userbuf, count, ppos, p->record->buf, p->total_size);
}

const struct file_operations pstore_file_operations = {
	.llseek = default_llseek,
	.read = pstore_file_read,
	.open = pstore_file_open,
	.release = pstore_file_release,
};

int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
	auto *p = static_cast<struct pstore_fs_entry *>(d_inode(dentry)->i_private);
	struct pstore_record *record = p->record;
	if (!record->psi->erase)
		return -EPERM;
	mutex_lock(&record->psi->read_mutex);
	record->psi->erase(record);
	mutex_unlock(&record->psi->read_mutex);
	return simple_unlink(dir, dentry);
}

void pstore_evict_inode(struct inode *inode)
{
	auto *p = static_cast<struct pstore_fs_entry *>(inode->i_private);
	clear_inode(inode);
	if (!p)
		return;
	unsigned long flags;
	spin_lock_irqsave(&pstore_fs_entries_lock, flags);
	list_del(&p->list);
	spin_unlock_irqrestore(&pstore_fs_entries_lock, flags);
	inode->i_private = nullptr;
	free_fs_entry(p);
}

const struct inode_operations pstore_dir_inode_operations = {
	.lookup = simple_lookup,
	.unlink = pstore_unlink,
};

struct inode *pstore_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

int pstore_show_options(struct seq_file *m, struct dentry *root)
{
	if (pstore_kmsg_bytes != PSTORE_DEFAULT_KMSG_BYTES)
		seq_printf(m, ",kmsg_bytes=%lu", pstore_kmsg_bytes);
	return 0;
}

const struct super_operations pstore_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pstore_evict_inode,
	.statfs = simple_statfs,
	.show_options = pstore_show_options,
};

int pstore_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!strcmp(param->key, "source"))
		return -ENOPARAM;
	// "kmsg_bytes=N" sets the dump size; a word without a number, and any other word, is
	// passed over.
	unsigned int bytes;
	if (!strcmp(param->key, "kmsg_bytes") && param->type == fs_value_is_string && param->string &&
	    !kstrtouint(param->string, 0, &bytes))
		pstore_set_kmsg_bytes((int)bytes);
	return 0;
}

int pstore_fill_super(struct super_block *sb, struct fs_context *fc)
{
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = PSTORE_MAGIC;
	sb->s_op = &pstore_ops;
	sb->s_time_gran = 1;

	struct inode *inode = pstore_get_inode(sb);
	if (inode) {
		inode->i_mode = S_IFDIR | 0750;
		inode->i_op = &pstore_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;

	mutex_lock(&pstore_sb_lock);
	pstore_superblock = sb;
	mutex_unlock(&pstore_sb_lock);

	inode_lock(d_inode(sb->s_root));
	pstore_load_backend_records(pstore_backend, sb->s_root, false);
	inode_unlock(d_inode(sb->s_root));
	return 0;
}

int pstore_get_tree(struct fs_context *fc)
{
	return get_tree_single(fc, pstore_fill_super);
}

int pstore_reconfigure(struct fs_context *fc)
{
	sync_filesystem(fc->root->d_sb);
	return 0;
}

const struct fs_context_operations pstore_context_ops = {
	.parse_param = pstore_parse_param,
	.get_tree = pstore_get_tree,
	.reconfigure = pstore_reconfigure,
};

int pstore_init_fs_context(struct fs_context *fc)
{
	fc->ops = &pstore_context_ops;
	return 0;
}

void pstore_kill_sb(struct super_block *sb)
{
	mutex_lock(&pstore_sb_lock);
	WARN_ON(pstore_superblock && pstore_superblock != sb);
	kill_litter_super(sb);
	pstore_superblock = nullptr;
	mutex_unlock(&pstore_sb_lock);
}

struct file_system_type pstore_fs_type = {
	.name = "pstore",
	.init_fs_context = pstore_init_fs_context,
	.kill_sb = pstore_kill_sb,
};

} // namespace

bool pstore_is_mounted(void)
{
	return __atomic_load_n(&pstore_superblock, __ATOMIC_ACQUIRE) != nullptr;
}

void pstore_get_backend_records(struct pstore_info *psi, bool quiet)
{
	mutex_lock(&pstore_sb_lock);
	if (pstore_superblock && psi) {
		struct dentry *root = pstore_superblock->s_root;
		inode_lock(d_inode(root));
		pstore_load_backend_records(psi, root, quiet);
		inode_unlock(d_inode(root));
	}
	mutex_unlock(&pstore_sb_lock);
}

ssize_t pstore_ftrace_format(const struct pstore_record *record, size_t total_size, char *buf, size_t len)
{
	constexpr size_t kEntry = sizeof(struct pstore_ftrace_record);
	size_t n = 0;
	// A partial entry at the start (the oldest bytes of a ring) is skipped.
	for (size_t off = total_size % kEntry; off + kEntry <= total_size; off += kEntry) {
		struct pstore_ftrace_record rec;
		memcpy(&rec, record->buf + off, kEntry);
		unsigned long ip = (unsigned long)le64_to_cpu(rec.ip);
		unsigned long parent = (unsigned long)le64_to_cpu(rec.parent_ip);
		int w = snprintf(buf ? buf + n : nullptr, buf && n < len ? len - n : 0,
				 "CPU:%d ts:%llu %08lx  %08lx  %ps <- %pS\n", (int)pstore_ftrace_decode_cpu(&rec),
				 (unsigned long long)pstore_ftrace_read_timestamp(&rec), ip, parent, (void *)ip,
				 (void *)parent);
		if (w < 0)
			break;
		n += (size_t)w;
	}
	if (buf && len)
		buf[min_t(size_t, n, len - 1)] = 0;
	return (ssize_t)(buf && len ? min_t(size_t, n, len - 1) : n);
}

int pstore_fs_add_record(struct dentry *root, struct pstore_record *record)
{
	WARN_ON(!rwsem_is_locked(&d_inode(root)->i_rwsem));

	unsigned long flags;
	int rc = 0;
	spin_lock_irqsave(&pstore_fs_entries_lock, flags);
	struct pstore_fs_entry *pos;
	list_for_each_entry(pos, &pstore_fs_entries, list) {
		if (pos->record->type == record->type && pos->record->id == record->id &&
		    pos->record->psi == record->psi) {
			rc = -EEXIST;
			break;
		}
	}
	spin_unlock_irqrestore(&pstore_fs_entries_lock, flags);
	if (rc)
		return rc;

	struct inode *inode = pstore_get_inode(root->d_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFREG | 0444;
	inode->i_fop = &pstore_file_operations;

	char name[kNameMax];
	snprintf(name, sizeof(name), "%s-%s-%llu%s", pstore_type_to_name(record->type), record->psi->name,
		 (unsigned long long)record->id, record->compressed ? ".enc.z" : "");

	auto *p = static_cast<struct pstore_fs_entry *>(kzalloc(sizeof(struct pstore_fs_entry), GFP_KERNEL));
	struct dentry *dentry = p ? d_alloc_name(root, name) : nullptr;
	if (!dentry) {
		kfree(p);
		iput(inode);
		return -ENOMEM;
	}
	p->record = record;
	p->total_size = (size_t)(record->size + record->ecc_notice_size);
	inode->i_private = p;
	inode->i_size = (loff_t)p->total_size;
	if (record->time.tv_sec)
		inode->i_mtime = inode->i_ctime = record->time;
	d_add(dentry, inode);

	spin_lock_irqsave(&pstore_fs_entries_lock, flags);
	list_add(&p->list, &pstore_fs_entries);
	spin_unlock_irqrestore(&pstore_fs_entries_lock, flags);
	return 0;
}

int pstore_init_fs(void)
{
	int err = sysfs_create_mount_point(fs_kobj, "pstore");
	if (err)
		return err;
	err = register_filesystem(&pstore_fs_type);
	if (err < 0)
		sysfs_remove_mount_point(fs_kobj, "pstore");
	return err;
}

void pstore_exit_fs(void)
{
	unregister_filesystem(&pstore_fs_type);
	sysfs_remove_mount_point(fs_kobj, "pstore");
}
