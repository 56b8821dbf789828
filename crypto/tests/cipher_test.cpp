// The single-block ciphers, the ChaCha stream ciphers and Poly1305 against their peers:
// "aes-generic" against the FIPS-197 vectors and OpenSSL's AES on random keys, its round
// tables entry by entry; DES and Triple-DES against OpenSSL and their weak-key rule;
// "chacha20" against OpenSSL over scattered buffers, "xchacha20" against pycryptodome and
// "xchacha12" against the ChaCha model; "poly1305" against OpenSSL's MAC with the key
// and message arriving in pieces.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "crypto_peer_vectors.h"
#include "peer_helpers.h"

#include <ombri/crypto/aes.h>
#include <ombri/crypto/des.h>
#include <ombri/crypto/poly1305.h>
#include <ombri/errno.h>

using namespace crypto_peer;

namespace {

// Compares ciphers and a MAC with results computed elsewhere: OpenSSL through evp_crypt and
// openssl_poly1305, published vectors, and rows generated beforehand. Random inputs come from
// generators with fixed seeds, so a failing round repeats with the same bytes. Where a test
// decrypts, it starts from the expected ciphertext rather than from the transform's own output, so
// an error made the same way in both directions still shows. SetUp calls machine_up ahead of each
// test body, before any transform is opened.
struct Cipher : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// OpenSSL over a whole buffer, no padding.
bytes evp_crypt(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	// The slack leaves room for the extra block that an EVP update may write; the resize below
	// cuts the buffer to the n + m bytes produced.
	bytes out(in.size() + 64);
	int n = 0, m = 0;
	EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0), 1);
	// Without this a 16-byte block would come back as 32 bytes. With padding off, a block cipher's
	// final step fails on a partial block, so callers must pass whole blocks in those modes.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
	out.resize((size_t)(n + m));
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

TEST_F(Cipher, AesFips197AppendixVectors)
{
	const bytes pt = hex("00112233445566778899aabbccddeeff");
	struct {
		const char *key, *ct;
	} cases[] = {
		{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
		// Appendix B.
		{"2b7e151628aed2a6abf7158809cf4f3c", "3925841d02dc09fbdc118597196a0b32"},
	};
	block_tfm t("aes");
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(t.tfm)), "aes-generic");
	for (auto &c : cases) {
		ASSERT_EQ(t.setkey(hex(c.key)), 0);
		// The Appendix B row has its own plaintext. It is told apart by a 32-digit key starting
		// with '2', as the other 128-bit key starts with '0'; a new row whose key fits both
		// conditions would get the wrong input.
		bytes in = strlen(c.key) == 32 && c.key[0] == '2' ? hex("3243f6a8885a308d313198a2e0370734") : pt;
		EXPECT_EQ(t.one(true, in), hex(c.ct)) << c.key;
		EXPECT_EQ(t.one(false, hex(c.ct)), in) << c.key;
	}
}

TEST_F(Cipher, AesEqualsOpenSslOnRandomKeys)
{
	std::mt19937 rng(200);
	block_tfm t("aes");
	const EVP_CIPHER *peers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
	for (int round = 0; round < 60; round++) {
		// Rounds cycle through 16, 24 and 32 bytes, and peers is indexed by the same remainder, so
		// the order of that array must follow the key sizes.
		size_t klen = 16 + 8 * (round % 3);
		bytes key = random_bytes(rng, klen), block = random_bytes(rng, 16);
		ASSERT_EQ(t.setkey(key), 0);
		bytes want = evp_crypt(peers[round % 3], key, {}, block, true);
		ASSERT_EQ(t.one(true, block), want) << klen;
		ASSERT_EQ(t.one(false, want), block) << klen;
	}
}

