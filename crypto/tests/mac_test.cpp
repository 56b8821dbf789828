// The MAC templates and universal hashes: hmac over SHA-1/256/512 against OpenSSL's HMAC;
// cmac(aes) against RFC 4493 and OpenSSL's CMAC, cmac(des3_ede) against OpenSSL (the
// 64-bit constant); xcbc(aes) against RFC 3566; ghash against GCM's own numbers and its
// split and key rules; the GF(2^128) table products against the plain ones.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "peer_helpers.h"

#include <ombri/crypto/gf128mul.h>
#include <ombri/errno.h>

using namespace crypto_peer;

namespace {

// Checks the keyed hashes, looked up by algorithm name, and the GF(2^128) products against two
// kinds of reference: values computed by OpenSSL on the same input, and fixed vectors. A keyed
// test allocates a transform, sets a key, then compares a one-shot digest, a digest fed in pieces,
// or both, so that the buffering between updates is tested as well as the arithmetic. The fixture
// brings the machine up before each Mac test; the Gf128 tests call the multiplication functions
// directly and do without it. Random input comes from generators with fixed seeds, so a failing
// round repeats on the next run.
struct Mac : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// The buffer starts at OpenSSL's largest digest size and is cut to the length HMAC reports, 20
// bytes for SHA-1 for example, so one helper serves all three hashes.
bytes openssl_hmac(const EVP_MD *md, const bytes &key, const bytes &msg)
{
	bytes out(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	static const u8 none = 0;
	// An empty vector's data() may be null, so a zero-length key is passed as the address of a
	// real byte with length 0.
	HMAC(md, key.empty() ? &none : key.data(), (int)key.size(), msg.data(), msg.size(), out.data(), &len);
	out.resize(len);
	return out;
}

// Takes the name of a CBC cipher, which is how OpenSSL chooses the block cipher under CMAC. The
// result is cut to the tag length that comes back: 16 bytes for AES, 8 for triple DES. A failed
// step is recorded by EXPECT_EQ but does not stop the helper.
bytes openssl_cmac(const char *cipher, const bytes &key, const bytes &msg)
{
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	// A size of 0 makes OpenSSL measure the string itself, and the END entry terminates the list.
	// The cast is there because the constructor takes a non-const pointer.
	OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, (char *)cipher, 0),
				OSSL_PARAM_END};
	EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
	EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
	bytes out(16);
	size_t n = 0;
	EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
	out.resize(n);
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	return out;
}

