// Encrypted file contents and symbolic links on mkfs.ext4 -O encrypt images: files written
// under each kind of policy read back after a fresh mount, their blocks on the unmounted
// image equal python3-cryptography's encryption of the plaintext under the key derived from
// the nonce the kernel reported (fscrypt_contents_peer.py); without the key names are no-key
// names, opening and creating are -ENOKEY and a no-key name can still be unlinked; encrypted
// zeroes; and the page and bio entry points' refusals.
#include <gtest/gtest.h>

#include "fscrypt_keys.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/pagemap.h>
#include <ombri/seq_file.h>
#include <ombri/page_alloc.h>
#include <uapi/ombri/ext4.h>

#include "../../ext4/ext4_extents.h"

#include <map>
#include <set>

using namespace ext4_test;
using namespace fscrypt_test;

namespace {

std::string hex(const u8 *b, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++) {
		char h[3];
		snprintf(h, sizeof(h), "%02x", b[i]);
		s += h;
	}
	return s;
}

std::string text(size_t n, u8 seed)
{
	std::vector<u8> v = key_pattern(n, seed);
	return std::string(v.begin(), v.end());
}

struct policy_case {
	const char *name; // the peer's name for it
	u8 version, contents, names, flags;
	const char *tune; // tune2fs options the volume needs first
	const char *opts = nullptr; // mount options
};

const policy_case policies[] = {
	{"xts", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, FSCRYPT_POLICY_FLAGS_PAD_32, nullptr},
	{"essiv", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_128_CBC, FSCRYPT_MODE_AES_128_CTS, FSCRYPT_POLICY_FLAGS_PAD_16, nullptr},
	{"lblk64", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
	 FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 | FSCRYPT_POLICY_FLAGS_PAD_32, "-O stable_inodes"},
	{"v1", FSCRYPT_POLICY_V1, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, FSCRYPT_POLICY_FLAGS_PAD_32, nullptr},
	// Data journalling leaves encrypted files in ordered mode: the journal never holds plaintext.
	{"xts", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, FSCRYPT_POLICY_FLAGS_PAD_32, nullptr,
	 "data=journal"},
	// No peer has Adiantum: its files only round-trip (the cipher has its own vectors).
	{"adiantum", FSCRYPT_POLICY_V2, FSCRYPT_MODE_ADIANTUM, FSCRYPT_MODE_ADIANTUM,
	 FSCRYPT_POLICY_FLAG_DIRECT_KEY | FSCRYPT_POLICY_FLAGS_PAD_32, nullptr},
	// Inline encryption: the bios carry the key and the data-unit numbers, and with no
	// engine on the RAM disk the block layer's fallback does the cipher work; the blocks on
	// the disk are the same as the software path's.
	{"xts", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, FSCRYPT_POLICY_FLAGS_PAD_32, nullptr,
	 "inlinecrypt"},
	{"essiv", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_128_CBC, FSCRYPT_MODE_AES_128_CTS, FSCRYPT_POLICY_FLAGS_PAD_16, nullptr,
	 "inlinecrypt"},
	{"lblk64", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
	 FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 | FSCRYPT_POLICY_FLAGS_PAD_32, "-O stable_inodes", "inlinecrypt"},
	{"v1", FSCRYPT_POLICY_V1, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, FSCRYPT_POLICY_FLAGS_PAD_32, nullptr,
	 "inlinecrypt"},
	{"adiantum", FSCRYPT_POLICY_V2, FSCRYPT_MODE_ADIANTUM, FSCRYPT_MODE_ADIANTUM,
	 FSCRYPT_POLICY_FLAG_DIRECT_KEY | FSCRYPT_POLICY_FLAGS_PAD_32, nullptr, "inlinecrypt"},
};

// What each file of a run ends as: written whole, then a part rewritten in place (read,
// decrypted, changed, encrypted again) and a truncation inside a block (its tail zeroed).
struct file_case {
	const char *path;
	size_t size;
	size_t patch_at, patch_len;
	size_t truncate_to;
};
const file_case files[] = {
	{"enc/one", 1, 0, 0, 1},
	{"enc/page", 4096, 100, 10, 4096},
	{"enc/sub/multi", 3 * 4096 + 100, 5000, 300, 3 * 4096 + 100},
	{"enc/sub/cut", 5 * 4096, 4090, 20, 2 * 4096 + 1000},
};