TEST_F(Cipher, AesKeyLengths)
{
	block_tfm t("aes");
	std::mt19937 rng(201);
	for (size_t len : {15ul, 17ul, 20ul, 23ul, 25ul, 31ul, 33ul}) {
		crypto_cipher_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
		bytes key = random_bytes(rng, len);
		EXPECT_EQ(t.setkey(key), -EINVAL) << len;
		EXPECT_TRUE(crypto_cipher_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << len;
	}
	for (size_t len : {16ul, 24ul, 32ul}) {
		EXPECT_EQ(t.setkey(random_bytes(rng, len)), 0) << len;
		// The flag is still set from the refused 33-byte key when the 16-byte one is tried, and
		// nothing clears it in between. This therefore also checks that a successful setkey
		// removes an old BAD_KEY_LEN.
		EXPECT_FALSE(crypto_cipher_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << len;
	}
}

TEST_F(Cipher, AesRoundTables)
{
	// Entries 0, 1, 0x53 and 0xff of each table and two of its rotations.
	struct {
		unsigned int x;
		u32 ft0, ft1, ft3, it0, it2;
	} cases[] = {
		{0x00, 0xa56363c6, 0x6363c6a5, 0xc6a56363, 0x50a7f451, 0xf45150a7},
		{0x01, 0x847c7cf8, 0x7c7cf884, 0xf8847c7c, 0x5365417e, 0x417e5365},
		{0x53, 0x2cededc1, 0xededc12c, 0xc12ceded, 0x46bde64d, 0xe64d46bd},
		{0xff, 0x3a16162c, 0x16162c3a, 0x2c3a1616, 0x4257b8d0, 0xb8d04257},
	};
	for (auto &c : cases) {
		// Table k holds the words of table 0 rotated left by 8k bits: 0xa56363c6 becomes
		// 0x6363c6a5 in table 1 and 0xc6a56363 in table 3. The inverse tables follow the same
		// rule, so 0x50a7f451 becomes 0xf45150a7 in table 2.
		EXPECT_EQ(crypto_ft_tab[0][c.x], c.ft0) << c.x;
		EXPECT_EQ(crypto_ft_tab[1][c.x], c.ft1) << c.x;
		EXPECT_EQ(crypto_ft_tab[3][c.x], c.ft3) << c.x;
		EXPECT_EQ(crypto_it_tab[0][c.x], c.it0) << c.x;
		EXPECT_EQ(crypto_it_tab[2][c.x], c.it2) << c.x;
	}
}

struct legacy_provider {
	OSSL_PROVIDER *legacy, *def;
	// Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
	// is loaded here too. The legacy one may be absent, which leaves a null pointer for the test
	// to assert on.
	legacy_provider() : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), def(OSSL_PROVIDER_load(nullptr, "default")) {}
	~legacy_provider()
	{
		if (legacy)
			OSSL_PROVIDER_unload(legacy);
		OSSL_PROVIDER_unload(def);
	}
};

TEST_F(Cipher, DesAndTripleDesEqualOpenSsl)
{
	legacy_provider lp;
	ASSERT_TRUE(lp.legacy) << "OpenSSL's legacy provider has single DES";
	std::mt19937 rng(202);
	for (auto [name, klen] : {std::pair{"des", 8ul}, std::pair{"des3_ede", 24ul}}) {
		block_tfm t(name);
		EVP_CIPHER *peer = EVP_CIPHER_fetch(nullptr, klen == 8 ? "DES-ECB" : "DES-EDE3-ECB", nullptr);
		ASSERT_TRUE(peer) << name;
		for (int round = 0; round < 40; round++) {
			bytes key = random_bytes(rng, klen), block = random_bytes(rng, 8);
			// Random keys have arbitrary parity bits. DES ignores the lowest bit of each key byte,
			// so they need no adjusting for the two sides to agree.
			ASSERT_EQ(t.setkey(key), 0);
			bytes want = evp_crypt(peer, key, {}, block, true);
			ASSERT_EQ(t.one(true, block), want) << name;
			ASSERT_EQ(t.one(false, want), block) << name;
		}
		EVP_CIPHER_free(peer);
	}
	// FIPS 46-3's known answer of the classic key.
	block_tfm d("des");
	ASSERT_EQ(d.setkey(hex("133457799bbcdff1")), 0);
	EXPECT_EQ(d.one(true, hex("0123456789abcdef")), hex("85e813540f0ab405"));
}

TEST_F(Cipher, DesWeakKeysRefusedOnlyWhenForbidden)
{
	struct {
		const char *name, *key;
	} cases[] = {
		{"des", "0101010101010101"},
		{"des", "fefefefefefefefe"},
		// K1 = K2.
		{"des3_ede", "0123456789abcdef0123456789abcdef23456789abcdef01"},
		// K2 = K3.
		{"des3_ede", "0123456789abcdef23456789abcdef0123456789abcdef01"},
	};
	for (auto &c : cases) {
		block_tfm t(c.name);
		bytes key = hex(c.key);
		EXPECT_EQ(t.setkey(key), 0) << c.name << " " << c.key << ": accepted plainly";
		EXPECT_FALSE(crypto_cipher_get_flags(t.tfm) & CRYPTO_TFM_RES_WEAK_KEY);
		crypto_cipher_set_flags(t.tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
		EXPECT_EQ(t.setkey(key), -EINVAL) << c.name << " " << c.key;
		EXPECT_TRUE(crypto_cipher_get_flags(t.tfm) & CRYPTO_TFM_RES_WEAK_KEY);
		size_t ctxsize = strcmp(c.name, "des") ? sizeof(struct des3_ede_ctx) : sizeof(struct des_ctx);
		const u8 *ctx = (const u8 *)crypto_tfm_ctx(crypto_cipher_tfm(t.tfm));
		// The accepted setkey at the top of the loop left its schedule in the context, so the
		// refused call has to clear it. A refusal that only returned an error would leave the
		// transform usable under the old key.
		EXPECT_EQ(bytes(ctx, ctx + ctxsize), bytes(ctxsize, 0)) << c.name << ": the context is wiped";
	}
	// A sound key under the same flag is taken.
	block_tfm t("des");
	crypto_cipher_set_flags(t.tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	EXPECT_EQ(t.setkey(hex("133457799bbcdff1")), 0);
}

TEST_F(Cipher, ChaCha20EqualsOpenSslOverScatteredBuffers)
{
	std::mt19937 rng(203);
	skcipher_tfm t("chacha20");
	EXPECT_STREQ(t.driver(), "chacha20-generic");
	EXPECT_EQ(crypto_skcipher_ivsize(t.tfm), 16u);
	for (int round = 0; round < 40; round++) {
		size_t n = round < 4 ? (size_t[]){0, 1, 64, 65}[round] : rng() % 5000;
		bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), data = random_bytes(rng, n);
		iv[0] &= 0x0f; // keep the 32-bit block counter from wrapping
		// The first four IV bytes are the little-endian block counter, so it starts between 0 and
		// 15. The longest input, 4999 bytes, takes 79 blocks, far from the 32-bit limit.
		iv[1] = iv[2] = iv[3] = 0;
		ASSERT_EQ(t.setkey(key), 0);
		bytes want = evp_crypt(EVP_chacha20(), key, iv, data, true);
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, data, v, rng, round % 2 ? IN_PLACE : SEPARATE), want) << n;
		// crypt takes the IV by reference and may change it, so decryption starts from a fresh
		// copy.
		v = iv;
		ASSERT_EQ(t.crypt(false, want, v, rng, round % 2 ? SEPARATE : IN_PLACE), data) << n;
	}
	EXPECT_EQ(t.setkey(bytes(31)), -EINVAL);
	EXPECT_EQ(t.setkey(bytes(33)), -EINVAL);
}

