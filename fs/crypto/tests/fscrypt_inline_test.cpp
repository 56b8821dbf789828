// Inline encryption on "inlinecrypt" mounts of mkfs.ext4 -O encrypt images, with a model
// engine (block/tests/crypto_engine.h) hung on the RAM disk's queue: every bio of a file
// carries the file's key, which the engine holds in a slot as HKDF-SHA512 (OpenSSL) gives
// it, and the data-unit number of its first block under each policy's IV rule; a bio takes
// only blocks that continue its key and numbers; encrypted zeroes go as bios of up to 256
// pages; direct I/O of whole blocks; the IV_INO_LBLK_32 page limit; hardware-wrapped keys
// named through the secret the engine derives and handed to it as they are.
#include <gtest/gtest.h>

#include "fscrypt_keys.h"
#include "../../../block/tests/crypto_engine.h"

#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/uio.h>

#include "../../ext4/ext4_extents.h"

using namespace ext4_test;
using namespace fscrypt_test;
using crypto_engine_test::test_engine;

namespace {

// What a bio asked of the RAM disk carried: its first block, pages, and crypto context.
struct bio_seen {
	bool write;
	u64 pblk;
	unsigned pages;
	const struct blk_crypto_key *key;
	u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	int slot;
	bool skip_default_key;
};

// The RAM disk with every bio it is asked for recorded, and the engine on its queue.
struct recorded_engine {
	static inline std::vector<bio_seen> seen;
	static inline make_request_fn *disk_fn;
	struct request_queue *q;
	test_engine eng;
	static blk_qc_t record(struct request_queue *q, struct bio *bio)
	{
		bio_seen s = {bio_op(bio) == REQ_OP_WRITE, bio->bi_iter.bi_sector / 8, bio->bi_iter.bi_size / 4096,
			      nullptr, {}, -1, bio->bi_skip_dm_default_key};
		if (const struct bio_crypt_ctx *bc = bio->bi_crypt_context) {
			s.key = bc->bc_key;
			memcpy(s.dun, bc->bc_dun, sizeof(s.dun));
			s.slot = bc->bc_keyslot;
		}
		seen.push_back(s);
		return disk_fn(q, bio);
	}
	explicit recorded_engine(struct block_device *bdev, unsigned slots = 4) : q(bdev_get_queue(bdev)), eng(slots)
	{
		seen.clear();
		disk_fn = q->make_request_fn;
		q->make_request_fn = record;
		q->ksm = eng.ksm;
	}
	~recorded_engine()
	{
		q->make_request_fn = disk_fn;
		q->ksm = nullptr;
	}
	std::vector<bio_seen> writes_in(u64 pblk, u64 count) const
	{
		std::vector<bio_seen> out;
		for (auto &s : seen)
			if (s.write && s.pblk >= pblk && s.pblk < pblk + count)
				out.push_back(s);
		return out;
	}
};

const struct blk_crypto_key *blk_key_of(struct inode *inode)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	// The block layer's key is the first member of fscrypt's record.
	return ci ? (const struct blk_crypto_key *)ci->ci_key.inline_key : nullptr;
}

std::string pattern(size_t n, u8 seed)
{
	std::vector<u8> v = key_pattern(n, seed);
	return std::string(v.begin(), v.end());
}

// A file's first extent: its physical start, checked to cover `blocks`.
u64 extent_start(struct inode *inode, u32 blocks)
{
	struct ext4_map_blocks map = {};
	map.m_lblk = 0;
	map.m_len = blocks;
	EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), (int)blocks) << "one extent";
	return map.m_pblk;
}

std::vector<u8> nonce_of(user_memory &um, struct file *f)
{
	um.reset();
	auto un = um.alloc<u8>(16);
	EXPECT_EQ(f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_NONCE, (unsigned long)un.u), 0);
	return std::vector<u8>(un.k, un.k + 16);
}

// Whether direct I/O of `len` bytes of a buffer at `offset` in its page, at file position
// `pos`, may bypass the page cache.
bool dio_ok(struct file *f, loff_t pos, unsigned offset, unsigned len)
{
	struct page *p = alloc_page(GFP_KERNEL);
	struct bio_vec vec = {p, len, offset};
	struct iov_iter it;
	iov_iter_bvec(&it, WRITE, &vec, 1, len);
	struct kiocb kiocb = {};
	kiocb.ki_filp = f;
	kiocb.ki_pos = pos;
	bool ok = fscrypt_dio_supported(&kiocb, &it);
	__free_page(p);
	return ok;
}

