// A volume's master keys on mkfs.ext4 -O encrypt images: the identifier of an added key
// held to OpenSSL's HKDF-SHA512, users' claims and what removal answers, the refusals of the
// add command, removal while a file is unlocked (its /proc/keys line), and the claim a
// version-2 policy needs.
#include <gtest/gtest.h>

#include "../../ext4/tests/ext4_files.h"
#include "../../ext4/tests/ext4_ioctl_fixture.h"
#include "fscrypt_fixture.h"
#include "fscrypt_keys.h"

#include <ombri/err.h>
#include <ombri/fscrypt.h>
#include <ombri/key.h>
#include <ombri/seq_file.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/fscrypt.h>

#include <set>

#include <asm/host_mm.h>

#include "../../../security/keys/internal.h"
#include "../fscrypt_private.h"

using namespace ext4_test;
using fscrypt_test::encrypt_image;
using namespace fscrypt_test;

namespace {

std::string proc_keys()
{
	static char buf[1 << 16];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	loff_t pos = 0;
	void *v = proc_keys_ops.start(&m, &pos);
	while (v) {
		proc_keys_ops.show(&m, v);
		v = proc_keys_ops.next(&m, v, &pos);
	}
	proc_keys_ops.stop(&m, v);
	return std::string(buf, m.count);
}

// Claims: one per user however often it adds the key; a user's removal while another's
// claim stays leaves the key present; the last removal takes it away.
TEST(FscryptKeyring, ClaimsOfUsersAndRemoval)
{
	std::string img = encrypt_image("fscrypt-claims.img");
	std::vector<u8> raw = key_pattern(64, 7);
	std::vector<u8> want = openssl_hkdf(raw, 1, {}, 16);
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open(".", O_RDONLY | O_DIRECTORY);
		u8 ident[16];
		ASSERT_EQ(add_key(um, f, raw, ident), 0);
		EXPECT_EQ(std::vector<u8>(ident, ident + 16), want) << "the identifier is HKDF context 1 of the key";
		long r;
		auto st = key_status(um, f, ident, &r);
		EXPECT_EQ(r, 0);
		EXPECT_EQ(st.status, (u32)FSCRYPT_KEY_STATUS_PRESENT);
		EXPECT_EQ(st.user_count, 1u);
		EXPECT_EQ(st.status_flags, (u32)FSCRYPT_KEY_STATUS_FLAG_ADDED_BY_SELF);
		for (u32 w : st.__out_reserved)
			EXPECT_EQ(w, 0u);
		ASSERT_EQ(add_key(um, f, raw, ident), 0);
		EXPECT_EQ(key_status(um, f, ident, &r).user_count, 1u) << "the same user added it twice";
		cred_test::become(1000, 1000);
		ASSERT_EQ(add_key(um, f, raw, ident), 0);
		st = key_status(um, f, ident, &r);
		EXPECT_EQ(st.user_count, 2u);
		u32 flags;
		EXPECT_EQ(remove_key(um, f, ident, &flags), 0);
		EXPECT_EQ(flags, (u32)FSCRYPT_KEY_REMOVAL_STATUS_FLAG_OTHER_USERS);
		st = key_status(um, f, ident, &r);
		EXPECT_EQ(st.status, (u32)FSCRYPT_KEY_STATUS_PRESENT);
		EXPECT_EQ(st.status_flags, 0u);
		EXPECT_EQ(remove_key(um, f, ident, &flags), -ENOKEY) << "this user's claim is gone";
		cred_test::become(0, 0);
		EXPECT_EQ(remove_key(um, f, ident, &flags), 0);
		EXPECT_EQ(flags, 0u);
		EXPECT_EQ(key_status(um, f, ident, &r).status, (u32)FSCRYPT_KEY_STATUS_ABSENT);
		EXPECT_EQ(r, 0);
		EXPECT_EQ(remove_key(um, f, ident, &flags), -ENOKEY);
		fput(f);
		fm.finish();
	});
}