TEST_F(Cipher, ChaCha20Rfc8439Vector)
{
	std::mt19937 rng(204);
	skcipher_tfm t("chacha20");
	bytes key(32);
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	ASSERT_EQ(t.setkey(key), 0);
	// Section 2.4.2: counter 1, nonce 00:00:00:00:00:00:00:4a:00:00:00:00.
	bytes iv = hex("01000000000000000000004a00000000");
	const char *text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
			   "future, sunscreen would be it.";
	bytes pt(text, text + strlen(text));
	bytes ct = t.crypt(true, pt, iv, rng, SEPARATE);
	EXPECT_EQ(bytes(ct.begin(), ct.begin() + 16), hex("6e2e359a2568f98041ba0728dd0d6981"));
	// These ten bytes lie past offset 64, in the second block, so they also check that the counter
	// went from 1 to 2.
	EXPECT_EQ(bytes(ct.end() - 10, ct.end()), hex("b40b8eedf2785e42874d"));
}

TEST_F(Cipher, XChaChaEqualsPythonPeers)
{
	std::mt19937 rng(205);
	skcipher_tfm x20("xchacha20"), x12("xchacha12");
	EXPECT_EQ(crypto_skcipher_ivsize(x20.tfm), 32u);
	EXPECT_EQ(crypto_skcipher_ivsize(x12.tfm), 32u);
	for (const auto &row : xchacha_peer_rows) {
		skcipher_tfm &t = row.nrounds == 20 ? x20 : x12;
		ASSERT_EQ(t.setkey(hex(row.key)), 0);
		bytes iv = hex(row.iv);
		bytes data = pattern(row.length, row.seed);
		EXPECT_EQ(t.crypt(true, data, iv, rng, row.length % 2 ? IN_PLACE : SEPARATE), hex(row.out))
			<< row.nrounds << " rounds, length " << row.length;
	}
	// The two round counts give different streams on the same key and IV.
	bytes iv(32), a, b;
	ASSERT_EQ(x20.setkey(bytes(32)), 0);
	ASSERT_EQ(x12.setkey(bytes(32)), 0);
	// The plaintext is all zeros, so the outputs are the bare keystreams. The IV is set back to
	// zeros before the second call because the first may have changed it.
	a = x20.crypt(true, bytes(64), iv, rng, SEPARATE);
	iv.assign(32, 0);
	b = x12.crypt(true, bytes(64), iv, rng, SEPARATE);
	EXPECT_NE(a, b);
}