// Writeback of two files: each of their bios carries its own file's key, in a slot that
// holds the per-file key HKDF-SHA512 derives from the nonce, and the DUN of its first block;
// the merge rule on bios built by hand; the engine lets the keys go when the key is removed.
TEST(FscryptInline, BiosCarryTheFileKeyAndConsecutiveDuns)
{
	std::string img = encrypt_image("fscrypt-inline-bios.img");
	run([&] {
		keys_up();
		const std::vector<u8> raw = key_pattern(64, 31);
		keyed_volume kv(img, raw, "inlinecrypt");
		ASSERT_TRUE(kv.ready());
		auto &fm = kv.fm;
		recorded_engine rec(fm.sb()->s_bdev);
		ASSERT_EQ(kv.encrypted_dir("enc"), 0);
		ASSERT_EQ(fm.write_new("plain", pattern(4096, 1)), 4096);
		const std::string a_body = pattern(8 * 4096, 2), b_body = pattern(8 * 4096, 3);
		ASSERT_EQ(fm.write_new("enc/a", a_body), 8 * 4096);
		ASSERT_EQ(fm.write_new("enc/b", b_body), 8 * 4096);
		struct file *a = fm.open("enc/a", O_RDWR), *b = fm.open("enc/b", O_RDWR), *p = fm.open("plain", O_RDWR);
		ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(p));
		ASSERT_EQ(vfs_fsync(a, 0), 0);
		ASSERT_EQ(vfs_fsync(b, 0), 0);
		ASSERT_EQ(vfs_fsync(p, 0), 0);
		struct inode *ai = file_inode(a), *bi = file_inode(b), *pi = file_inode(p);
		ASSERT_TRUE(fscrypt_inode_uses_inline_crypto(ai));
		ASSERT_NE(blk_key_of(ai), nullptr);
		EXPECT_NE(blk_key_of(ai), blk_key_of(bi));
		for (auto [f, in, body] : {std::tuple{a, ai, &a_body}, std::tuple{b, bi, &b_body}}) {
			SCOPED_TRACE(in->i_ino);
			const u64 start = extent_start(in, 8);
			auto writes = rec.writes_in(start, 8);
			ASSERT_FALSE(writes.empty());
			unsigned pages = 0;
			for (auto &w : writes) {
				EXPECT_EQ(w.key, blk_key_of(in));
				EXPECT_EQ(w.dun[0], w.pblk - start) << "the DUN of a plain policy is the logical block";
				EXPECT_EQ(w.dun[1], 0u);
				EXPECT_TRUE(w.skip_default_key);
				ASSERT_GE(w.slot, 0);
				const std::vector<u8> want = openssl_hkdf(raw, 2, nonce_of(kv.um, f), 64);
				EXPECT_EQ(rec.eng.slots.at(w.slot), want) << "the engine holds the per-file key";
				pages += w.pages;
			}
			EXPECT_EQ(pages, 8u);
		}
		auto plain_writes = rec.writes_in(extent_start(pi, 1), 1);
		ASSERT_EQ(plain_writes.size(), 1u);
		EXPECT_EQ(plain_writes[0].key, nullptr);
		EXPECT_FALSE(plain_writes[0].skip_default_key);
		// Read back from the disk through the engine.
		truncate_inode_pages(ai->i_mapping, 0);
		EXPECT_EQ(fm.read("enc/a"), a_body);

		// A bio of block 3 of a: only block 4 of a may join it.
		struct page *pg = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_NOFS, 4);
		fscrypt_set_bio_crypt_ctx(bio, ai, 3, GFP_NOFS);
		ASSERT_TRUE(bio_has_crypt_ctx(bio));
		EXPECT_EQ(bio->bi_crypt_context->bc_dun[0], 3u);
		__bio_add_page(bio, pg, 4096, 0);
		struct {
			struct inode *inode;
			u64 lblk;
			bool mergeable;
		} cases[] = {{ai, 4, true}, {ai, 5, false}, {ai, 3, false}, {bi, 4, false}, {pi, 4, false}};
		for (auto &c : cases)
			EXPECT_EQ(fscrypt_mergeable_bio(bio, c.inode, c.lblk), c.mergeable) << c.inode->i_ino << " " << c.lblk;
		bio_put(bio);
		bio = bio_alloc(GFP_NOFS, 1);
		fscrypt_set_bio_crypt_ctx(bio, pi, 0, GFP_NOFS);
		EXPECT_FALSE(bio_has_crypt_ctx(bio));
		EXPECT_TRUE(fscrypt_mergeable_bio(bio, pi, 1));
		EXPECT_FALSE(fscrypt_mergeable_bio(bio, ai, 0)) << "a bio without context takes no block of an inline file";
		bio_put(bio);
		__free_page(pg);
		fput(a);
		fput(b);
		fput(p);
		flush_delayed_fput();
		rec.eng.calls.clear();
		u32 status;
		ASSERT_EQ(remove_key(kv.um, kv.root, kv.ident, &status), 0);
		unsigned evicted = 0;
		for (auto &c : rec.eng.calls)
			evicted += c.rfind("evict", 0) == 0;
		EXPECT_GE(evicted, 2u) << "both file keys leave the engine";
		kv.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// The DUN of each IV rule: IV_INO_LBLK_64 puts the inode number above the block, DIRECT_KEY
// (Adiantum) carries the nonce in words 1 and 2, IV_INO_LBLK_32 adds the inode hash modulo
// 2^32 and a bio never carries its DUNs across that wrap; a direct request is limited to
// the pages before it.
TEST(FscryptInline, DunOfEachIvRuleAndTheWrapLimit)
{
	std::string img = encrypt_image("fscrypt-inline-duns.img");
	ASSERT_EQ(sh("tune2fs -O stable_inodes " + img + " 2>&1").status, 0);
	run([&] {
		keys_up();
		keyed_volume kv(img, key_pattern(64, 41), "inlinecrypt");
		ASSERT_TRUE(kv.ready());
		auto &fm = kv.fm;
		recorded_engine rec(fm.sb()->s_bdev);
		ASSERT_EQ(kv.encrypted_dir("e64", FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
					   FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 | FSCRYPT_POLICY_FLAGS_PAD_32),
			  0);
		ASSERT_EQ(kv.encrypted_dir("e32", FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
					   FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32 | FSCRYPT_POLICY_FLAGS_PAD_32),
			  0);
		ASSERT_EQ(kv.encrypted_dir("eadi", FSCRYPT_MODE_ADIANTUM, FSCRYPT_MODE_ADIANTUM,
					   FSCRYPT_POLICY_FLAG_DIRECT_KEY | FSCRYPT_POLICY_FLAGS_PAD_32),
			  0);
		ASSERT_EQ(kv.encrypted_dir("eplain"), 0);
		for (const char *p : {"e64/f", "e32/f", "eadi/f", "eplain/f"})
			ASSERT_EQ(fm.write_new(p, pattern(8 * 4096, 5)), 8 * 4096) << p;
		struct file *f64 = fm.open("e64/f", O_RDWR), *f32 = fm.open("e32/f", O_RDWR), *fadi = fm.open("eadi/f", O_RDWR),
			    *fplain = fm.open("eplain/f", O_RDWR);
		ASSERT_TRUE(!IS_ERR(f64) && !IS_ERR(f32) && !IS_ERR(fadi) && !IS_ERR(fplain));
		struct inode *i64 = file_inode(f64), *i32 = file_inode(f32), *iadi = file_inode(fadi);
		for (struct inode *in : {i64, i32, iadi})
			ASSERT_TRUE(fscrypt_inode_uses_inline_crypto(in)) << in->i_ino;
		EXPECT_NE(blk_key_of(i64), blk_key_of(file_inode(fplain)));
		auto dun_of = [](struct inode *in, u64 lblk) {
			struct bio *bio = bio_alloc(GFP_NOFS, 1);
			fscrypt_set_bio_crypt_ctx(bio, in, lblk, GFP_NOFS);
			std::vector<u64> d(bio->bi_crypt_context->bc_dun, bio->bi_crypt_context->bc_dun + BLK_CRYPTO_DUN_ARRAY_SIZE);
			bio_put(bio);
			return d;
		};
		EXPECT_EQ(dun_of(i64, 7), (std::vector<u64>{(u64)i64->i_ino << 32 | 7, 0, 0, 0}));
		std::vector<u8> nonce = nonce_of(kv.um, fadi);
		u64 n0, n1;
		memcpy(&n0, nonce.data(), 8);
		memcpy(&n1, nonce.data() + 8, 8);
		EXPECT_EQ(dun_of(iadi, 7), (std::vector<u64>{7, n0, n1, 0}));
		// The per-mode keys of a master key are shared: two files of e64 hold one key.
		ASSERT_EQ(fm.write_new("e64/g", "g"), 1);
		struct inode *g = fm.inode_of("e64/g");
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(blk_key_of(g), blk_key_of(i64));
		iput(g);

		struct fscrypt_info *ci = (struct fscrypt_info *)fscrypt_info_of(i32);
		const u32 hash = ci->ci_ino_hash32;
		EXPECT_EQ(dun_of(i32, 3)[0], (u64)(u32)(hash + 3));
		ci->ci_ino_hash32 = 0xFFFFFFFE;
		EXPECT_EQ(dun_of(i32, 1)[0], 0xFFFFFFFFu);
		EXPECT_EQ(dun_of(i32, 2)[0], 0u) << "the sum wraps";
		struct page *pg = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_NOFS, 2);
		fscrypt_set_bio_crypt_ctx(bio, i32, 1, GFP_NOFS);
		__bio_add_page(bio, pg, 4096, 0);
		EXPECT_FALSE(fscrypt_mergeable_bio(bio, i32, 2)) << "block 2's DUN 0 does not follow 0xFFFFFFFF";
		bio_put(bio);
		__free_page(pg);
		struct {
			struct inode *inode;
			loff_t pos;
			int pages, limited;
		} limits[] = {{i32, 0, 8, 2}, {i32, 4096, 8, 1}, {i32, 8192, 8, 8}, {i32, 0, 1, 1}, {i64, 0, 8, 8}};
		for (auto &l : limits)
			EXPECT_EQ(fscrypt_limit_dio_pages(l.inode, l.pos, l.pages), l.limited) << l.pos << " " << l.pages;
		ci->ci_ino_hash32 = hash;
		for (struct file *f : {f64, f32, fadi, fplain})
			fput(f);
		kv.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// Encrypted zeroes on the inline path: 300 blocks go as bios of 256 and 44 pages, each with
// the DUN of its first block; direct I/O of whole blocks carries the key too, and what is
// not whole blocks goes through the page cache.
TEST(FscryptInline, ZeroesAndDirectIo)
{
	std::string img = encrypt_image("fscrypt-inline-zeroes.img");
	run([&] {
		keys_up();
		keyed_volume kv(img, key_pattern(64, 51), "inlinecrypt");
		ASSERT_TRUE(kv.ready());
		auto &fm = kv.fm;
		recorded_engine rec(fm.sb()->s_bdev);
		ASSERT_EQ(kv.encrypted_dir("enc"), 0);
		ASSERT_EQ(fm.write_new("enc/z", pattern(300 * 4096, 6)), 300 * 4096);
		ASSERT_EQ(fm.write_new("plain", pattern(4096, 6)), 4096);
		struct file *z = fm.open("enc/z", O_RDWR);
		ASSERT_FALSE(IS_ERR(z));
		struct inode *zi = file_inode(z);
		ASSERT_EQ(vfs_fsync(z, 0), 0);
		const u64 start = extent_start(zi, 300);
		rec.seen.clear();
		ASSERT_EQ(fscrypt_zeroout_range(zi, 0, start, 300), 0);
		ASSERT_EQ(rec.seen.size(), 2u);
		EXPECT_EQ(rec.seen[0].pages, 256u);
		EXPECT_EQ(rec.seen[0].dun[0], 0u);
		EXPECT_EQ(rec.seen[1].pages, 44u);
		EXPECT_EQ(rec.seen[1].dun[0], 256u);
		for (auto &s : rec.seen)
			EXPECT_EQ(s.key, blk_key_of(zi));
		truncate_inode_pages(zi->i_mapping, 0);
		EXPECT_EQ(fm.read("enc/z"), std::string(300 * 4096, '\0'));

		struct file *plain = fm.open("plain", O_RDWR);
		ASSERT_FALSE(IS_ERR(plain));
		struct {
			struct file *f;
			loff_t pos;
			unsigned offset, len;
			bool ok;
		} dio[] = {{z, 4096, 0, 4096, true}, {z, 512, 0, 4096, false}, {z, 4096, 512, 2048, false},
			   {z, 4096, 0, 512, false}, {plain, 512, 0, 512, true}};
		for (auto &d : dio)
			EXPECT_EQ(dio_ok(d.f, d.pos, d.offset, d.len), d.ok) << d.pos << " " << d.offset << " " << d.len;
		rec.seen.clear();
		std::string body = pattern(4 * 4096, 7);
		ASSERT_EQ(direct(z, WRITE, body, 8 * 4096), 4 * 4096);
		auto writes = rec.writes_in(start + 8, 4);
		ASSERT_FALSE(writes.empty()) << "straight to the disk";
		EXPECT_EQ(writes[0].dun[0], 8u);
		EXPECT_EQ(writes[0].key, blk_key_of(zi));
		std::string back(4 * 4096, 'x');
		truncate_inode_pages(zi->i_mapping, 0);
		ASSERT_EQ(direct(z, READ, back, 8 * 4096), 4 * 4096);
		EXPECT_EQ(back, body);
		fput(plain);
		fput(z);
		kv.finish();
	});
	std::string fsck;
	EXPECT_TRUE(e2fsck_clean(img, &fsck)) << fsck;
}

// The engine's model of a wrapped key's software secret.
int derive_secret(struct keyslot_manager *, const u8 *wrapped, unsigned int size, u8 *secret, unsigned int secret_size)
{
	for (unsigned i = 0; i < secret_size; i++)
		secret[i] = (u8)(wrapped[i % size] ^ 0x5c ^ i);
	return 0;
}

// Hardware-wrapped keys: without a device that derives their secret the add is
// -EOPNOTSUPP; with one, the identifier is HKDF of the derived secret, an IV_INO_LBLK_64
// file hands the wrapped bytes themselves to the engine, and a policy without the
// IV_INO_LBLK flags cannot use the key.
TEST(FscryptInline, HardwareWrappedKeys)
{
	std::string img = encrypt_image("fscrypt-inline-wrapped.img");
	ASSERT_EQ(sh("tune2fs -O stable_inodes " + img + " 2>&1").status, 0);
	run([&] {
		keys_up();
		const std::vector<u8> wrapped = key_pattern(96, 61);
		{
			files_mount fm(img, "inlinecrypt");
			ASSERT_EQ(fm.m.err, 0);
			struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
			user_memory um;
			u8 ident[16];
			EXPECT_EQ(add_key(um, root, wrapped, ident, __FSCRYPT_ADD_KEY_FLAG_HW_WRAPPED), -EOPNOTSUPP);
			fput(root);
			fm.finish();
		}
		files_mount fm(img, "inlinecrypt");
		ASSERT_EQ(fm.m.err, 0);
		recorded_engine rec(fm.sb()->s_bdev);
		rec.eng.ksm->features |= BLK_CRYPTO_FEATURE_WRAPPED_KEYS;
		rec.eng.ksm->ksm_ops.derive_raw_secret = derive_secret;
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		user_memory um;
		u8 ident[16];
		ASSERT_EQ(add_key(um, root, wrapped, ident, __FSCRYPT_ADD_KEY_FLAG_HW_WRAPPED), 0);
		std::vector<u8> secret(32);
		derive_secret(nullptr, wrapped.data(), (unsigned)wrapped.size(), secret.data(), 32);
		EXPECT_EQ(std::vector<u8>(ident, ident + 16), openssl_hkdf(secret, 1, {}, 16));
		for (const char *d : {"w64", "wplain"}) {
			ASSERT_EQ(fm.mkdir(d), 0);
			struct file *df = fm.open(d, O_RDONLY | O_DIRECTORY);
			ASSERT_EQ(set_policy(um, df, FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
					     (!strcmp(d, "w64") ? FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 : 0) | FSCRYPT_POLICY_FLAGS_PAD_32,
					     ident),
				  0);
			fput(df);
		}
		const std::string body = pattern(3 * 4096, 8);
		ASSERT_EQ(fm.write_new("w64/f", body), (ssize_t)body.size());
		struct file *f = fm.open("w64/f", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_TRUE(fscrypt_inode_uses_inline_crypto(file_inode(f)));
		ASSERT_EQ(vfs_fsync(f, 0), 0);
		const struct blk_crypto_key *key = blk_key_of(file_inode(f));
		ASSERT_NE(key, nullptr);
		EXPECT_TRUE(key->is_hw_wrapped);
		bool in_slot = false;
		for (auto &s : rec.eng.slots)
			in_slot |= s == wrapped;
		EXPECT_TRUE(in_slot) << "the engine was given the wrapped key itself";
		truncate_inode_pages(file_inode(f)->i_mapping, 0);
		EXPECT_EQ(fm.read("w64/f"), body);
		fput(f);
		EXPECT_EQ(fm.create("wplain/f"), -EINVAL);
		fput(root);
		fm.finish();
	});
}

} // namespace
