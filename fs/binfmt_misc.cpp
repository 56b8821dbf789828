// The misc executable format: rules an administrator registers in the "binfmt_misc" file
// system (a magic byte pattern at an offset in the file's first bytes, or a file-name
// extension) name the interpreter that runs a matching file. The rules live in one list,
// newest first; each has a file of its own, named after it, that shows and changes it.
#include "binfmt_misc_internal.h"

#include <ombri/binfmt_misc.h>
#include <ombri/binfmts.h>
#include <ombri/bitops.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/dcache.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/gfp.h>
#include <ombri/hexdump.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/list.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/string_helpers.h>
#include <ombri/uaccess.h>

LIST_HEAD(misc_exec_entries);
DEFINE_RWLOCK(misc_exec_entries_lock);
// Read without a lock by every exec; a byte is written whole.
bool misc_exec_enabled = true;

namespace {

// The shortest rule (":a:E::b::c:") and the longest text a rule may take.
constexpr size_t kRegisterMin = 11;
constexpr size_t kRegisterMax = 1920;
// Behind the copy of a rule: delimiters, so that a field search always ends inside the
// block, and a NUL, so that the last field is a string.
constexpr size_t kPadding = 8;

struct vfsmount *misc_exec_mnt;
int misc_exec_mnt_count;

// Ends the field at p (its first byte) at the next delimiter before end: the delimiter
// becomes a NUL and the next field's start is returned. With check_escapes, a "\x" that
// two hexadecimal digits do not follow fails the field (nullptr).
char *misc_exec_scan_field(char *p, char *end, char del, bool check_escapes)
{
	for (; p < end; p++) {
		if (*p == del) {
			*p = '\0';
			return p + 1;
		}
		if (check_escapes && p[0] == '\\' && p + 1 < end && p[1] == 'x') {
			if (p + 3 >= end || !isxdigit(p[2]) || !isxdigit(p[3]))
				return nullptr;
		}
	}
	return nullptr;
}

// Where a plain field (no escapes) ends; nullptr when no delimiter is left.
char *next_field(char *p, char *end, char del) { return misc_exec_scan_field(p, end, del, false); }

// The flag letters up to the first other character, then one optional newline; the result
// is where the parse stopped.
char *misc_exec_parse_flags(char *p, char *end, struct misc_exec_entry *e)
{
	for (; p < end; p++) {
		if (*p == 'P')
			e->flags |= MISCX_PRESERVE_ARGV0;
		else if (*p == 'O')
			e->flags |= MISCX_OPEN_BINARY;
		else if (*p == 'C')
			e->flags |= MISCX_CREDENTIALS | MISCX_OPEN_BINARY;
		else if (*p == 'F')
			e->flags |= MISCX_OPEN_FILE;
		else
			break;
	}
	if (p < end && *p == '\n')
		p++;
	return p;
}

bool valid_name(const char *name)
{
	return name[0] && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/');
}

// The magic rule's three fields: offset, magic and mask, decoded in place. The cursor
// moves behind the mask's delimiter.
int parse_magic_fields(char **pp, char *end, char del, struct misc_exec_entry *e)
{
	char *p = *pp;
	char *offset = p;
	p = next_field(p, end, del);
	if (!p)
		return -EINVAL;
	e->offset = 0;
	if (*offset && (kstrtoint(offset, 10, &e->offset) || e->offset < 0))
		return -EINVAL;

	e->magic = p;
	p = misc_exec_scan_field(p, end, del, true);
	if (!p || !e->magic[0])
		return -EINVAL;
	e->mask = p;
	p = misc_exec_scan_field(p, end, del, true);
	if (!p)
		return -EINVAL;
	if (!e->mask[0])
		e->mask = nullptr;

	e->size = string_unescape_inplace(e->magic, UNESCAPE_HEX);
	if (e->mask && string_unescape_inplace(e->mask, UNESCAPE_HEX) != e->size)
		return -EINVAL;
	if (e->size > BINPRM_BUF_SIZE || e->offset > BINPRM_BUF_SIZE - e->size)
		return -EINVAL;
	*pp = p;
	return 0;
}

// The extension rule's fields: the offset and mask fields are passed over.
int parse_extension_fields(char **pp, char *end, char del, struct misc_exec_entry *e)
{
	char *p = next_field(*pp, end, del);
	if (!p)
		return -EINVAL;
	e->magic = p;
	p = next_field(p, end, del);
	if (!p || !e->magic[0] || strchr(e->magic, '/'))
		return -EINVAL;
	e->size = (int)strlen(e->magic);
	p = next_field(p, end, del);
	if (!p)
		return -EINVAL;
	*pp = p;
	return 0;
}

// A rule from the text written to "register": the record with the text copied behind it,
// or an error.
struct misc_exec_entry *misc_exec_create_entry(const char __user *buffer, size_t count)
{
	if (count < kRegisterMin || count > kRegisterMax)
		return (struct misc_exec_entry *)ERR_PTR(-EINVAL);
	auto *e = static_cast<struct misc_exec_entry *>(
		kzalloc(sizeof(struct misc_exec_entry) + count + kPadding + 1, GFP_KERNEL));
	if (!e)
		return (struct misc_exec_entry *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&e->list);
	char *buf = reinterpret_cast<char *>(e + 1);
	int err = -EFAULT;
	if (copy_from_user(buf, buffer, count))
		goto fail;
	{
		char del = buf[0];
		memset(buf + count, del, kPadding);
		buf[count + kPadding] = '\0';
		char *end = buf + count + kPadding;
		char *written_end = buf + count;

		err = -EINVAL;
		char *p = buf + 1;
		e->name = p;
		p = next_field(p, end, del);
		if (!p || !valid_name(e->name))
			goto fail;

		if ((*p != 'E' && *p != 'M') || p[1] != del)
			goto fail;
		e->flags = *p == 'M' ? MISCX_ENABLED | MISCX_MAGIC : MISCX_ENABLED;
		p += 2;

		err = (e->flags & MISCX_MAGIC) ? parse_magic_fields(&p, end, del, e)
					       : parse_extension_fields(&p, end, del, e);
		if (err)
			goto fail;

		err = -EINVAL;
		e->interpreter = p;
		p = next_field(p, end, del);
		if (!p || !e->interpreter[0])
			goto fail;

		// The flags field has no delimiter of its own: it runs to the end of what was
		// written, and the padding must not have been reached.
		if (p > written_end || misc_exec_parse_flags(p, written_end, e) != written_end)
			goto fail;
	}
	return e;
fail:
	kfree(e);
	return (struct misc_exec_entry *)ERR_PTR(err);
}

struct inode *misc_exec_get_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

// Unlinks a listed rule; the caller holds the root directory's inode lock. The record
// goes with its inode, once nobody holds the dentry.
void misc_exec_remove_entry(struct misc_exec_entry *e)
{
	struct dentry *dentry = e->dentry;
	write_lock(&misc_exec_entries_lock);
	list_del_init(&e->list);
	write_unlock(&misc_exec_entries_lock);

	drop_nlink(d_inode(dentry));
	d_drop(dentry);
	dput(dentry);
	simple_release_fs(&misc_exec_mnt, &misc_exec_mnt_count);
}

// A command of at most three bytes with an optional newline: 0, 1 or -1 (as 0, 1, 2),
// or the write's error.
int misc_exec_parse_command(const char __user *buffer, size_t count)
{
	char s[4] = {};
	if (count > 3)
		return -EINVAL;
	if (copy_from_user(s, buffer, count))
		return -EFAULT;
	if (count && s[count - 1] == '\n')
		s[count - 1] = '\0';
	if (!strcmp(s, "0"))
		return 0;
	if (!strcmp(s, "1"))
		return 1;
	if (!strcmp(s, "-1"))
		return 2;
	return -EINVAL;
}

struct dentry *root_of(struct file *file) { return file->f_path.dentry->d_sb->s_root; }

ssize_t misc_exec_entry_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	auto *e = static_cast<struct misc_exec_entry *>(file_inode(file)->i_private);
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	char *dp = page;
	dp += sprintf(dp, "%s\ninterpreter %s\n", test_bit(MISCX_ENABLED_BIT, &e->flags) ? "enabled" : "disabled",
		      e->interpreter);
	dp += sprintf(dp, "flags: ");
	if (e->flags & MISCX_PRESERVE_ARGV0)
		*dp++ = 'P';
	if (e->flags & MISCX_OPEN_BINARY)
		*dp++ = 'O';
	if (e->flags & MISCX_CREDENTIALS)
		*dp++ = 'C';
	if (e->flags & MISCX_OPEN_FILE)
		*dp++ = 'F';
	*dp++ = '\n';
	if (!test_bit(MISCX_MAGIC_BIT, &e->flags)) {
		dp += sprintf(dp, "extension .%s\n", e->magic);
	} else {
		dp += sprintf(dp, "offset %i\nmagic ", e->offset);
		dp = bin2hex(dp, e->magic, (size_t)e->size);
		if (e->mask) {
			dp += sprintf(dp, "\nmask ");
			dp = bin2hex(dp, e->mask, (size_t)e->size);
		}
		*dp++ = '\n';
	}
	ssize_t res = simple_read_from_buffer(buf, nbytes, ppos, page, (size_t)(dp - page));
	free_page((unsigned long)page);
	return res;
}

