/*
 * Checks the keyed hashes siphash and hsiphash in three ways: against known results, against their
 * own fixed-width helpers, and against themselves at different buffer alignments. The known
 * results for siphash are stored as bytes and turned into a number by le64, while those for
 * hsiphash are 64-bit values folded to 32 bits before the comparison. paper_key supplies the key
 * wherever siphash is called. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <ombri/siphash.h>
#include <ombri/string.h>

namespace {

// Key 00 01 .. 0f, as in the SipHash paper.
siphash_key_t paper_key()
{
	// The bytes are copied as they lie in memory, so on a little-endian host the first key word
	// reads 0x0706050403020100.
	siphash_key_t k;
	u8 bytes[16];
	for (int i = 0; i < 16; i++)
		bytes[i] = (u8)i;
	memcpy(&k, bytes, 16);
	return k;
}

// Builds the number with the lowest byte first, whatever the host's byte order: 31 0e 0e dd 47 db
// 6f 72 becomes 0x726fdb47dd0e0e31.
u64 le64(const u8 *b)
{
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v |= (u64)b[i] << (8 * i);
	return v;
}

} // namespace

// Published SipHash-2-4 vectors: key 00..0f, message 00 01 .. (len-1).
TEST(SipHash, PublishedVectors)
{
	// The lengths include the empty message and both sides of the 8-byte word: 7 is all tail, 8 is
	// one full word without a tail, and 15 is a word plus the longest tail.
	static const struct {
		size_t len;
		u8 out[8];
	} vectors[] = {
		{ 0, { 0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72 } },
		{ 1, { 0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74 } },
		{ 2, { 0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d } },
		{ 3, { 0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85 } },
		{ 7, { 0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab } },
		{ 8, { 0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93 } },
		{ 15, { 0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1 } },
	};
	siphash_key_t key = paper_key();
	// Each message is a prefix of this one buffer, so only the length changes between the cases.
	u8 msg[64];
	for (int i = 0; i < 64; i++)
		msg[i] = (u8)i;
	for (auto &v : vectors)
		EXPECT_EQ(le64(v.out), siphash(msg, v.len, &key)) << "length " << v.len;
	// The length-15 vector once more, written as a plain number, so that a mistake in le64 cannot
	// go unnoticed.
	EXPECT_EQ(0xa129ca6149be45e5ULL, siphash(msg, 15, &key));
}

// The half variant is SipHash-1-3 on 64-bit words folded to 32 bits. The peer is CPython's
// own SipHash-1-3 (its bytes hash with PYTHONHASHSEED=0, that is an all-zero key).
TEST(SipHash, HalfVariantMatchesSipHash13)
{
	static const struct {
		size_t len;
		u64 sip13;
	} peer[] = {
		{ 1, 0x68a914128e01e473ULL }, { 7, 0x2f098ab0c751325aULL },  { 8, 0xead411e67ebe2eeaULL },
		{ 9, 0x75927f9d95124362ULL }, { 15, 0xf30eb725bb91c9eaULL }, { 16, 0x8972188433a5c5b7ULL },
		{ 31, 0x169739443111d49bULL },
	};
	hsiphash_key_t zero = { { 0, 0 } };
	u8 msg[32];
	for (int i = 0; i < 32; i++)
		msg[i] = (u8)i;
	// Folding is the XOR of the upper and lower halves: for length 1, 0x68a91412 ^ 0x8e01e473
	// gives 0xe6a8f061.
	for (auto &p : peer)
		EXPECT_EQ((u32)(p.sip13 >> 32) ^ (u32)p.sip13, hsiphash(msg, p.len, &zero)) << "length " << p.len;
}

TEST(SipHash, FixedWidthHelpersEqualTheByteString)
{
	siphash_key_t key = paper_key();
	hsiphash_key_t hkey = { { key.key[0], key.key[1] } };
	const u64 a = 0x0123456789abcdefULL, b = 0xfedcba9876543210ULL, c = 0x1122334455667788ULL,
		  d = 0x99aabbccddeeff00ULL;
	// The helpers take the values as arguments and the general functions read the same values from
	// memory, so both must arrive at the same hash. The 4- and 12-byte cases end in a half-filled
	// word.
	const u64 words[4] = { a, b, c, d };
	const u32 w32[4] = { 0xdeadbeef, 0x01020304, 0xcafef00d, 0x55aa55aa };

	EXPECT_EQ(siphash(words, 8, &key), siphash_1u64(a, &key));
	EXPECT_EQ(siphash(words, 16, &key), siphash_2u64(a, b, &key));
	EXPECT_EQ(siphash(words, 24, &key), siphash_3u64(a, b, c, &key));
	EXPECT_EQ(siphash(words, 32, &key), siphash_4u64(a, b, c, d, &key));
	EXPECT_EQ(siphash(w32, 4, &key), siphash_1u32(w32[0], &key));
	EXPECT_EQ(siphash(w32, 8, &key), siphash_2u32(w32[0], w32[1], &key));
	EXPECT_EQ(siphash(w32, 12, &key), siphash_3u32(w32[0], w32[1], w32[2], &key));
	EXPECT_EQ(siphash(w32, 16, &key), siphash_4u32(w32[0], w32[1], w32[2], w32[3], &key));
	EXPECT_EQ(hsiphash(w32, 4, &hkey), hsiphash_1u32(w32[0], &hkey));
	EXPECT_EQ(hsiphash(w32, 8, &hkey), hsiphash_2u32(w32[0], w32[1], &hkey));
	EXPECT_EQ(hsiphash(w32, 12, &hkey), hsiphash_3u32(w32[0], w32[1], w32[2], &hkey));
	EXPECT_EQ(hsiphash(w32, 16, &hkey), hsiphash_4u32(w32[0], w32[1], w32[2], w32[3], &hkey));
}

TEST(SipHash, ResultDoesNotDependOnAlignment)
{
	siphash_key_t key = paper_key();
	hsiphash_key_t hkey = { { 1, 2 } };
	// The alignment makes offset 0 a true word boundary, so offsets 1 to 7 cover every misaligned
	// start. The message ends at byte 47 at the latest, inside the buffer.
	alignas(8) u8 buf[64 + 8];
	for (int i = 0; i < 40; i++)
		buf[i] = (u8)(i * 7 + 3);
	u64 want = siphash(buf, 40, &key);
	u32 hwant = hsiphash(buf, 40, &hkey);
	for (int off = 1; off < 8; off++) {
		// Moves the message up one byte from where the previous round left it. The two ranges
		// overlap, which memmove allows and memcpy does not.
		memmove(buf + off, buf + off - 1, 40);
		EXPECT_EQ(want, siphash(buf + off, 40, &key)) << off;
		EXPECT_EQ(hwant, hsiphash(buf + off, 40, &hkey)) << off;
	}
}
