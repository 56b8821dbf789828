// The block-mode templates over "aes-generic" against OpenSSL on random keys, IVs and
// lengths, with source and destination scattered at odd offsets across pages and in place:
// ecb, cbc and ctr; cts(cbc(aes)) against OpenSSL's CS3 ciphertext stealing; xts(aes)
// against OpenSSL's XTS and the IEEE 1619 vectors; rfc3686(ctr(aes)) against the RFC 3686
// vectors; and the refusals of keys, lengths and inner algorithms.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "peer_helpers.h"

#include <ombri/crypto/aes.h>
#include <ombri/errno.h>

using namespace crypto_peer;

namespace {

// Runs the block-mode templates through the skcipher interface and compares their output with
// OpenSSL or with published vectors, then mostly decrypts back to the plaintext. The crypt helper
// takes the IV by reference and may change it, so tests that need the starting IV again keep a
// copy, and the chaining tests rely on the change. The layout argument switches between separate
// and in-place buffers, and an error pointer is passed where a refusal is expected. The last test
// registers ciphers with unusual block sizes to see which templates accept them.
struct Mode : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// The reference side, used for both directions. The output has 64 spare bytes and is cut to what
// update and final together wrote. cts_mode is only needed for the ciphertext-stealing cipher.
bytes evp_crypt(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc,
		const char *cts_mode = nullptr)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	bytes out(in.size() + 64);
	int n = 0, m = 0;
	// Two END entries make an empty list; when a CTS mode is given it replaces the first, and the
	// second still terminates the list.
	OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
	if (cts_mode)
		params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, (char *)cts_mode, 0);
	// An empty IV, as ECB uses, is passed as null.
	EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, params), 1);
	// OpenSSL pads block modes by default, which would add a whole block to input that is already
	// a multiple of 16. With padding off, the lengths match the templates'.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
	out.resize((size_t)(n + m));
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

// Builds a name such as "AES-256-CTR" from a 32-byte key length. The returned cipher belongs to
// OpenSSL and is not freed, unlike the one fetched in the CTS test.
const EVP_CIPHER *aes_of(const char *mode, size_t klen)
{
	std::string name = "AES-" + std::to_string(klen * 8) + "-" + mode;
	return EVP_get_cipherbyname(name.c_str());
}

TEST_F(Mode, TemplatesOverAesHaveTheirNames)
{
	// ctr and rfc3686 report a block size of 1 because they accept any length, while the chunk
	// size stays 16, the unit in which keystream is made. rfc3686 takes an 8-byte IV because the
	// other 8 bytes of the counter block are the nonce and the counter.
	struct {
		const char *name, *driver;
		unsigned int ivsize, blocksize, chunksize;
	} cases[] = {
		{"ecb(aes)", "ecb(aes-generic)", 0, 16, 16},
		{"cbc(aes)", "cbc(aes-generic)", 16, 16, 16},
		{"ctr(aes)", "ctr(aes-generic)", 16, 1, 16},
		{"cts(cbc(aes))", "cts(cbc(aes-generic))", 16, 16, 16},
		{"xts(aes)", "xts(ecb(aes-generic))", 16, 16, 16},
		{"rfc3686(ctr(aes))", "rfc3686(ctr(aes-generic))", 8, 1, 16},
		{"cbc(des3_ede)", "cbc(des3_ede-generic)", 8, 8, 8},
	};
	for (auto &c : cases) {
		skcipher_tfm t(c.name);
		ASSERT_TRUE(t.tfm) << c.name;
		EXPECT_STREQ(t.driver(), c.driver) << c.name;
		EXPECT_EQ(crypto_skcipher_ivsize(t.tfm), c.ivsize) << c.name;
		EXPECT_EQ(crypto_skcipher_blocksize(t.tfm), c.blocksize) << c.name;
		EXPECT_EQ(crypto_skcipher_chunksize(t.tfm), c.chunksize) << c.name;
	}
	skcipher_tfm x("xts(aes)");
	// The algorithm keeps the name it was asked for, although the driver name shows that it is
	// built on ecb.
	EXPECT_STREQ(crypto_tfm_alg_name(crypto_skcipher_tfm(x.tfm)), "xts(aes)");
	// XTS takes two AES keys of equal size, so the range is 2 x 16 to 2 x 32 bytes.
	EXPECT_EQ(crypto_skcipher_alg(x.tfm)->min_keysize, 32u);
	EXPECT_EQ(crypto_skcipher_alg(x.tfm)->max_keysize, 64u);
	EXPECT_EQ(crypto_skcipher_alg(x.tfm)->walksize, 16u);
	skcipher_tfm r("rfc3686(ctr(aes))");
	// The AES key is followed by a 4-byte nonce: 16 + 4 and 32 + 4.
	EXPECT_EQ(crypto_skcipher_alg(r.tfm)->min_keysize, 20u);
	EXPECT_EQ(crypto_skcipher_alg(r.tfm)->max_keysize, 36u);
}