ssize_t misc_exec_entry_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	auto *e = static_cast<struct misc_exec_entry *>(inode->i_private);
	if (!count)
		return 0;
	int cmd = misc_exec_parse_command(buffer, count);
	if (cmd < 0)
		return cmd;
	if (cmd == 0) {
		clear_bit(MISCX_ENABLED_BIT, &e->flags);
	} else if (cmd == 1) {
		set_bit(MISCX_ENABLED_BIT, &e->flags);
	} else {
		struct inode *root = d_inode(root_of(file));
		inode_lock(root);
		// Another writer (or the status file) may have removed it first.
		if (!list_empty(&e->list))
			misc_exec_remove_entry(e);
		inode_unlock(root);
	}
	return (ssize_t)count;
}

const struct file_operations misc_exec_entry_operations = {
	.llseek = default_llseek,
	.read = misc_exec_entry_read,
	.write = misc_exec_entry_write,
};

ssize_t misc_exec_register_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	struct misc_exec_entry *e = misc_exec_create_entry(buffer, count);
	if (IS_ERR(e))
		return PTR_ERR(e);

	if (e->flags & MISCX_OPEN_FILE) {
		struct file *f = open_exec(e->interpreter);
		if (IS_ERR(f)) {
			pr_notice("binfmt_misc: register: failed to install interpreter file %s\n", e->interpreter);
			int err = (int)PTR_ERR(f);
			kfree(e);
			return err;
		}
		e->interp_file = f;
	}

	struct dentry *root = root_of(file);
	struct super_block *sb = root->d_sb;
	inode_lock(d_inode(root));
	struct dentry *dentry = lookup_one_len(e->name, root, (int)strlen(e->name));
	int err = (int)PTR_ERR(dentry);
	struct inode *inode = nullptr;
	if (IS_ERR(dentry))
		goto out;
	err = -EEXIST;
	if (d_really_is_positive(dentry))
		goto out_dput;
	err = -ENOMEM;
	inode = misc_exec_get_inode(sb, S_IFREG | 0644);
	if (!inode)
		goto out_dput;
	err = simple_pin_fs(&misc_exec_fs_type, &misc_exec_mnt, &misc_exec_mnt_count);
	if (err) {
		iput(inode);
		goto out_dput;
	}
	e->dentry = dget(dentry);
	inode->i_private = e;
	inode->i_fop = &misc_exec_entry_operations;
	d_instantiate(dentry, inode);
	write_lock(&misc_exec_entries_lock);
	list_add(&e->list, &misc_exec_entries);
	write_unlock(&misc_exec_entries_lock);
	err = 0;
