// Sysfs attribute files: text attributes read through one show call per read from the
// start and written through store; binary attributes bounded by their size; notification
// of pollers; the show helpers that format into the page they are given.
#include "sysfs.h"

#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include <stdarg.h>

namespace {

// Connects kernfs files to the show, store, read, write and mmap callbacks of kernel objects.
// Creation picks a constant kernfs_ops table to suit the callbacks that exist and keeps the
// attribute in the node's priv; the object is the priv of the parent directory. At I/O time the
// functions here recover both from the open file's node and pass the call on, bounding binary
// transfers by the file size and text by the page. Nodes found by name carry a reference that must
// be put again, within the same function or, after broken active protection, by
// sysfs_unbreak_active_protection.
struct kobject *kn_kobj(struct kernfs_node *kn) { return static_cast<struct kobject *>(kn->parent->priv); }

// Null when the object has no type or its type has no operations. The text I/O functions below use
// the result unchecked, because sysfs_add_file_mode_ns refuses to create a text file without it.
const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = kn_kobj(kn);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// One show call per read from the start: the seq_file hands out the rest of the same text
// to reads at later offsets.
int sysfs_kf_seq_show(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	struct kobject *kobj = kn_kobj(of->kn);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	char *buf;

	ssize_t count = (ssize_t)seq_get_buf(sf, &buf);
	if (count < (ssize_t)PAGE_SIZE) {
		// Too little room left for a whole page: have the seq_file retry with more.
		seq_commit(sf, -1);
		return 0;
	}
	// The buffer may hold old data. Once it is cleared, a show that reports more bytes than it
	// wrote hands out zeros.
	memset(buf, 0, PAGE_SIZE);
	count = 0;
	if (ops->show) {
		count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
		if (count < 0)
			return (int)count;
	}
	// A show may report at most PAGE_SIZE - 1 bytes, which leaves room for the ending NUL. With
	// 4096-byte pages, a result of 5000 is logged with the show function's symbol and cut to 4095.
	if (count >= (ssize_t)PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, (int)count);
	return 0;
}

ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = kn_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	// Size zero sets no bound, and the callback must find its own end. Otherwise, with size 100, a
	// read of 50 at offset 80 is cut to 20, and a read at 100 returns 0, the end of the file.
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	// Reached when an attribute has mmap but no read, since the mmap table installs this function
	// either way.
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

// Preallocated files call show on every read, whatever the offset.
ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = kn_kobj(of->kn);

	// Show fills a whole page and no size is checked here, so only the buffer set aside for this
	// open file is accepted.
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
	if (len < 0)
		return len;
	// The text was produced from its beginning, so the part before pos is dropped by moving the
	// rest down. If show returns 10 bytes and the caller wants 3 at offset 4, len becomes 6 and 3
	// is returned.
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, (size_t)len);
	}
	return (ssize_t)count < len ? (ssize_t)count : len;
}

// The offset is not passed on: store takes each write as a complete value, even one that continues
// an earlier write. An empty write does not reach store, and store's own result goes back
// unchanged.
ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	if (!count)
		return 0;
	return ops->store(kn_kobj(of->kn), static_cast<struct attribute *>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	loff_t size = file_inode(of->file)->i_size;

	// Starting at or past a known size is an error here, even for an empty write, where a read
	// would report the end of the file. A write across the end is shortened: with size 100, 50
	// bytes at 80 become 20. Comparing count with size - pos avoids a sum that could overflow.
	if (size) {
		if (size <= pos)
			return -EFBIG;
		if ((loff_t)count > size - pos)
			count = (size_t)(size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kn_kobj(of->kn), battr, buf, pos, count);
}

// Needs no null check: sysfs_bin_kfops_mmap alone carries this function, and it is chosen only for
// attributes that have mmap.
int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	return battr->mmap(of->file, kn_kobj(of->kn), battr, vma);
}

// Builds a table at compile time; a null callback means the file lacks that operation. The tables
// below set seq_show or read, not both.
constexpr struct kernfs_ops kfops(int (*seq_show)(struct seq_file *, void *),
				  ssize_t (*read)(struct kernfs_open_file *, char *, size_t, loff_t),
				  ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t), bool prealloc,
				  int (*mmap)(struct kernfs_open_file *, struct vm_area_struct *) = nullptr)
{
	struct kernfs_ops ops = {};
	ops.seq_show = seq_show;
	ops.read = read;
	ops.write = write;
	ops.prealloc = prealloc;
	ops.mmap = mmap;
	return ops;
}

