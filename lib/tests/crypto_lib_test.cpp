// The library ciphers and hashes against published vectors and against OpenSSL on random
// inputs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>
#include <random>
#include <string>
#include <vector>

#include <ombri/crypto/aes.h>
#include <ombri/crypto/arc4.h>
#include <ombri/crypto/blake2s.h>
#include <ombri/crypto/chacha.h>
#include <ombri/crypto/des.h>
#include <ombri/crypto/sha256.h>
#include <ombri/sha1.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// Checks the library's ciphers and hashes in two ways: against fixed vectors written as hex
// strings, and against OpenSSL on inputs drawn from generators with fixed seeds, so a failure
// repeats on the next run. hex and random_bytes build the byte vectors, evp_digest supplies
// OpenSSL's hash, and our_sha and chacha_init hold set-up that several tests share. Around these
// comparisons the tests pin the calling rules: work in place, state carried from call to call,
// contexts wiped at the end, and the error codes for bad or weak keys. No state is shared between
// tests, so they can run in any order.
static std::vector<u8> hex(const char *s)
{
	std::vector<u8> v;
	for (; s[0] && s[1]; s += 2) {
		// Spaces may stand between byte pairs, as in the ChaCha counter and nonce string, but not
		// inside a pair, because two characters are taken together below.
		while (*s == ' ')
			s++;
		v.push_back((u8)std::stoi(std::string(s, 2), nullptr, 16));
	}
	return v;
}

static std::vector<u8> random_bytes(std::mt19937 &rng, size_t n)
{
	std::vector<u8> v(n);
	// One draw per byte, keeping its low 8 bits. The amount drawn therefore shifts everything a
	// test draws later from the same generator.
	for (auto &b : v)
		b = (u8)rng();
	return v;
}

static std::vector<u8> evp_digest(const EVP_MD *md, const std::vector<u8> &in)
{
	// Sized for the largest digest, then cut to the length EVP_Digest reports (28 for SHA-224, 32
	// for SHA-256), so that comparing vectors also compares lengths.
	std::vector<u8> out(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr);
	out.resize(len);
	return out;
}

TEST(Aes, Fips197AppendixCVectors)
{
	const auto pt = hex("00112233445566778899aabbccddeeff");
	struct {
		const char *key, *ct;
	} cases[] = {
		{ "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a" },
		{ "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191" },
		{ "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		  "8ea2b7ca516745bfeafc49904b496089" },
	};
	for (auto &c : cases) {
		auto key = hex(c.key);
		crypto_aes_ctx ctx;
		ASSERT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key.size()), 0);
		// key_length is kept in bytes: 16, 24 and 32 for the three cases, not the bit counts
		// OpenSSL takes.
		EXPECT_EQ(ctx.key_length, key.size());
		u8 out[16], back[16];
		aes_encrypt(&ctx, out, pt.data());
		EXPECT_EQ(std::vector<u8>(out, out + 16), hex(c.ct)) << c.key;
		aes_decrypt(&ctx, back, out);
		EXPECT_EQ(std::vector<u8>(back, back + 16), pt);
		// In place.
		u8 buf[16];
		// With source and destination the same, a cipher that stored output before it had read the
		// whole block would corrupt its own input.
		memcpy(buf, pt.data(), 16);
		aes_encrypt(&ctx, buf, buf);
		EXPECT_EQ(0, memcmp(buf, out, 16));
		aes_decrypt(&ctx, buf, buf);
		EXPECT_EQ(0, memcmp(buf, pt.data(), 16));
	}
	// The two exported tables must be inverses of each other: 0x53 goes to 0xed and back. Tables
	// swapped by mistake would fail here.
	EXPECT_EQ(crypto_aes_sbox[0x53], 0xed);
	EXPECT_EQ(crypto_aes_inv_sbox[0xed], 0x53);
}

TEST(Aes, BadKeyLengthLeavesContextAlone)
{
	crypto_aes_ctx ctx;
	// A marker in every byte, so that any store made before the length is rejected shows up in the
	// loop below.
	memset(&ctx, 0xa5, sizeof(ctx));
	u8 key[32] = {};
	// 15 and 33 lie just outside the range of valid lengths and 20 falls between 16 and 24. The 33
	// is also longer than the key array, so the length has to be refused before the key is read.
	for (unsigned int len : { 0u, 15u, 20u, 33u }) {
		EXPECT_EQ(aes_expandkey(&ctx, key, len), -EINVAL);
		for (size_t i = 0; i < sizeof(ctx); i++)
			ASSERT_EQ(((u8 *)&ctx)[i], 0xa5);
	}
}

