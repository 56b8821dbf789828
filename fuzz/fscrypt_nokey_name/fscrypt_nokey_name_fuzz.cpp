// A no-key name as a look-up in an encrypted directory without its key receives it (any
// bytes up to the 255 of a name), decoded and matched against a directory of 32 stored
// names of 16 to 255 bytes, short ones matched by their bytes and long ones by a digest.
//
// Decoding answers 0 or -ENOENT; a decoded record is 9 to 157 bytes or exactly 189; a
// name matches a stored name only if it is exactly the no-key name that stored name is
// listed under with the record's hash words (so no two stored names match one input and
// no stray bits pass); nothing leaked.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/slab.h>

#include "../../fs/crypto/fscrypt_private.h"

namespace {

constexpr int NAMES = 32;
u8 stored[NAMES][255];
u32 stored_len[NAMES];
struct inode *dir; // without key state: names show as no-key names

// The name the directory lists for stored name j under the given hash words.
u32 listed(int j, u32 hash, u32 minor, char *out)
{
	struct fscrypt_str in = {stored[j], stored_len[j]}, o = {(unsigned char *)out, 0};
	FUZZ_CHECK(fscrypt_fname_disk_to_usr(dir, hash, minor, &in, &o) == 0);
	return o.len;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	crypto_test::machine_up();
	dir = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
	u32 x = 0x12345678;
	for (int j = 0; j < NAMES; j++) {
		// Lengths on both sides of the digest boundary (149) and at the limits.
		static const u32 lens[] = {16, 17, 31, 32, 100, 148, 149, 150, 151, 200, 254, 255};
		stored_len[j] = j < 12 ? lens[j] : 16 + (u32)(j * 53) % 240;
		for (u32 i = 0; i < stored_len[j]; i++) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			stored[j][i] = (u8)x;
		}
	}
	// Names sharing their first 149 bytes differ only in the digest of their tail.
	memcpy(stored[20], stored[9], 149);
	stored_len[20] = 180;
	// Every stored name is found again by the name it is listed under.
	for (int j = 0; j < NAMES; j++) {
		char name[256];
		u32 n = listed(j, 0xABCD0000u + j, 7, name);
		struct qstr q = QSTR_INIT(name, n);
		struct fscrypt_name f = {};
		FUZZ_CHECK(fscrypt_nokey_to_fname(&q, &f) == 0);
		for (int k = 0; k < NAMES; k++)
			FUZZ_CHECK(fscrypt_match_name(&f, stored[k], stored_len[k]) == (k == j));
		fscrypt_free_filename(&f);
	}
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 255)
		return -1;
	fuzz::heap_watch heap;
	struct qstr q = QSTR_INIT((const char *)data, (u32)size);
	struct fscrypt_name f = {};
	int err = fscrypt_nokey_to_fname(&q, &f);
	FUZZ_CHECK_MSG(err == 0 || err == -ENOENT, "decode %d", err);
	if (!err) {
		u32 n = f.crypto_buf.len;
		FUZZ_CHECK_MSG((n >= 9 && n <= 157) || n == 189, "record of %u", n);
		FUZZ_CHECK(!f.disk_name.name || f.disk_name.len == n - 8);
		for (int j = 0; j < NAMES; j++) {
			if (!fscrypt_match_name(&f, stored[j], stored_len[j]))
				continue;
			char name[256];
			u32 len = listed(j, f.hash, f.minor_hash, name);
			FUZZ_CHECK_MSG(len == size && !memcmp(name, data, size), "stored name %d matched another form", j);
		}
	}
	fscrypt_free_filename(&f);
	return 0;
}