// What the add command refuses, each leaving no key behind.
TEST(FscryptKeyring, AddRefusals)
{
	std::string img = encrypt_image("fscrypt-add.img");
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open(".", O_RDONLY | O_DIRECTORY);
		u8 ident[16];
		struct {
			const char *what;
			size_t size;
			u32 flags, type, reserved;
			long want;
		} cases[] = {
			{"15 bytes", 15, 0, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, -EINVAL},
			{"65 bytes", 65, 0, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, -EINVAL},
			{"a reserved word", 32, 0, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 1, -EINVAL},
			{"an unknown flag", 32, 2, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, -EINVAL},
			{"wrapped by descriptor", 32, 1, FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR, 0, -EINVAL},
			{"unknown specifier", 32, 0, 3, 0, -EINVAL},
			{"wrapped, 129 bytes", 129, 1, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, -EINVAL},
			// A wrapped key is accepted, but no device here unwraps one.
			{"wrapped, 65 bytes", 65, 1, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, -EOPNOTSUPP},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(add_key(um, f, key_pattern(c.size, 1), ident, c.flags, c.type, c.reserved), c.want);
		}
		EXPECT_EQ(fm.sb()->s_master_keys, nullptr) << "no refused add made the keyring";
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(add_key(um, f, key_pattern(32, 1), ident, 0, FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR), -EACCES);
		}
		// The two sides of the limits.
		EXPECT_EQ(add_key(um, f, key_pattern(16, 2), ident), 0);
		EXPECT_EQ(add_key(um, f, key_pattern(64, 3), ident), 0);
		EXPECT_EQ(add_key(um, f, key_pattern(32, 4), ident, 0, FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR), 0);
		fput(f);
		fm.finish();
	});
}

// A version-2 policy names a key the caller has added, or the caller may override owners.
TEST(FscryptKeyring, PolicyNeedsTheCallersClaim)
{
	std::string img = encrypt_image("fscrypt-claim-policy.img");
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("mine"), 0);
		struct inode *dir = fm.inode_of("mine");
		dir->i_uid = KUIDT_INIT(1000);
		mark_inode_dirty(dir);
		iput(dir);
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		u8 ident[16];
		ASSERT_EQ(add_key(um, root, key_pattern(64, 9), ident), 0);
		cred_test::become(1000, 1000);
		struct file *mine = fm.open("mine", O_RDONLY | O_DIRECTORY);
		EXPECT_EQ(set_v2_policy(um, mine, ident), -ENOKEY) << "root's claim is not this user's";
		ASSERT_EQ(add_key(um, root, key_pattern(64, 9), ident), 0);
		EXPECT_EQ(set_v2_policy(um, mine, ident), 0);
		fput(mine);
		cred_test::become(0, 0);
		fput(root);
		fm.finish();
	});
}