out_dput:
	dput(dentry);
out:
	inode_unlock(d_inode(root));
	if (err) {
		if (e->interp_file)
			filp_close(e->interp_file, nullptr);
		kfree(e);
		return err;
	}
	return (ssize_t)count;
}

const struct file_operations misc_exec_register_operations = {
	.llseek = noop_llseek,
	.write = misc_exec_register_write,
};

ssize_t misc_exec_status_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	const char *s = misc_exec_enabled ? "enabled\n" : "disabled\n";
	return simple_read_from_buffer(buf, nbytes, ppos, s, strlen(s));
}

ssize_t misc_exec_status_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	if (!count)
		return 0;
	int cmd = misc_exec_parse_command(buffer, count);
	if (cmd < 0)
		return cmd;
	if (cmd < 2) {
		misc_exec_enabled = cmd == 1;
		return (ssize_t)count;
	}
	struct inode *root = d_inode(root_of(file));
	inode_lock(root);
	while (!list_empty(&misc_exec_entries))
		misc_exec_remove_entry(list_first_entry(&misc_exec_entries, struct misc_exec_entry, list));
	inode_unlock(root);
	return (ssize_t)count;
}

const struct file_operations misc_exec_status_operations = {
	.llseek = default_llseek,
	.read = misc_exec_status_read,
	.write = misc_exec_status_write,
};

