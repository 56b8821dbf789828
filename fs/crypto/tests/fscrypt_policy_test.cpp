// Encryption policies on volumes made by mkfs.ext4 -O encrypt: the checks with their
// messages, the policy and nonce ioctls, the rules of an existing policy, stored contexts of
// every length and version, and what an encrypted directory without its key does (no-key
// names listed, looked up and unlinked, new names refused), each volume held to e2fsck -fn.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../../ext4/tests/ext4_files.h"
#include "../../ext4/tests/ext4_ioctl_fixture.h"
#include "fscrypt_fixture.h"

#include <ombri/err.h>
#include <ombri/fscrypt.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/fscrypt.h>

#include "../../ext4/xattr.h"
#include "../fscrypt_private.h"

using namespace ext4_test;
using fscrypt_test::encrypt_image;

namespace {

struct policy_bytes {
	u8 b[24];
};
policy_bytes v2(u8 contents, u8 names, u8 flags, u8 reserved0 = 0)
{
	policy_bytes p = {};
	p.b[0] = FSCRYPT_POLICY_V2;
	p.b[1] = contents;
	p.b[2] = names;
	p.b[3] = flags;
	p.b[4] = reserved0;
	for (int i = 0; i < 16; i++)
		p.b[8 + i] = (u8)(0xA0 + i);
	return p;
}
policy_bytes v1(u8 contents, u8 names, u8 flags)
{
	policy_bytes p = {};
	p.b[0] = FSCRYPT_POLICY_V1;
	p.b[1] = contents;
	p.b[2] = names;
	p.b[3] = flags;
	for (int i = 0; i < 8; i++)
		p.b[4 + i] = (u8)(0x10 + i);
	return p;
}

long set_policy(user_memory &um, struct file *f, const policy_bytes &p)
{
	um.reset();
	auto u = um.alloc<policy_bytes>();
	*u = p;
	return f->f_op->unlocked_ioctl(f, FS_IOC_SET_ENCRYPTION_POLICY, (unsigned long)u.u);
}

long get_policy_ex(user_memory &um, struct file *f, u64 size, fscrypt_get_policy_ex_arg *out)
{
	um.reset();
	auto u = um.alloc<fscrypt_get_policy_ex_arg>();
	memset(u.k, 0xEE, sizeof(*u.k));
	u->policy_size = size;
	long r = f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_POLICY_EX, (unsigned long)u.u);
	*out = *u;
	return r;
}

long get_nonce(user_memory &um, struct file *f, u8 out[16])
{
	um.reset();
	auto u = um.alloc<u8>(16);
	long r = f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_NONCE, (unsigned long)u.u);
	memcpy(out, u.k, 16);
	return r;
}

