/*
 * Checks the Internet checksum routines against a plain 16-bit reference sum and small worked
 * headers. Partial sums are 32 bits wide and unfolded, so they are folded to 16 bits before being
 * compared with the reference. The literal values assume a little-endian host.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

#include <ombri/checksum.h>
#include <ombri/string.h>

// Plain RFC 1071 sum over 16-bit words in memory order, folded with end-around carry.
static u32 ref_sum16(const unsigned char *p, size_t len)
{
	u64 sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (u32)p[i] | (u32)p[i + 1] << 8;
	// An odd last byte counts as the low half of a word padded with zero.
	if (len & 1)
		sum += p[len - 1];
	// One fold can carry out of 16 bits again, so this repeats until nothing is left above them.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u32)sum;
}

TEST(Checksum, IpHeaderExample)
{
	// The words are 0x0045 and 0x1c00; their sum 0x1c45 inverted is 0xE3BA, stored low byte first.
	const unsigned char hdr[4] = { 0x45, 0x00, 0x00, 0x1c };
	__sum16 c = ip_compute_csum(hdr, 4);
	EXPECT_EQ(c, 0xE3BA);
	unsigned char mem[2];
	memcpy(mem, &c, 2);
	EXPECT_EQ(mem[0], 0xBA);
	EXPECT_EQ(mem[1], 0xE3);
	// An empty or negative length sums to 0, whose complement is 0xFFFF.
	EXPECT_EQ(ip_compute_csum(hdr, 0), 0xFFFF);
	EXPECT_EQ(ip_compute_csum(hdr, -3), 0xFFFF);
}

TEST(Checksum, PartialSumMatchesReferenceAtEveryStartAndLength)
{
	std::mt19937 rng(7);
	std::vector<unsigned char> buf(200);
	for (auto &b : buf)
		b = (unsigned char)rng();
	for (size_t off = 0; off < 8; off++) {
		for (int len = 0; len <= 150; len++) {
			const unsigned char *p = buf.data() + off;
			u32 got = (u32)csum_partial(p, len, 0);
			// The partial sum is unfolded: compare after folding to 16 bits.
			while (got >> 16)
				got = (got & 0xffff) + (got >> 16);
			ASSERT_EQ(got, ref_sum16(p, (size_t)len)) << off << " " << len;
			ASSERT_EQ((u32)ip_compute_csum(p, len), (~ref_sum16(p, (size_t)len)) & 0xffff);
		}
	}
}

TEST(Checksum, PartialSumCarriesEndAround)
{
	const unsigned char one[2] = { 0x01, 0x00 };
	// 0xFFFFFFFF + 1 overflows to 0, and the carry comes back in at the bottom to give 1.
	EXPECT_EQ((u32)csum_partial(one, 2, (__wsum)0xFFFFFFFF), 1u);
}

TEST(Checksum, CopyFormCopiesThenSums)
{
	unsigned char src[37], dst[37] = {};
	for (int i = 0; i < 37; i++)
		src[i] = (unsigned char)(i * 7 + 3);
	__wsum s = csum_partial_copy(src, dst, 37, 5);
	EXPECT_EQ(0, memcmp(src, dst, 37));
	EXPECT_EQ((u32)s, (u32)csum_partial(src, 37, 5));
}

TEST(Checksum, FoldAndIpFastCsumValidateARealHeader)
{
	// An IPv4 header with its checksum field (bytes 10-11) filled in: sums to all ones.
	unsigned char h[24] = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
				0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 1, 2, 3, 4 };
	// The header length counts 32-bit words: 5 covers the first 20 bytes, 6 also takes in the
	// trailing 1, 2, 3, 4.
	for (unsigned int ihl : { 5u, 6u }) {
		// The checksum is computed with its own field as zero, so the value from the previous
		// round must go first.
		h[10] = h[11] = 0;
		__sum16 c = csum_fold(csum_partial(h, (int)ihl * 4, 0));
		EXPECT_EQ(ip_fast_csum(h, ihl), c);
		memcpy(h + 10, &c, 2);
		EXPECT_EQ(ip_fast_csum(h, ihl), 0);
	}
	EXPECT_EQ(h[0], 0x45);
}

TEST(Checksum, PseudoHeaderSum)
{
	// 192.168.0.1 -> 192.168.0.199, UDP (17), length 0x73, stored as on the wire.
	const unsigned char sa[4] = { 0xc0, 0xa8, 0x00, 0x01 }, da[4] = { 0xc0, 0xa8, 0x00, 0xc7 };
	__be32 s, d;
	memcpy(&s, sa, 4);
	memcpy(&d, da, 4);
	// The same fields laid out in wire order: both addresses, a zero byte, the protocol and the
	// length. The call above takes the length in host order.
	unsigned char pseudo[12] = { 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 0, 17, 0x00, 0x73 };
	EXPECT_EQ(csum_fold(csum_tcpudp_nofold(s, d, 0x73, 17, 0)), csum_fold(csum_partial(pseudo, 12, 0)));
}