std::string expected_contents(const file_case &fc, u8 seed)
{
	std::string s = text(fc.size, seed);
	if (fc.patch_len)
		s.replace(fc.patch_at, fc.patch_len, std::string(fc.patch_len, 'P'));
	s.resize(fc.truncate_to);
	return s;
}

long add_v1_key(user_memory &um, struct file *f, const std::vector<u8> &raw, u8 desc[8])
{
	u8 spec[16];
	long r = add_key(um, f, raw, spec, 0, FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR);
	memset(desc, 0x42, 8);
	return r;
}

// A link's target through its inode's get_link (the mount's readlink would take over the
// user window the ioctls' records live in).
std::string readlink_of(files_mount &fm, const std::string &p)
{
	struct path pt;
	if (int err = vfs_path_lookup(fm.mnt->mnt_root, fm.mnt, p.c_str(), 0, &pt))
		return vfs_test::error_text(err);
	DEFINE_DELAYED_CALL(done);
	struct inode *inode = d_inode(pt.dentry);
	const char *link = inode->i_op->get_link(pt.dentry, inode, &done);
	std::string out = IS_ERR(link) ? vfs_test::error_text(PTR_ERR(link)) : std::string(link);
	do_delayed_call(&done);
	path_put(&pt);
	return out;
}

// Files, directories and both kinds of symbolic link under every policy, held to the peer.
TEST(FscryptContents, FilesUnderEachPolicyMatchThePeer)
{
	const std::string source = getenv("OMBRI_SOURCE_DIR");
	const std::string slow_target = "/a/slow/target/" + std::string(180, 't');
	for (const policy_case &pc : policies) {
		SCOPED_TRACE(std::string(pc.name) + (pc.opts ? std::string(" ") + pc.opts : ""));
		std::string img = encrypt_image(
			(std::string("fscrypt-contents-") + pc.name + std::to_string(&pc - policies) + ".img").c_str());
		if (pc.tune)
			ASSERT_EQ(sh(std::string("tune2fs ") + pc.tune + " " + img + " 2>&1").status, 0);
		std::vector<u8> raw = key_pattern(64, 21);
		u8 key[16];
		std::map<std::string, std::pair<std::string, unsigned long>> nonce_ino;
		u8 uuid[16];
		run([&] {
			keys_up();
			user_memory um;
			{
				files_mount fm(img, pc.opts);
				ASSERT_EQ(fm.m.err, 0);
				memcpy(uuid, fm.sb()->s_uuid, 16);
				struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
				ASSERT_EQ(pc.version == FSCRYPT_POLICY_V2 ? add_key(um, root, raw, key) : add_v1_key(um, root, raw, key),
					  0);
				ASSERT_EQ(fm.mkdir("enc"), 0);
				struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
				ASSERT_EQ(set_policy(um, enc, pc.version, pc.contents, pc.names, pc.flags, key), 0);
				fput(enc);
				ASSERT_EQ(fm.mkdir("enc/sub"), 0);
				u8 seed = 1;
				for (const file_case &fc : files) {
					SCOPED_TRACE(fc.path);
					ASSERT_EQ(fm.write_new(fc.path, text(fc.size, seed)), (ssize_t)fc.size);
					if (fc.patch_len)
						ASSERT_EQ(fm.write(fc.path, std::string(fc.patch_len, 'P'), (loff_t)fc.patch_at),
							  (ssize_t)fc.patch_len);
					if (fc.truncate_to != fc.size)
						ASSERT_EQ(fm.set_size(fc.path, (loff_t)fc.truncate_to), 0);
					EXPECT_EQ(fm.read(fc.path), expected_contents(fc, seed)) << "from the page cache";
					struct file *f = fm.open(fc.path, O_RDONLY);
					ASSERT_FALSE(IS_ERR(f));
					um.reset();
					auto un = um.alloc<u8>(16);
					ASSERT_EQ(f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_NONCE, (unsigned long)un.u), 0);
					nonce_ino[fc.path] = {hex(un.k, 16), file_inode(f)->i_ino};
					const bool inline_path = pc.opts && !strcmp(pc.opts, "inlinecrypt");
					EXPECT_EQ(fscrypt_inode_uses_inline_crypto(file_inode(f)), inline_path);
					EXPECT_EQ(fscrypt_inode_uses_fs_layer_crypto(file_inode(f)), !inline_path);
					fput(f);
					seed++;
				}
				ASSERT_EQ(fm.symlink("fast/target", "enc/fast"), 0);
				ASSERT_EQ(fm.symlink(slow_target, "enc/sub/slow"), 0);
				EXPECT_EQ(readlink_of(fm, "enc/fast"), "fast/target");
				fput(root);
				fm.finish();
			}
			// A fresh mount reads and decrypts from the disk.
			files_mount fm(img, pc.opts);
			ASSERT_EQ(fm.m.err, 0);
			struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
			ASSERT_EQ(pc.version == FSCRYPT_POLICY_V2 ? add_key(um, root, raw, key) : add_v1_key(um, root, raw, key), 0);
			u8 seed = 1;
			for (const file_case &fc : files)
				EXPECT_EQ(fm.read(fc.path), expected_contents(fc, seed++)) << fc.path;
			EXPECT_EQ(readlink_of(fm, "enc/fast"), "fast/target");
			EXPECT_EQ(readlink_of(fm, "enc/sub/slow"), slow_target);
			std::vector<std::string> listed = fm.list("enc");
			EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
				  (std::set<std::string>{"one", "page", "sub", "fast"}));
			fput(root);
			fm.finish();
		});
		std::string fsck;
		EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
		if (!strcmp(pc.name, "adiantum"))
			continue;
		u8 seed = 1;
		for (const file_case &fc : files) {
			SCOPED_TRACE(fc.path);
			std::string dumped = img + ".raw", plain = img + ".plain";
			auto &[nonce, ino] = nonce_ino[fc.path];
			// The names on the disk are ciphertext: the file is named by its number.
			ASSERT_EQ(sh("debugfs -R 'dump <" + std::to_string(ino) + "> " + dumped + "' " + img + " 2>&1").status, 0);
			std::string want = expected_contents(fc, seed++);
			FILE *pf = fopen(plain.c_str(), "wb");
			fwrite(want.data(), 1, want.size(), pf);
			fclose(pf);
			shell_result peer = sh("python3 " + source + "/fs/crypto/tests/fscrypt_contents_peer.py " + pc.name + " " +
					       hex(raw.data(), raw.size()) + " " + nonce + " " + std::to_string(ino) + " " +
					       hex(uuid, 16) + " " + dumped + " " + plain + " 2>&1");
			EXPECT_EQ(peer.status, 0) << peer.out;
			EXPECT_NE(peer.out.find("blocks match"), std::string::npos) << peer.out;
		}
	}
}