TEST_F(Mode, EcbCbcCtrEqualOpenSsl)
{
	std::mt19937 rng(300);
	for (const char *mode : {"ecb", "cbc", "ctr"}) {
		std::string name = std::string(mode) + "(aes)";
		skcipher_tfm t(name.c_str());
		std::string upper = mode;
		// Subtracting 32 turns an ASCII lower-case letter into its capital, so "cbc" becomes the
		// "CBC" that aes_of puts in the name. It holds for letters only.
		for (auto &ch : upper)
			ch = (char)(ch - 32);
		for (int round = 0; round < 30; round++) {
			size_t klen = 16 + 8 * (round % 3);
			// strcmp is nonzero for ecb and cbc, which get whole blocks from 16 to 4800 bytes; ctr
			// gets any length from 1 to 4800. Round 0 then forces the smallest case, one block or
			// one byte.
			size_t n = strcmp(mode, "ctr") ? 16 * (1 + rng() % 300) : 1 + rng() % 4800;
			if (round == 0)
				n = strcmp(mode, "ctr") ? 16 : 1;
			bytes key = random_bytes(rng, klen), iv = random_bytes(rng, strcmp(mode, "ecb") ? 16 : 0),
			      data = random_bytes(rng, n);
			ASSERT_EQ(t.setkey(key), 0);
			bytes want = evp_crypt(aes_of(upper.c_str(), klen), key, iv, data, true);
			bytes v = iv;
			// Odd rounds encrypt in place and decrypt into a separate buffer, even rounds the
			// other way round.
			ASSERT_EQ(t.crypt(true, data, v, rng, round % 2 ? IN_PLACE : SEPARATE), want) << name << " " << n;
			if (!strcmp(mode, "cbc"))
				EXPECT_EQ(v, bytes(want.end() - 16, want.end())) << "the IV ends as the last ciphertext block";
			v = iv;
			ASSERT_EQ(t.crypt(false, want, v, rng, round % 2 ? SEPARATE : IN_PLACE), data) << name << " " << n;
		}
	}
}

TEST_F(Mode, CbcChainsAcrossRequests)
{
	std::mt19937 rng(301);
	skcipher_tfm t("cbc(aes)");
	bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), data = random_bytes(rng, 160);
	ASSERT_EQ(t.setkey(key), 0);
	bytes want = evp_crypt(EVP_aes_128_cbc(), key, iv, data, true);
	bytes v = iv;
	// v is not reset between the two calls: the IV left by the first 64 bytes is what makes the
	// next 96 continue the same chain, as if all 160 had been one request.
	bytes a = t.crypt(true, bytes(data.begin(), data.begin() + 64), v, rng, SEPARATE);
	bytes b = t.crypt(true, bytes(data.begin() + 64, data.end()), v, rng, IN_PLACE);
	a.insert(a.end(), b.begin(), b.end());
	EXPECT_EQ(a, want);
	// Decryption chains the same way, in place too.
	v = iv;
	// The split is at 96 here, not 64, so decryption does not depend on where the encrypting
	// requests were divided.
	bytes p = t.crypt(false, bytes(want.begin(), want.begin() + 96), v, rng, IN_PLACE);
	bytes q = t.crypt(false, bytes(want.begin() + 96, want.end()), v, rng, SEPARATE);
	p.insert(p.end(), q.begin(), q.end());
	EXPECT_EQ(p, data);
}