// Each refused policy leaves the directory without one and says why (ten messages: the
// burst that fscrypt's rate limit lets through at once).
TEST(FscryptPolicy, ChecksRefuseWithTheirMessages)
{
	std::string img = encrypt_image("fscrypt-checks.img");
	struct {
		const char *what;
		policy_bytes p;
		const char *message;
	} cases[] = {
		{"v2 DIRECT_KEY with IV_INO_LBLK_64", v2(1, 4, 0x0c), "Mutually exclusive encryption flags (0x0c)"},
		{"v1 with IV_INO_LBLK_64", v1(1, 4, 0x08), "Unsupported encryption flags (0x08)"},
		{"v2 unknown flag", v2(1, 4, 0x20), "Unsupported encryption flags (0x20)"},
		{"v2 unpaired modes", v2(1, 6, 0), "Unsupported encryption modes (contents 1, filenames 6)"},
		{"v1 unknown mode", v1(2, 4, 0), "Unsupported encryption modes (contents 2, filenames 4)"},
		{"v2 reserved byte", v2(1, 4, 0, 1), "Reserved bits set in encryption policy"},
		{"v2 DIRECT_KEY with XTS", v2(1, 4, 0x04), "Direct key flag not allowed with different contents and filenames modes"},
		{"v1 DIRECT_KEY with CBC", v1(5, 6, 0x04), "Direct key flag not allowed with different contents and filenames modes"},
		{"v2 IV_INO_LBLK_64 without stable inodes", v2(1, 4, 0x08), "doesn't have stable inode numbers"},
		{"v2 IV_INO_LBLK_32 with CBC", v2(5, 6, 0x10),
		 "Can't use IV_INO_LBLK_32 policy with contents mode other than AES-256-XTS"},
	};
	run([&] {
		ASSERT_EQ(fscrypt_init(), 0);
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("d"), 0);
		struct file *f = fm.open("d", O_RDONLY | O_DIRECTORY);
		ASSERT_FALSE(IS_ERR(f));
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			rcu_log log;
			EXPECT_EQ(set_policy(um, f, c.p), -EINVAL);
			EXPECT_TRUE(said(log, c.message)) << joined(log);
			fscrypt_get_policy_ex_arg ex;
			EXPECT_EQ(get_policy_ex(um, f, 24, &ex), -ENODATA);
		}
		// Unknown versions are refused before anything is read past the version byte.
		for (u8 version : {1, 3, 0xff}) {
			policy_bytes p = v2(1, 4, 0);
			p.b[0] = version;
			EXPECT_EQ(set_policy(um, f, p), -EINVAL) << (int)version;
		}
		fput(f);
		fm.finish();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

// Accepted policies read back through both get ioctls, with the extended one's size rule;
// the nonce is 16 bytes, different per directory; the context is what debugfs finds.
TEST(FscryptPolicy, AcceptedPoliciesReadBack)
{
	std::string img = encrypt_image("fscrypt-accept.img");
	ASSERT_EQ(sh("tune2fs -O stable_inodes " + img + " 2>&1").status, 0);
	struct {
		const char *dir;
		policy_bytes p;
		int size;
	} cases[] = {
		{"xts-pad4", v2(1, 4, 0x00), 24}, {"xts-pad32", v2(1, 4, 0x03), 24},   {"cbc", v2(5, 6, 0x01), 24},
		{"adiantum", v2(9, 9, 0x04), 24}, {"lblk64", v2(1, 4, 0x08), 24},      {"lblk32", v2(1, 4, 0x12), 24},
		{"v1", v1(1, 4, 0x02), 12},	  {"v1-adiantum", v1(9, 9, 0x04), 12},
	};
	std::map<std::string, std::vector<u8>> nonces;
	run([&] {
		ASSERT_EQ(fscrypt_init(), 0);
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (auto &c : cases) {
			SCOPED_TRACE(c.dir);
			ASSERT_EQ(fm.mkdir(c.dir), 0);
			struct file *f = fm.open(c.dir, O_RDONLY | O_DIRECTORY);
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(set_policy(um, f, c.p), 0);
			fscrypt_get_policy_ex_arg ex;
			EXPECT_EQ(get_policy_ex(um, f, c.size - 1, &ex), -EOVERFLOW);
			if (c.size == 24)
				EXPECT_EQ(get_policy_ex(um, f, 12, &ex), -EOVERFLOW) << "room for a v1 policy only";
			EXPECT_EQ(get_policy_ex(um, f, c.size, &ex), 0);
			EXPECT_EQ(ex.policy_size, (u64)c.size);
			EXPECT_EQ(memcmp(&ex.policy, c.p.b, c.size), 0);
			if (c.size == 12)
				EXPECT_EQ(((u8 *)&ex.policy)[12], 0xEE) << "wrote past the policy";
			EXPECT_EQ(get_policy_ex(um, f, 1000, &ex), 0);
			EXPECT_EQ(ex.policy_size, (u64)c.size);
			um.reset();
			auto old = um.alloc<u8>(12);
			EXPECT_EQ(f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_POLICY, (unsigned long)old.u),
				  c.size == 12 ? 0 : -EINVAL);
			if (c.size == 12)
				EXPECT_EQ(memcmp(old.k, c.p.b, 12), 0);
			u8 nonce[16];
			EXPECT_EQ(get_nonce(um, f, nonce), 0);
			nonces[c.dir].assign(nonce, nonce + 16);
			EXPECT_TRUE(file_inode(f)->i_flags & S_ENCRYPTED);
			EXPECT_TRUE(ext4_inode_flags(file_inode(f)) & EXT4_ENCRYPT_FL);
			fput(f);
		}
		fm.finish();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
	EXPECT_NE(nonces["xts-pad4"], nonces["xts-pad32"]);
	// The encrypt flag (0x800) is on disk, and the context is the 40 or 28 bytes of its
	// version: version, modes, flags, the key's name, then the nonce.
	for (auto &c : cases) {
		SCOPED_TRACE(c.dir);
		std::string st = debugfs(img, std::string("stat ") + c.dir);
		EXPECT_NE(st.find("Flags: 0x80800"), std::string::npos) << st;
		std::string ea = debugfs(img, std::string("ea_list ") + c.dir);
		EXPECT_NE(ea.find("(" + std::to_string(c.size == 12 ? 28 : 40) + ")"), std::string::npos) << ea;
	}
}

// Where a policy may go and what an existing one answers.
TEST(FscryptPolicy, ExistingPolicyRules)
{
	std::string img = encrypt_image("fscrypt-rules.img");
	policy_bytes p = v2(1, 4, 0x03), other = v2(1, 4, 0x02);
	run([&] {
		ASSERT_EQ(fscrypt_init(), 0);
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		// The root: not empty (lost+found), and emptied still refused, so that the volume
		// stays usable without any key.
		struct file *root = fm.open(".", O_RDONLY | O_DIRECTORY);
		EXPECT_EQ(set_policy(um, root, p), -ENOTEMPTY);
		ASSERT_EQ(fm.rmdir("lost+found"), 0);
		EXPECT_EQ(set_policy(um, root, p), -EPERM);
		fput(root);
		ASSERT_EQ(fm.mkdir("lost+found", 0700), 0);
		ASSERT_EQ(fm.mkdir("enc"), 0);
		ASSERT_EQ(fm.mkdir("full"), 0);
		ASSERT_EQ(fm.write_new("full/x", "x"), 1);
		ASSERT_EQ(fm.write_new("plain", "y"), 1);
		struct file *plain = fm.open("plain", O_RDONLY);
		EXPECT_EQ(set_policy(um, plain, p), -ENOTDIR);
		fput(plain);
		struct file *full = fm.open("full", O_RDONLY | O_DIRECTORY);
		EXPECT_EQ(set_policy(um, full, p), -ENOTEMPTY);
		fput(full);
		struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
		{
			// Neither the owner nor privileged.
			cred_test::without_capability no_fowner(CAP_FOWNER);
			const struct cred *saved = current->cred;
			struct cred mine = *saved;
			mine.fsuid = KUIDT_INIT(1000);
			current->cred = &mine;
			EXPECT_EQ(set_policy(um, enc, p), -EACCES);
			current->cred = saved;
		}
		EXPECT_EQ(set_policy(um, enc, p), 0);
		EXPECT_EQ(set_policy(um, enc, p), 0);
		EXPECT_EQ(set_policy(um, enc, other), -EEXIST);
		fput(enc);
		fm.finish();
	});
	shell_result clean = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(clean.status, 0) << clean.out;
	// Filled behind the kernel's back: the same policy still answers 0, another -EEXIST.
	ASSERT_EQ(sh("echo hello > " + img + ".f && debugfs -w -R 'write " + img + ".f enc/late' " + img + " 2>&1").status, 0);
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
		EXPECT_EQ(set_policy(um, enc, p), 0);
		EXPECT_EQ(set_policy(um, enc, other), -EEXIST);
		fput(enc);
		fm.finish();
	});
}

