// An encryption context as a file system hands it back (any bytes, any length up to one
// past the largest) and the policy check over it. The first byte chooses the volume: bit 0
// stable inode numbers, bit 1 32-bit inode and block numbers (else 64), bit 2 a case-folded
// directory; the rest is the context.
//
// A context converts only at the exact size of its version, into the policy of the
// matching version with its fields; a policy the check accepts has a known mode pair,
// flags within its version's set and at most one key flag, zero reserved bytes, and the
// IV_INO_LBLK flags only where the volume allows them; nothing leaked.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/slab.h>

#include "../../fs/crypto/fscrypt_private.h"

namespace {

bool stable, narrow;
bool fuzz_stable(struct super_block *) { return stable; }
void fuzz_bits(struct super_block *, int *ino_bits, int *lblk_bits) { *ino_bits = *lblk_bits = narrow ? 32 : 64; }

const struct fscrypt_operations fuzz_ops = {
	.has_stable_inodes = fuzz_stable,
	.get_ino_and_lblk_bits = fuzz_bits,
};

bool pair_known(u8 c, u8 n) { return (c == 1 && n == 4) || (c == 5 && n == 6) || (c == 9 && n == 9); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 + FSCRYPT_SET_CONTEXT_MAX_SIZE + 1)
		return -1;
	fuzz::boot_slab();
	fuzz::quiet_console();
	fuzz::heap_watch heap;
	stable = data[0] & 1;
	narrow = data[0] & 2;
	auto *sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
	auto *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
	FUZZ_CHECK(sb && inode);
	sb->s_cop = &fuzz_ops;
	memcpy(sb->s_id, "fuzz", 5);
	inode->i_sb = sb;
	inode->i_flags = (data[0] & 4) ? S_CASEFOLD : 0;
	int len = (int)size - 1;
	union {
		union fscrypt_context ctx;
		u8 bytes[FSCRYPT_SET_CONTEXT_MAX_SIZE + 1];
	} in;
	memset(&in, 0, sizeof(in));
	memcpy(in.bytes, data + 1, len);
	union fscrypt_policy_any policy;
	int err = fscrypt_policy_from_ctx(&policy, &in.ctx, len);
	bool valid = (in.bytes[0] == 1 && len == 28) || (in.bytes[0] == 2 && len == 40);
	FUZZ_CHECK_MSG(err == (valid ? 0 : -EINVAL), "version %u length %d: %d", in.bytes[0], len, err);
	if (!err) {
		const u8 *p = (const u8 *)&policy;
		FUZZ_CHECK(p[0] == (in.bytes[0] == 1 ? 0 : 2));
		FUZZ_CHECK(!memcmp(p + 1, in.bytes + 1, in.bytes[0] == 1 ? 11 : 23));
		if (fscrypt_policy_check(&policy, inode)) {
			u8 c = p[1], n = p[2], f = p[3];
			FUZZ_CHECK(pair_known(c, n));
			FUZZ_CHECK(!(f & ~(p[0] == 0 ? 0x07 : 0x1f)));
			u8 keyflags = f & 0x1c;
			FUZZ_CHECK(!(keyflags & (keyflags - 1)));
			FUZZ_CHECK(!(f & 0x04) || c == 9);
			FUZZ_CHECK(!(f & 0x18) || (c == 1 && stable && narrow));
			FUZZ_CHECK(p[0] == 0 ? !(data[0] & 4) : !memcmp(p + 4, "\0\0\0\0", 4));
			FUZZ_CHECK(fscrypt_policy_same(&policy, &policy));
		}
	}
	kfree(inode);
	kfree(sb);
	return 0;
}
