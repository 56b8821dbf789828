// Name look-up in EROFS directories: names are sorted within and across blocks, so a
// halving search over the first names of the blocks picks one block and a second one over
// its entries finds the name. Both keep the length of the prefix already known to match
// on either side, so no comparison starts again from the first byte.
#include "erofs_trace.h"
#include "internal.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>

namespace {

struct erofs_qstr {
	const unsigned char *name;
	const unsigned char *end;
};

// > 0 when the wanted name sorts after the entry's, < 0 before, 0 when equal. An entry's
// name ends at its end or at a NUL; the wanted name reads as NUL past its end.
int erofs_dirnamecmp(const struct erofs_qstr *qn, const struct erofs_qstr *qd, unsigned int *matched)
{
	unsigned int i = *matched;
	while (qd->name + i < qd->end && qd->name[i] != '\0') {
		unsigned int want = qn->name + i < qn->end ? qn->name[i] : 0;
		if (want != qd->name[i]) {
			*matched = i;
			return want > qd->name[i] ? 1 : -1;
		}
		++i;
	}
	*matched = i;
	return qn->name + i == qn->end ? 0 : 1;
}

const struct erofs_dirent *find_target_dirent(const struct erofs_qstr *name, const u8 *data, unsigned int dirblksize,
					      int ndirents)
{
	const struct erofs_dirent *const de = (const struct erofs_dirent *)data;
	// The first entry was compared by the block search already.
	int head = 1, back = ndirents - 1;
	unsigned int startprfx = 0, endprfx = 0;
	while (head <= back) {
		const int mid = head + (back - head) / 2;
		const unsigned int nameoff = le16_to_cpu(de[mid].nameoff);
		unsigned int matched = min(startprfx, endprfx);
		const struct erofs_qstr dname = {
			data + nameoff,
			mid >= ndirents - 1 ? data + dirblksize : data + le16_to_cpu(de[mid + 1].nameoff),
		};
		int ret = erofs_dirnamecmp(name, &dname, &matched);
		if (!ret)
			return de + mid;
		if (ret > 0) {
			head = mid + 1;
			startprfx = matched;
		} else {
			back = mid - 1;
			endprfx = matched;
		}
	}
	return (const struct erofs_dirent *)ERR_PTR(-ENOENT);
}

// The directory block that can hold the name, with its entry count; or an error.
struct page *find_target_block_classic(struct inode *dir, const struct erofs_qstr *name, int *_ndirents,
				       unsigned int *_usable)
{
	struct address_space *const mapping = dir->i_mapping;
	const loff_t dirsize = i_size_read(dir);
	unsigned int startprfx = 0, endprfx = 0;
	long head = 0, back = (long)erofs_inode_datablocks(dir) - 1;
	struct page *candidate = (struct page *)ERR_PTR(-ENOENT);

	while (head <= back) {
		const long mid = head + (back - head) / 2;
		struct page *page = read_mapping_page(mapping, (pgoff_t)mid, nullptr);
		if (IS_ERR(page)) {
			if (!IS_ERR(candidate))
				put_page(candidate);
			return page;
		}
		const u8 *data = (const u8 *)page_address(page);
		const struct erofs_dirent *de = (const struct erofs_dirent *)data;
		const unsigned int usable =
			(unsigned int)min_t(u64, EROFS_BLKSIZ, (u64)dirsize - ((u64)mid << EROFS_BLKSIZ_BITS));
		const unsigned int nameoff = le16_to_cpu(de->nameoff);
		if (nameoff < sizeof(struct erofs_dirent) || !erofs_dirblock_valid(data, usable)) {
			erofs_report_error(dir->i_sb, "find_target_block_classic", "corrupted dir block %d @ nid %llu\n",
					   (int)mid, (unsigned long long)EROFS_I(dir)->nid);
			put_page(page);
			if (!IS_ERR(candidate))
				put_page(candidate);
			return (struct page *)ERR_PTR(-EFSCORRUPTED);
		}
		const int ndirents = (int)(nameoff / sizeof(struct erofs_dirent));
		unsigned int matched = min(startprfx, endprfx);
		const struct erofs_qstr dname = {
			data + nameoff,
			ndirents == 1 ? data + usable : data + le16_to_cpu(de[1].nameoff),
		};
		int diff = erofs_dirnamecmp(name, &dname, &matched);
		if (!diff) {
			if (!IS_ERR(candidate))
				put_page(candidate);
			*_ndirents = 0;
			*_usable = usable;
			return page;
		}
		if (diff > 0) {
			if (!IS_ERR(candidate))
				put_page(candidate);
			candidate = page;
			*_ndirents = ndirents;
			*_usable = usable;
			head = mid + 1;
			startprfx = matched;
		} else {
			put_page(page);
			back = mid - 1;
			endprfx = matched;
		}
	}
	return candidate;
}

int erofs_namei(struct inode *dir, const struct qstr *name, erofs_nid_t *nid, unsigned int *d_type)
{
	if (!dir->i_size)
		return -ENOENT;
	const struct erofs_qstr qn = {name->name, name->name + name->len};
	int ndirents = 0;
	unsigned int usable = 0;
	struct page *page = find_target_block_classic(dir, &qn, &ndirents, &usable);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	const u8 *data = (const u8 *)page_address(page);
	const struct erofs_dirent *de = (const struct erofs_dirent *)data;
	// ndirents 0: the block's first name is the one.
	if (ndirents)
		de = find_target_dirent(&qn, data, usable, ndirents);
	int err = 0;
	if (IS_ERR(de)) {
		err = (int)PTR_ERR(de);
	} else {
		*nid = le64_to_cpu(de->nid);
		*d_type = de->file_type;
	}
	put_page(page);
	return err;
}

struct dentry *erofs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	trace_erofs_lookup(dir, dentry, flags);
	if (dentry->d_name.len > EROFS_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	erofs_nid_t nid = 0;
	unsigned int d_type = 0;
	struct inode *inode;
	int err = erofs_namei(dir, &dentry->d_name, &nid, &d_type);
	if (err == -ENOENT)
		inode = nullptr;
	else if (err)
		inode = (struct inode *)ERR_PTR(err);
	else
		inode = erofs_inode_by_nid(dir->i_sb, nid, d_type == 2);
	return d_splice_alias(inode, dentry);
}

} // namespace

extern "C" {

const struct inode_operations erofs_dir_iops = {
	.lookup = erofs_lookup,
	.get_acl = erofs_get_acl,
	.getattr = erofs_getattr,
	.listxattr = erofs_listxattr,
};

} // extern "C"