// Removal while an unlocked directory is open: the files stay busy, the key is incompletely
// removed and says so in /proc/keys; once closed, removing again finishes it.
TEST(FscryptKeyring, RemovalWithAFileOpen)
{
	std::string img = encrypt_image("fscrypt-busy.img");
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		u8 ident[16];
		ASSERT_EQ(add_key(um, root, key_pattern(64, 5), ident), 0);
		ASSERT_EQ(fm.mkdir("enc"), 0);
		struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(set_v2_policy(um, enc, ident), 0);
		// A look-up unlocks the directory.
		EXPECT_EQ(fm.inode_of("enc/absent"), nullptr);
		ASSERT_NE(file_inode(enc)->i_crypt_info, nullptr);
		EXPECT_EQ(fm.create("enc/new"), 0);
		u32 flags;
		EXPECT_EQ(remove_key(um, root, ident, &flags), 0);
		EXPECT_EQ(flags, (u32)FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY);
		long r;
		EXPECT_EQ(key_status(um, root, ident, &r).status, (u32)FSCRYPT_KEY_STATUS_INCOMPLETELY_REMOVED);
		char desc[40];
		snprintf(desc, sizeof(desc), "%*phN: secret removed\n", 16, ident);
		std::string listing = proc_keys();
		EXPECT_NE(listing.find(desc), std::string::npos) << listing;
		fput(enc);
		flush_delayed_fput();
		EXPECT_EQ(remove_key(um, root, ident, &flags), 0);
		EXPECT_EQ(flags, 0u);
		EXPECT_EQ(key_status(um, root, ident, &r).status, (u32)FSCRYPT_KEY_STATUS_ABSENT);
		fput(root);
		fm.finish();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

// Directories under a key: their names stored encrypted (held to python3-cryptography's
// HKDF-SHA512 and AES-256-CBC with the last blocks swapped), listed in plaintext with the key,
// as no-key names without it and in plaintext again once it is back; the policy inherited
// with a nonce of each directory's own; an unencrypted file or directory kept out.
TEST(FscryptKeyring, DirectoryNamesUnderTheKey)
{
	std::string img = encrypt_image("fscrypt-names.img");
	std::vector<u8> raw = key_pattern(64, 11);
	std::vector<std::string> names = {"a", std::string(40, 'x'), "a-longer-name-of-thirty-one-byt", "sub"};
	u8 ident[16], nonce[16], sub_nonce[16];
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(add_key(um, root, raw, ident), 0);
		ASSERT_EQ(fm.mkdir("enc"), 0);
		ASSERT_EQ(fm.mkdir("plaindir"), 0);
		ASSERT_EQ(fm.write_new("plainfile", "p"), 1);
		struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(set_v2_policy(um, enc, ident), 0);
		um.reset();
		auto un = um.alloc<u8>(16);
		ASSERT_EQ(enc->f_op->unlocked_ioctl(enc, FS_IOC_GET_ENCRYPTION_NONCE, (unsigned long)un.u), 0);
		memcpy(nonce, un.k, 16);
		fput(enc);
		for (auto &n : names)
			ASSERT_EQ(fm.mkdir("enc/" + n), 0) << n;
		ASSERT_EQ(fm.mkdir("enc/sub/deeper"), 0);
		std::vector<std::string> listed = fm.list("enc");
		EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
			  std::set<std::string>(names.begin(), names.end()));
		EXPECT_EQ(fm.list("enc/sub"), std::vector<std::string>{"deeper"});
		struct file *sub = fm.open("enc/sub", O_RDONLY | O_DIRECTORY);
		um.reset();
		auto sn = um.alloc<u8>(16);
		ASSERT_EQ(sub->f_op->unlocked_ioctl(sub, FS_IOC_GET_ENCRYPTION_NONCE, (unsigned long)sn.u), 0);
		memcpy(sub_nonce, sn.k, 16);
		EXPECT_NE(memcmp(nonce, sub_nonce, 16), 0);
		fput(sub);
		EXPECT_EQ(fm.create("enc/file"), 0);
		EXPECT_EQ(fm.unlink("enc/file"), 0);
		EXPECT_EQ(fm.link("plainfile", "enc/hard"), -EXDEV) << "an unencrypted file stays out";
		EXPECT_EQ(fm.rename("plaindir", "enc/moved"), -EXDEV) << "an unencrypted directory stays out";
		// The key goes: nothing is open, so the removal is complete.
		flush_delayed_fput();
		u32 flags;
		EXPECT_EQ(remove_key(um, root, ident, &flags), 0);
		EXPECT_EQ(flags, 0u);
		listed = fm.list("enc");
		std::multiset<size_t> lengths;
		for (auto &n : listed) {
			EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n << " shown in plaintext";
			lengths.insert(n.size());
		}
		// Hash words and 32 stored bytes (three names) or 64 (the 40-byte one).
		EXPECT_EQ(lengths, (std::multiset<size_t>{54, 54, 54, 96}));
		EXPECT_EQ(fm.mkdir("enc/new"), -ENOKEY);
		struct inode *by_nokey = fm.inode_of("enc/" + listed[0]);
		ASSERT_NE(by_nokey, nullptr);
		EXPECT_TRUE(S_ISDIR(by_nokey->i_mode));
		iput(by_nokey);
		// Back again: plaintext names.
		ASSERT_EQ(add_key(um, root, raw, ident), 0);
		listed = fm.list("enc");
		EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
			  std::set<std::string>(names.begin(), names.end()));
		EXPECT_EQ(fm.rmdir("enc/sub/deeper"), 0);
		EXPECT_EQ(fm.list("enc/sub"), std::vector<std::string>{});
		fput(root);
		fm.finish();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
	auto hex = [](const u8 *b, size_t n) {
		std::string s;
		for (size_t i = 0; i < n; i++) {
			char h[3];
			snprintf(h, sizeof(h), "%02x", b[i]);
			s += h;
		}
		return s;
	};
	std::string dumped = img + ".enc";
	ASSERT_EQ(sh("debugfs -R 'dump enc " + dumped + "' " + img + " 2>&1").status, 0);
	std::string args;
	for (auto &n : names)
		args += " '" + n + "'";
	shell_result peer = sh("python3 " + std::string(getenv("OMBRI_SOURCE_DIR")) + "/fs/crypto/tests/fscrypt_names_peer.py " +
			       dumped + " " + hex(raw.data(), raw.size()) + " " + hex(nonce, 16) + args + " 2>&1");
	EXPECT_EQ(peer.status, 0) << peer.out;
	EXPECT_NE(peer.out.find("names match 4"), std::string::npos) << peer.out;
}