TEST_F(Mode, CtrCounterSteps)
{
	std::mt19937 rng(302);
	skcipher_tfm t("ctr(aes)");
	ASSERT_EQ(t.setkey(bytes(16, 0x2b)), 0);
	// The counter is a 128-bit big-endian number that advances once per block begun: 17 bytes
	// count as two, so 0f ends as 11. The later rows carry from the low 64 bits into the high ones
	// and wrap past the largest value to zero.
	struct {
		size_t len;
		const char *iv, *after;
	} cases[] = {
		{5, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e10"},
		{16, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e10"},
		{17, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e11"},
		{32, "0000000000000000ffffffffffffffff", "00000000000000010000000000000001"},
		{16, "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
		{20, "fffffffffffffffffffffffffffffffe", "00000000000000000000000000000000"},
	};
	for (auto &c : cases) {
		bytes iv = hex(c.iv), data = random_bytes(rng, c.len);
		// OpenSSL's answer is computed first, because the crypt call below overwrites iv with the
		// advanced counter.
		bytes want = evp_crypt(EVP_aes_128_ctr(), bytes(16, 0x2b), iv, data, true);
		bytes out = t.crypt(true, data, iv, rng, SEPARATE);
		EXPECT_EQ(out, want) << c.len << " " << c.iv;
		EXPECT_EQ(out.size(), c.len);
		EXPECT_EQ(iv, hex(c.after)) << c.len << " " << c.iv;
	}
	// SP 800-38A F.5.1, the first block.
	bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
	ASSERT_EQ(t.setkey(key), 0);
	EXPECT_EQ(t.crypt(true, hex("6bc1bee22e409f96e93d7e117393172a"), iv, rng, IN_PLACE),
		  hex("874d6191b620e3261bef6864990db6ce"));
}

TEST_F(Mode, CtsEqualsOpenSslCs3)
{
	std::mt19937 rng(303);
	skcipher_tfm cts("cts(cbc(aes))"), cbc("cbc(aes)");
	// A fetched cipher is owned by the caller, so it is freed after the loop.
	EVP_CIPHER *peer = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr);
	ASSERT_TRUE(peer);
	// Steps one byte at a time, so each possible length of the last block occurs several times,
	// from a single block up to 100 bytes.
	for (size_t n = 16; n <= 100; n++) {
		bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), data = random_bytes(rng, n);
		ASSERT_EQ(cts.setkey(key), 0);
		bytes want = evp_crypt(peer, key, iv, data, true, "CS3");
		bytes v = iv;
		ASSERT_EQ(cts.crypt(true, data, v, rng, n % 2 ? IN_PLACE : SEPARATE), want) << n;
		v = iv;
		ASSERT_EQ(cts.crypt(false, want, v, rng, n % 2 ? SEPARATE : IN_PLACE), data) << n;
		// CS3 swaps the last two blocks even when the length is a multiple of 16. A single block
		// has nothing to swap with, so it must equal plain CBC.
		if (n == 16) {
			ASSERT_EQ(cbc.setkey(key), 0);
			v = iv;
			EXPECT_EQ(cbc.crypt(true, data, v, rng, SEPARATE), want) << "one block is plain CBC";
		}
	}
	EVP_CIPHER_free(peer);
	// Shorter than one block.
	for (size_t n : {1ul, 15ul}) {
		bytes iv(16);
		int err = 0;
		cts.crypt(true, bytes(n), iv, rng, SEPARATE, &err);
		EXPECT_EQ(err, -EINVAL) << n;
		cts.crypt(false, bytes(n), iv, rng, SEPARATE, &err);
		EXPECT_EQ(err, -EINVAL) << n;
	}
}

TEST_F(Mode, XtsEqualsOpenSsl)
{
	std::mt19937 rng(304);
	skcipher_tfm t("xts(aes)");
	// Lengths that are not multiples of 16 exercise stealing: 17 and 4081 leave one byte over, 31,
	// 47 and 4095 leave fifteen. The random ones fall between 16 and 4096.
	std::vector<size_t> lengths = {16, 17, 31, 32, 33, 47, 512, 4096, 4095, 4081};
	for (int i = 0; i < 30; i++)
		lengths.push_back(16 + rng() % 4081);
	int round = 0;
	for (size_t n : lengths) {
		// Even rounds use 32 bytes, which is AES-128 with two keys, and odd rounds 64 bytes for
		// AES-256.
		size_t klen = round % 2 ? 64 : 32;
		bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16), data = random_bytes(rng, n);
		ASSERT_EQ(t.setkey(key), 0);
		bytes want = evp_crypt(klen == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts(), key, iv, data, true);
		bytes v = iv;
		// The remainder of round by 3 picks the layout: 0 encrypts in place, 1 decrypts in place,
		// and 2 uses separate buffers both ways.
		ASSERT_EQ(t.crypt(true, data, v, rng, round % 3 ? SEPARATE : IN_PLACE), want) << klen << " " << n;
		v = iv;
		ASSERT_EQ(t.crypt(false, want, v, rng, round % 3 == 1 ? IN_PLACE : SEPARATE), data) << klen << " " << n;
		round++;
	}
}

TEST_F(Mode, XtsIeee1619Vectors)
{
	std::mt19937 rng(305);
	skcipher_tfm t("xts(aes)");
	struct {
		const char *key1, *key2, *tweak, *pt, *ct;
	} cases[] = {
		// Vectors 1, 2 and 15 (one stolen byte).
		{"00000000000000000000000000000000", "00000000000000000000000000000000", "00",
		 "0000000000000000000000000000000000000000000000000000000000000000",
		 "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
		{"11111111111111111111111111111111", "22222222222222222222222222222222", "3333333333",
		 "4444444444444444444444444444444444444444444444444444444444444444",
		 "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
		{"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a78563412",
		 "000102030405060708090a0b0c0d0e0f10", "6c1625db4671522d3d7599601de7ca09ed"},
	};
	for (auto &c : cases) {
		// The data key comes first and the tweak key second, joined into the single key that
		// setkey expects.
		bytes key = hex(c.key1), k2 = hex(c.key2);
		key.insert(key.end(), k2.begin(), k2.end());
		bytes iv = hex(c.tweak);
		// The tweak is a data-unit number with its lowest byte first, so the missing high bytes
		// are zeros at the end: 9a78563412 stands for 0x123456789a.
		iv.resize(16);
		bytes pt = hex(c.pt), ct = hex(c.ct);
		// OpenSSL refuses equal key halves.
		if (strcmp(c.key1, c.key2))
			EXPECT_EQ(evp_crypt(EVP_aes_128_xts(), key, iv, pt, true), ct) << c.ct << ": the vector itself";
		ASSERT_EQ(t.setkey(key), 0);
		bytes v = iv;
		EXPECT_EQ(t.crypt(true, pt, v, rng, SEPARATE), ct) << c.ct;
		v = iv;
		EXPECT_EQ(t.crypt(false, ct, v, rng, IN_PLACE), pt) << c.ct;
	}
	// Vector 4: a 512-byte data unit, its first and last 16 bytes.
	bytes key = hex("2718281828459045235360287471352631415926535897932384626433832795"), iv(16), pt(512);
	iv[0] = 0;
	for (size_t i = 0; i < 512; i++)
		pt[i] = (u8)i;
	ASSERT_EQ(t.setkey(key), 0);
	bytes ct = t.crypt(true, pt, iv, rng, SEPARATE);
	EXPECT_EQ(bytes(ct.begin(), ct.begin() + 16), hex("27a7479befa1d476489f308cd4cfa6e2"));
	// The stated vector checks only the first block; the comparison with OpenSSL covers all 512
	// bytes. It passes a new bytes(16) because iv went into crypt by reference.
	EXPECT_EQ(ct, evp_crypt(EVP_aes_128_xts(), key, bytes(16), pt, true));
}

TEST_F(Mode, XtsKeysAndShortMessages)
{
	std::mt19937 rng(306);
	skcipher_tfm t("xts(aes)");
	// Odd lengths cannot be divided into two equal keys. The result flags are cleared on each pass
	// so that the bad-length bit comes from that pass's call.
	for (size_t len : {31ul, 33ul, 63ul, 65ul}) {
		crypto_skcipher_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
		EXPECT_EQ(t.setkey(random_bytes(rng, len)), -EINVAL) << len;
		EXPECT_TRUE(crypto_skcipher_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << len;
	}
	// 40 bytes: two halves of 20, which AES refuses.
	EXPECT_EQ(t.setkey(random_bytes(rng, 40)), -EINVAL);
	bytes half = random_bytes(rng, 32), same = half;
	same.insert(same.end(), half.begin(), half.end());
	EXPECT_EQ(t.setkey(same), 0) << "equal halves, weak keys allowed";
	// Equal halves were accepted just above; with this request flag set the same key must be
	// refused and reported as weak.
	crypto_skcipher_set_flags(t.tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	crypto_skcipher_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
	EXPECT_EQ(t.setkey(same), -EINVAL);
	EXPECT_TRUE(crypto_skcipher_get_flags(t.tfm) & CRYPTO_TFM_RES_WEAK_KEY);
	// The last byte of the second half is the last one a comparison of the halves reaches. The
	// forbidding flag is still set, so acceptance shows that the whole half is compared.
	same[63] ^= 1;
	EXPECT_EQ(t.setkey(same), 0) << "halves differing in the last byte";
	// XTS needs at least one full block, even though longer messages may end in a partial one.
	for (size_t n : {0ul, 1ul, 15ul}) {
		bytes iv(16);
		int err = 0;
		t.crypt(true, bytes(n), iv, rng, SEPARATE, &err);
		EXPECT_EQ(err, -EINVAL) << n;
	}
	// The tweak's doubling carries bit 127 into 0x87: a two-block message whose IV makes
	// the first tweak's top bit set (found against the peer, not stated).
	bytes key = random_bytes(rng, 32);
	ASSERT_EQ(t.setkey(key), 0);
	// 48 bytes are three blocks, so the tweak is doubled twice in each message. About half of all
	// tweaks have the top bit set, so eight random IVs make a carry very likely.
	for (int i = 0; i < 8; i++) {
		bytes iv = random_bytes(rng, 16), data = random_bytes(rng, 48);
		bytes want = evp_crypt(EVP_aes_128_xts(), key, iv, data, true);
		EXPECT_EQ(t.crypt(true, data, iv, rng, SEPARATE), want);
	}
}

TEST_F(Mode, Rfc3686Vectors)
{
	std::mt19937 rng(307);
	skcipher_tfm t("rfc3686(ctr(aes))");
	struct {
		const char *key, *nonce, *iv, *pt, *ct;
	} cases[] = {
		// Test vectors 1 and 2 of RFC 3686.
		{"ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
		 "e4095d4fb7a7b3792d6175a3261311b8"},
		{"7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b",
		 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		 "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
	};
	for (auto &c : cases) {
		bytes key = hex(c.key), nonce = hex(c.nonce);
		// The nonce goes after the AES key, giving 20 bytes; the template has to take the last 4
		// off again before keying the inner cipher.
		bytes full = key;
		full.insert(full.end(), nonce.begin(), nonce.end());
		ASSERT_EQ(t.setkey(full), 0);
		bytes iv = hex(c.iv);
		EXPECT_EQ(t.crypt(true, hex(c.pt), iv, rng, SEPARATE), hex(c.ct)) << c.ct;
		EXPECT_EQ(iv, hex(c.iv)) << "the caller's IV is left alone";
		// The counter block: nonce, IV, then 1.
		bytes block = nonce;
		bytes ivb = hex(c.iv);
		block.insert(block.end(), ivb.begin(), ivb.end());
		bytes one = {0, 0, 0, 1};
		block.insert(block.end(), one.begin(), one.end());
		// Plain CTR with the block assembled by hand, 4 bytes of nonce, 8 of IV and a big-endian
		// 1, must give the same ciphertext, which confirms the layout and that the counter starts
		// at 1 and not 0.
		EXPECT_EQ(evp_crypt(EVP_aes_128_ctr(), key, block, hex(c.pt), true), hex(c.ct));
	}
	// Fewer than 4 bytes cannot even hold the nonce, so the refusal comes before there is an inner
	// key to set.
	for (size_t len : {0ul, 1ul, 3ul}) {
		bytes k(len, 0x11);
		EXPECT_EQ(crypto_skcipher_setkey(t.tfm, len ? k.data() : nullptr, (unsigned int)len), -EINVAL) << len;
	}
	// A key of 4 bytes reaches the inner cipher as an empty key, which AES refuses.
	EXPECT_EQ(t.setkey(bytes(4, 1)), -EINVAL);
}

TEST_F(Mode, EcbAndCbcRefuseAPartialBlock)
{
	std::mt19937 rng(308);
	for (const char *name : {"ecb(aes)", "cbc(aes)"}) {
		skcipher_tfm t(name);
		ASSERT_EQ(t.setkey(bytes(16, 3)), 0);
		// 17, 100 and 4097 bytes contain whole blocks before the partial one, so the error must
		// also be reported when part of the data could have been processed.
		for (size_t n : {1ul, 15ul, 17ul, 100ul, 4097ul}) {
			bytes iv(16);
			int err = 0;
			t.crypt(true, bytes(n), iv, rng, n % 2 ? SEPARATE : IN_PLACE, &err);
			EXPECT_EQ(err, -EINVAL) << name << " " << n;
			t.crypt(false, bytes(n), iv, rng, SEPARATE, &err);
			EXPECT_EQ(err, -EINVAL) << name << " " << n;
		}
	}
}

TEST_F(Mode, InnerAlgorithmsThatDoNotFit)
{
	// A 12-byte block is no power of two for cbc, and a multiple of four that ctr takes;
	// a 2-byte block is too small a counter.
	auto twelve = crypto_test::test_cipher("twelve", "twelve-test", 100);
	twelve->cra_blocksize = 12;
	auto two = crypto_test::test_cipher("two", "two-test", 100);
	two->cra_blocksize = 2;
	auto big = crypto_test::test_cipher("big", "big-test", 100);
	big->cra_blocksize = 24;
	run_task([&] {
		EXPECT_EQ(crypto_register_alg(twelve.get()), 0);
		EXPECT_EQ(crypto_register_alg(two.get()), 0);
		EXPECT_EQ(crypto_register_alg(big.get()), -EINVAL) << "a single-block cipher's block is at most 16";
	});
	// cts needs a cbc inside and rfc3686 a ctr, so other modes give -EINVAL. xts wants a 16-byte
	// block in ecb, which rules out des and ctr(aes). cbc(big) is -ENOENT because big was refused
	// at registration and so cannot be found.
	struct {
		const char *name;
		int err;
	} cases[] = {
		{"cbc(twelve)", -EINVAL}, {"ctr(twelve)", 0},	     {"ctr(two)", -EINVAL},
		{"cbc(big)", -ENOENT},	  {"cts(ecb(aes))", -EINVAL}, {"cts(ctr(aes))", -EINVAL},
		{"xts(des)", -EINVAL},	  {"xts(ctr(aes))", -EINVAL}, {"rfc3686(cbc(aes))", -EINVAL},
		{"rfc3686(ecb(aes))", -EINVAL}, {"cbc(sha256)", -ENOENT},
	};
	for (auto &c : cases) {
		// Building the template directly shows the precise error, while an ordinary lookup by name
		// reports -ENOENT for any of these failures. That is why the two checks expect different
		// values.
		EXPECT_EQ(create_as_manager(c.name, CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK), c.err) << c.name;
		skcipher_tfm t(c.name, false);
		EXPECT_EQ(t.alloc_err, c.err ? -ENOENT : 0) << c.name << ": the user's lookup";
	}
	// A template asked for another type refuses.
	EXPECT_EQ(create_as_manager("cbc(aes)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
	EXPECT_EQ(create_as_manager("xts(aes)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
	// The registered ciphers are local to this test, so they must leave the registry before they
	// go out of scope. big was never registered and needs no removal.
	run_task([&] {
		crypto_unregister_alg(twelve.get());
		crypto_unregister_alg(two.get());
	});
}

} // namespace