TEST(Aes, MatchesOpenSslOnRandomInput)
{
	std::mt19937 rng(11);
	for (int bits : { 128, 192, 256 }) {
		for (int i = 0; i < 50; i++) {
			// 17 bytes leave a whole 16-byte block starting at offset 1, which is where both
			// libraries read.
			auto key = random_bytes(rng, bits / 8), in = random_bytes(rng, 17);
			crypto_aes_ctx ctx;
			ASSERT_EQ(aes_expandkey(&ctx, key.data(), bits / 8), 0);
			AES_KEY ek, dk;
			AES_set_encrypt_key(key.data(), bits, &ek);
			// OpenSSL needs a separate schedule for decryption, while one crypto_aes_ctx serves
			// both directions.
			AES_set_decrypt_key(key.data(), bits, &dk);
			u8 a[16], b[16];
			aes_encrypt(&ctx, a, in.data() + 1); // unaligned input
			AES_encrypt(in.data() + 1, b, &ek);
			ASSERT_EQ(0, memcmp(a, b, 16));
			// Decrypts the random block itself, not the ciphertext from above. Every block is a
			// valid input to the inverse cipher, so this checks decryption without relying on
			// encryption being right.
			aes_decrypt(&ctx, a, in.data() + 1);
			AES_decrypt(in.data() + 1, b, &dk);
			ASSERT_EQ(0, memcmp(a, b, 16));
		}
	}
}

TEST(Arc4, StreamContinuesAcrossCallsAndMatchesOpenSsl)
{
	std::mt19937 rng(12);
	for (int i = 0; i < 20; i++) {
		// Key lengths run from 1 to 32 bytes.
		auto key = random_bytes(rng, 1 + rng() % 32), in = random_bytes(rng, 300);
		arc4_ctx ctx;
		EXPECT_EQ(arc4_setkey(&ctx, key.data(), (unsigned)key.size()), 0);
		std::vector<u8> ours(in.size()), theirs(in.size());
		u32 x = ctx.x, y = ctx.y;
		// A zero-length call must not move the stream: both indices have to come out as they went
		// in.
		arc4_crypt(&ctx, ours.data(), in.data(), 0);
		EXPECT_EQ(ctx.x, x);
		EXPECT_EQ(ctx.y, y);
		// The split lies between 0 and 299, so the first piece may be empty but the second never
		// is. The second call has to pick up the key stream exactly where the first stopped.
		size_t split = rng() % in.size();
		arc4_crypt(&ctx, ours.data(), in.data(), (unsigned)split);
		arc4_crypt(&ctx, ours.data() + split, in.data() + split, (unsigned)(in.size() - split));
		RC4_KEY rk;
		RC4_set_key(&rk, (int)key.size(), key.data());
		RC4(&rk, in.size(), in.data(), theirs.data());
		ASSERT_EQ(ours, theirs);
	}
	// RFC 6229: key 0102030405, first key-stream bytes.
	const u8 key[] = { 1, 2, 3, 4, 5 };
	arc4_ctx ctx;
	arc4_setkey(&ctx, key, 5);
	u8 zero[8] = {}, ks[8];
	// Encrypting zeros yields the key stream itself. Taking it as 5 and then 3 bytes checks once
	// more that the context carries on between calls.
	arc4_crypt(&ctx, ks, zero, 5);
	arc4_crypt(&ctx, ks + 5, zero, 3);
	EXPECT_EQ(std::vector<u8>(ks, ks + 8), hex("b2396305f03dc027"));
}