// The test policy: no value means version 2, whose test key is added and named by its
// identifier; another version for the same context is -EEXIST, the same one 0; version 1
// names the descriptor of eight 0x42 bytes; the mount options show it.
TEST(FscryptKeyring, TestDummyPolicy)
{
	std::string img = encrypt_image("fscrypt-dummy.img");
	run([&] {
		keys_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct fscrypt_dummy_context v2 = {}, v1 = {}, bad = {};
		ASSERT_EQ(fscrypt_set_test_dummy_encryption(fm.sb(), "", &v2), 0);
		ASSERT_NE(v2.ctx, nullptr);
		const u8 *c = (const u8 *)v2.ctx;
		EXPECT_EQ(c[0], 2);
		EXPECT_EQ(c[1], FSCRYPT_MODE_AES_256_XTS);
		EXPECT_EQ(c[2], FSCRYPT_MODE_AES_256_CTS);
		EXPECT_EQ(c[3], 0);
		EXPECT_EQ(std::vector<u8>(c + 24, c + 40), std::vector<u8>(16, 0)) << "the nonce stays zero";
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		long r;
		EXPECT_EQ(key_status(um, root, c + 8, &r).status, (u32)FSCRYPT_KEY_STATUS_PRESENT);
		EXPECT_EQ(fscrypt_set_test_dummy_encryption(fm.sb(), "v1", &v2), -EEXIST);
		EXPECT_EQ(fscrypt_set_test_dummy_encryption(fm.sb(), "v2", &v2), 0);
		EXPECT_EQ(fscrypt_set_test_dummy_encryption(fm.sb(), "v3", &bad), -EINVAL);
		EXPECT_EQ(bad.ctx, nullptr);
		ASSERT_EQ(fscrypt_set_test_dummy_encryption(fm.sb(), "v1", &v1), 0);
		const u8 *c1 = (const u8 *)v1.ctx;
		EXPECT_EQ(c1[0], 1);
		EXPECT_EQ(std::vector<u8>(c1 + 4, c1 + 12), std::vector<u8>(8, 0x42));
		static char buf[256];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		fscrypt_show_test_dummy_encryption(&m, ',', fm.sb());
		EXPECT_EQ(m.count, 0u) << "ext4 holds no test policy";
		EXT4_SB(fm.sb())->dummy_enc = v2;
		fscrypt_show_test_dummy_encryption(&m, ',', fm.sb());
		EXPECT_EQ(std::string(buf, m.count), ",test_dummy_encryption=v2");
		EXT4_SB(fm.sb())->dummy_enc.ctx = nullptr;
		kfree(v2.ctx);
		kfree(v1.ctx);
		fput(root);
		fm.finish();
	});
}