// The no-key name the format gives a stored name listed in hash order, with the hash pair
// debugfs's dx_hash computes under the volume's seed, written by an encoder of the test's
// own in Python: the two hash words, the name (or its head and the SHA-256 of its tail),
// 6 bits at a time from the least significant end.
std::string python_nokey(const std::string &img, const std::string &stored)
{
	std::string seed = sh("dumpe2fs -h " + img + " 2>/dev/null | sed -n 's/^Directory Hash Seed: *//p'").out;
	seed = seed.substr(0, seed.find('\n'));
	std::string h = debugfs(img, "dx_hash -h half_md4 -s " + seed + " " + stored);
	std::smatch m;
	std::regex re(R"(is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\))");
	EXPECT_TRUE(std::regex_search(h, m, re)) << h;
	std::string hex;
	for (unsigned char c : stored) {
		char b[3];
		snprintf(b, sizeof(b), "%02x", c);
		hex += b;
	}
	std::string script = ext4_scratch("nokey.py");
	std::ofstream(script) << "import sys,hashlib\n"
				 "n=bytes.fromhex(sys.argv[1])\n"
				 "h=int(sys.argv[2],16).to_bytes(4,'little')+int(sys.argv[3],16).to_bytes(4,'little')\n"
				 "r=h+(n if len(n)<=149 else n[:149]+hashlib.sha256(n[149:]).digest())\n"
				 "a='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,'\n"
				 "v=int.from_bytes(r,'little')\n"
				 "print(''.join(a[(v>>(6*i))&63] for i in range((len(r)*8+5)//6)))\n";
	shell_result r = sh("python3 " + script + " " + hex + " " + m[1].str() + " " + m[2].str());
	EXPECT_EQ(r.status, 0) << r.out;
	return r.out.substr(0, r.out.find('\n'));
}