TEST_F(Mac, HmacEqualsOpenSsl)
{
	std::mt19937 rng(400);
	struct {
		const char *name, *driver;
		const EVP_MD *(*md)();
	} cases[] = {
		{"hmac(sha1)", "hmac(sha1-generic)", EVP_sha1},
		{"hmac(sha256)", "hmac(sha256-generic)", EVP_sha256},
		{"hmac(sha512)", "hmac(sha512-generic)", EVP_sha512},
	};
	for (auto &c : cases) {
		shash_tfm t(c.name);
		ASSERT_TRUE(t.tfm) << c.name;
		EXPECT_STREQ(crypto_shash_driver_name(t.tfm), c.driver);
		// HMAC pads a key up to the hash's block size and hashes a longer one first. The block is
		// 64 bytes for SHA-1 and SHA-256 and 128 for SHA-512, so 64/65 and 128/129 sit on either
		// side of both limits: 65 is hashed for sha256 but only padded for sha512.
		for (size_t klen : {0ul, 64ul, 65ul, 100ul, 127ul, 128ul, 129ul, 200ul}) {
			bytes key = random_bytes(rng, klen);
			ASSERT_EQ(t.setkey(key), 0) << c.name << " " << klen;
			for (size_t n : {0ul, 1ul, 64ul, 129ul, (size_t)(rng() % 3000)}) {
				bytes msg = random_bytes(rng, n);
				bytes want = openssl_hmac(c.md(), key, msg);
				ASSERT_EQ(t.digest(msg), want) << c.name << " key " << klen << " length " << n;
				// The same message cut at random points must give the same tag, whatever is left
				// buffered between updates.
				ASSERT_EQ(t.in_pieces(msg, random_cuts(rng, n)), want) << c.name << " in pieces";
			}
		}
	}
	// RFC 4231 test case 2.
	shash_tfm t("hmac(sha256)");
	const char *key = "Jefe", *msg = "what do ya want for nothing?";
	// Four characters, without the string's terminating zero; the message is measured with strlen
	// for the same reason.
	ASSERT_EQ(t.setkey(bytes(key, key + 4)), 0);
	EXPECT_EQ(t.digest(bytes(msg, msg + strlen(msg))),
		  hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST_F(Mac, HmacExportImportAndNoKey)
{
	std::mt19937 rng(401);
	shash_tfm t("hmac(sha256)");
	{
		// The inner scope ends this descriptor, so the name desc can be declared again below once
		// a key is set.
		SHASH_DESC_ON_STACK(desc, t.tfm);
		desc->tfm = t.tfm;
		EXPECT_EQ(crypto_shash_init(desc), -ENOKEY) << "a keyed hash needs its key";
	}
	bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 300);
	ASSERT_EQ(t.setkey(key), 0);
	u8 state[HASH_MAX_STATESIZE];
	SHASH_DESC_ON_STACK(desc, t.tfm);
	desc->tfm = t.tfm;
	ASSERT_EQ(crypto_shash_init(desc), 0);
	// 100 bytes are one full 64-byte SHA-256 block and 36 left over, so the exported state has to
	// carry a partly filled block as well as the chaining value.
	ASSERT_EQ(crypto_shash_update(desc, msg.data(), 100), 0);
	ASSERT_EQ(crypto_shash_export(desc, state), 0);
	SHASH_DESC_ON_STACK(fresh, t.tfm);
	fresh->tfm = t.tfm;
	// Import takes the place of init here. Both descriptors point at the same keyed transform, and
	// the remaining 200 bytes finish the 300-byte message on the second one.
	ASSERT_EQ(crypto_shash_import(fresh, state), 0);
	u8 out[32];
	ASSERT_EQ(crypto_shash_finup(fresh, msg.data() + 100, 200, out), 0);
	EXPECT_EQ(bytes(out, out + 32), openssl_hmac(EVP_sha256(), key, msg));
}

TEST_F(Mac, CmacAesRfc4493AndOpenSsl)
{
	shash_tfm t("cmac(aes)");
	EXPECT_STREQ(crypto_shash_driver_name(t.tfm), "cmac(aes-generic)");
	bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
	ASSERT_EQ(t.setkey(key), 0);
	bytes m = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411"
		      "e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
	// CMAC treats a complete last block and an incomplete one with different subkeys. Lengths 16
	// and 64 end on a full block; 0 and 40 (two blocks and 8 bytes) take the padded path.
	struct {
		size_t len;
		const char *tag;
	} cases[] = {
		{0, "bb1d6929e95937287fa37d129b756746"},
		{16, "070a16b46b4d4144f79bdd9dd04a287c"},
		{40, "dfa66747de9ae63030ca32611497c827"},
		{64, "51f0bebf7e3b9d92fc49741779363cfe"},
	};
	std::mt19937 rng(402);
	for (auto &c : cases) {
		bytes msg(m.begin(), m.begin() + (long)c.len);
		EXPECT_EQ(t.digest(msg), hex(c.tag)) << c.len;
		EXPECT_EQ(t.in_pieces(msg, random_cuts(rng, c.len)), hex(c.tag)) << c.len << " in pieces";
	}
	for (int round = 0; round < 40; round++) {
		// Cycles through 16, 24 and 32 bytes; 24 gives the name "AES-192-CBC" below.
		size_t klen = 16 + 8 * (round % 3);
		// The first three rounds use 15, 16 and 17 bytes, one either side of a block and the block
		// itself; later rounds draw up to 1999.
		bytes k = random_bytes(rng, klen), msg = random_bytes(rng, round < 3 ? 15 + round : rng() % 2000);
		ASSERT_EQ(t.setkey(k), 0);
		std::string cipher = "AES-" + std::to_string(klen * 8) + "-CBC";
		ASSERT_EQ(t.in_pieces(msg, random_cuts(rng, msg.size())), openssl_cmac(cipher.c_str(), k, msg))
			<< klen << " " << msg.size();
	}
}

TEST_F(Mac, CmacDes3EqualsOpenSsl)
{
	std::mt19937 rng(403);
	shash_tfm t("cmac(des3_ede)");
	// The tag is as long as the cipher's block, so it is 8 bytes here and not 16.
	EXPECT_EQ(crypto_shash_digestsize(t.tfm), 8u);
	for (int round = 0; round < 40; round++) {
		// Rounds 0 to 3 use 7, 8, 9 and 10 bytes, around the 8-byte block.
		bytes k = random_bytes(rng, 24), msg = random_bytes(rng, round < 4 ? 7 + round : rng() % 1000);
		ASSERT_EQ(t.setkey(k), 0);
		ASSERT_EQ(t.in_pieces(msg, random_cuts(rng, msg.size())), openssl_cmac("DES-EDE3-CBC", k, msg))
			<< msg.size();
	}
}

TEST_F(Mac, XcbcAesRfc3566)
{
	shash_tfm t("xcbc(aes)");
	EXPECT_STREQ(crypto_shash_driver_name(t.tfm), "xcbc(aes-generic)");
	ASSERT_EQ(t.setkey(hex("000102030405060708090a0b0c0d0e0f")), 0);
	struct {
		size_t len;
		const char *mac;
	} cases[] = {
		{0, "75f0251d528ac01c4573dfd584d79f29"},  {3, "5b376580ae2f19afe7219ceef172756f"},
		{16, "d2a246fa349b68a79998a4394ff7a263"}, {20, "47f51b4564966215b8985c63055ed308"},
		{32, "f54f0ec8d2b9f3d36807734bd5283fd4"}, {34, "becbb3bccdb518a30677d5481fb6b4d8"},
	};
	std::mt19937 rng(404);
	for (auto &c : cases) {
		// The message is the bytes 00, 01, 02 and so on. Lengths 16 and 32 end on a full block,
		// while 0, 3, 20 and 34 need padding.
		bytes msg(c.len);
		for (size_t i = 0; i < c.len; i++)
			msg[i] = (u8)i;
		EXPECT_EQ(t.digest(msg), hex(c.mac)) << c.len;
		EXPECT_EQ(t.in_pieces(msg, random_cuts(rng, c.len)), hex(c.mac)) << c.len << " in pieces";
	}
	EXPECT_EQ(t.digest(bytes(1000)), hex("f0dafee895db30253761103b5d84528f"));
}

TEST_F(Mac, TemplatesRefuseWhatTheyCannotBuild)
{
	// The two errors tell the causes apart. -EINVAL means the inner algorithm was found but does
	// not fit: ghash and an inner hmac take keys of their own, and DES has an 8-byte block where
	// xcbc needs 16. -ENOENT means no inner algorithm of the needed kind has that name, as with a
	// hash called aes.
	struct {
		const char *name;
		int err;
	} cases[] = {
		{"hmac(hmac(sha256))", -EINVAL}, {"hmac(blake2b-256)", -EINVAL}, {"hmac(ghash)", -EINVAL},
		{"xcbc(des)", -EINVAL},		 {"xcbc(des3_ede)", -EINVAL},	 {"cmac(chacha20)", -ENOENT},
		{"hmac(aes)", -ENOENT},
	};
	for (auto &c : cases)
		EXPECT_EQ(create_as_manager(c.name, CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK), c.err) << c.name;
	// Both names build as hashes, so it is the requested type that causes the refusal.
	EXPECT_EQ(create_as_manager("hmac(sha256)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK), -EINVAL);
	EXPECT_EQ(create_as_manager("cmac(aes)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK), -EINVAL);
}

TEST_F(Mac, GhashVectorsSplitsAndKeys)
{
	shash_tfm t("ghash");
	EXPECT_STREQ(crypto_shash_driver_name(t.tfm), "ghash-generic");
	bytes h = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
	ASSERT_EQ(t.setkey(h), 0);
	EXPECT_EQ(t.digest({}), bytes(16)) << "nothing hashed";
	// GCM's test case 2: GHASH of the ciphertext and the length block.
	bytes c = hex("0388dace60b6a392f328c2b971b2fe78" "00000000000000000000000000000080");
	EXPECT_EQ(t.digest(c), hex("f38cbb1ad69223dcc3457ae5b6b0f885"));
	std::mt19937 rng(405);
	bytes msg = random_bytes(rng, 200);
	bytes whole = t.digest(msg);
	// Builds cuts of one repeated size with a shorter last piece: 15 gives thirteen pieces of 15
	// and one of 5, which add up to 200. Sizes 15 and 17 shift the block boundary at each update.
	for (size_t first : {1ul, 15ul, 16ul, 17ul}) {
		std::vector<size_t> cuts = {first};
		for (size_t at = first; at < msg.size();) {
			size_t piece = first < msg.size() - at ? first : msg.size() - at;
			cuts.push_back(piece);
			at += piece;
		}
		EXPECT_EQ(t.in_pieces(msg, cuts), whole) << first;
	}
	// A partial block counts with zeros after it.
	bytes shortm = random_bytes(rng, 20), padded = shortm;
	// 20 bytes grow to 32 with 12 zeros. The hash itself does not record the length, so the two
	// digests must agree.
	padded.resize(32);
	EXPECT_EQ(t.digest(shortm), t.digest(padded));
	for (size_t len : {0ul, 15ul, 17ul, 32ul}) {
		// The flag must be cleared first, or the bit left by the previous length would satisfy the
		// check below.
		crypto_shash_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
		bytes k(len, 1);
		EXPECT_EQ(crypto_shash_setkey(t.tfm, k.data(), (unsigned int)len), -EINVAL) << len;
		EXPECT_TRUE(crypto_shash_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << len;
	}
	// A refused key leaves the transform needing one.
	SHASH_DESC_ON_STACK(desc, t.tfm);
	desc->tfm = t.tfm;
	// The good key set earlier must not survive the refusals, so a caller that ignores the error
	// cannot go on hashing under the old key. Setting it again restores the earlier digest.
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	ASSERT_EQ(t.setkey(h), 0);
	EXPECT_EQ(t.digest(c), hex("f38cbb1ad69223dcc3457ae5b6b0f885"));
}

be128 random_be128(std::mt19937 &rng)
{
	be128 v;
	bytes b = random_bytes(rng, 16);
	memcpy(&v, b.data(), 16);
	return v;
}

bool same(const be128 &x, const be128 &y) { return !memcmp(&x, &y, sizeof(x)); }

TEST(Gf128, TableProductsEqualThePlainOnes)
{
	std::mt19937 rng(406);
	for (int round = 0; round < 50; round++) {
		be128 g = random_be128(rng), a = random_be128(rng);
		struct gf128mul_4k *lle = gf128mul_init_4k_lle(&g), *bbe = gf128mul_init_4k_bbe(&g);
		struct gf128mul_64k *big = gf128mul_init_64k_bbe(&g);
		ASSERT_TRUE(lle && bbe && big);
		// The products overwrite their first operand, so each method gets its own copy of a.
		be128 plain_lle = a, plain_bbe = a, t_lle = a, t_bbe = a, t_64k = a;
		gf128mul_lle(&plain_lle, &g);
		gf128mul_bbe(&plain_bbe, &g);
		gf128mul_4k_lle(&t_lle, lle);
		gf128mul_4k_bbe(&t_bbe, bbe);
		gf128mul_64k_bbe(&t_64k, big);
		EXPECT_TRUE(same(t_lle, plain_lle)) << round;
		EXPECT_TRUE(same(t_bbe, plain_bbe)) << round;
		// The 64k table uses the bbe order, so it is compared with the plain bbe product.
		EXPECT_TRUE(same(t_64k, plain_bbe)) << round;
		EXPECT_FALSE(same(plain_lle, plain_bbe)) << "the two orders are different fields' writings";
		gf128mul_free_4k(lle);
		gf128mul_free_4k(bbe);
		gf128mul_free_64k(big);
	}
}

TEST(Gf128, OneLeavesTheOperandAndX8CarriesIn)
{
	std::mt19937 rng(407);
	// The element one depends on the bit order: in lle the constant term is the top bit of the
	// first byte, 0x80, and in bbe it is the low bit of the last byte, 0x01.
	be128 one_lle = {}, one_bbe = {};
	((u8 *)&one_lle)[0] = 0x80;
	((u8 *)&one_bbe)[15] = 0x01;
	for (int round = 0; round < 10; round++) {
		be128 a = random_be128(rng);
		be128 r = a;
		gf128mul_lle(&r, &one_lle);
		EXPECT_TRUE(same(r, a)) << "lle, operand times one";
		// The operands are swapped to show that one is neutral on either side.
		r = one_lle;
		gf128mul_lle(&r, &a);
		EXPECT_TRUE(same(r, a)) << "lle, one times operand";
		r = a;
		gf128mul_bbe(&r, &one_bbe);
		EXPECT_TRUE(same(r, a)) << "bbe";
		struct gf128mul_4k *t = gf128mul_init_4k_lle(&one_lle);
		r = a;
		gf128mul_4k_lle(&r, t);
		EXPECT_TRUE(same(r, a)) << "4k lle";
		gf128mul_free_4k(t);
		t = gf128mul_init_4k_bbe(&one_bbe);
		r = a;
		gf128mul_4k_bbe(&r, t);
		EXPECT_TRUE(same(r, a)) << "4k bbe";
		gf128mul_free_4k(t);
		struct gf128mul_64k *big = gf128mul_init_64k_bbe(&one_bbe);
		r = a;
		gf128mul_64k_bbe(&r, big);
		EXPECT_TRUE(same(r, a)) << "64k bbe";
		gf128mul_free_64k(big);
	}
	// In ble order, bit 0 of byte 15 is x^120. Multiplying by x^8 gives x^128, which reduces to
	// x^7 + x^2 + x + 1, hence 0x87 in byte 0 and zeros elsewhere.
	le128 x = {}, y;
	((u8 *)&x)[15] = 0x01;
	gf128mul_x8_ble(&y, &x);
	bytes want(16);
	want[0] = 0x87;
	EXPECT_EQ(bytes((u8 *)&y, (u8 *)&y + 16), want);
	// The reduction tables' stated entries.
	EXPECT_EQ(gf128mul_x8_reduce_be[1], 0x0087);
	// Index 0x80 is x^7, so the entry is 0x87 shifted left by 7: 0x4380.
	EXPECT_EQ(gf128mul_x8_reduce_be[0x80], 0x4380);
	EXPECT_EQ(gf128mul_x8_reduce_be[0xff], 0x7d7d);
	// The le entries are the be ones with all 16 bits reversed and the index bits reversed too:
	// be[0x80] = 0x4380 becomes le[1] = 0x01c2, and be[1] = 0x0087 becomes le[0x80] = 0xe100.
	EXPECT_EQ(gf128mul_x8_reduce_le[1], 0x01c2);
	EXPECT_EQ(gf128mul_x8_reduce_le[0x80], 0xe100);
	EXPECT_EQ(gf128mul_x8_reduce_le[0xff], 0xbebe);
}

} // namespace