// A key's bytes that no other test writes: a xorshift stream.
std::vector<u8> secret_bytes(size_t n, u32 seed)
{
	std::vector<u8> v(n);
	for (auto &b : v) {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		b = (u8)seed;
	}
	return v;
}

// Whether the machine's memory, free or in use, holds any 16 bytes of `secret` in a row
// (read around the host build's poisoning of freed objects).
__attribute__((no_sanitize("address"))) bool ram_holds(const std::vector<u8> &secret)
{
	const u8 *ram = (const u8 *)host_ram_start;
	u64 heads[8];
	size_t n = 0;
	for (size_t at = 0; at + 16 <= secret.size() && n < 8; at += 16)
		heads[n++] = *(const u64 *)(secret.data() + at);
	for (size_t i = 0; i + 16 <= host_ram_bytes; i++) {
		u64 word;
		__builtin_memcpy(&word, ram + i, 8);
		for (size_t k = 0; k < n; k++)
			if (word == heads[k] && !__builtin_memcmp(ram + i + 8, secret.data() + 16 * k + 8, 8))
				return true;
	}
	return false;
}

// Refused add records (reserved fields, bad sizes) leave nothing of their secret in kernel
// memory; an added key is held while it is in the keyring and wiped from everywhere once
// it is removed, its files' keys and all.
TEST(FscryptKeyring, NoSecretLeftInFreedMemory)
{
	std::string img = encrypt_image("fscrypt-wipe.img");
	run([&] {
		keys_up();
		const std::vector<u8> refused = secret_bytes(64, 0x1234567), v1 = secret_bytes(64, 0x7654321),
				      v2 = secret_bytes(64, 0x5555555);
		keyed_volume kv(img, v2);
		ASSERT_TRUE(kv.ready());
		auto &um = kv.um;
		u8 spec[16];
		EXPECT_EQ(add_key(um, kv.root, refused, spec, 0, FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 1), -EINVAL);
		EXPECT_EQ(add_key(um, kv.root, refused, spec, 0x80), -EINVAL);
		EXPECT_EQ(add_key(um, kv.root, std::vector<u8>(refused.begin(), refused.begin() + 15), spec), -EINVAL);
		EXPECT_EQ(add_key(um, kv.root, refused, spec, 0, 7), -EINVAL);
		ASSERT_EQ(add_key(um, kv.root, v1, spec, 0, FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR), 0);
		ASSERT_EQ(kv.encrypted_dir("enc"), 0);
		ASSERT_EQ(kv.fm.write_new("enc/file", "contents"), 8);
		um.reset();
		memset(um.alloc<u8>(4096).k, 0, 4096);
		EXPECT_FALSE(ram_holds(refused));
		EXPECT_TRUE(ram_holds(v1)) << "a version-1 key keeps its raw bytes for derivation";
		u32 flags;
		flush_delayed_fput();
		ASSERT_EQ(remove_key(um, kv.root, kv.ident, &flags), 0);
		um.reset();
		auto u = um.alloc<fscrypt_remove_key_arg>();
		memset(u.k, 0, sizeof(*u.k));
		u->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR;
		memset(u->key_spec.u.descriptor, 0x42, 8);
		ASSERT_EQ(kv.root->f_op->unlocked_ioctl(kv.root, FS_IOC_REMOVE_ENCRYPTION_KEY, (unsigned long)u.u), 0);
		EXPECT_FALSE(ram_holds(v1));
		EXPECT_FALSE(ram_holds(v2));
		EXPECT_FALSE(ram_holds(refused));
		kv.finish();
	});
}

} // namespace
