// The attributes of one file from the input on a 1 MiB volume (1 KiB blocks, 256-byte
// inodes, no journal, metadata checksums) on a RAM disk: the first byte chooses (bit 0
// recomputes the block's checksum so that the input reaches the entry walks behind it, bit 1
// sets the in-inode state as a load that saw the magic would, bit 2 marks the file's content
// inline so that the "data" entry is looked for at load and the content copied out, bit 3
// makes the file a directory), the next 96 bytes are the
// file's in-inode area, the next 1024 its xattr block. The record's own checksum is
// recomputed, so the inode itself always loads. Then the listing, a look-up of every listed
// name (and of its ACL, when it has one), one set and one removal in a handle; every answer
// is a result or a damage error, nothing is leaked, and after a successful change both
// areas pass their checks again. Then inline content is reserved, stored and cut (or, in a
// directory, a name added and removed) and the extended part grown. A second file sharing nothing must keep its blocks.
#include <cstring>

#include "../../fs/ext4/tests/ext4_fixture.h"
#include "../../fs/ext4/xattr.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/mbcache.h>
#include <ombri/posix_acl.h>
#include <ombri/slab.h>

using namespace ext4_test;

namespace {

constexpr size_t kImage = 1024 * 1024;
constexpr unsigned kBs = 1024;
constexpr unsigned kIbody = 256 - 128 - 32;
ramdisk *disk;
std::vector<uint8_t> pristine;
unsigned long file_ino, sentinel_ino;
u64 record_at, xattr_block, sentinel_block;

bool allowed(long e)
{
	return e == -EFSCORRUPTED || e == -EFSBADCRC || e == -ENOSPC || e == -ENOMEM || e == -EIO || e == -ENODATA ||
	       e == -ERANGE || e == -EINVAL || e == -EROFS || e == -EOPNOTSUPP || e == -EEXIST || e == -EACCES;
}

int block_check(struct inode *inode)
{
	struct buffer_head *bh = sb_bread(inode->i_sb, EXT4_I(inode)->i_xattr_block);
	FUZZ_CHECK(bh);
	clear_buffer_verified(bh);
	int err = ext4_xattr_validate_block(inode, bh);
	brelse(bh);
	return err;
}

// Checks the two areas of an inode after a change that succeeded. A damaged block that a
// change of the in-inode area never needed to read may stay as it was.
void check_areas(struct inode *inode, u64 block_before, bool block_was_good)
{
	if (ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS)) {
		struct ext4_iloc iloc;
		FUZZ_CHECK(ext4_get_inode_loc(inode, &iloc) == 0);
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		FUZZ_CHECK_MSG(ext4_xattr_validate_ibody(inode, ext4_xattr_ibody_hdr(inode, raw),
							 ext4_xattr_ibody_end(inode, raw)) == 0,
			       "the in-inode area fails its check after a change");
		brelse(iloc.bh);
	}
	u64 block = EXT4_I(inode)->i_xattr_block;
	if (block && (block != block_before || block_was_good)) {
		int err = block_check(inode);
		FUZZ_CHECK_MSG(err == 0, "the block fails its check after a change (%d)", err);
	}
}

bool ibody_valid(struct inode *inode)
{
	if (!ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS))
		return true;
	struct ext4_iloc iloc;
	FUZZ_CHECK(ext4_get_inode_loc(inode, &iloc) == 0);
	struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
	bool ok = ext4_xattr_validate_ibody(inode, ext4_xattr_ibody_hdr(inode, raw), ext4_xattr_ibody_end(inode, raw)) == 0;
	brelse(iloc.bh);
	return ok;
}