constexpr struct kernfs_ops sysfs_file_kfops_empty = {};
constexpr struct kernfs_ops sysfs_file_kfops_ro = kfops(sysfs_kf_seq_show, nullptr, nullptr, false);
constexpr struct kernfs_ops sysfs_file_kfops_wo = kfops(nullptr, nullptr, sysfs_kf_write, false);
constexpr struct kernfs_ops sysfs_file_kfops_rw = kfops(sysfs_kf_seq_show, nullptr, sysfs_kf_write, false);
constexpr struct kernfs_ops sysfs_prealloc_kfops_ro = kfops(nullptr, sysfs_kf_read, nullptr, true);
constexpr struct kernfs_ops sysfs_prealloc_kfops_wo = kfops(nullptr, nullptr, sysfs_kf_write, true);
constexpr struct kernfs_ops sysfs_prealloc_kfops_rw = kfops(nullptr, sysfs_kf_read, sysfs_kf_write, true);
constexpr struct kernfs_ops sysfs_bin_kfops_ro = kfops(nullptr, sysfs_kf_bin_read, nullptr, false);
constexpr struct kernfs_ops sysfs_bin_kfops_wo = kfops(nullptr, nullptr, sysfs_kf_bin_write, false);
constexpr struct kernfs_ops sysfs_bin_kfops_rw = kfops(nullptr, sysfs_kf_bin_read, sysfs_kf_bin_write, false);
constexpr struct kernfs_ops sysfs_bin_kfops_mmap =
	kfops(nullptr, sysfs_kf_bin_read, sysfs_kf_bin_write, false, sysfs_kf_bin_mmap);

// The parent directory, with a reference: a named group's or the object's own.
struct kernfs_node *group_dir(struct kobject *kobj, const char *group)
{
	if (group)
		return kernfs_find_and_get(kobj->sd, group);
	// Taken so that callers can put the result in the same way whether it was looked up or is the
	// object's own.
	kernfs_get(kobj->sd);
	return kobj->sd;
}

} // namespace

// The common path for text and binary files. The priv of parent must be the object, which also
// holds for the directories of named groups. With is_bin set, attr must be the member embedded in
// a bin_attribute, because container_of steps back from it to the whole.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
			   kuid_t uid, kgid_t gid, const void *ns)
{
	const struct kernfs_ops *ops;
	loff_t size;

	if (!is_bin) {
		auto *kobj = static_cast<struct kobject *>(parent->priv);
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
		if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
			 kobject_name(kobj)))
			return -EINVAL;
		bool show = sysfs_ops->show, store = sysfs_ops->store;
		if (mode & SYSFS_PREALLOC)
			ops = show && store ? &sysfs_prealloc_kfops_rw
			      : show	    ? &sysfs_prealloc_kfops_ro
			      : store	    ? &sysfs_prealloc_kfops_wo
					    : &sysfs_file_kfops_empty;
		else
			ops = show && store ? &sysfs_file_kfops_rw
			      : show	    ? &sysfs_file_kfops_ro
			      : store	    ? &sysfs_file_kfops_wo
					    : &sysfs_file_kfops_empty;
		// The length of the text is unknown until show runs, so the file reports one page, the
		// size of the buffer that show gets.
		size = PAGE_SIZE;
	} else {
		auto *battr = container_of(attr, const struct bin_attribute, attr);
		// Mmap decides the table whatever read and write are; the binary read and write functions
		// then answer -EIO for a missing callback.
		if (battr->mmap)
			ops = &sysfs_bin_kfops_mmap;
		else if (battr->read && battr->write)
			ops = &sysfs_bin_kfops_rw;
		else if (battr->read)
			ops = &sysfs_bin_kfops_ro;
		else if (battr->write)
			ops = &sysfs_bin_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
		size = (loff_t)battr->size;
	}

	// SYSFS_PREALLOC has done its work in choosing the table, and the mask keeps it out of the
	// file's mode. The attribute is kept by pointer, so it must outlive the file. The binary
	// functions cast that pointer straight to bin_attribute, so attr must stay its first member.
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, size, ops,
						      const_cast<struct attribute *>(attr), ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

// The group's directory must already exist, or the call fails with -ENOENT. Its reference is
// needed only while the file is being created.
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent = group_dir(kobj, group);
	if (!parent)
		return -ENOENT;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	// Permission bits come from the caller and the type bits from the node: 0100644 with a
	// requested 0600 becomes 0100600.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

// Lets an attribute's own callback do work that would otherwise wait for that callback to end,
// such as removing the file. On success the caller holds a reference on the node and one on the
// object, and must pass the node to sysfs_unbreak_active_protection. Null means the attribute was
// not found and nothing is held.
struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr)
{
	kobject_get(kobj);
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		// Nothing to unbreak later, so nothing would give the object back.
		kobject_put(kobj);
	return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
	// Read first, because the put below may free the node through which the object is found.
	struct kobject *kobj = kn_kobj(kn);
	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

// For use from the attribute's own show or store, where an ordinary removal would wait for the
// running callback and never finish.
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent = group_dir(kobj, group);
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

// A null dir means the object's own directory, and a null attr notifies the directory itself. A
// name that is not found ends the call silently.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd;
	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		struct kernfs_node *tmp = kernfs_find_and_get(kn, attr);
		// The directory has served its purpose once the lookup is done. From here kn is the
		// attribute with its own reference, or null.
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

// Show operations get a whole page; anything else is not a buffer they may fill.
int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	// The count returned is what was stored, without the NUL, so it stays below PAGE_SIZE and a
	// show can return it directly.
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

// Returns only what this call added, so the caller advances the offset: after 6 bytes at 0, the
// next call passes 6 and has PAGE_SIZE - 6 left. At the last byte only the NUL fits and the result
// is 0, so a running offset cannot leave the page. The buffer must still be the start of the page,
// not the current position.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}