// Moves across the policy boundary; without the key: no-key names, -ENOKEY for opening and
// creating, the link's target in its no-key form, a no-key name unlinked; with the key back,
// plaintext again.
TEST(FscryptContents, LockedAndUnlockedAgain)
{
	std::string img = encrypt_image("fscrypt-locked.img");
	run([&] {
		keys_up();
		const std::vector<u8> raw = key_pattern(64, 3);
		keyed_volume kv(img, raw);
		ASSERT_TRUE(kv.ready());
		ASSERT_EQ(kv.encrypted_dir("enc"), 0);
		auto &fm = kv.fm;
		auto &um = kv.um;
		struct file *root = kv.root;
		u8 *ident = kv.ident;
		ASSERT_EQ(fm.mkdir("plain"), 0);
		const std::string body = text(10000, 7);
		ASSERT_EQ(fm.write_new("enc/kept", body), (ssize_t)body.size());
		ASSERT_EQ(fm.write_new("enc/gone", "x"), 1);
		ASSERT_EQ(fm.symlink("the/target", "enc/link"), 0);
		// An encrypted file may leave for an unencrypted directory and come back; an
		// unencrypted one may not come in.
		ASSERT_EQ(fm.rename("enc/kept", "plain/kept"), 0);
		EXPECT_EQ(fm.read("plain/kept"), body);
		ASSERT_EQ(fm.rename("plain/kept", "enc/kept"), 0);
		ASSERT_EQ(fm.write_new("plain/file", "p"), 1);
		EXPECT_EQ(fm.rename("plain/file", "enc/file"), -EXDEV);
		EXPECT_EQ(fm.link("plain/file", "enc/file"), -EXDEV);
		EXPECT_EQ(fm.link("enc/kept", "plain/hard"), 0);
		EXPECT_EQ(fm.unlink("plain/hard"), 0);
		flush_delayed_fput();
		u32 status;
		ASSERT_EQ(remove_key(um, root, ident, &status), 0);
		EXPECT_EQ(status, 0u);
		std::vector<std::string> listed = fm.list("enc");
		ASSERT_EQ(listed.size(), 3u);
		for (auto &n : listed)
			EXPECT_TRUE(n != "kept" && n != "gone" && n != "link") << n;
		for (auto &n : listed) {
			struct file *f = fm.open("enc/" + n, O_RDONLY);
			struct inode *in = fm.inode_of("enc/" + n);
			ASSERT_NE(in, nullptr);
			if (S_ISREG(in->i_mode)) {
				EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENOKEY) << n;
			} else {
				std::string shown = readlink_of(fm, "enc/" + n);
				EXPECT_NE(shown, "the/target");
				EXPECT_EQ(shown.find("error"), std::string::npos) << shown;
			}
			if (!IS_ERR(f))
				fput(f);
			iput(in);
		}
		EXPECT_EQ(fm.create("enc/new"), -ENOKEY);
		EXPECT_EQ(fm.mkdir("enc/newdir"), -ENOKEY);
		EXPECT_EQ(fm.symlink("t", "enc/newlink"), -ENOKEY);
		// The smallest file has the name of the shortest ciphertext too: find it by size.
		std::string gone;
		for (auto &n : listed) {
			struct inode *in = fm.inode_of("enc/" + n);
			if (S_ISREG(in->i_mode) && in->i_size == 1)
				gone = n;
			iput(in);
		}
		ASSERT_FALSE(gone.empty());
		EXPECT_EQ(fm.unlink("enc/" + gone), 0);
		ASSERT_EQ(add_key(um, root, raw, ident), 0);
		listed = fm.list("enc");
		EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"kept", "link"}));
		EXPECT_EQ(fm.read("enc/kept"), body);
		EXPECT_EQ(readlink_of(fm, "enc/link"), "the/target");
		kv.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// Names whose ciphertext is over 149 bytes have digested no-key names: without the key they