void misc_exec_evict_inode(struct inode *inode)
{
	auto *e = static_cast<struct misc_exec_entry *>(inode->i_private);
	clear_inode(inode);
	if (!e)
		return;
	if ((e->flags & MISCX_OPEN_FILE) && e->interp_file)
		filp_close(e->interp_file, nullptr);
	kfree(e);
}

const struct super_operations misc_exec_super_operations = {
	.evict_inode = misc_exec_evict_inode,
	.statfs = simple_statfs,
};

int misc_exec_fill_super(struct super_block *sb, struct fs_context *fc)
{
	// A table's index is its file's inode number.
	static const struct tree_descr misc_exec_files[] = {
		{nullptr},
		{nullptr},
		{"status", &misc_exec_status_operations, 0644},
		{"register", &misc_exec_register_operations, 0200},
		{""},
	};
	int err = simple_fill_super(sb, BINFMTFS_MAGIC, misc_exec_files);
	if (!err)
		sb->s_op = &misc_exec_super_operations;
	return err;
}

int misc_exec_get_tree(struct fs_context *fc) { return get_tree_single(fc, misc_exec_fill_super); }

const struct fs_context_operations misc_exec_context_ops = {
	.get_tree = misc_exec_get_tree,
};

int misc_exec_init_fs_context(struct fs_context *fc)
{
	fc->ops = &misc_exec_context_ops;
	return 0;
}

} // namespace

struct file_system_type misc_exec_fs_type = {
	.name = "binfmt_misc",
	.init_fs_context = misc_exec_init_fs_context,
	.kill_sb = kill_litter_super,
};

// The first enabled rule that matches the file, with a reference on its dentry that keeps
// it alive; nullptr when none does.
struct misc_exec_entry *misc_exec_match(const struct ombri_binprm *bprm)
{
	const char *dot = strrchr(bprm->interp, '.');
	struct misc_exec_entry *found = nullptr;
	struct misc_exec_entry *e;
	read_lock(&misc_exec_entries_lock);
	list_for_each_entry(e, &misc_exec_entries, list) {
		if (!test_bit(MISCX_ENABLED_BIT, &e->flags))
			continue;
		if (!test_bit(MISCX_MAGIC_BIT, &e->flags)) {
			if (dot && !strcmp(e->magic, dot + 1)) {
				found = e;
				break;
			}
			continue;
		}
		const char *s = bprm->buf + e->offset;
		int j = 0;
		for (; j < e->size; j++) {
			char diff = (char)(s[j] ^ e->magic[j]);
			if (e->mask ? (diff & e->mask[j]) : diff)
				break;
		}
		if (j == e->size) {
			found = e;
			break;
		}
	}
	if (found)
		dget(found->dentry);
	read_unlock(&misc_exec_entries_lock);
	return found;
}