// An encrypted directory without its key: new names are refused with -ENOKEY; stored names
// (here written behind the kernel's back by debugfs) list as no-key names of the format's
// lengths, look up and unlink by them; a name too short to be ciphertext is left out, and a
// no-key name whose last character carries stray bits finds nothing.
TEST(FscryptNames, NoKeyNamesWithoutTheKey)
{
	std::string img = encrypt_image("fscrypt-nokey.img");
	run([&] {
		ASSERT_EQ(fscrypt_init(), 0);
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("enc"), 0);
		struct file *enc = fm.open("enc", O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(set_policy(um, enc, v2(1, 4, 0x03)), 0);
		fput(enc);
		EXPECT_EQ(fm.create("enc/new"), -ENOKEY);
		EXPECT_EQ(fm.mkdir("enc/sub"), -ENOKEY);
		EXPECT_EQ(fm.symlink("target", "enc/link"), -ENOKEY);
		EXPECT_EQ(fm.write_new("outside", "x"), 1);
		EXPECT_EQ(fm.link("outside", "enc/hard"), -ENOKEY);
		EXPECT_EQ(fm.rename("outside", "enc/moved"), -ENOKEY);
		EXPECT_TRUE(fm.list("enc").empty());
		fm.finish();
	});
	const std::string n20 = "abcdefghijklmnopqrst", n15 = "abcdefghijklmno", n149(149, 'q'), n150(150, 'r');
	ASSERT_EQ(sh("echo x > " + img + ".f && for n in " + n20 + " " + n15 + " " + n149 + " " + n150 +
		     "; do debugfs -w -R \"write " + img + ".f enc/$n\" " + img + " || exit 1; done 2>&1")
			  .status,
		  0);
	std::string k20 = python_nokey(img, n20), k149 = python_nokey(img, n149), k150 = python_nokey(img, n150);
	EXPECT_EQ(k20.size(), 38u);
	EXPECT_EQ(k149.size(), 210u);
	EXPECT_EQ(k150.size(), 252u);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		std::vector<std::string> listed = fm.list("enc");
		std::set<std::string> names(listed.begin(), listed.end()), want = {k20, k149, k150};
		EXPECT_EQ(listed.size(), 3u);
		EXPECT_EQ(names, want);
		// Stray bits in the last character: 20 + 8 bytes leave 4 unused bits in it.
		std::string stray = k20;
		stray.back() = stray.back() == 'A' ? 'Q' : (char)(stray.back() | 0x10);
		EXPECT_EQ(fm.inode_of("enc/" + stray), nullptr);
		struct inode *in = fm.inode_of("enc/" + k20);
		ASSERT_NE(in, nullptr);
		iput(in);
		EXPECT_EQ(fm.unlink("enc/" + k20), 0);
		EXPECT_EQ(fm.unlink("enc/" + k149), 0);
		std::vector<std::string> left = fm.list("enc");
		EXPECT_EQ(left, std::vector<std::string>{k150});
		fm.finish();
	});
	std::string ls = debugfs(img, "ls enc");
	EXPECT_EQ(ls.find(n20), std::string::npos) << ls;
	EXPECT_EQ(ls.find(n149), std::string::npos) << ls;
	// What is left was never ciphertext: e2fsck would rightly call it damage.
	ASSERT_EQ(sh("debugfs -w -R 'rm enc/" + n15 + "' " + img + " && debugfs -w -R 'rm enc/" + n150 + "' " + img + " 2>&1").status, 0);
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

