// The pieces of fscrypt that need no volume: stored name sizes with their padding, the
// no-key encoding and its refusals, names shown without the key, the IV of every policy
// flag (with the refusal of an IV_INO_LBLK_64 block past 32 bits), and HKDF-SHA512 subkeys
// against OpenSSL's.
#include <gtest/gtest.h>

#include "fscrypt_fixture.h"

#include <ombri/errno.h>
#include <ombri/fscrypt.h>

#include "../fscrypt_private.h"

namespace {

union fscrypt_policy_any policy_with(u8 version, u8 flags)
{
	union fscrypt_policy_any p;
	memset(&p, 0, sizeof(p));
	p.version = version;
	if (version == FSCRYPT_POLICY_V1)
		p.v1.flags = flags;
	else
		p.v2.flags = flags;
	return p;
}

TEST(FscryptNameSizes, PaddingAndLimit)
{
	struct {
		u8 flags;
		u32 len, max, want;
		bool fits;
	} cases[] = {
		{0x00, 1, 255, 16, true},   {0x03, 1, 255, 32, true},	 {0x02, 17, 255, 32, true},
		{0x00, 16, 255, 16, true},  {0x00, 17, 255, 20, true},	 {0x01, 17, 255, 24, true},
		{0x03, 250, 255, 255, true}, {0x00, 253, 255, 255, true}, {0x00, 255, 255, 255, true},
		{0x00, 256, 255, 0, false},
	};
	for (auto &c : cases) {
		for (u8 version : {FSCRYPT_POLICY_V1, FSCRYPT_POLICY_V2}) {
			union fscrypt_policy_any p = policy_with(version, c.flags);
			u32 got = 12345;
			EXPECT_EQ(fscrypt_fname_encrypted_size(&p, c.len, c.max, &got), c.fits) << c.len;
			if (c.fits)
				EXPECT_EQ(got, c.want) << "length " << c.len << " flags " << (int)c.flags;
		}
	}
}

TEST(FscryptNoKeyNames, EncodingLengthsAndRefusals)
{
	u8 rec[189];
	for (int i = 0; i < 189; i++)
		rec[i] = (u8)(i * 37 + 1);
	char out[253];
	struct {
		int bytes, chars;
	} lengths[] = {{9, 12}, {10, 14}, {157, 210}, {189, 252}, {24, 32}};
	for (auto &l : lengths) {
		int n = fscrypt_nokey_encode(rec, l.bytes, out);
		EXPECT_EQ(n, l.chars) << l.bytes;
		u8 back[189];
		EXPECT_EQ(fscrypt_nokey_decode(out, n, back, sizeof(back)), l.bytes);
		EXPECT_EQ(memcmp(back, rec, l.bytes), 0);
		if (l.bytes * 8 % 6) {
			// The unused top bits of the last character must be zero.
			char last = out[n - 1];
			out[n - 1] = 'z'; // 51: its top bits are set
			EXPECT_EQ(fscrypt_nokey_decode(out, n, back, sizeof(back)), -1) << l.bytes;
			out[n - 1] = last;
		}
	}
	// The alphabet's two last symbols are "+" and ","; a slash, a NUL or "-" is not in it.
	u8 back[16];
	EXPECT_EQ(fscrypt_nokey_decode("++++", 4, back, sizeof(back)), 3);
	EXPECT_EQ(back[0], 0xBE); // 62 in the low six bits, then the low two of the next 62
	EXPECT_EQ(fscrypt_nokey_decode(",,,,", 4, back, sizeof(back)), 3);
	EXPECT_EQ(back[0] & back[1] & back[2], 0xff);
	EXPECT_EQ(fscrypt_nokey_decode("AA/A", 4, back, sizeof(back)), -1);
	EXPECT_EQ(fscrypt_nokey_decode("AA-A", 4, back, sizeof(back)), -1);
	EXPECT_EQ(fscrypt_nokey_decode("AA\0A", 4, back, sizeof(back)), -1);
	// More than the room: refused, not written past.
	EXPECT_EQ(fscrypt_nokey_decode("AAAAAAAA", 8, back, 5), -1);
}

// Shown without the key: dots as they are, fewer than 16 bytes as damage, the long forms
// of the table.
TEST(FscryptNoKeyNames, DiskToUserWithoutKey)
{
	ext4_test::run([] {
		struct inode *dir = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
		u8 shown[256];
		struct fscrypt_str out = {shown, 0};
		u8 name[200];
		for (int i = 0; i < 200; i++)
			name[i] = (u8)(i + 3);
		struct fscrypt_str dot = {(unsigned char *)"..", 2};
		EXPECT_EQ(fscrypt_fname_disk_to_usr(dir, 1, 2, &dot, &out), 0);
		EXPECT_EQ(std::string((char *)shown, out.len), "..");
		struct {
			u32 len;
			int want, chars;
		} cases[] = {{15, -EUCLEAN, 0}, {16, 0, 32}, {149, 0, 210}, {150, 0, 252}, {200, 0, 252}};
		for (auto &c : cases) {
			struct fscrypt_str in = {name, c.len};
			EXPECT_EQ(fscrypt_fname_disk_to_usr(dir, 0x11223344, 0x55667788, &in, &out), c.want) << c.len;
			if (c.want)
				continue;
			EXPECT_EQ(out.len, (u32)c.chars) << c.len;
			u8 rec[189];
			int n = fscrypt_nokey_decode((char *)shown, out.len, rec, sizeof(rec));
			EXPECT_EQ(n, c.len > 149 ? 189 : (int)c.len + 8);
			EXPECT_EQ(rec[0], 0x44) << "the hash words in the machine's order";
			EXPECT_EQ(rec[4], 0x88);
			EXPECT_EQ(memcmp(rec + 8, name, c.len > 149 ? 149 : c.len), 0);
		}
		kfree(dir);
	});
}

struct iv_case {
	const char *what;
	u8 version, flags, mode;
	u64 ino, lblk;
	u8 want[32];
	int err;
};

TEST(FscryptIv, EveryPolicyFlag)
{
	ext4_test::run([] {
		struct inode *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
		struct fscrypt_info ci;
		memset(&ci, 0, sizeof(ci));
		ci.ci_owner_inode = inode;
		for (int i = 0; i < 16; i++)
			ci.ci_file_nonce[i] = (u8)(0xB0 + i);
		ci.ci_ino_hash32 = 0xFFFFFFF0;
		iv_case cases[] = {
			{"plain", 2, 0x00, 1, 5, 0x0102030405ull, {5, 4, 3, 2, 1}, 0},
			{"v1 plain", 0, 0x00, 1, 5, 7, {7}, 0},
			{"IV_INO_LBLK_64", 2, 0x08, 1, 5, 7, {7, 0, 0, 0, 5}, 0},
			{"IV_INO_LBLK_64 last block", 2, 0x08, 1, 0xFFFFFFFF, 0xFFFFFFFF,
			 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
			{"IV_INO_LBLK_64 block 2^32", 2, 0x08, 1, 5, 1ull << 32, {}, -EINVAL},
			{"IV_INO_LBLK_64 inode 2^32", 2, 0x08, 1, 1ull << 32, 0, {}, -EINVAL},
			{"IV_INO_LBLK_32 wraps", 2, 0x10, 1, 5, 0x20, {0x10}, 0},
			{"DIRECT_KEY", 2, 0x04, 9, 5, 3, {3, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
						       0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF}, 0},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			rcu_log log;
			ci.ci_pol = policy_with(c.version, c.flags);
			ci.ci_cipher_mode = &fscrypt_modes[c.mode];
			inode->i_ino = c.ino;
			union fscrypt_iv iv;
			memset(&iv, 0x99, sizeof(iv));
			EXPECT_EQ(fscrypt_generate_iv(&iv, c.lblk, &ci), c.err);
			// The first refusal says why, once.
			if (!strcmp(c.what, "IV_INO_LBLK_64 block 2^32"))
				EXPECT_TRUE(ext4_test::said(log, "does not fit in 32 bits")) << ext4_test::joined(log);
			if (!c.err)
				EXPECT_EQ(memcmp(iv.raw, c.want, fscrypt_modes[c.mode].ivsize), 0);
		}
		kfree(inode);
	});
}

// SipHash-2-4 of a name under the directory's name-hash key: the reference vector of the
// key 00..0f and the fifteen bytes 00..0e.
TEST(FscryptNames, SipHashOfNames)
{
	ext4_test::run([] {
		struct inode *dir = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
		struct fscrypt_info ci;
		memset(&ci, 0, sizeof(ci));
		ci.ci_owner_inode = dir;
		for (int i = 0; i < 16; i++)
			ci.ci_name_hash_key[i] = (u8)i;
		ci.ci_name_hash_key_set = true;
		dir->i_crypt_info = &ci;
		u8 bytes[15];
		for (int i = 0; i < 15; i++)
			bytes[i] = (u8)i;
		struct qstr name = QSTR_INIT((const char *)bytes, 15);
		EXPECT_EQ(fscrypt_fname_siphash(dir, &name), 0xa129ca6149be45e5ULL);
		name.len = 0;
		EXPECT_EQ(fscrypt_fname_siphash(dir, &name), 0x726fdb47dd0e0e31ULL);
		dir->i_crypt_info = nullptr;
		kfree(dir);
	});
}

// Subkeys of every context, with lengths across HMAC-SHA512's 64-byte blocks. OpenSSL runs
// on the test's own thread (its per-thread state would outlive a kernel task's thread).
TEST(FscryptHkdf, SubkeysEqualOpenSsl)
{
	std::vector<u8> master(64);
	for (int i = 0; i < 64; i++)
		master[i] = (u8)(i * 5 + 9);
	std::vector<u8> nonce(16, 0x3C), uuid_info = {1};
	for (int i = 0; i < 16; i++)
		uuid_info.push_back((u8)(0x70 + i));
	struct subkey {
		u8 context;
		std::vector<u8> info;
		unsigned len;
		std::vector<u8> want;
	};
	std::vector<subkey> cases = {{HKDF_CONTEXT_KEY_IDENTIFIER, {}, 16, {}},
				     {HKDF_CONTEXT_PER_FILE_ENC_KEY, nonce, 64, {}},
				     {HKDF_CONTEXT_PER_FILE_ENC_KEY, nonce, 32, {}},
				     {HKDF_CONTEXT_DIRECT_KEY, {9}, 32, {}},
				     {HKDF_CONTEXT_IV_INO_LBLK_64_KEY, uuid_info, 64, {}},
				     {HKDF_CONTEXT_INODE_HASH_KEY, {}, 16, {}},
				     {HKDF_CONTEXT_DIRHASH_KEY, nonce, 100, {}},
				     {HKDF_CONTEXT_PER_FILE_ENC_KEY, nonce, 65, {}}};
	for (auto &c : cases) {
		std::vector<u8> info = {'f', 's', 'c', 'r', 'y', 'p', 't', 0, c.context};
		info.insert(info.end(), c.info.begin(), c.info.end());
		c.want = fscrypt_test::openssl_hkdf(master, info, c.len);
	}
	ext4_test::run([&] {
		struct fscrypt_hkdf hkdf = {};
		ASSERT_EQ(fscrypt_hkdf_init(&hkdf, master.data(), (unsigned)master.size()), 0);
		for (auto &c : cases) {
			std::vector<u8> got(c.len);
			ASSERT_EQ(fscrypt_hkdf_derive(&hkdf, c.context, c.info.data(), (unsigned)c.info.size(), got.data(),
						      c.len),
				  0);
			EXPECT_EQ(got, c.want) << (int)c.context << " " << c.len;
		}
		fscrypt_hkdf_free(&hkdf);
	});
}

} // namespace