// Inline content changed over the input's area: room reserved, bytes stored, the content
// cut, names added to and removed from a directory, and the extended part grown; each
// change that succeeds leaves an area that passes its check.
void inline_changes(struct inode *inode, const uint8_t *&p, const uint8_t *end)
{
	auto next = [&](unsigned dflt) -> unsigned { return p < end ? *p++ : dflt; };
	if (!S_ISDIR(inode->i_mode) &&
	    (ext4_has_inline_data(inode) || ext4_test_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE))) {
		unsigned want = next(70);
		handle_t *h = ext4_journal_start(inode, EXT4_HT_INODE, 8);
		FUZZ_CHECK(!IS_ERR(h));
		int e = ext4_inline_reserve(h, inode, want);
		FUZZ_CHECK_MSG(e == 0 || allowed(e), "reserving %u returned %d", want, e);
		if (!e) {
			FUZZ_CHECK_MSG(ibody_valid(inode), "the in-inode area fails its check after a reservation");
			FUZZ_CHECK(EXT4_I(inode)->i_inline_bytes >= want);
			struct ext4_iloc iloc;
			if (!ext4_reserve_inode_write(h, inode, &iloc)) {
				std::vector<uint8_t> bytes(want, 0x6b);
				e = ext4_inline_copy_in(inode, ext4_raw_inode_of(&iloc), bytes.data(), 0, want);
				FUZZ_CHECK_MSG(e == 0 || allowed(e), "storing returned %d", e);
				ext4_mark_iloc_dirty(h, inode, &iloc);
			}
		}
		ext4_journal_stop(h);
	}
	if (S_ISDIR(inode->i_mode) && ext4_has_inline_data(inode)) {
		char name[12];
		snprintf(name, sizeof(name), "n%u", next(1));
		struct qstr q = QSTR_INIT(name, (u32)strlen(name));
		handle_t *h = ext4_journal_start(inode, EXT4_HT_INODE, 16);
		FUZZ_CHECK(!IS_ERR(h));
		int e = ext4_inline_add_entry(h, &q, inode, inode);
		FUZZ_CHECK_MSG(e >= 0 || allowed(e), "adding a name returned %d", e);
		if (e >= 0)
			FUZZ_CHECK_MSG(ibody_valid(inode), "the in-inode area fails its check after an insertion");
		int has_inline = 1;
		struct ext4_dirent *de = nullptr;
		struct buffer_head *bh = ext4_inline_find_entry(inode, &q, &de, &has_inline);
		if (bh) {
			e = ext4_delete_inline_entry(h, inode, de, bh, &has_inline);
			FUZZ_CHECK_MSG(e == 0 || allowed(e) || e == -ENOENT, "removing a name returned %d", e);
			brelse(bh);
		}
		ext4_journal_stop(h);
	} else if (ext4_has_inline_data(inode)) {
		i_size_write(inode, next(10));
		int has_inline = 1;
		int e = ext4_inline_data_truncate(inode, &has_inline);
		FUZZ_CHECK_MSG(e == 0 || allowed(e), "truncation returned %d", e);
		if (!e && has_inline)
			FUZZ_CHECK_MSG(ibody_valid(inode), "the in-inode area fails its check after truncation");
	}
	struct ext4_iloc iloc;
	if (!ext4_get_inode_loc(inode, &iloc)) {
		unsigned grow = 32 + 4 * (next(3) % 24);
		// (A state forced on over an area without its magic is no area to keep valid.)
		bool was_valid = ibody_valid(inode);
		int e = ext4_expand_extra_isize(inode, grow, &iloc);
		FUZZ_CHECK_MSG(e == 0 || allowed(e) || e == -EOVERFLOW, "growth to %u returned %d", grow, e);
		if (!e && was_valid)
			FUZZ_CHECK_MSG(ibody_valid(inode), "the in-inode area fails its check after growth");
	}
}

using fuzz::lenient;
using fuzz::strict;
using fuzz::unwatched;
using fuzz::watch_mode;

