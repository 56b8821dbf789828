// The key and policy commands as the encryption suites issue them, through a file's ioctl
// with the records in test user memory.
#pragma once

#include "../../ext4/tests/ext4_files.h"
#include "../../ext4/tests/ext4_ioctl_fixture.h"
#include "fscrypt_fixture.h"

#include <ombri/fscrypt.h>
#include <ombri/key.h>
#include <uapi/ombri/fscrypt.h>

#include "../fscrypt_private.h"

namespace fscrypt_test {

using ext4_test::user_memory;

inline void keys_up()
{
	static bool up;
	cred_test::boot_once();
	if (!up) {
		key_init();
		up = true;
	}
	ASSERT_EQ(fscrypt_init(), 0);
}

// fscrypt's HKDF through OpenSSL: "fscrypt\0", the context byte, then the info.
inline std::vector<u8> openssl_hkdf(const std::vector<u8> &ikm, u8 context, const std::vector<u8> &info, size_t len)
{
	std::vector<u8> full = {'f', 's', 'c', 'r', 'y', 'p', 't', 0, context};
	full.insert(full.end(), info.begin(), info.end());
	return fscrypt_test::openssl_hkdf(ikm, full, len);
}

struct add_arg {
	fscrypt_add_key_arg a;
	u8 raw[136];
};

// The add command with a raw key; the identifier comes back in `ident`.
inline long add_key(user_memory &um, struct file *f, const std::vector<u8> &raw, u8 ident[16], u32 flags = 0,
	     u32 type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, u32 reserved = 0)
{
	um.reset();
	auto u = um.alloc<add_arg>();
	memset(u.k, 0, sizeof(*u.k));
	u->a.key_spec.type = type;
	u->a.raw_size = (u32)raw.size();
	u->a.__flags = flags;
	u->a.__reserved[3] = reserved;
	memcpy(u->raw, raw.data(), raw.size());
	if (type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR)
		memset(u->a.key_spec.u.descriptor, 0x42, 8);
	long r = f->f_op->unlocked_ioctl(f, FS_IOC_ADD_ENCRYPTION_KEY, (unsigned long)u.u);
	if (ident)
		memcpy(ident, u->a.key_spec.u.identifier, 16);
	return r;
}

inline fscrypt_get_key_status_arg key_status(user_memory &um, struct file *f, const u8 ident[16], long *r)
{
	um.reset();
	auto u = um.alloc<fscrypt_get_key_status_arg>();
	memset(u.k, 0xCC, sizeof(*u.k));
	memset(u.k, 0, offsetof(fscrypt_get_key_status_arg, status));
	u->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
	memcpy(u->key_spec.u.identifier, ident, 16);
	*r = f->f_op->unlocked_ioctl(f, FS_IOC_GET_ENCRYPTION_KEY_STATUS, (unsigned long)u.u);
	return *u;
}

inline long remove_key(user_memory &um, struct file *f, const u8 ident[16], u32 *status, bool all = false)
{
	um.reset();
	auto u = um.alloc<fscrypt_remove_key_arg>();
	memset(u.k, 0, sizeof(*u.k));
	u->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
	memcpy(u->key_spec.u.identifier, ident, 16);
	u->removal_status_flags = 0xFFFF;
	long r = f->f_op->unlocked_ioctl(
		f, all ? FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS : FS_IOC_REMOVE_ENCRYPTION_KEY, (unsigned long)u.u);
	*status = u->removal_status_flags;
	return r;
}

inline long set_v2_policy(user_memory &um, struct file *f, const u8 ident[16])
{
	um.reset();
	auto u = um.alloc<fscrypt_policy_v2>();
	memset(u.k, 0, sizeof(*u.k));
	u->version = FSCRYPT_POLICY_V2;
	u->contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
	u->filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
	u->flags = FSCRYPT_POLICY_FLAGS_PAD_32;
	memcpy(u->master_key_identifier, ident, 16);
	return f->f_op->unlocked_ioctl(f, FS_IOC_SET_ENCRYPTION_POLICY, (unsigned long)u.u);
}

inline std::vector<u8> key_pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 13);
	return v;
}

// Any policy: version 2 names the key by `key` (16 bytes), version 1 (0) by its first 8.
inline long set_policy(user_memory &um, struct file *f, u8 version, u8 contents, u8 names, u8 flags, const u8 *key)
{
	um.reset();
	auto u = um.alloc<union fscrypt_policy_any>();
	memset(u.k, 0, sizeof(*u.k));
	// Both versions put the modes and flags at the same offsets.
	u->v1.version = version;
	u->v1.contents_encryption_mode = contents;
	u->v1.filenames_encryption_mode = names;
	u->v1.flags = flags;
	if (version == FSCRYPT_POLICY_V2)
		memcpy(u->v2.master_key_identifier, key, 16);
	else
		memcpy(u->v1.master_key_descriptor, key, 8);
	return f->f_op->unlocked_ioctl(f, FS_IOC_SET_ENCRYPTION_POLICY, (unsigned long)u.u);
}

// A mounted volume with its root open and a version-2 key added by identifier: where most
// cases start (keys_up first).
struct keyed_volume {
	user_memory um;
	ext4_test::files_mount fm;
	struct file *root = nullptr;
	u8 ident[16] = {};
	long added = -1;
	keyed_volume(const std::string &img, const std::vector<u8> &raw, const char *opts = nullptr) : fm(img, opts)
	{
		if (fm.m.err)
			return;
		root = fm.open(".", O_RDONLY | O_DIRECTORY);
		added = add_key(um, root, raw, ident);
	}
	bool ready() const { return !fm.m.err && added == 0; }
	// `dir` made and given a version-2 policy of these modes under the key.
	long encrypted_dir(const std::string &dir, u8 contents = FSCRYPT_MODE_AES_256_XTS,
			   u8 names = FSCRYPT_MODE_AES_256_CTS, u8 flags = FSCRYPT_POLICY_FLAGS_PAD_32)
	{
		if (int err = fm.mkdir(dir))
			return err;
		struct file *d = fm.open(dir, O_RDONLY | O_DIRECTORY);
		if (IS_ERR(d))
			return PTR_ERR(d);
		long r = set_policy(um, d, FSCRYPT_POLICY_V2, contents, names, flags, ident);
		fput(d);
		return r;
	}
	void finish()
	{
		if (root && !IS_ERR(root))
			fput(root);
		root = nullptr;
		fm.finish();
	}
};

} // namespace fscrypt_test