// are found by those names, in a one-block directory (searched entry by entry) and in an
// indexed one (their hash pair leads to the leaf), opened as -ENOKEY and unlinked; a name
// with one digest character changed finds nothing; with the key back the rest read as written.
TEST(FscryptContents, DigestedNoKeyNamesAreFound)
{
	std::string img = encrypt_image("fscrypt-long-names.img");
	run([&] {
		keys_up();
		const std::vector<u8> raw = key_pattern(64, 11);
		keyed_volume kv(img, raw);
		ASSERT_TRUE(kv.ready());
		auto &fm = kv.fm;
		struct dir_case {
			const char *dir;
			int count;
		} dirs[] = {{"small", 3}, {"big", 60}};
		auto long_name = [](int i) { return std::string(200, (char)('a' + i % 26)) + std::to_string(i); };
		for (auto &d : dirs) {
			ASSERT_EQ(kv.encrypted_dir(d.dir), 0);
			for (int i = 0; i < d.count; i++)
				ASSERT_EQ(fm.write_new(std::string(d.dir) + "/" + long_name(i), std::to_string(i)),
					  (ssize_t)std::to_string(i).size());
			ASSERT_EQ(fm.write_new(std::string(d.dir) + "/short", "s"), 1);
		}
		struct inode *big = fm.inode_of("big");
		ASSERT_NE(big, nullptr);
		EXPECT_TRUE(ext4_inode_flags(big) & EXT4_INDEX_FL) << "the large directory is indexed";
		iput(big);
		flush_delayed_fput();
		u32 status;
		ASSERT_EQ(remove_key(kv.um, kv.root, kv.ident, &status), 0);
		for (auto &d : dirs) {
			SCOPED_TRACE(d.dir);
			const std::string dir = d.dir;
			std::vector<std::string> listed = fm.list(dir);
			ASSERT_EQ(listed.size(), (size_t)d.count + 1);
			std::vector<std::string> digested;
			for (auto &n : listed) {
				if (n.size() == 252)
					digested.push_back(n);
				struct inode *in = fm.inode_of(dir + "/" + n);
				EXPECT_NE(in, nullptr) << n.size() << " characters";
				if (in)
					iput(in);
			}
			ASSERT_EQ(digested.size(), (size_t)d.count);
			struct file *f = fm.open(dir + "/" + digested[0], O_RDONLY);
			EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENOKEY);
			if (!IS_ERR(f))
				fput(f);
			// The digest takes the last 43 characters: one of them changed, no entry matches.
			std::string wrong = digested[1];
			wrong[240] = wrong[240] == 'A' ? 'B' : 'A';
			EXPECT_EQ(fm.inode_of(dir + "/" + wrong), nullptr);
			EXPECT_EQ(fm.unlink(dir + "/" + digested[0]), 0);
			EXPECT_EQ(fm.inode_of(dir + "/" + digested[0]), nullptr);
			EXPECT_EQ(fm.list(dir).size(), (size_t)d.count);
		}
		ASSERT_EQ(add_key(kv.um, kv.root, raw, kv.ident), 0);
		for (auto &d : dirs) {
			SCOPED_TRACE(d.dir);
			int present = 0;
			for (int i = 0; i < d.count; i++) {
				std::string got = fm.read(std::string(d.dir) + "/" + long_name(i));
				if (got == std::to_string(i))
					present++;
			}
			EXPECT_EQ(present, d.count - 1) << "exactly the unlinked one is gone";
		}
		kv.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// The RAM disk with every write it is asked for recorded (its size in pages) on the way.
struct write_recorder {
	static inline std::vector<unsigned> seen;
	static inline make_request_fn *disk_fn;
	struct request_queue *q;
	static blk_qc_t record(struct request_queue *q, struct bio *bio)
	{
		if (bio_op(bio) == REQ_OP_WRITE)
			seen.push_back(bio->bi_iter.bi_size / 4096);
		return disk_fn(q, bio);
	}
	explicit write_recorder(struct block_device *bdev) : q(bdev_get_queue(bdev))
	{
		seen.clear();
		disk_fn = q->make_request_fn;
		q->make_request_fn = record;
	}
	~write_recorder() { q->make_request_fn = disk_fn; }
};

// Forty blocks of encrypted zeroes over a file's own blocks: three writes of at most sixteen
// pages, and the file then reads as zeroes.
TEST(FscryptContents, EncryptedZeroes)
{
	std::string img = encrypt_image("fscrypt-zeroes.img");
	run([&] {
		keys_up();
		keyed_volume kv(img, key_pattern(64, 9));
		ASSERT_TRUE(kv.ready());
		ASSERT_EQ(kv.encrypted_dir("enc", FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, 0), 0);
		auto &fm = kv.fm;
		ASSERT_EQ(fm.write_new("enc/f", text(40 * 4096, 5)), 40 * 4096);
		struct file *f = fm.open("enc/f", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		struct inode *inode = file_inode(f);
		ASSERT_EQ(vfs_fsync(f, 0), 0);
		struct ext4_map_blocks map = {};
		map.m_lblk = 0;
		map.m_len = 40;
		ASSERT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 40) << "one extent";
		{
			write_recorder rec(fm.sb()->s_bdev);
			ASSERT_EQ(fscrypt_zeroout_range(inode, 0, map.m_pblk, 40), 0);
			EXPECT_EQ(rec.seen, (std::vector<unsigned>{16, 16, 8}));
			EXPECT_EQ(fscrypt_zeroout_range(inode, 0, map.m_pblk, 0), 0);
			EXPECT_EQ(rec.seen.size(), 3u) << "nothing to write";
		}
		truncate_inode_pages(inode->i_mapping, 0);
		EXPECT_EQ(fm.read("enc/f"), std::string(40 * 4096, '\0'));
		fput(f);
		kv.finish();
	});
}

} // namespace

namespace {

// The page entry points' refusals (no length, a misaligned one, an unlocked page), and a
// read bio whose second page cannot be decrypted: only that page is marked.
TEST(FscryptContents, PageAndBioEntryPoints)
{
	std::string img = encrypt_image("fscrypt-pages.img");
	run([&] {
		keys_up();
		keyed_volume kv(img, key_pattern(64, 4));
		ASSERT_TRUE(kv.ready());
		ASSERT_EQ(kv.encrypted_dir("enc", FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS, 0), 0);
		auto &fm = kv.fm;
		const std::string body = text(2 * 4096, 8);
		ASSERT_EQ(fm.write_new("enc/f", body), (ssize_t)body.size());
		struct file *f = fm.open("enc/f", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		struct address_space *mapping = file_inode(f)->i_mapping;
		struct page *p0 = find_lock_page(mapping, 0), *p1 = find_lock_page(mapping, 1);
		ASSERT_TRUE(p0 && p1);
		EXPECT_EQ(PTR_ERR(fscrypt_encrypt_pagecache_blocks(p0, 0, 0, GFP_NOFS)), -EINVAL);
		EXPECT_EQ(PTR_ERR(fscrypt_encrypt_pagecache_blocks(p0, 100, 0, GFP_NOFS)), -EINVAL);
		EXPECT_EQ(fscrypt_decrypt_pagecache_blocks(p0, 4096, 16), -EINVAL);
		// Encrypted into a bounce page and back in place: the plaintext again.
		struct page *bounce = fscrypt_encrypt_pagecache_blocks(p0, 4096, 0, GFP_NOFS);
		ASSERT_FALSE(IS_ERR(bounce));
		EXPECT_TRUE(fscrypt_is_bounce_page(bounce));
		EXPECT_EQ(fscrypt_pagecache_page(bounce), p0);
		EXPECT_NE(memcmp(page_address(bounce), body.data(), 4096), 0);
		// A bio of the ciphertext of page 0 and of page 1 with a length no block has.
		memcpy(page_address(p0), page_address(bounce), 4096);
		fscrypt_free_bounce_page(bounce);
		struct bio *bio = bio_alloc(GFP_NOFS, 2);
		__bio_add_page(bio, p0, 4096, 0);
		__bio_add_page(bio, p1, 100, 0);
		fscrypt_decrypt_bio(bio);
		bio_put(bio);
		EXPECT_FALSE(PageError(p0));
		EXPECT_EQ(memcmp(page_address(p0), body.data(), 4096), 0);
		EXPECT_TRUE(PageError(p1));
		EXPECT_EQ(memcmp(page_address(p1), body.data() + 4096, 4096), 0) << "left as it was";
		ClearPageError(p1);
		unlock_page(p1);
		EXPECT_EQ(PTR_ERR(fscrypt_encrypt_pagecache_blocks(p1, 4096, 0, GFP_NOFS)), -EINVAL) << "unlocked";
		unlock_page(p0);
		put_page(p0);
		put_page(p1);
		fput(f);
		kv.finish();
	});
}

// "test_dummy_encryption": new files in any directory are encrypted under the test key,
// names in unencrypted directories stay plaintext, the option is shown, and an unknown
// version refuses the mount.
TEST(FscryptContents, TestDummyEncryptionMount)
{
	std::string img = encrypt_image("fscrypt-dummy-mount.img");
	run([&] {
		keys_up();
		{
			files_mount bad(img, "test_dummy_encryption=v3");
			EXPECT_NE(bad.m.err, 0);
		}
		files_mount fm(img, "test_dummy_encryption");
		ASSERT_EQ(fm.m.err, 0);
		const std::string body = text(6000, 2);
		ASSERT_EQ(fm.write_new("file", body), (ssize_t)body.size());
		ASSERT_EQ(fm.mkdir("dir"), 0);
		ASSERT_EQ(fm.write_new("dir/inner", "inner"), 5);
		ASSERT_EQ(fm.symlink("target", "link"), 0);
		for (const char *p : {"file", "dir", "dir/inner", "link"}) {
			struct inode *in = fm.inode_of(p);
			ASSERT_NE(in, nullptr) << p;
			EXPECT_TRUE(in->i_flags & S_ENCRYPTED) << p;
			iput(in);
		}
		EXPECT_EQ(fm.read("file"), body);
		EXPECT_EQ(fm.read("dir/inner"), "inner");
		EXPECT_EQ(readlink_of(fm, "link"), "target");
		static char buf[4096];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		fm.sb()->s_op->show_options(&m, fm.sb()->s_root);
		EXPECT_NE(std::string(buf, m.count).find(",test_dummy_encryption=v2"), std::string::npos)
			<< std::string(buf, m.count);
		fm.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
	EXPECT_NE(debugfs(img, "ls -l /").find("file"), std::string::npos) << "the root's names stay plaintext";
	EXPECT_EQ(debugfs(img, "ls -l /dir").find("inner"), std::string::npos) << "an encrypted directory's are not";
}

} // namespace