bytes openssl_poly1305(const bytes &key, const bytes &msg)
{
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
	EXPECT_TRUE(mac);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	// The peer is given the 32-byte one-time key apart from the message, whereas the transform
	// under test reads it as the first 32 bytes of its data. That is why the callers build a
	// stream of key and message.
	EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
	EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
	bytes out(16);
	size_t n = 0;
	EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	return out;
}

TEST_F(Cipher, Poly1305EqualsOpenSslWithTheKeyInTheStream)
{
	std::mt19937 rng(206);
	shash_tfm t("poly1305");
	EXPECT_STREQ(crypto_shash_driver_name(t.tfm), "poly1305-generic");
	for (int round = 0; round < 60; round++) {
		size_t n = round < 6 ? (size_t[]){0, 1, 15, 16, 17, 32}[round] : rng() % 3000;
		bytes key = random_bytes(rng, 32), msg = random_bytes(rng, n);
		if (round == 7)
			msg.assign(n, 0xff); // h near 2^130 - 5: the final reduction shows
		bytes want = openssl_poly1305(key, msg);
		bytes stream = key;
		stream.insert(stream.end(), msg.begin(), msg.end());
		ASSERT_EQ(t.digest(stream), want) << n;
		// The key in two 16-byte updates, then the message in odd pieces.
		std::vector<size_t> cuts = {16, 16};
		for (size_t c : random_cuts(rng, n))
			cuts.push_back(c);
		ASSERT_EQ(t.in_pieces(stream, cuts), want) << n << " in pieces";
	}
	// RFC 8439 section 2.5.2.
	bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
	const char *text = "Cryptographic Forum Research Group";
	bytes stream = key;
	stream.insert(stream.end(), text, text + strlen(text));
	EXPECT_EQ(t.digest(stream), hex("a8061dc1305136c6c22b8baf0c0127a9"));
	// RFC 8439's appendix A.3, the cases at the edges of the arithmetic: sums at or above
	// 2^130 - 5 that the final reduction must bring down, and s added with a carry out.
	struct {
		const char *r, *s, *msg, *tag;
	} edges[] = {
		{"02", "00", "ffffffffffffffffffffffffffffffff", "03"},
		{"02", "ffffffffffffffffffffffffffffffff", "02", "03"},
		{"01", "00",
		 "ffffffffffffffffffffffffffffffff" "f0ffffffffffffffffffffffffffffff" "11000000000000000000000000000000",
		 "05"},
		{"01", "00",
		 "ffffffffffffffffffffffffffffffff" "fbfefefefefefefefefefefefefefefe" "01010101010101010101010101010101",
		 "00"},
		{"02", "00", "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
	};
	for (auto &e : edges) {
		bytes k(32), m = hex(e.msg), want(16);
		bytes r = hex(e.r), sv = hex(e.s), tag = hex(e.tag);
		// Short strings fill the low bytes and the rest stays zero, so r "02" is the number 2. In
		// the first row the block is 2^128 + (2^128 - 1) = 2^129 - 1; times 2 that is 2^130 - 2,
		// which reduces to 3 modulo 2^130 - 5. In the second row the low 128 bits of the product
		// are 4, and adding s = 2^128 - 1 wraps to 3.
		std::copy(r.begin(), r.end(), k.begin());
		std::copy(sv.begin(), sv.end(), k.begin() + 16);
		std::copy(tag.begin(), tag.end(), want.begin());
		if (m.size() < 16)
			m.resize(16);
		EXPECT_EQ(openssl_poly1305(k, m), want) << e.msg << ": the vector itself";
		bytes st = k;
		st.insert(st.end(), m.begin(), m.end());
		EXPECT_EQ(t.digest(st), want) << e.msg;
	}
}

TEST_F(Cipher, Poly1305FinalBeforeTheWholeKeyIsNoKey)
{
	shash_tfm t("poly1305");
	// The lengths stop at no key, inside r, exactly between r and s, and one byte short of s. At
	// 16 bytes r is complete, yet there is still no s to add, so final must refuse that too.
	for (size_t n : {0ul, 15ul, 16ul, 31ul}) {
		SHASH_DESC_ON_STACK(desc, t.tfm);
		desc->tfm = t.tfm;
		ASSERT_EQ(crypto_shash_init(desc), 0);
		bytes key(n, 0x11);
		ASSERT_EQ(crypto_shash_update(desc, key.data(), (unsigned int)n), 0);
		u8 out[16];
		EXPECT_EQ(crypto_shash_final(desc, out), -ENOKEY) << n;
	}
	// 32 key bytes and no message: the tag is s.
	bytes key = hex("0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e");
	EXPECT_EQ(t.digest(key), hex("36e5f6b5c5e06070f0efca96227a863e"));
}

} // namespace