bool one_input(const uint8_t *data, size_t size, watch_mode mode = strict)
{
	bool watched = mode != unwatched;
	const uint8_t *p = data, *end = data + size;
	uint8_t opts = size ? *p++ : 0;
	std::vector<uint8_t> img = pristine;
	size_t n = std::min<size_t>(kIbody, (size_t)(end - p));
	memcpy(img.data() + record_at + 128 + 32, p, n);
	p += n;
	n = std::min<size_t>(kBs, (size_t)(end - p));
	memcpy(img.data() + xattr_block * kBs, p, n);
	p += n;
	for (size_t b = 0; b * kBlock < img.size(); b++)
		disk->io(REQ_OP_WRITE, b, img.data() + b * kBlock);
	invalidate_bdev(disk->bdev);

	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch *watch = watched ? new fuzz::heap_watch : nullptr;
	{
		mount_of m(disk->bdev, 0, "errors=continue");
		FUZZ_CHECK_MSG(m.err == 0, "mount returned %d", m.err);
		{
			struct buffer_head *rbh;
			struct ext4_disk_inode *raw = ext4_raw_inode(m.sb, (u32)file_ino, &rbh);
			FUZZ_CHECK(!IS_ERR_OR_NULL(raw));
			if (opts & 4)
				raw->di_flags = cpu_to_le32((le32_to_cpu(raw->di_flags) | EXT4_INLINE_DATA_FL) &
							    ~EXT4_EXTENTS_FL);
			if (opts & 8) {
				// A directory's first area: the parent's number and one empty entry.
				raw->di_mode = cpu_to_le16((u16)(S_IFDIR | 0755));
				memset(raw->di_block_area, 0, sizeof(raw->di_block_area));
				raw->di_block_area[0] = cpu_to_le32(2);
				raw->di_block_area[2] = cpu_to_le32(56);
			}
			ext4_inode_csum_store(m.sb, raw, (u32)file_ino);
			brelse(rbh);
		}
		if (opts & 1) {
			struct buffer_head *bh = sb_bread(m.sb, xattr_block);
			FUZZ_CHECK(bh);
			auto *hdr = (struct ext4_xattr_block_header *)bh->b_data;
			hdr->xb_checksum = cpu_to_le32(ext4_xattr_block_crc(m.sb, xattr_block, hdr));
			brelse(bh);
		}
		struct inode *inode = ext4_iget(m.sb, file_ino, EXT4_IGET_NORMAL);
		if (IS_ERR(inode)) {
			FUZZ_CHECK_MSG(allowed(PTR_ERR(inode)), "iget returned %ld", PTR_ERR(inode));
		} else {
			if (opts & 2)
				ext4_set_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS);
			if (EXT4_I(inode)->i_inline_offset) {
				int cap = ext4_get_max_inline_size(inode);
				FUZZ_CHECK(cap >= 0 && cap <= 256);
				std::vector<uint8_t> content(EXT4_I(inode)->i_inline_bytes);
				struct ext4_iloc iloc;
				if (!ext4_get_inode_loc(inode, &iloc)) {
					int got = ext4_inline_copy_out(inode, content.data(), content.size(), ext4_raw_inode_of(&iloc));
					FUZZ_CHECK(got >= 0 && (size_t)got <= content.size());
					brelse(iloc.bh);
				}
			}
			struct dentry *d = d_obtain_alias(igrab(inode));
			FUZZ_CHECK(!IS_ERR(d));
			std::vector<char> names(4096);
			ssize_t len = ext4_xattr_list_all(d, names.data(), names.size());
			FUZZ_CHECK_MSG(len >= 0 || allowed(len), "listing returned %zd", len);
			ssize_t sized = ext4_xattr_list_all(d, nullptr, 0);
			FUZZ_CHECK_MSG(len < 0 || sized == len, "the sized listing says %zd, the listing %zd", sized, len);
			std::vector<uint8_t> value(70000);
			for (ssize_t i = 0; i < len;) {
				const char *name = names.data() + i;
				size_t nl = strnlen(name, (size_t)(len - i));
				FUZZ_CHECK(nl < (size_t)(len - i));
				for (auto *const *h = ext4_xattr_handlers; *h; h++) {
					const char *prefix = xattr_prefix(*h);
					if (strncmp(name, prefix, strlen(prefix)))
						continue;
					int r = (*h)->get(*h, d, inode, name + strlen(prefix), value.data(), value.size());
					FUZZ_CHECK_MSG(r >= 0 || allowed(r), "get of %s returned %d", name, r);
					break;
				}
				i += (ssize_t)nl + 1;
			}
			struct posix_acl *acl = ext4_acl_get(inode, ACL_TYPE_ACCESS);
			FUZZ_CHECK_MSG(!IS_ERR(acl) || allowed(PTR_ERR(acl)), "ACL read returned %ld", PTR_ERR(acl));
			if (!IS_ERR_OR_NULL(acl))
				posix_acl_release(acl);
			// One set and one removal, the names and sizes from the input.
			char set_name[8] = "n", rm_name[8] = "v";
			unsigned set_len = p < end ? *p++ * 5u : 40;
			if (p < end)
				set_name[0] = (char)('a' + *p++ % 26);
			if (p < end)
				rm_name[0] = (char)('a' + *p++ % 26);
			std::vector<uint8_t> v(set_len, 0x5a);
			handle_t *h = ext4_journal_start(inode, EXT4_HT_MISC, 64);
			FUZZ_CHECK(!IS_ERR(h));
			u64 block = EXT4_I(inode)->i_xattr_block;
			bool good = !block || block_check(inode) == 0;
			int e = ext4_xattr_store_in_handle(h, inode, EXT4_XATTR_INDEX_TRUSTED, set_name, v.data(), v.size(), 0);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "set returned %d", e);
			if (!e)
				check_areas(inode, block, good);
			block = EXT4_I(inode)->i_xattr_block;
			good = !block || block_check(inode) == 0;
			e = ext4_xattr_store_in_handle(h, inode, EXT4_XATTR_INDEX_TRUSTED, rm_name, nullptr, 0, 0);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "removal returned %d", e);
			if (!e)
				check_areas(inode, block, good);
			ext4_journal_stop(h);
			inline_changes(inode, p, end);
			dput(d);
			iput(inode);
		}
		m.unmount();
	}
	// The sentinel file's attribute block is nobody's to write.
	std::vector<uint8_t> after(kBlock);
	u64 byte = sentinel_block * kBs;
	disk->io(REQ_OP_READ, byte / kBlock, after.data());
	FUZZ_CHECK_MSG(!memcmp(after.data() + byte % kBlock, pristine.data() + byte, kBs),
		       "the other file's attribute block changed");
	return fuzz::settle_block_input(disk->bdev, threads_before, watch, mode == strict);
}

