// Directory name hashes: the legacy hash, half-MD4 and TEA, each reading the name as signed
// or unsigned bytes. The values are stored in index blocks, so they must be bit for bit
// what every other reader of the format computes.
#include <ombri/errno.h>
#include <ombri/printk.h>

#include "ext4_dir.h"

namespace {

// The shift must be 1 to 31, since 0 would shift right by the full width of 32.
constexpr u32 rol32(u32 v, unsigned s) { return (v << s) | (v >> (32 - s)); }

// Each step mixes one byte with the two previous values, so the order of the bytes matters.
u32 legacy_hash(const char *name, int len, bool unsigned_chars)
{
	u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	for (int i = 0; i < len; i++) {
		int c = unsigned_chars ? (int)(unsigned char)name[i] : (int)(signed char)name[i];
		// The product fits an int even for byte 255, at 1823855115. The sum is unsigned and may
		// wrap.
		u32 h = hash1 + (hash0 ^ (u32)(c * 7152373));
		// Folds the top bit back in: 0x80000000 becomes 1.
		if (h & 0x80000000u)
			h -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = h;
	}
	return hash0 << 1;
}

// Packs up to num * 4 bytes into num words, first byte highest, filling the rest with the length.
// For "abc" and four words the pad is 0x03030303, the first word 0x03616263 and the others the
// pad.
void pack_words(const char *msg, int len, u32 *out, int num, bool unsigned_chars)
{
	// Taken before len is cut, so the pad reflects all the bytes still left, not just this
	// block's.
	u32 pad = (u32)len | ((u32)len << 8);
	pad |= pad << 16;
	u32 val = pad;
	if (len > num * 4)
		len = num * 4;
	for (int i = 0; i < len; i++) {
		int c = unsigned_chars ? (int)(unsigned char)msg[i] : (int)(signed char)msg[i];
		// A negative signed byte is sign extended before the addition and so alters the higher
		// bytes too. That is why the signed and unsigned variants differ for names beyond ASCII.
		val = (u32)c + (val << 8);
		if ((i % 4) == 3) {
			*out++ = val;
			val = pad;
			num--;
		}
	}
	// Writes the partly filled word, or a plain pad word if the name ended on a word border. A
	// full block leaves num at 0 and writes nothing more.
	if (--num >= 0)
		*out++ = val;
	while (--num >= 0)
		*out++ = pad;
}

#define HMD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority. The two terms never share a set bit, so the addition cannot carry.
#define HMD4_G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define HMD4_H(x, y, z) ((x) ^ (y) ^ (z))
// Evaluates a more than once, so it must be a plain variable.
#define HMD4_STEP(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))

void half_md4(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	const u32 K2 = 0x5A827999, K3 = 0x6ED9EBA1;
	HMD4_STEP(HMD4_F, a, b, c, d, in[0], 3);
	HMD4_STEP(HMD4_F, d, a, b, c, in[1], 7);
	HMD4_STEP(HMD4_F, c, d, a, b, in[2], 11);
	HMD4_STEP(HMD4_F, b, c, d, a, in[3], 19);
	HMD4_STEP(HMD4_F, a, b, c, d, in[4], 3);
	HMD4_STEP(HMD4_F, d, a, b, c, in[5], 7);
	HMD4_STEP(HMD4_F, c, d, a, b, in[6], 11);
	HMD4_STEP(HMD4_F, b, c, d, a, in[7], 19);
	HMD4_STEP(HMD4_G, a, b, c, d, in[1] + K2, 3);
	HMD4_STEP(HMD4_G, d, a, b, c, in[3] + K2, 5);
	HMD4_STEP(HMD4_G, c, d, a, b, in[5] + K2, 9);
	HMD4_STEP(HMD4_G, b, c, d, a, in[7] + K2, 13);
	HMD4_STEP(HMD4_G, a, b, c, d, in[0] + K2, 3);
	HMD4_STEP(HMD4_G, d, a, b, c, in[2] + K2, 5);
	HMD4_STEP(HMD4_G, c, d, a, b, in[4] + K2, 9);
	HMD4_STEP(HMD4_G, b, c, d, a, in[6] + K2, 13);
	HMD4_STEP(HMD4_H, a, b, c, d, in[3] + K3, 3);
	HMD4_STEP(HMD4_H, d, a, b, c, in[7] + K3, 9);
	HMD4_STEP(HMD4_H, c, d, a, b, in[2] + K3, 11);
	HMD4_STEP(HMD4_H, b, c, d, a, in[6] + K3, 15);
	HMD4_STEP(HMD4_H, a, b, c, d, in[1] + K3, 3);
	HMD4_STEP(HMD4_H, d, a, b, c, in[5] + K3, 9);
	HMD4_STEP(HMD4_H, c, d, a, b, in[0] + K3, 11);
	HMD4_STEP(HMD4_H, b, c, d, a, in[4] + K3, 15);
	// Adding to the old state chains the blocks, so each block of a long name affects the final
	// hash.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

// Uses the name's words as the key and changes only buf[0] and buf[1].
void tea_transform(u32 buf[4], const u32 in[4])
{
	u32 sum = 0, b0 = buf[0], b1 = buf[1];
	for (int n = 0; n < 16; n++) {
		sum += 0x9E3779B9;
		b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
		b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
	}
	buf[0] += b0;
	buf[1] += b1;
}

} // namespace

extern "C" {

int __ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
	(void)dir;
	u32 hash, minor_hash = 0;
	u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
	u32 in[8];
	if (hinfo->seed) {
		bool any = false;
		// A seed of four zero words counts as unset and keeps the default start values.
		for (int i = 0; i < 4; i++)
			any |= hinfo->seed[i] != 0;
		if (any)
			for (int i = 0; i < 4; i++)
				buf[i] = hinfo->seed[i];
	}
	switch (hinfo->hash_version) {
	case DX_HASH_LEGACY:
	case DX_HASH_LEGACY_UNSIGNED:
		hash = legacy_hash(name, len, hinfo->hash_version == DX_HASH_LEGACY_UNSIGNED);
		break;
	case DX_HASH_HALF_MD4:
	case DX_HASH_HALF_MD4_UNSIGNED: {
		bool uns = hinfo->hash_version == DX_HASH_HALF_MD4_UNSIGNED;
		const char *p = name;
		// A 40-byte name takes two rounds, with 40 and then 8 bytes left. An empty name takes
		// none, and the hash comes straight from the start values.
		for (int left = len; left > 0; left -= 32, p += 32) {
			pack_words(p, left, in, 8, uns);
			half_md4(buf, in);
		}
		hash = buf[1];
		minor_hash = buf[2];
		break;
	}
	case DX_HASH_TEA:
	case DX_HASH_TEA_UNSIGNED: {
		bool uns = hinfo->hash_version == DX_HASH_TEA_UNSIGNED;
		const char *p = name;
		for (int left = len; left > 0; left -= 16, p += 16) {
			pack_words(p, left, in, 4, uns);
			tea_transform(buf, in);
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	}
	case DX_HASH_SIPHASH:
		// Only encrypted, casefolded directories use it, and no key is ever available here.
		printk(KERN_WARNING "EXT4-fs warning: __ext4fs_dirhash: Siphash requires key\n");
		hinfo->hash = 0;
		return -1;
	default:
		hinfo->hash = 0;
		return -1;
	}
	// The low bit is kept free because index blocks use it to mark a hash continued from the
	// previous block.
	hash &= ~1u;
	// This value is reserved as the end-of-directory position, so a name that hashes to it is
	// moved to the next lower even value.
	if (hash == (EXT4_HTREE_EOF_32BIT << 1))
		hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}

int ext4_dirhash_name(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
	return __ext4fs_dirhash(dir, name, len, hinfo);
}

} // extern "C"