TEST(Blake2s, Rfc7693AndKeyedVectors)
{
	u8 out[32];
	// The lengths come after the three pointers, in the order output, input, key: here 32, 3 and
	// 0. Swapping them would still compile.
	blake2s(out, (const u8 *)"abc", nullptr, 32, 3, 0);
	EXPECT_EQ(std::vector<u8>(out, out + 32),
		  hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
	// The reference implementation's keyed test: key 00..1f, message 00..fe (255 bytes),
	// first entry (empty message).
	u8 key[32];
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	// A null input is accepted with length 0, and the key alone then determines the digest.
	blake2s(out, nullptr, key, 32, 0, 32);
	EXPECT_EQ(std::vector<u8>(out, out + 32),
		  hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
}

TEST(Blake2s, FullBufferIsHeldBackUntilMoreInput)
{
	blake2s_state st;
	u8 block[65] = {};
	blake2s_init(&st, 32);
	blake2s_update(&st, block, 64);
	// BLAKE2s compresses its last block with a final flag, so a full buffer cannot be processed
	// until more input proves it is not the last. After 64 bytes the buffer holds 64 and the byte
	// counter t[0] is still 0; byte 65 pushes the block through, leaving t[0] at 64 and one byte
	// buffered.
	EXPECT_EQ(st.buflen, 64u);
	EXPECT_EQ(st.t[0], 0u);
	blake2s_update(&st, block + 64, 1);
	EXPECT_EQ(st.t[0], 64u);
	EXPECT_EQ(st.buflen, 1u);
	u8 out[32];
	blake2s_final(&st, out);
	// Finishing wipes the whole state, key material and buffered input included, so a state has to
	// be initialised again before reuse.
	for (size_t i = 0; i < sizeof(st); i++)
		ASSERT_EQ(((u8 *)&st)[i], 0);
}

TEST(Blake2s, MatchesOpenSslForAnySplit)
{
	std::mt19937 rng(13);
	for (int i = 0; i < 40; i++) {
		auto in = random_bytes(rng, rng() % 700);
		blake2s_state st;
		blake2s_init(&st, 32);
		size_t pos = 0;
		while (pos < in.size()) {
			// Pieces are 0 to 129 bytes long: some are empty, and the longest is more than two
			// 64-byte blocks. An empty message skips the loop and goes straight from init to
			// final.
			size_t n = std::min<size_t>(in.size() - pos, rng() % 130);
			blake2s_update(&st, in.data() + pos, n);
			pos += n;
		}
		u8 out[32];
		blake2s_final(&st, out);
		ASSERT_EQ(std::vector<u8>(out, out + 32), evp_digest(EVP_blake2s256(), in));
	}
}

TEST(Sha1, Fips180BlockAndOpenSsl)
{
	u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
	char block[SHA_MESSAGE_BYTES + 1] = {};
	// "abc" padded to one block, placed at an odd address.
	memcpy(block + 1, "abc", 3);
	block[4] = (char)0x80;
	// The message's last eight bytes hold its length in bits, big-endian: 3 bytes are 24 bits,
	// which fit in the last byte. That byte is message offset 63, index 64 here because the block
	// starts at index 1.
	block[64] = 24;
	sha_init(digest);
	sha_transform(digest, block + 1, ws);
	const u32 want[5] = { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], want[i]);

	std::mt19937 rng(14);
	for (int i = 0; i < 20; i++) {
		// Whole blocks only, 64 to 256 bytes, because sha_transform takes one 64-byte block at a
		// time and adds no padding.
		auto in = random_bytes(rng, 64 * (1 + rng() % 4));
		u32 d[5];
		sha_init(d);
		for (size_t off = 0; off < in.size(); off += 64)
			sha_transform(d, (const char *)in.data() + off, ws);
		// OpenSSL's context after whole blocks holds the same chaining value.
		SHA_CTX c;
		SHA1_Init(&c);
		SHA1_Update(&c, in.data(), in.size());
		EXPECT_EQ(d[0], c.h0);
		EXPECT_EQ(d[4], c.h4);
	}
}

// Hashes in random pieces of 0 to 149 bytes. rng is taken by reference, so each call splits
// differently and also advances the caller's stream. The checks are EXPECT and not ASSERT because
// a function that returns a value cannot use ASSERT.
static std::vector<u8> our_sha(bool is224, const std::vector<u8> &in, std::mt19937 &rng)
{
	sha256_state st;
	// Both hashes use the same state type. The init, update and final calls must all come from the
	// same variant, since the digest lengths differ.
	is224 ? sha224_init(&st) : sha256_init(&st);
	size_t pos = 0;
	while (pos < in.size()) {
		size_t n = std::min<size_t>(in.size() - pos, rng() % 150);
		EXPECT_EQ(is224 ? sha224_update(&st, in.data() + pos, (unsigned)n)
				: sha256_update(&st, in.data() + pos, (unsigned)n), 0);
		pos += n;
	}
	std::vector<u8> out(is224 ? 28 : 32);
	EXPECT_EQ(is224 ? sha224_final(&st, out.data()) : sha256_final(&st, out.data()), 0);
	for (size_t i = 0; i < sizeof(st); i++)
		EXPECT_EQ(((u8 *)&st)[i], 0);
	return out;
}

TEST(Sha256, Fips180VectorsAndOpenSsl)
{
	std::mt19937 rng(15);
	std::vector<u8> abc = { 'a', 'b', 'c' };
	EXPECT_EQ(our_sha(false, abc, rng), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
	EXPECT_EQ(our_sha(true, abc, rng), hex("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"));
	// 55 and 56 bytes: one and two final blocks.
	for (size_t len : { 0ul, 55ul, 56ul, 63ul, 64ul, 65ul, 119ul, 120ul, 1000ul }) {
		auto in = random_bytes(rng, len);
		EXPECT_EQ(our_sha(false, in, rng), evp_digest(EVP_sha256(), in)) << len;
		EXPECT_EQ(our_sha(true, in, rng), evp_digest(EVP_sha224(), in)) << len;
	}
}

// The architecture's block routine (the SHA instructions where the host CPU has them) gives
// the portable transform's state for every run of blocks, from any state and any start
// alignment; and the whole hash over it agrees with OpenSSL on long inputs.
TEST(Sha256, ArchitectureBlocksMatchPortable)
{
	std::mt19937 rng(16);
	// The 16 extra bytes let the longest run, 40 blocks, start at any offset up to 15 and stay
	// inside the buffer.
	auto in = random_bytes(rng, 64 * 40 + 16);
	for (size_t off = 0; off < 16; off++)
		for (size_t blocks = 0; blocks <= 40; blocks++) {
			u32 a[8], b[8];
			// Both states start from the same random words, not the standard initial values, as
			// they would in the middle of a message. With 0 blocks both must stay unchanged.
			for (int i = 0; i < 8; i++)
				a[i] = b[i] = (u32)rng();
			sha256_blocks(a, in.data() + off, blocks);
			sha256_blocks_portable(b, in.data() + off, blocks);
			ASSERT_EQ(std::vector<u32>(a, a + 8), std::vector<u32>(b, b + 8)) << off << " " << blocks;
		}
	for (size_t len : { 4096ul, 4096ul + 7, 1ul << 20 }) {
		auto big = random_bytes(rng, len);
		EXPECT_EQ(our_sha(false, big, rng), evp_digest(EVP_sha256(), big)) << len;
	}
}

TEST(Des, PublishedVectorAndOpenSsl)
{
	// The classic worked example: key 133457799BBCDFF1, plaintext 0123456789ABCDEF.
	auto key = hex("133457799bbcdff1"), pt = hex("0123456789abcdef");
	des_ctx ctx;
	ASSERT_EQ(des_expand_key(&ctx, key.data(), 8), 0);
	u8 out[8], back[8];
	des_encrypt(&ctx, out, pt.data());
	EXPECT_EQ(std::vector<u8>(out, out + 8), hex("85e813540f0ab405"));
	des_decrypt(&ctx, back, out);
	EXPECT_EQ(std::vector<u8>(back, back + 8), pt);

	std::mt19937 rng(16);
	for (int i = 0; i < 100; i++) {
		auto k = random_bytes(rng, 8), in = random_bytes(rng, 8);
		des_ctx c;
		// A nonzero return here means the random key was weak. Those keys are left to the weak-key
		// test.
		if (des_expand_key(&c, k.data(), 8))
			continue;
		DES_key_schedule ks;
		// The unchecked form accepts any parity and any weak key, which random bytes need.
		DES_set_key_unchecked((const_DES_cblock *)k.data(), &ks);
		u8 a[8], b[8];
		des_encrypt(&c, a, in.data());
		DES_ecb_encrypt((const_DES_cblock *)in.data(), (DES_cblock *)b, &ks, DES_ENCRYPT);
		ASSERT_EQ(0, memcmp(a, b, 8));
		// As with AES, the random block is decrypted directly, so this result does not depend on
		// des_encrypt.
		des_decrypt(&c, a, in.data());
		DES_ecb_encrypt((const_DES_cblock *)in.data(), (DES_cblock *)b, &ks, DES_DECRYPT);
		ASSERT_EQ(0, memcmp(a, b, 8));
	}
}

TEST(Des, WeakKeysAreReportedButUsable)
{
	// DES ignores the low bit of each key byte. The all-zero key thus acts as 0101010101010101 and
	// is weak too, although no byte matches.
	struct {
		const char *key;
		int want;
	} cases[] = {
		{ "0101010101010101", -ENOKEY }, // weak
		{ "fefefefefefefefe", -ENOKEY },
		{ "e0e0e0e0f1f1f1f1", -ENOKEY },
		{ "1f1f1f1f0e0e0e0e", -ENOKEY },
		{ "011f011f010e010e", -ENOKEY }, // semi-weak
		{ "e0fee0fef1fef1fe", -ENOKEY },
		{ "01fe01fe01fe01fe", -ENOKEY },
		{ "00000000000000ff", 0 },	// neither
		{ "01011f1f01010e0e", 0 },	// possibly weak: not reported
		{ "0000000000000000", -ENOKEY }, // parity bits play no part
	};
	for (auto &c : cases) {
		auto k = hex(c.key);
		des_ctx ctx;
		EXPECT_EQ(des_expand_key(&ctx, k.data(), 8), c.want) << c.key;
		DES_key_schedule ks;
		DES_set_key_unchecked((const_DES_cblock *)k.data(), &ks);
		u8 in[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, a[8], b[8];
		// The schedule must be complete even after -ENOKEY, so that a caller may choose to go on
		// with a weak key. The comparison runs for every case to hold that.
		des_encrypt(&ctx, a, in);
		DES_ecb_encrypt((const_DES_cblock *)in, (DES_cblock *)b, &ks, DES_ENCRYPT);
		EXPECT_EQ(0, memcmp(a, b, 8)) << c.key;
	}
	des_ctx ctx;
	u8 k[9] = {};
	// A wrong length gives -EINVAL, distinct from the weak-key code, after which the context is
	// still usable.
	EXPECT_EQ(des_expand_key(&ctx, k, 7), -EINVAL);
	EXPECT_EQ(des_expand_key(&ctx, k, 9), -EINVAL);
}

TEST(Des3Ede, KeyChecksAndOpenSsl)
{
	std::mt19937 rng(17);
	auto a = random_bytes(rng, 8), b = random_bytes(rng, 8), c = random_bytes(rng, 8);
	auto cat = [](std::initializer_list<std::vector<u8>> parts) {
		std::vector<u8> v;
		for (auto &p : parts)
			v.insert(v.end(), p.begin(), p.end());
		return v;
	};
	des3_ede_ctx ctx;
	// Triple DES encrypts, decrypts and encrypts again. If two neighbouring keys are equal, those
	// two steps cancel and single DES is left, so a,b,b and a,a,c are refused. Equal outer keys,
	// a,b,a, do not cancel and are accepted.
	EXPECT_EQ(des3_ede_expand_key(&ctx, cat({ a, b, a }).data(), 24), 0);
	EXPECT_EQ(des3_ede_expand_key(&ctx, cat({ a, b, b }).data(), 24), -ENOKEY);
	EXPECT_EQ(des3_ede_expand_key(&ctx, cat({ a, a, c }).data(), 24), -ENOKEY);
	// The 16-byte two-key form is not taken. A caller has to repeat the first key to make 24
	// bytes, as in a,b,a above.
	EXPECT_EQ(des3_ede_expand_key(&ctx, cat({ a, b }).data(), 16), -EINVAL);

	for (int i = 0; i < 50; i++) {
		auto k = random_bytes(rng, 24), in = random_bytes(rng, 8);
		ASSERT_EQ(des3_ede_expand_key(&ctx, k.data(), 24), 0);
		DES_key_schedule k1, k2, k3;
		DES_set_key_unchecked((const_DES_cblock *)k.data(), &k1);
		DES_set_key_unchecked((const_DES_cblock *)(k.data() + 8), &k2);
		DES_set_key_unchecked((const_DES_cblock *)(k.data() + 16), &k3);
		u8 x[8], y[8];
		des3_ede_encrypt(&ctx, x, in.data());
		DES_ecb3_encrypt((const_DES_cblock *)in.data(), (DES_cblock *)y, &k1, &k2, &k3, DES_ENCRYPT);
		ASSERT_EQ(0, memcmp(x, y, 8));
		des3_ede_decrypt(&ctx, x, in.data());
		DES_ecb3_encrypt((const_DES_cblock *)in.data(), (DES_cblock *)y, &k1, &k2, &k3, DES_DECRYPT);
		ASSERT_EQ(0, memcmp(x, y, 8));
	}
}

// Lays out the 16-word state: four constants, eight key words, then four words from the 16 bytes
// at ctr_nonce. All are read little-endian, and word 12 is the block counter when the state goes
// to chacha_block.
static void chacha_init(u32 *st, const u8 *key, const u8 *ctr_nonce)
{
	st[0] = 0x61707865;
	st[1] = 0x3320646e;
	st[2] = 0x79622d32;
	st[3] = 0x6b206574;
	for (int i = 0; i < 8; i++)
		st[4 + i] = get_unaligned_le32(key + 4 * i);
	for (int i = 0; i < 4; i++)
		st[12 + i] = get_unaligned_le32(ctr_nonce + 4 * i);
}

TEST(Chacha, Rfc7539BlockVector)
{
	u8 key[32];
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	// The first group is the counter, little-endian, so it is 1. The other 12 bytes are the nonce.
	auto cn = hex("01000000 00000009 0000004a 00000000");
	u32 st[16];
	chacha_init(st, key, cn.data());
	u8 out[64];
	chacha_block(st, out, 20);
	EXPECT_EQ(std::vector<u8>(out, out + 64),
		  hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
	EXPECT_EQ(st[12], 2u);
	// The counter is 32 bits wide and wraps within word 12. A carry into word 13 would alter the
	// nonce.
	st[12] = 0xffffffff;
	st[13] = 7;
	chacha_block(st, out, 20);
	EXPECT_EQ(st[12], 0u);
	EXPECT_EQ(st[13], 7u);
}

TEST(Chacha, KeyStreamMatchesOpenSsl)
{
	std::mt19937 rng(18);
	for (int i = 0; i < 20; i++) {
		auto key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
		u32 st[16];
		chacha_init(st, key.data(), iv.data());
		std::vector<u8> ours(64 * 3);
		for (int b = 0; b < 3; b++)
			chacha_block(st, ours.data() + 64 * b, 20);
		// Encrypting zeros makes OpenSSL output its bare key stream. Its 16-byte IV is laid out as
		// chacha_init expects, counter first.
		std::vector<u8> zero(ours.size()), theirs(ours.size());
		EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
		int n;
		EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv.data());
		EVP_EncryptUpdate(c, theirs.data(), &n, zero.data(), (int)zero.size());
		EVP_CIPHER_CTX_free(c);
		// OpenSSL carries the counter into word 13; stay clear of the wrap.
		if (st[12] < 3)
			continue;
		ASSERT_EQ(ours, theirs);
	}
}

TEST(Chacha, HChachaIsThePermutedStateWithoutFeedForward)
{
	// XChaCha's published HChaCha20 vector.
	u8 key[32];
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	auto nonce = hex("000000090000004a0000000031415927");
	u32 st[16], sub[8];
	// For HChaCha all 16 bytes are nonce, and they fill words 12 to 15, counter position included.
	chacha_init(st, key, nonce.data());
	hchacha_block(st, sub, 20);
	u8 subkey[32];
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(sub[i], subkey + 4 * i);
	EXPECT_EQ(std::vector<u8>(subkey, subkey + 32),
		  hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));

	// For 12 rounds (XChaCha12): the block function's output minus the input state.
	for (int rounds : { 12, 20 }) {
		// chacha_block advances the counter in the state it is given, so it runs on a copy and st
		// keeps the input words for the subtraction below.
		u32 copy[16];
		memcpy(copy, st, sizeof(st));
		hchacha_block(st, sub, rounds);
		EXPECT_EQ(0, memcmp(copy, st, sizeof(st))); // no counter change
		u8 block[64];
		chacha_block(copy, block, rounds);
		// The subkey is words 0 to 3 and 12 to 15 of the permuted state, hence byte offset 48 (4 *
		// 12) for the second half. ChaCha adds the input state at the end, and unsigned
		// subtraction modulo 2^32 undoes that.
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(sub[i], get_unaligned_le32(block + 4 * i) - st[i]);
			EXPECT_EQ(sub[i + 4], get_unaligned_le32(block + 48 + 4 * i) - st[12 + i]);
		}
	}
}