std::string debugfs_of(const std::string &img, const std::string &req)
{
	return sh("debugfs -R '" + req + "' " + img + " 2>/dev/null").out;
}
u64 number_after(const std::string &text, const std::string &label)
{
	size_t at = text.find(label);
	return at == std::string::npos ? 0 : strtoull(text.c_str() + at + label.size(), nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	mbcache_init();
	ramdisk_kib = kImage / 1024;
	// The volume: /f with small attributes in its inode and larger ones and an ACL in its
	// block, and /g, whose different attributes are in a block of their own.
	std::string dir = ext4_scratch("fuzz-xattr-d"), img = ext4_scratch("fuzz-xattr");
	sh("rm -rf " + dir + " && mkdir -p " + dir + " && touch " + dir + "/f " + dir + "/g && setfattr -n trusted.v -v 0x0102 " +
	   dir + "/f && setfattr -n security.lab -v label " + dir + "/f && setfattr -n trusted.big -v 0x" +
	   std::string(400, 'a') + " " + dir + "/f && setfacl -m u:1234:rw " + dir + "/f && setfattr -n trusted.other -v 0x" +
	   std::string(400, 'b') + " " + dir + "/g");
	sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -I 256 -O ^has_journal,metadata_csum -d " + dir + " " + img +
	   " 1M");
	pristine = slurp(img);
	pristine.resize(kImage);
	file_ino = number_after(debugfs_of(img, "stat /f"), "Inode: ");
	sentinel_ino = number_after(debugfs_of(img, "stat /g"), "Inode: ");
	xattr_block = number_after(debugfs_of(img, "stat /f"), "File ACL: ");
	sentinel_block = number_after(debugfs_of(img, "stat /g"), "File ACL: ");
	std::string imap = debugfs_of(img, "imap /f");
	u64 rblock = number_after(imap, "located at block ");
	size_t off = imap.find("offset ");
	FUZZ_CHECK_MSG(rblock && off != std::string::npos && xattr_block && sentinel_block, "no layout: %s", imap.c_str());
	record_at = rblock * kBs + strtoull(imap.c_str() + off + 7, nullptr, 16);
	run([&] {
		disk = new ramdisk;
		for (size_t b = 0; b * kBlock < pristine.size(); b++)
			disk->io(REQ_OP_WRITE, b, pristine.data() + b * kBlock);
		{
			mount_of m(disk->bdev, 0, nullptr);
			FUZZ_CHECK_MSG(m.err == 0, "first mount returned %d", m.err);
		}
		// What stays for the process is made by unwatched runs of the volume as it is
		// and of the seeds.
		std::vector<uint8_t> own;
		own.push_back(3);
		own.insert(own.end(), pristine.begin() + (long)(record_at + 160), pristine.begin() + (long)(record_at + 256));
		own.insert(own.end(), pristine.begin() + (long)(xattr_block * kBs),
			   pristine.begin() + (long)(xattr_block * kBs + kBs));
		one_input(own.data(), own.size(), unwatched);
		fuzz::for_each_seed(*argc, *argv, 1, 1128, [](std::vector<uint8_t> &bytes) {
			one_input(bytes.data(), bytes.size(), unwatched);
		});
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1128)
		return -1;
	fuzz::judged_block_runs(run, [&](watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