// A context is valid only at the exact size of its version: of every length from 0 to 41
// and every version byte only 28 bytes of version 1 and 40 of version 2 convert, into the
// policy of the matching version with the context's fields.
TEST(FscryptPolicy, ContextsOfEveryLengthAndVersion)
{
	for (int version = 0; version < 256; version++) {
		for (int len = 0; len <= 41; len++) {
			union fscrypt_context ctx;
			u8 *b = (u8 *)&ctx;
			memset(b, 0x5A, sizeof(ctx));
			b[0] = (u8)version;
			for (int i = 1; i < 24; i++)
				b[i] = (u8)(i * 11);
			union fscrypt_policy_any policy;
			memset(&policy, 0x77, sizeof(policy));
			int r = fscrypt_policy_from_ctx(&policy, &ctx, len);
			bool valid = (version == 1 && len == 28) || (version == 2 && len == 40);
			ASSERT_EQ(r, valid ? 0 : -EINVAL) << version << " " << len;
			if (!valid)
				continue;
			const u8 *p = (const u8 *)&policy;
			EXPECT_EQ(p[0], version == 1 ? 0 : 2);
			EXPECT_EQ(p[1], 11);
			EXPECT_EQ(p[3], 33);
			if (version == 1) {
				EXPECT_EQ(memcmp(p + 4, b + 4, 8), 0);
				EXPECT_EQ(p[12], 0) << "the rest of the union is zeroed";
			} else {
				EXPECT_EQ(memcmp(p + 4, b + 4, 20), 0);
			}
		}
	}
}

// Stored through ext4's attribute, the nonce ioctl answers by the same rule (a blob larger
// than any context is the attribute's -ERANGE), and an inode
// marked encrypted with an invalid context refuses a new policy with -EEXIST.
TEST(FscryptPolicy, StoredContextsOfEveryLength)
{
	std::string img = encrypt_image("fscrypt-contexts.img");
	run([&] {
		ASSERT_EQ(fscrypt_init(), 0);
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("d"), 0);
		struct file *f = fm.open("d", O_RDONLY | O_DIRECTORY);
		struct inode *inode = file_inode(f);
		u8 nonce[16];
		EXPECT_EQ(get_nonce(um, f, nonce), -ENODATA);
		for (int version : {0, 1, 2, 3, 0x80, 0xff}) {
			for (int len = 0; len <= 41; len++) {
				u8 ctx[41];
				for (int i = 0; i < len; i++)
					ctx[i] = (u8)(i * 7 + 3);
				if (len)
					ctx[0] = (u8)version;
				ASSERT_EQ(ext4_xattr_set(inode, EXT4_XATTR_INDEX_ENCRYPTION, "c", ctx, len, 0), 0);
				bool valid = len && ((version == 1 && len == 28) || (version == 2 && len == 40));
				long r = get_nonce(um, f, nonce);
				if (valid) {
					ASSERT_EQ(r, 0) << version << " " << len;
					EXPECT_EQ(memcmp(nonce, ctx + len - 16, 16), 0);
				} else {
					// 41 bytes do not fit the 40 that any context may take.
					ASSERT_EQ(r, len == 41 ? -ERANGE : -EINVAL) << version << " " << len;
				}
			}
		}
		// Marked encrypted with a 29-byte version-1 context: the policy cannot be read,
		// and a new one is refused.
		u8 ctx29[29] = {1, 1, 4, 0};
		ASSERT_EQ(ext4_xattr_set(inode, EXT4_XATTR_INDEX_ENCRYPTION, "c", ctx29, sizeof(ctx29), 0), 0);
		inode->i_flags |= S_ENCRYPTED;
		EXPECT_EQ(get_nonce(um, f, nonce), -EINVAL);
		fscrypt_get_policy_ex_arg ex;
		EXPECT_EQ(get_policy_ex(um, f, 24, &ex), -EINVAL);
		EXPECT_EQ(set_policy(um, f, v2(1, 4, 0)), -EEXIST);
		inode->i_flags &= ~S_ENCRYPTED;
		ASSERT_EQ(ext4_xattr_set(inode, EXT4_XATTR_INDEX_ENCRYPTION, "c", nullptr, 0, 0), 0);
		fput(f);
		fm.finish();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

} // namespace
