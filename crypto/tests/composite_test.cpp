// The composite templates against their peers: adiantum and nhpoly1305 against the Python
// model of the published construction; essiv(cbc(aes),sha256) against OpenSSL's AES with
// the IV encrypted under SHA-256 of the key; authenc(hmac(sha256),cbc(aes)) against
// OpenSSL's AES-CBC and HMAC; the ESSIV AEAD's IV in the associated data; the templates'
// names, priorities and refusals with their warnings; bad key blobs; and the AEAD templates
// over children that answer later, against the same templates over synchronous ones.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "crypto_peer_vectors.h"
#include "peer_helpers.h"
// After the helpers, which bring the standard headers in ahead of the kernel's.
#include "async_children.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/authenc.h>
#include <ombri/crypto/nhpoly1305.h>
#include <ombri/errno.h>
#include <ombri/unaligned.h>
#include <ombri/workqueue.h>

using namespace crypto_peer;

namespace {

// Opens composed hashes, ciphers and AEADs by template name and compares their output with packets
// assembled from OpenSSL, the generated rows or a small model. An AEAD packet is associated data,
// then text, then tag, laid out in scattered buffers; helpers build the expected packet piece by
// piece and cat joins it. aead_tfm::crypt sends requests that must be answered at once, while
// async_request logs completions for templates over children that answer later. Decryption usually
// starts from the expected packet, with altered copies to show that authentication fails. iv8_aead
// keeps its asynchronous switch in static state, so a test that turns it on must turn it off
// again.
struct Composite : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// Serves both as the CBC reference and, with an empty iv and an ECB cipher, as the single-block
// encryption that derives an ESSIV IV. The input must be whole blocks, since padding is off and
// the final step would otherwise fail.
bytes evp_crypt(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	bytes out(in.size() + 64);
	int n = 0, m = 0;
	EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0), 1);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
	out.resize((size_t)(n + m));
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

bytes sha256(const bytes &in)
{
	bytes out(32);
	SHA256(in.data(), in.size(), out.data());
	return out;
}

bytes hmac_sha256(const bytes &key, const bytes &msg)
{
	bytes out(32);
	unsigned int len = 0;
	// data() of an empty vector may be null, so an empty key is passed as a real pointer with
	// length 0. The authenc test reaches this with its 0-byte authentication key.
	static const u8 none = 0;
	HMAC(EVP_sha256(), key.empty() ? &none : key.data(), (int)key.size(), msg.data(), msg.size(), out.data(), &len);
	return out;
}

bytes cat(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Builds the key blob that authenc's setkey parses: a 4-byte attribute header in native byte
// order, the encryption key's length as a big-endian word, the authentication key, then the
// encryption key. The authentication key's length is not stored; it is what remains. Keys of 20
// and 16 bytes give 44 bytes, of which 36 follow the 8-byte header.
bytes authenc_blob(const bytes &authkey, const bytes &enckey)
{
	bytes b(8);
	u16 len = 8, type = CRYPTO_AUTHENC_KEYA_PARAM;
	memcpy(b.data(), &len, 2);
	memcpy(b.data() + 2, &type, 2);
	put_unaligned_be32((u32)enckey.size(), b.data() + 4);
	return cat(cat(b, authkey), enckey);
}

TEST_F(Composite, NhPoly1305EqualsTheModel)
{
	std::mt19937 rng(500);
	shash_tfm t("nhpoly1305");
	EXPECT_STREQ(crypto_shash_driver_name(t.tfm), "nhpoly1305-generic");
	for (const auto &row : nhpoly1305_peer_rows) {
		ASSERT_EQ(t.setkey(hex(row.key)), 0);
		bytes msg = pattern(row.length, row.seed), want = hex(row.digest);
		EXPECT_EQ(t.digest(msg), want) << row.length;
		EXPECT_EQ(t.in_pieces(msg, random_cuts(rng, msg.size())), want) << row.length << " in pieces";
		if (row.length == 0)
			EXPECT_EQ(want, bytes(16)) << "nothing hashed";
	}
	// Split at every byte of the first two 1024-byte chunks, and with a one-byte piece at
	// every byte up to the first chunk's end.
	const auto &big = nhpoly1305_peer_rows[sizeof(nhpoly1305_peer_rows) / sizeof(nhpoly1305_peer_rows[0]) - 1];
	// The last row is taken by position, so this stops the split tests from running on a shorter
	// message if rows are appended to the table.
	ASSERT_EQ(big.length, 4096u);
	ASSERT_EQ(t.setkey(hex(big.key)), 0);
	bytes msg = pattern(big.length, big.seed), want = hex(big.digest);
	// Cut 0 gives an empty first piece. Cuts on each side of 1024 and 2048 meet the places where a
	// buffered partial unit must be joined with the next piece or a chunk be closed.
	for (size_t cut = 0; cut <= 2048; cut++)
		ASSERT_EQ(t.in_pieces(msg, {cut, msg.size() - cut}), want) << cut;
	for (size_t cut = 0; cut <= 1024; cut++)
		ASSERT_EQ(t.in_pieces(msg, {cut, 1, msg.size() - cut - 1}), want) << cut;
	// A tail is a zero-padded unit.
	bytes abc = {'a', 'b', 'c'}, abc0 = {'a', 'b', 'c', 0};
	// The digest does not carry the byte length: three bytes and the same three followed by a zero
	// agree. A user of the hash that must tell them apart has to bind the length itself.
	EXPECT_EQ(t.digest(abc), t.digest(abc0));
}

TEST_F(Composite, NhPoly1305KeyLengths)
{
	shash_tfm t("nhpoly1305");
	// Exactly 1088 bytes is accepted; 1087 and 1089 check the limit from both sides, so a key that
	// is too long is not silently cut.
	for (size_t len : {0ul, 16ul, 1087ul, 1089ul}) {
		bytes k(len, 7);
		EXPECT_EQ(crypto_shash_setkey(t.tfm, k.data(), (unsigned int)len), -EINVAL) << len;
	}
	EXPECT_EQ(t.setkey(bytes(1088, 7)), 0);
}

TEST_F(Composite, AdiantumEqualsTheModel)
{
	std::mt19937 rng(501);
	skcipher_tfm x12("adiantum(xchacha12,aes)"), x20("adiantum(xchacha20,aes)");
	// The template is asked for with two children only. The third one in the driver name shows
	// that the hash was filled in by default.
	EXPECT_STREQ(x12.driver(), "adiantum(xchacha12-generic,aes-generic,nhpoly1305-generic)");
	EXPECT_STREQ(x20.driver(), "adiantum(xchacha20-generic,aes-generic,nhpoly1305-generic)");
	EXPECT_EQ(crypto_skcipher_ivsize(x12.tfm), 32u);
	for (const auto &row : adiantum_peer_rows) {
		skcipher_tfm &t = row.nrounds == 12 ? x12 : x20;
		ASSERT_EQ(t.setkey(hex(row.key)), 0);
		bytes tweak = hex(row.tweak), pt = pattern(row.length, row.seed), ct = hex(row.ciphertext);
		bytes v = tweak;
		EXPECT_EQ(t.crypt(true, pt, v, rng, row.length % 2 ? IN_PLACE : SEPARATE), ct)
			<< row.nrounds << " rounds, length " << row.length;
		v = tweak;
		EXPECT_EQ(t.crypt(false, ct, v, rng, row.length % 2 ? SEPARATE : IN_PLACE), pt)
			<< row.nrounds << " rounds, length " << row.length;
	}
	// Round trips on random lengths, and a different tweak gives different output.
	for (int round = 0; round < 20; round++) {
		// Lengths run from 16, the shortest text the cipher takes, to 16 + 4080 = 4096.
		size_t n = 16 + rng() % 4081;
		bytes key = random_bytes(rng, 32), tweak = random_bytes(rng, 32), pt = random_bytes(rng, n);
		ASSERT_EQ(x12.setkey(key), 0);
		bytes v = tweak;
		bytes ct = x12.crypt(true, pt, v, rng, SEPARATE);
		v = tweak;
		ASSERT_EQ(x12.crypt(false, ct, v, rng, IN_PLACE), pt) << n;
		v = tweak;
		// One bit in the last tweak byte is enough to require a different ciphertext, which shows
		// that the tweak is used to its end.
		v[31] ^= 1;
		EXPECT_NE(x12.crypt(true, pt, v, rng, SEPARATE), ct) << n;
	}
	for (size_t n : {0ul, 1ul, 15ul}) {
		bytes iv(32);
		int err = 0;
		// The helper returns the output bytes, so the result code comes through the extra
		// argument. Texts below 16 bytes have no complete block for the block cipher and are
		// refused.
		x12.crypt(true, bytes(n), iv, rng, SEPARATE, &err);
		EXPECT_EQ(err, -EINVAL) << n;
	}
}

// The stream cipher of an adiantum transform sees whole 64-byte blocks: a counting
// stream cipher in its place records the lengths it was given.
struct counting_stream {
	// Static because the algorithm's callbacks get no pointer to the test. crypt leaves the data
	// as it is and only notes the length, so this test says nothing about the ciphertext.
	static inline std::vector<unsigned int> lengths;
	static int setkey(struct crypto_skcipher *, const u8 *, unsigned int) { return 0; }
	static int crypt(struct skcipher_request *req)
	{
		lengths.push_back(req->cryptlen);
		return 0;
	}
};

TEST_F(Composite, AdiantumRunsTheStreamOverWholeBlocks)
{
	// Records stay in memory for the process: the registry may still hold one for a moment.
	static struct skcipher_alg alg;
	// The record is static and keeps the state of an earlier registration if the test is repeated
	// in one process, so it is blanked before being filled in.
	alg = {};
	crypto_test::set_names(&alg.base, "xchacha12", "xchacha12-counting");
	// The algorithm name has to be xchacha12 because the template refuses other stream ciphers,
	// such as chacha20. With priority 1 it loses to any higher-ranked xchacha12, and the test
	// selects it by driver name instead.
	alg.base.cra_priority = 1;
	alg.base.cra_blocksize = 1;
	alg.min_keysize = alg.max_keysize = 32;
	alg.ivsize = 32;
	alg.chunksize = 64;
	alg.setkey = counting_stream::setkey;
	alg.encrypt = alg.decrypt = counting_stream::crypt;
	run_task([&] { EXPECT_EQ(crypto_register_skcipher(&alg), 0); });
	{
		// The enclosing braces free this transform before the algorithm underneath is
		// unregistered.
		skcipher_tfm t("adiantum(xchacha12-counting,aes-generic,nhpoly1305-generic)");
		ASSERT_TRUE(t.tfm);
		std::mt19937 rng(502);
		ASSERT_EQ(t.setkey(bytes(32, 1)), 0);
		struct {
			size_t n;
			// The stream covers the text less its last 16 bytes, rounded up to a 64-byte block if
			// that still fits the whole text. 512 leaves 496, which rounds to 512 and fits; 100
			// leaves 84, and as 128 would run past the end it stays 84. 4095 leaves 4079, where
			// 4096 is one byte too many.
			unsigned int stream;
		} cases[] = {{16, 0}, {17, 1}, {80, 64}, {100, 84}, {512, 512}, {4096, 4096}, {4095, 4079}};
		for (auto &c : cases) {
			// Cleared for each case so that stream calls made by setkey or an earlier case are not
			// counted. The comparison below then demands exactly one call.
			counting_stream::lengths.clear();
			bytes iv(32);
			t.crypt(true, bytes(c.n), iv, rng, SEPARATE);
			EXPECT_EQ(counting_stream::lengths, std::vector<unsigned int>{c.stream}) << c.n;
		}
	}
	run_task([&] { crypto_unregister_skcipher(&alg); });
}

TEST_F(Composite, EssivSkcipherEqualsOpenSsl)
{
	std::mt19937 rng(503);
	skcipher_tfm t("essiv(cbc(aes),sha256)");
	EXPECT_STREQ(t.driver(), "essiv(cbc(aes-generic),sha256-generic)");
	for (int round = 0; round < 30; round++) {
		// The text is 16 to 4096 bytes in whole blocks, as CBC requires, and the key length cycles
		// through the three AES sizes.
		size_t klen = 16 + 8 * (round % 3), n = 16 * (1 + rng() % 256);
		bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16), pt = random_bytes(rng, n);
		ASSERT_EQ(t.setkey(key), 0);
		// The IV is encrypted under SHA-256 of the data key. The hash is 32 bytes long, so this
		// step is AES-256 even when the data key has 16 or 24 bytes.
		bytes essiv_iv = evp_crypt(EVP_aes_256_ecb(), sha256(key), {}, iv, true);
		const EVP_CIPHER *cbc = klen == 16 ? EVP_aes_128_cbc() : klen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
		bytes want = evp_crypt(cbc, key, essiv_iv, pt, true);
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, pt, v, rng, round % 2 ? IN_PLACE : SEPARATE), want) << n;
		v = iv;
		ASSERT_EQ(t.crypt(false, want, v, rng, round % 2 ? SEPARATE : IN_PLACE), pt) << n;
	}
}

struct aead_tfm {
	struct crypto_aead *tfm = nullptr;
	explicit aead_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_aead(name, 0, 0); });
		// A failed allocation is recorded without ending the test, and tfm becomes null so the
		// destructor skips it. Tests therefore assert tfm before they use it.
		EXPECT_FALSE(IS_ERR(tfm)) << name;
		if (IS_ERR(tfm))
			tfm = nullptr;
	}
	~aead_tfm()
	{
		if (tfm)
			run_task([&] { crypto_free_aead(tfm); });
	}
	aead_tfm(const aead_tfm &) = delete;
	aead_tfm &operator=(const aead_tfm &) = delete;
	// One request over scattered buffers (src and dst as given, dst the same as src in
	// place); the destination's bytes come back.
	int crypt(bool enc, unsigned int assoclen, sg_buf &src, sg_buf *dst, bytes &iv, unsigned int cryptlen)
	{
		// The request is a local and has no completion, so the algorithm must answer before crypt
		// returns. Templates over children that answer later go through async_request instead.
		request_mem<struct aead_request> m(crypto_aead_reqsize(tfm));
		aead_request_set_tfm(m.req, tfm);
		aead_request_set_callback(m.req, 0, nullptr, nullptr);
		aead_request_set_ad(m.req, assoclen);
		// cryptlen is the text alone when encrypting and text plus tag when decrypting; the
		// associated data is counted in neither. The IV buffer is the caller's and may be changed,
		// hence the copies the tests pass.
		aead_request_set_crypt(m.req, src.list(), dst ? dst->list() : src.list(), cryptlen, iv.data());
		return enc ? crypto_aead_encrypt(m.req) : crypto_aead_decrypt(m.req);
	}
};

TEST_F(Composite, AuthencEqualsOpenSsl)
{
	std::mt19937 rng(504);
	aead_tfm t("authenc(hmac(sha256),cbc(aes))");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "authenc(hmac(sha256-generic),cbc(aes-generic))");
	EXPECT_EQ(crypto_aead_tfm(t.tfm)->__crt_alg->cra_priority, 1100) << "10 x 100 + 100";
	EXPECT_EQ(crypto_aead_maxauthsize(t.tfm), 32u);
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 16u);
	for (int round = 0; round < 24; round++) {
		// The buffer mode follows the parity of round, so tags of 32 and 12 bytes are seen with
		// separate buffers and tags of 16 and 1 in place. Changing the length of this list changes
		// that pairing.
		unsigned int authsize = (unsigned int[]){32, 16, 12, 1}[round % 4];
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, authsize), 0);
		size_t alen = rng() % 80, n = 16 * (rng() % 100);
		// Authentication keys of 0, 20, 64 and 100 bytes cover an empty key, a short one, exactly
		// one SHA-256 block, and one longer than a block, which HMAC hashes first.
		bytes authkey = random_bytes(rng, (size_t[]){0, 20, 64, 100}[round % 4]), enckey = random_bytes(rng, 16 + 8 * (round % 3));
		ASSERT_EQ(crypto_aead_setkey(t.tfm, authenc_blob(authkey, enckey).data(),
					     (unsigned int)authenc_blob(authkey, enckey).size()),
			  0);
		bytes assoc = random_bytes(rng, alen), pt = random_bytes(rng, n), iv = random_bytes(rng, 16);
		const EVP_CIPHER *cbc = enckey.size() == 16 ? EVP_aes_128_cbc() : enckey.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
		bytes ct = evp_crypt(cbc, enckey, iv, pt, true);
		// The MAC covers the associated data and the ciphertext, not the plaintext, and a short
		// tag is the front of the full 32 bytes.
		bytes tag = hmac_sha256(authkey, cat(assoc, ct));
		tag.resize(authsize);
		bytes want = cat(cat(assoc, ct), tag);

		bool in_place = round % 2;
		sg_buf src(rng, alen + n + authsize);
		std::unique_ptr<sg_buf> dst;
		if (!in_place)
			dst = std::make_unique<sg_buf>(rng, alen + n + authsize);
		bytes in = cat(cat(assoc, pt), bytes(authsize, 0xee));
		src.fill(in);
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, dst.get(), v, (unsigned int)n), 0);
		// The whole packet is compared, so with separate buffers the associated data must have
		// been copied to the destination as well.
		ASSERT_EQ((dst ? dst->read() : src.read()), want) << "assoc " << alen << " length " << n;
		EXPECT_TRUE(src.gaps_untouched());

		// Decryption, then the forgeries.
		for (int forge = 0; forge < 3; forge++) {
			bytes c = want;
			if (forge == 1 && n)
				c[alen + n - 1] ^= 0x01; // the last ciphertext byte
			if (forge == 2 && alen)
				c[rng() % alen] ^= 0x80; // a byte of associated data
			// A flip is skipped when the part it aims at is empty. Comparing with the genuine
			// packet, rather than looking at forge, lets such a round count as an ordinary
			// decryption.
			bool forged = c != want;
			sg_buf s(rng, c.size());
			sg_buf d(rng, c.size());
			s.fill(c);
			// The fill makes a write visible: after a refusal every byte must still be 0x5a, so
			// the tag has to be checked before the cipher writes anything.
			d.fill(bytes(c.size(), 0x5a));
			bytes v2 = iv;
			int err = t.crypt(false, (unsigned int)alen, s, &d, v2, (unsigned int)(n + authsize));
			if (forged) {
				EXPECT_EQ(err, -EBADMSG) << forge;
				EXPECT_EQ(d.read(), bytes(c.size(), 0x5a)) << "no plaintext written";
			} else {
				EXPECT_EQ(err, 0);
				bytes got = d.read();
				EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), pt);
			}
		}
	}
}

TEST_F(Composite, AuthencKeyBlobsThatAreNone)
{
	aead_tfm t("authenc(hmac(sha256),cbc(aes))");
	bytes good = authenc_blob(bytes(20, 1), bytes(16, 2));
	struct {
		const char *what;
		bytes blob;
	} cases[] = {
		{"empty", {}},
		{"3 bytes", bytes(good.begin(), good.begin() + 3)},
		{"the header only", bytes(good.begin(), good.begin() + 4)},
		{"7 bytes", bytes(good.begin(), good.begin() + 7)},
		{"rta_len 12", [&] {
			 bytes b = good;
			 b[0] = 12;
			 return b;
		 }()},
		{"rta_len 4", [&] {
			 bytes b = good;
			 b[0] = 4;
			 return b;
		 }()},
		{"rta_type 2", [&] {
			 bytes b = good;
			 b[2] = 2;
			 return b;
		 }()},
		{"enckeylen one beyond", [&] {
			 bytes b = good;
			 // The good blob holds 20 + 16 = 36 bytes behind its header, so 37 asks for one byte
			 // more than there is.
			 put_unaligned_be32(37, b.data() + 4);
			 return b;
		 }()},
		{"enckeylen huge", [&] {
			 bytes b = good;
			 // Catches a length check done by addition: 0xffffffff + 8 wraps to 7 in 32 bits and
			 // would look small enough.
			 put_unaligned_be32(0xffffffff, b.data() + 4);
			 return b;
		 }()},
	};
	for (auto &c : cases) {
		// The flag from the previous case would otherwise satisfy the check below.
		crypto_aead_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
		// A heap copy of exactly the blob's size: a read past it is the sanitizer's.
		u8 *exact = (u8 *)malloc(c.blob.size() ? c.blob.size() : 1);
		memcpy(exact, c.blob.data(), c.blob.size());
		EXPECT_EQ(crypto_aead_setkey(t.tfm, exact, (unsigned int)c.blob.size()), -EINVAL) << c.what;
		EXPECT_TRUE(crypto_aead_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << c.what;
		struct crypto_authenc_keys keys;
		// The parser is called directly as well, which shows that the refusal comes from the blob
		// and not from a child rejecting its key.
		EXPECT_EQ(crypto_authenc_extractkeys(&keys, exact, (unsigned int)c.blob.size()), -EINVAL) << c.what;
		free(exact);
	}
	// The encryption key may take all the rest: an empty authentication key.
	bytes all = authenc_blob({}, bytes(16, 2));
	struct crypto_authenc_keys keys;
	ASSERT_EQ(crypto_authenc_extractkeys(&keys, all.data(), (unsigned int)all.size()), 0);
	EXPECT_EQ(keys.authkeylen, 0u);
	EXPECT_EQ(keys.enckeylen, 16u);
	// The parsed keys point into the blob instead of holding copies, so the blob must stay alive
	// while they are used.
	EXPECT_EQ(keys.enckey, all.data() + 8);
	EXPECT_EQ(crypto_aead_setkey(t.tfm, all.data(), (unsigned int)all.size()), 0);
	// A sound blob whose cipher key AES refuses: the child's error and flag.
	bytes bad_aes = authenc_blob(bytes(20, 1), bytes(20, 2));
	crypto_aead_clear_flags(t.tfm, CRYPTO_TFM_RES_MASK);
	// The blob parses, but 20 bytes is no AES key size, so the error and the flag have to be
	// carried up from the cipher to the AEAD.
	EXPECT_EQ(crypto_aead_setkey(t.tfm, bad_aes.data(), (unsigned int)bad_aes.size()), -EINVAL);
	EXPECT_TRUE(crypto_aead_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
}

TEST_F(Composite, EssivAeadAuthenticatesTheEncryptedIv)
{
	std::mt19937 rng(505);
	aead_tfm t("essiv(authenc(hmac(sha256),cbc(aes)),sha256)");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)),
		     "essiv(authenc(hmac(sha256-generic),cbc(aes-generic)),sha256-generic)");
	bytes authkey = random_bytes(rng, 32), enckey = random_bytes(rng, 32);
	bytes blob = authenc_blob(authkey, enckey);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, blob.data(), (unsigned int)blob.size()), 0);
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 32), 0);
	// The hash input is the encryption key followed by the authentication key, the reverse of
	// their order in the blob. Its 32 bytes then key the AES-256 that encrypts the IV.
	bytes salt = sha256(cat(enckey, authkey));
	for (int round = 0; round < 12; round++) {
		size_t alen = 16 + 8 * (rng() % 6), n = 16 * (1 + rng() % 20);
		bytes assoc = random_bytes(rng, alen), pt = random_bytes(rng, n), iv = random_bytes(rng, 16);
		// The caller puts the plain IV as the last 16 bytes of the associated data.
		std::copy(iv.begin(), iv.end(), assoc.end() - 16);
		bytes eiv = evp_crypt(EVP_aes_256_ecb(), salt, {}, iv, true);
		bytes authed = assoc;
		// The tag is computed over the associated data with the encrypted IV in place of the plain
		// one, and the expected packet carries the encrypted IV too.
		std::copy(eiv.begin(), eiv.end(), authed.end() - 16);
		bytes ct = evp_crypt(EVP_aes_256_cbc(), enckey, eiv, pt, true);
		bytes want = cat(cat(authed, ct), hmac_sha256(authkey, cat(authed, ct)));

		// Separate buffers, the associated data over two entries of the source.
		bool in_place = round % 3 == 2;
		// Round 0 mod 3: the associated data split over two entries; else as it falls.
		std::unique_ptr<sg_buf> srcp = round % 3 == 0 ? std::make_unique<sg_buf>(rng, std::vector<size_t>{alen - 10, 11, n + 31})
							       : std::make_unique<sg_buf>(rng, alen + n + 32);
		// In the first layout the first piece ends 10 bytes before the end of the associated data,
		// so the 16-byte IV there is split 6 and 10 across two entries. The second piece, 11 bytes
		// long, also takes the first text byte. The pieces add up to alen + n + 32.
		sg_buf &src = *srcp;
		std::unique_ptr<sg_buf> dst;
		if (!in_place)
			dst = std::make_unique<sg_buf>(rng, alen + n + 32);
		src.fill(cat(cat(assoc, pt), bytes(32)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, dst.get(), v, (unsigned int)n), 0);
		EXPECT_EQ((dst ? dst->read() : src.read()), want) << "assoc " << alen << (in_place ? " in place" : "");

		// Decryption writes the encrypted IV into the destination's associated data.
		sg_buf s(rng, want.size()), d(rng, want.size());
		bytes in = want;
		std::copy(iv.begin(), iv.end(), in.begin() + (long)alen - 16);
		s.fill(want);
		d.fill(bytes(want.size(), 0));
		v = iv;
		ASSERT_EQ(t.crypt(false, (unsigned int)alen, s, &d, v, (unsigned int)(n + 32)), 0);
		bytes got = d.read();
		EXPECT_EQ(bytes(got.begin() + (long)alen - 16, got.begin() + (long)alen), eiv);
		EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), pt);
	}
}

TEST_F(Composite, EssivAeadRefusesAssociatedDataShorterThanTheIv)
{
	std::mt19937 rng(506);
	aead_tfm t("essiv(authenc(hmac(sha256),cbc(aes)),sha256)");
	bytes blob = authenc_blob(random_bytes(rng, 32), random_bytes(rng, 16));
	ASSERT_EQ(crypto_aead_setkey(t.tfm, blob.data(), (unsigned int)blob.size()), 0);
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	for (unsigned int alen : {0u, 1u, 15u}) {
		for (int path = 0; path < 4; path++) {
			// Paths 0 and 1 encrypt, 2 and 3 decrypt; the odd ones run in place.
			bool enc = path < 2, in_place = path % 2;
			// Room for 32 bytes of text and a 16-byte tag, which matches cryptlen: 32 when
			// encrypting, 48 when decrypting. The template finds the IV in the last 16 bytes of
			// the associated data, and with 15 bytes an unsigned 15 - 16 would wrap, so the length
			// must be checked before that position is computed.
			size_t total = alen + 32 + 16;
			sg_buf src(rng, total);
			std::unique_ptr<sg_buf> dst;
			if (!in_place)
				dst = std::make_unique<sg_buf>(rng, total);
			bytes before = random_bytes(rng, total);
			src.fill(before);
			if (dst)
				dst->fill(before);
			bytes iv = random_bytes(rng, 16), v = iv;
			EXPECT_EQ(t.crypt(enc, alen, src, dst.get(), v, enc ? 32 : 48), -EINVAL)
				<< "assoclen " << alen << (enc ? " encrypt" : " decrypt") << (in_place ? " in place" : "");
			EXPECT_EQ(v, iv) << "the IV is not touched";
			EXPECT_EQ(src.read(), before);
			if (dst)
				EXPECT_EQ(dst->read(), before) << "nothing written";
			EXPECT_TRUE(src.gaps_untouched());
		}
	}
	// 16 bytes, the IV alone, is enough.
	sg_buf src(rng, 16 + 32 + 16);
	bytes iv(16);
	// Checks the lower limit from the accepting side. The buffer is not filled, as only the result
	// code matters here.
	EXPECT_EQ(t.crypt(true, 16, src, nullptr, iv, 32), 0);
}

// A synchronous AEAD that is no authenc.
int plain_setkey(struct crypto_aead *, const u8 *, unsigned int) { return 0; }
// Does nothing and reports success. The test needs an AEAD that can be looked up but is no
// authenc, so that essiv reaches its own refusal instead of failing to find a child.
int plain_crypt(struct aead_request *) { return 0; }

TEST_F(Composite, TemplateRefusalsAndTheirWarnings)
{
	static struct aead_alg plain;
	plain = {};
	crypto_test::set_names(&plain.base, "plainaead(aes)", "plainaead-test");
	plain.base.cra_priority = 100;
	plain.base.cra_blocksize = 1;
	plain.ivsize = 16;
	plain.maxauthsize = 16;
	plain.setkey = plain_setkey;
	plain.encrypt = plain.decrypt = plain_crypt;
	run_task([&] { EXPECT_EQ(crypto_register_aead(&plain), 0); });
	struct {
		const char *name;
		u32 type, mask;
		int err;
		// Null leaves the output unchecked. md5 is accepted because its 16-byte digest can key
		// AES, while the 64 bytes of sha512 cannot; the remaining rows fail on the children's
		// names, on the requested type, or on a child that does not exist.
		const char *warning;
	} cases[] = {
		{"adiantum(chacha20,aes)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported Adiantum instantiation: (chacha20,aes,nhpoly1305)\n"},
		{"adiantum(xchacha12,des)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported Adiantum instantiation: (xchacha12,des,nhpoly1305)\n"},
		{"adiantum(xchacha12,aes,sha256)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported Adiantum instantiation: (xchacha12,aes,sha256)\n"},
		{"essiv(cbc(aes),hmac(sha256))", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported essiv instantiation: essiv(cbc(aes),hmac(sha256))\n"},
		{"essiv(cbc(aes),sha512)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported essiv instantiation: essiv(cbc(aes),sha512)\n"},
		{"essiv(cbc(aes),md5)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, 0, nullptr},
		{"essiv(cbc(des),sha256)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK, -EINVAL,
		 "Unsupported essiv instantiation: essiv(cbc(des),sha256)\n"},
		{"essiv(plainaead(aes),sha256)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK, -EINVAL,
		 "Only authenc() type AEADs are supported by ESSIV\n"},
		{"essiv(cbc(aes),sha256)", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK, -EINVAL, nullptr},
		{"authenc(hmac(sha256),cbc(aes))", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK, -EINVAL, nullptr},
		{"authenc(hmac(sha256),nosuch)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK, -ENOENT, nullptr},
	};
	for (auto &c : cases) {
		// Warnings are read back from stderr. Capture starts and ends inside each iteration, so a
		// message cannot be credited to another row.
		testing::internal::CaptureStderr();
		int err = create_as_manager(c.name, c.type, c.mask);
		std::string printed = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err, c.err) << c.name;
		if (c.warning)
			EXPECT_NE(printed.find(c.warning), std::string::npos) << c.name << " printed: " << printed;
	}
	run_task([&] { crypto_unregister_aead(&plain); });
}

// ---- The IV generators ----

bytes salt_of(struct crypto_aead *tfm)
{
	// Reads the template's private context, since a salt drawn at random leaves no fixed vector to
	// compare with. It is there from allocation on: the echainiv test finds it non-zero before any
	// key is set.
	auto *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
	return bytes(ctx->salt, ctx->salt + crypto_aead_ivsize(tfm));
}

TEST_F(Composite, EchainivDerivesTheIvFromSaltAndSequenceNumber)
{
	std::mt19937 rng(510);
	aead_tfm t("echainiv(authenc(hmac(sha256),cbc(aes)))");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)),
		     "echainiv(authenc(hmac(sha256-generic),cbc(aes-generic)))");
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 16u);
	bytes salt = salt_of(t.tfm);
	EXPECT_NE(salt, bytes(16, 0)) << "drawn from the default generator";
	bytes authkey = random_bytes(rng, 32), enckey = random_bytes(rng, 16);
	bytes blob = authenc_blob(authkey, enckey);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, blob.data(), (unsigned int)blob.size()), 0);
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	for (u64 seq : {1ull, 2ull, 0x0102030405060708ull}) {
		size_t alen = 8 + rng() % 16, n = 16 * (1 + rng() % 8);
		bytes assoc = random_bytes(rng, alen), pt = random_bytes(rng, n);
		// Each 8-byte word of the derived IV: the salt word (little-endian) with its lowest
		// bit set, times the sequence number.
		bytes derived(16);
		for (int k = 0; k < 16; k += 8) {
			u64 a = get_unaligned_le64(salt.data() + k);
			// The product is taken modulo 2^64. An odd factor has an inverse there, so two
			// different sequence numbers cannot give the same word; an even one would make some of
			// them collide.
			put_unaligned_le64((a | 1) * seq, derived.data() + k);
		}
		// For sequence number 1 the product is the salt word itself with its lowest bit set. In
		// little-endian order that is bit 0 of bytes 0 and 8, which checks the reference
		// arithmetic by another route.
		if (seq == 1) {
			bytes salt_odd = salt;
			salt_odd[0] |= 1;
			salt_odd[8] |= 1;
			EXPECT_EQ(derived, salt_odd);
		}
		// The inner AEAD encrypts 16 zero bytes (the IV field) ahead of the payload.
		bytes ct = evp_crypt(EVP_aes_128_cbc(), enckey, derived, cat(bytes(16, 0), pt), true);
		// The first ciphertext block is the encryption of the derived IV and travels in the IV
		// field. It lies inside the MAC's input, so a changed IV field fails authentication.
		bytes tag = hmac_sha256(authkey, cat(assoc, ct));
		tag.resize(16);
		bytes want = cat(cat(assoc, ct), tag);
		for (bool unaligned : {false, true}) {
			sg_buf src(rng, alen + 16 + n + 16), dst(rng, alen + 16 + n + 16);
			// The IV field holds 0xcc on entry while the reference encrypts zeros there, so the
			// template has to overwrite the field and not encrypt what it finds.
			src.fill(cat(cat(cat(assoc, bytes(16, 0xcc)), pt), bytes(16, 0xee)));
			// The sequence number in the IV's last 8 bytes, big-endian.
			bytes ivbuf(17 + 16);
			// Offset 16 keeps the alignment of the buffer and offset 1 breaks it, which covers IVs
			// that need realigning. The 33 bytes leave room for a 16-byte IV at either place.
			u8 *iv = ivbuf.data() + (unaligned ? 1 : 16);
			// The first 8 bytes are junk on purpose: the derived value above does not depend on
			// them, so the template must read the last 8 only.
			memset(iv, 0x77, 8);
			put_unaligned_be64(seq, iv + 8);
			request_mem<struct aead_request> m(crypto_aead_reqsize(t.tfm));
			aead_request_set_tfm(m.req, t.tfm);
			aead_request_set_callback(m.req, 0, nullptr, nullptr);
			aead_request_set_ad(m.req, (unsigned int)alen);
			aead_request_set_crypt(m.req, src.list(), dst.list(), (unsigned int)(16 + n), iv);
			ASSERT_EQ(crypto_aead_encrypt(m.req), 0);
			bytes got = dst.read();
			EXPECT_EQ(got, want) << seq << (unaligned ? " unaligned" : "");
			EXPECT_NE(bytes(got.begin() + (long)alen, got.begin() + (long)alen + 16), derived)
				<< "the derived IV is never sent";
			// The caller's IV ends as the inner AEAD's final IV: the last CBC block.
			EXPECT_EQ(bytes(iv, iv + 16), bytes(ct.end() - 16, ct.end()));
			EXPECT_TRUE(src.gaps_untouched());
		}
		// The receiver: the transmitted IV field is the CBC IV of the rest.
		for (bool forged : {false, true}) {
			bytes c = want;
			if (forged)
				c[c.size() - 1] ^= 1;
			sg_buf s(rng, c.size());
			s.fill(c);
			// The IV passed in is zeros, while the packet was made under the derived one.
			// Decryption succeeds because the real CBC IV is taken from the packet.
			bytes v(16, 0);
			int err = t.crypt(false, (unsigned int)alen, s, nullptr, v, (unsigned int)(16 + n + 16));
			if (forged) {
				EXPECT_EQ(err, -EBADMSG);
			} else {
				ASSERT_EQ(err, 0);
				bytes got = s.read();
				EXPECT_EQ(bytes(got.begin() + (long)alen + 16, got.begin() + (long)(alen + 16 + n)), pt);
			}
		}
	}
	// Shorter than the IV, either way.
	sg_buf s(rng, 64);
	bytes v(16, 0);
	EXPECT_EQ(t.crypt(true, 8, s, nullptr, v, 15), -EINVAL);
	EXPECT_EQ(t.crypt(false, 8, s, nullptr, v, 15), -EINVAL);
}

// An AEAD with an 8-byte IV for seqiv to wrap: each text byte XORed with the IV byte of
// its position and the position, and an 8-byte tag hashing IV, associated data and text.
struct iv8_aead {
	static bytes tag_of(const bytes &assoc_and_ct, const u8 *iv)
	{
		// FNV-1a over IV, associated data and text: any changed byte changes it.
		u64 h = 0xcbf29ce484222325ull;
		// The IV goes into the hash first, then the associated data and the text, so a tag made
		// under one IV does not fit the same packet under another.
		for (int i = 0; i < 8; i++)
			h = (h ^ iv[i]) * 0x100000001b3ull;
		for (u8 b : assoc_and_ct)
			h = (h ^ b) * 0x100000001b3ull;
		bytes tag(8);
		put_unaligned_le64(h, tag.data());
		return tag;
	}
	// The reference: what an encryption under iv of assoc and text gives.
	static bytes model(const bytes &assoc, const bytes &pt, const bytes &iv)
	{
		bytes ct = pt;
		// Byte 9 is XORed with iv[1] ^ 9, the position being cut to 8 bits, so byte 300 uses 44.
		// Because the position takes part, text processed from a wrong offset gives different
		// bytes.
		for (size_t i = 0; i < ct.size(); i++)
			ct[i] ^= (u8)(iv[i % 8] ^ i);
		bytes ac = cat(assoc, ct);
		return cat(ac, tag_of(ac, iv.data()));
	}
	static int crypt(struct aead_request *req, bool enc)
	{
		unsigned int tag = 8, n = enc ? req->cryptlen : req->cryptlen - tag;
		// The whole request is copied to a flat buffer and written back at the end, so overlapping
		// or equal source and destination lists need no special handling.
		bytes buf(req->assoclen + req->cryptlen);
		scatterwalk_map_and_copy(buf.data(), req->src, 0, (unsigned int)buf.size(), 0);
		if (!enc) {
			bytes ac(buf.begin(), buf.begin() + req->assoclen + n);
			// The tag is checked before anything is written, so a refused packet leaves the
			// destination alone.
			if (tag_of(ac, req->iv) != bytes(buf.begin() + req->assoclen + n, buf.end()))
				return -EBADMSG;
		}
		// XOR is its own inverse, so this loop serves both directions; only its place relative to
		// the tag computation differs.
		for (unsigned int i = 0; i < n; i++)
			buf[req->assoclen + i] ^= (u8)(req->iv[i % 8] ^ i);
		if (enc) {
			buf.resize(req->assoclen + n);
			buf = cat(buf, tag_of(buf, req->iv));
		}
		// The associated data is written back too, which is why the tests can compare a separate
		// destination from its first byte.
		scatterwalk_map_and_copy(buf.data(), req->dst, 0, req->assoclen + (enc ? n + tag : n), 1);
		return 0;
	}
	// Asynchronous mode: the answer comes later from a work item.
	static inline bool async;
	// Counts answers given from the work item; a synchronous call leaves it alone. Static, so a
	// test has to reset it before it counts.
	static inline int completions;
	struct pending {
		struct work_struct work;
		struct aead_request *req;
		bool enc;
	};
	static void finish(struct work_struct *w)
	{
		auto *p = container_of(w, struct pending, work);
		int err = crypt(p->req, p->enc);
		// Request and result are saved because p is freed before the completion runs. The
		// completion may release the request, so nothing may touch it afterwards.
		struct aead_request *req = p->req;
		delete p;
		// Counted before the completion, since the waiter may read the counter as soon as it is
		// woken.
		completions++;
		req->base.complete(&req->base, err);
	}
	static int start(struct aead_request *req, bool enc)
	{
		if (!async)
			return crypt(req, enc);
		// The item must outlive this call, so it lives on the heap and finish deletes it.
		auto *p = new pending{{}, req, enc};
		INIT_WORK(&p->work, finish);
		schedule_work(&p->work);
		return -EINPROGRESS;
	}
	static int encrypt(struct aead_request *req) { return start(req, true); }
	static int decrypt(struct aead_request *req) { return start(req, false); }
	static int setkey(struct crypto_aead *, const u8 *, unsigned int) { return 0; }
	static int setauthsize(struct crypto_aead *, unsigned int authsize) { return authsize == 8 ? 0 : -EINVAL; }
	struct aead_alg alg = {};
	iv8_aead()
	{
		alg.setkey = setkey;
		alg.setauthsize = setauthsize;
		alg.encrypt = encrypt;
		alg.decrypt = decrypt;
		alg.ivsize = 8;
		alg.maxauthsize = 8;
		crypto_copy_name(alg.base.cra_name, "iv8test");
		crypto_copy_name(alg.base.cra_driver_name, "iv8test-generic");
		alg.base.cra_priority = 100;
		alg.base.cra_blocksize = 1;
		// IVs off an 8-byte boundary take seqiv's realigning path.
		alg.base.cra_alignmask = 7;
		run_task([&] { EXPECT_EQ(crypto_register_aead(&alg), 0); });
	}
	// Transforms over this algorithm must be freed first. The tests ensure that with an inner
	// block, or by declaring the object ahead of the transform.
	~iv8_aead()
	{
		run_task([&] { crypto_unregister_aead(&alg); });
	}
};

TEST_F(Composite, SeqivSendsTheSaltedSequenceNumber)
{
	std::mt19937 rng(511);
	iv8_aead inner;
	{
		aead_tfm t("seqiv(iv8test)");
		ASSERT_TRUE(t.tfm);
		EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "seqiv(iv8test-generic)");
		EXPECT_EQ(crypto_aead_ivsize(t.tfm), 8u);
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 8), 0);
		u8 key[16] = {};
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key, sizeof(key)), 0);
		bytes salt = salt_of(t.tfm);
		for (size_t n : {0ul, 1ul, 37ul, 300ul}) {
			size_t alen = rng() % 24;
			bytes assoc = random_bytes(rng, alen), pt = random_bytes(rng, n), seq = random_bytes(rng, 8);
			// seqiv XORs the caller's 8 bytes with the salt. The result is both the inner IV and
			// the bytes placed between associated data and text, so it appears three times in the
			// reference: as IV, as associated data, and in the output.
			bytes salted = seq;
			for (int i = 0; i < 8; i++)
				salted[i] ^= salt[i];
			// The salted IV goes after the associated data and counts as associated data
			// of the inner AEAD.
			bytes want = iv8_aead::model(cat(assoc, salted), pt, salted);
			for (bool separate : {false, true}) {
				sg_buf src(rng, alen + 8 + n + 8), dst(rng, alen + 8 + n + 8);
				// The IV field's 0x33 must be replaced by the salted IV, and the last 8 bytes by
				// the tag.
				src.fill(cat(cat(cat(assoc, bytes(8, 0x33)), pt), bytes(8, 0xee)));
				bytes v = seq;
				ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, separate ? &dst : nullptr, v,
						  (unsigned int)(8 + n)),
					  0);
				EXPECT_EQ(separate ? dst.read() : src.read(), want) << n;
				if (!n)
					EXPECT_EQ(bytes(want.begin() + (long)alen, want.end()), cat(salted, bytes(want.end() - 8, want.end())))
						<< "the IV alone: the salted IV, then the tag";
			}
			// Decryption recovers the IV from the packet.
			sg_buf s(rng, want.size()), d(rng, want.size());
			s.fill(want);
			// Starts as zeros so that the comparison after decryption proves the salted IV was
			// read from the packet and written to the caller's buffer.
			bytes v(8, 0);
			ASSERT_EQ(t.crypt(false, (unsigned int)alen, s, &d, v, (unsigned int)(8 + n + 8)), 0);
			EXPECT_EQ(v, salted);
			bytes got = d.read();
			EXPECT_EQ(bytes(got.begin() + (long)alen + 8, got.begin() + (long)(alen + 8 + n)), pt);
			bytes bad = want;
			bad[alen] ^= 1; // the transmitted IV
			s.fill(bad);
			EXPECT_EQ(t.crypt(false, (unsigned int)alen, s, &d, v, (unsigned int)(8 + n + 8)), -EBADMSG);
		}
		// Shorter than the IV to encrypt, shorter than IV and tag to decrypt.
		sg_buf s(rng, 64);
		bytes v(8, 0);
		EXPECT_EQ(t.crypt(true, 0, s, nullptr, v, 7), -EINVAL);
		EXPECT_EQ(t.crypt(false, 0, s, nullptr, v, 15), -EINVAL);
		// With an 8-byte IV and an 8-byte tag, 16 is the shortest packet that gets as far as the
		// tag check, hence a different error from 15.
		EXPECT_EQ(t.crypt(false, 0, s, nullptr, v, 16), -EBADMSG);
	}
	// An inner IV of other than 8 bytes is refused, and so is a type other than AEAD;
	// echainiv takes any multiple of 8.
	run_task([] {
		struct crypto_aead *a = crypto_alloc_aead("seqiv(authenc(hmac(sha256),cbc(aes)))", 0, 0);
		EXPECT_TRUE(IS_ERR(a));
		if (!IS_ERR(a))
			crypto_free_aead(a);
	});
	EXPECT_EQ(create_as_manager("seqiv(authenc(hmac(sha256),cbc(aes)))", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK),
		  -EINVAL);
	EXPECT_EQ(create_as_manager("seqiv(iv8test)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK), -EINVAL);
	EXPECT_EQ(create_as_manager("echainiv(iv8test)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), 0);
}

// Over an inner AEAD that answers later, with the caller's IV aligned and not: the same
// bytes, the caller's IV holding the salted IV afterwards, one completion.
TEST_F(Composite, SeqivOverAnAsynchronousInnerAead)
{
	std::mt19937 rng(512);
	iv8_aead inner;
	aead_tfm t("seqiv(iv8test)");
	ASSERT_TRUE(t.tfm);
	u8 key[16] = {};
	ASSERT_EQ(crypto_aead_setkey(t.tfm, key, sizeof(key)), 0);
	bytes salt = salt_of(t.tfm);
	for (bool async : {false, true})
		for (bool unaligned : {false, true}) {
			// Both members are static, so they are set anew for each combination; otherwise the
			// count would include the combination before.
			iv8_aead::async = async;
			iv8_aead::completions = 0;
			size_t alen = 5, n = 21;
			bytes assoc = random_bytes(rng, alen), pt = random_bytes(rng, n), seq = random_bytes(rng, 8);
			bytes salted = seq;
			for (int i = 0; i < 8; i++)
				salted[i] ^= salt[i];
			sg_buf src(rng, alen + 8 + n + 8);
			src.fill(cat(cat(cat(assoc, bytes(8, 0)), pt), bytes(8, 0)));
			alignas(8) u8 ivbuf[24];
			// The buffer is aligned to 8 bytes, so offset 8 satisfies the inner algorithm's
			// alignment mask of 7 and offset 3 does not.
			u8 *iv = ivbuf + (unaligned ? 3 : 8);
			memcpy(iv, seq.data(), 8);
			int err = 0, later = 0;
			run_task([&] {
				DECLARE_CRYPTO_WAIT(wait);
				request_mem<struct aead_request> m(crypto_aead_reqsize(t.tfm));
				aead_request_set_tfm(m.req, t.tfm);
				// Waiting sleeps, so the request runs inside a task. crypto_req_done stores the
				// result in wait and wakes the task.
				aead_request_set_callback(m.req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
				aead_request_set_ad(m.req, (unsigned int)alen);
				aead_request_set_crypt(m.req, src.list(), src.list(), (unsigned int)(8 + n), iv);
				err = crypto_aead_encrypt(m.req);
				// Recorded before the wait replaces err with the final result.
				later = err == -EINPROGRESS;
				err = crypto_wait_req(err, &wait);
			});
			EXPECT_EQ(err, 0) << async << unaligned;
			EXPECT_EQ(later, async ? 1 : 0);
			EXPECT_EQ(iv8_aead::completions, async ? 1 : 0);
			EXPECT_EQ(src.read(), iv8_aead::model(cat(assoc, salted), pt, salted)) << async << unaligned;
			EXPECT_EQ(bytes(iv, iv + 8), salted) << async << unaligned;
		}
	// Set back for the next user of this type, whose requests would otherwise outlive their local
	// memory.
	iv8_aead::async = false;
}

// ---- authencesn ----

TEST_F(Composite, AuthencesnHashesTheHighSequenceWordAfterThePayload)
{
	std::mt19937 rng(520);
	aead_tfm t("authencesn(hmac(sha256),cbc(aes))");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)),
		     "authencesn(hmac(sha256-generic),cbc(aes-generic))");
	EXPECT_EQ(crypto_aead_tfm(t.tfm)->__crt_alg->cra_priority, 1100);
	// While the hash runs, the high sequence word sits in the first 4 bytes of the tag area, so a
	// tag of 1 to 3 bytes would leave no room for it.
	for (unsigned int size : {1u, 2u, 3u})
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, size), -EINVAL) << size;
	bytes authkey = random_bytes(rng, 32), enckey = random_bytes(rng, 16);
	bytes blob = authenc_blob(authkey, enckey);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, blob.data(), (unsigned int)blob.size()), 0);
	for (unsigned int authsize : {16u, 4u, 32u}) {
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, authsize), 0);
		for (bool in_place : {true, false}) {
			size_t n = 16 * (1 + rng() % 6);
			bytes spi = random_bytes(rng, 4), hi = random_bytes(rng, 4), lo = random_bytes(rng, 4),
			      iv = random_bytes(rng, 16), pt = random_bytes(rng, n);
			// ESP's associated data: SPI, sequence high, sequence low, IV.
			bytes assoc = cat(cat(cat(spi, hi), lo), iv);
			size_t alen = assoc.size();
			bytes ct = evp_crypt(EVP_aes_128_cbc(), enckey, iv, pt, true);
			// The hash input is SPI, low word, IV, ciphertext and then the high word, although the
			// packet keeps the high word at bytes 4 to 7. The template has to move it for the hash
			// and put it back, as the comparison with the original associated data shows.
			bytes tag = hmac_sha256(authkey, cat(cat(cat(cat(spi, lo), iv), ct), hi));
			tag.resize(authsize);
			bytes want = cat(cat(assoc, ct), tag);

			sg_buf src(rng, alen + n + authsize), dst(rng, alen + n + authsize);
			src.fill(cat(cat(assoc, pt), bytes(authsize, 0xee)));
			bytes v = iv;
			ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, in_place ? nullptr : &dst, v, (unsigned int)n), 0);
			// The first 8 bytes are as the caller left them.
			EXPECT_EQ(in_place ? src.read() : dst.read(), want) << authsize << (in_place ? " in place" : "");
			EXPECT_TRUE(src.gaps_untouched());

			// In place: the move writes over the tag's start, read before it.
			for (int forge = 0; forge < 2; forge++) {
				// The high word can be flipped in the packet although it is hashed last, so a
				// rejected packet shows both that it is authenticated and that the head is
				// restored after the failure.
				bytes c = want;
				if (forge)
					c[4 + rng() % 4] ^= 1 << (rng() % 8); // sequence high
				sg_buf s(rng, c.size());
				s.fill(c);
				bytes v2 = iv;
				int err = t.crypt(false, (unsigned int)alen, s, nullptr, v2, (unsigned int)(n + authsize));
				bytes got = s.read();
				if (forge) {
					EXPECT_EQ(err, -EBADMSG);
					// (The tag area's first 4 bytes carried sequence high for the hash.)
					EXPECT_EQ(bytes(got.begin(), got.begin() + (long)(alen + n)),
						  bytes(c.begin(), c.begin() + (long)(alen + n)))
						<< "nothing decrypted, the head restored";
				} else {
					ASSERT_EQ(err, 0);
					EXPECT_EQ(bytes(got.begin(), got.begin() + (long)alen), assoc);
					EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), pt);
				}
			}
		}
	}
	// A MAC with tags gives none of size 0 (the AEAD front end); over the null digest the
	// tag size is 0, and nothing is computed or checked.
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 0), -EINVAL);
	{
		aead_tfm z("authencesn(digest_null,cbc(aes))");
		ASSERT_TRUE(z.tfm);
		EXPECT_EQ(crypto_aead_maxauthsize(z.tfm), 0u);
		bytes zblob = authenc_blob({}, enckey);
		ASSERT_EQ(crypto_aead_setkey(z.tfm, zblob.data(), (unsigned int)zblob.size()), 0);
		bytes assoc = random_bytes(rng, 12), iv = random_bytes(rng, 16), pt = random_bytes(rng, 32);
		sg_buf s(rng, 12 + 32 + 16);
		// The 16 bytes past the text are no tag area here, as the tag size is 0. They must still
		// read 0xee after both directions.
		s.fill(cat(cat(assoc, pt), bytes(16, 0xee)));
		bytes v = iv;
		ASSERT_EQ(z.crypt(true, 12, s, nullptr, v, 32), 0);
		EXPECT_EQ(s.read(), cat(cat(assoc, evp_crypt(EVP_aes_128_cbc(), enckey, iv, pt, true)), bytes(16, 0xee)));
		v = iv;
		ASSERT_EQ(z.crypt(false, 12, s, nullptr, v, 32), 0);
		EXPECT_EQ(s.read(), cat(cat(assoc, pt), bytes(16, 0xee)));
	}
	bytes iv = random_bytes(rng, 16), v;
	// Associated data shorter than SPI and sequence high: refused before any byte moves.
	for (unsigned int alen : {7u, 0u}) {
		bytes before = cat(random_bytes(rng, alen), random_bytes(rng, 32 + 16));
		sg_buf b(rng, before.size());
		b.fill(before);
		v = iv;
		// The template moves bytes 4 to 7 of the associated data, so it needs at least 8. With 7
		// or 0 bytes the move would reach into the text, and the check has to come before it.
		EXPECT_EQ(t.crypt(true, alen, b, nullptr, v, 32), -EINVAL) << alen;
		EXPECT_EQ(t.crypt(false, alen, b, nullptr, v, 48), -EINVAL) << alen;
		EXPECT_EQ(b.read(), before);
	}
}

// ---- ChaCha20-Poly1305 ----

// OpenSSL's ChaCha20-Poly1305: ciphertext followed by the 16-byte tag.
bytes openssl_ccpoly(const bytes &key, const bytes &nonce, const bytes &aad, const bytes &pt)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0;
	// Done in two steps: the cipher is chosen first, then the nonce length, and only then are key
	// and nonce given, because the nonce is read with the length set at that time. An update with
	// a null output feeds associated data.
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
	if (!aad.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()), 1);
	bytes out(pt.size() + 16);
	if (!pt.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), (int)pt.size()), 1);
	EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()), 1);
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

TEST_F(Composite, Rfc7539EqualsTheRfcAndOpenSsl)
{
	std::mt19937 rng(530);
	aead_tfm t("rfc7539(chacha20,poly1305)");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "rfc7539(chacha20-generic,poly1305-generic)");
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 12u);
	// Truncated tags are refused, unlike with authenc above, which accepts even a 1-byte one.
	for (unsigned int size : {15u, 12u, 8u})
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, size), -EINVAL) << size;
	for (size_t klen : {31ul, 33ul}) {
		bytes k(klen, 1);
		EXPECT_EQ(crypto_aead_setkey(t.tfm, k.data(), (unsigned int)klen), -EINVAL) << klen;
	}
	// RFC 7539 section 2.8.2.
	bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
	bytes nonce = hex("070000004041424344454647"), aad = hex("50515253c0c1c2c3c4c5c6c7");
	std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
			   "future, sunscreen would be it.";
	bytes pt(text.begin(), text.end());
	ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 32), 0);
	sg_buf s(rng, aad.size() + pt.size() + 16);
	s.fill(cat(cat(aad, pt), bytes(16, 0)));
	bytes v = nonce;
	ASSERT_EQ(t.crypt(true, (unsigned int)aad.size(), s, nullptr, v, (unsigned int)pt.size()), 0);
	bytes got = s.read();
	EXPECT_EQ(bytes(got.begin() + 12, got.begin() + 28), hex("d31a8d34648e60db7b86afbc53ef7ec2"));
	EXPECT_EQ(bytes(got.end() - 16, got.end()), hex("1ae10b594f09e26a7e902ecbd0600691"));
	// Ties the OpenSSL helper to the published packet, so that it can be relied on as the
	// reference for the random rounds below.
	EXPECT_EQ(bytes(got.begin() + 12, got.end()), openssl_ccpoly(key, nonce, aad, pt));

	for (int round = 0; round < 24; round++) {
		// Indexing by 5 and by 6 gives 24 different pairs in 24 rounds. The text length has the
		// parity of the round, so 0, 100 and 1 run with separate buffers and 64, 16 and 4096 in
		// place.
		size_t alen = (size_t[]){0, 16, 13, 32, 1}[round % 5] , n = (size_t[]){0, 64, 100, 16, 1, 4096}[round % 6];
		bytes k = random_bytes(rng, 32), iv = random_bytes(rng, 12), a = random_bytes(rng, alen),
		      p = random_bytes(rng, n);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, k.data(), 32), 0);
		bytes want = cat(a, openssl_ccpoly(k, iv, a, p));
		sg_buf src(rng, alen + n + 16), dst(rng, alen + n + 16);
		src.fill(cat(cat(a, p), bytes(16, 0xee)));
		bool in_place = round % 2;
		bytes v2 = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, in_place ? nullptr : &dst, v2, (unsigned int)n), 0);
		// (The associated data is not copied to a separate destination.)
		bytes out = in_place ? src.read() : dst.read();
		EXPECT_EQ(bytes(out.begin() + (long)alen, out.end()), bytes(want.begin() + (long)alen, want.end()))
			<< alen << " " << n;
		// Back, then with one tag bit flipped: the text written reads as zeros.
		for (bool forged : {false, true}) {
			bytes c = want;
			if (forged)
				c[c.size() - 1 - rng() % 16] ^= 1 << (rng() % 8);
			sg_buf cs(rng, c.size()), cd(rng, c.size());
			cs.fill(c);
			// The fill tells wiped text from text that was not written: after a forged tag the
			// text must read as zeros, not as 0x5a.
			cd.fill(bytes(c.size(), 0x5a));
			v2 = iv;
			int err = t.crypt(false, (unsigned int)alen, cs, &cd, v2, (unsigned int)(n + 16));
			bytes out = cd.read();
			if (forged) {
				EXPECT_EQ(err, -EBADMSG);
				EXPECT_EQ(bytes(out.begin() + (long)alen, out.begin() + (long)(alen + n)), bytes(n, 0));
			} else {
				ASSERT_EQ(err, 0);
				EXPECT_EQ(bytes(out.begin() + (long)alen, out.begin() + (long)(alen + n)), p);
			}
		}
	}
	// Shorter than the tag.
	sg_buf small(rng, 32);
	v = nonce;
	EXPECT_EQ(t.crypt(false, 0, small, nullptr, v, 15), -EINVAL);
}

TEST_F(Composite, Rfc7539espTakesTheSaltFromTheKeyAndLeavesTheIvOut)
{
	std::mt19937 rng(531);
	aead_tfm t("rfc7539esp(chacha20,poly1305)");
	ASSERT_TRUE(t.tfm);
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 8u);
	bytes k32(32, 3);
	EXPECT_EQ(crypto_aead_setkey(t.tfm, k32.data(), 32), -EINVAL);
	for (size_t alen : {8ul, 9ul, 24ul, 28ul}) {
		bytes key = random_bytes(rng, 36), iv = random_bytes(rng, 8), pt = random_bytes(rng, 1 + rng() % 200);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 36), 0);
		// The associated data ends with the IV, which is not authenticated as such.
		bytes real_ad = random_bytes(rng, alen - 8), ad = cat(real_ad, iv);
		bytes salt(key.begin() + 32, key.end());
		// The 36-byte key is a 32-byte ChaCha20 key followed by a 4-byte salt; the salt and the
		// 8-byte IV form the 12-byte nonce. The reference authenticates real_ad alone, while the
		// packet still carries the IV.
		bytes want = cat(ad, openssl_ccpoly(bytes(key.begin(), key.begin() + 32), cat(salt, iv), real_ad, pt));
		sg_buf s(rng, alen + pt.size() + 16);
		s.fill(cat(cat(ad, pt), bytes(16, 0)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, s, nullptr, v, (unsigned int)pt.size()), 0);
		EXPECT_EQ(s.read(), want) << alen;
		v = iv;
		ASSERT_EQ(t.crypt(false, (unsigned int)alen, s, nullptr, v, (unsigned int)pt.size() + 16), 0);
		bytes got = s.read();
		EXPECT_EQ(bytes(got.begin() + (long)alen, got.end() - 16), pt);
	}
	sg_buf s(rng, 64);
	bytes v(8, 0);
	// One byte short of the IV that has to stand at the end of the associated data. The template
	// subtracts 8 from this length, so it must refuse anything smaller.
	EXPECT_EQ(t.crypt(true, 7, s, nullptr, v, 16), -EINVAL);
	EXPECT_EQ(t.crypt(false, 7, s, nullptr, v, 32), -EINVAL);
}

// ---- GCM ----

// OpenSSL's AES-GCM with a 12-byte nonce: ciphertext followed by a tag of taglen bytes.
bytes openssl_gcm(const bytes &key, const bytes &nonce, const bytes &aad, const bytes &pt, size_t taglen)
{
	const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
	if (!aad.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()), 1);
	bytes out(pt.size() + 16);
	if (!pt.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), (int)pt.size()), 1);
	EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()), 1);
	EVP_CIPHER_CTX_free(ctx);
	// OpenSSL is asked for the full 16-byte tag, and a shorter one is its front.
	out.resize(pt.size() + taglen);
	return out;
}

TEST_F(Composite, GcmEqualsTheStandardAndOpenSsl)
{
	std::mt19937 rng(540);
	aead_tfm t("gcm(aes)");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_name(crypto_aead_tfm(t.tfm)), "gcm(aes)");
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "gcm_base(ctr(aes-generic),ghash-generic)");
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 12u);
	for (unsigned int size : {0u, 1u, 5u, 9u, 11u, 17u})
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, size), -EINVAL) << size;
	// The loop ends on 16, which the vectors below rely on: they read 16 tag bytes without setting
	// the size again.
	for (unsigned int size : {4u, 8u, 12u, 13u, 14u, 15u, 16u})
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, size), 0) << size;
	// SP 800-38D test cases 1 and 2: the zero key and IV, empty and one zero block.
	bytes zero16(16, 0), zero12(12, 0);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, zero16.data(), 16), 0);
	for (size_t n : {0ul, 16ul}) {
		sg_buf s(rng, n + 16);
		s.fill(bytes(n + 16, 0));
		bytes v = zero12;
		ASSERT_EQ(t.crypt(true, 0, s, nullptr, v, (unsigned int)n), 0);
		EXPECT_EQ(s.read(), n ? hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")
				      : hex("58e2fccefa7e3061367f1d57a4e7455a"));
	}
	for (int round = 0; round < 42; round++) {
		// Tag and text length share the remainder by 7, so 4096 bytes go with an 8-byte tag, for
		// example. Associated data goes by 6, and as 6 and 7 have no common factor the 42 rounds
		// meet every pairing of associated data and text once.
		size_t klen = 16 + 8 * (round % 3), taglen = (size_t[]){16, 4, 8, 12, 13, 14, 15}[round % 7];
		size_t alen = (size_t[]){0, 20, 16, 1, 100, 33}[round % 6], n = (size_t[]){0, 16, 4096, 1, 100, 31, 1000}[round % 7];
		bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 12), a = random_bytes(rng, alen),
		      p = random_bytes(rng, n);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), (unsigned int)klen), 0);
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, (unsigned int)taglen), 0);
		bytes want = openssl_gcm(key, iv, a, p, taglen);
		bool in_place = round % 2;
		sg_buf src(rng, alen + n + taglen), dst(rng, alen + n + taglen);
		src.fill(cat(cat(a, p), bytes(taglen, 0xee)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, in_place ? nullptr : &dst, v, (unsigned int)n), 0);
		bytes out = in_place ? src.read() : dst.read();
		EXPECT_EQ(bytes(out.begin() + (long)alen, out.end()), want) << klen << " " << alen << " " << n << " " << taglen;
		EXPECT_TRUE(src.gaps_untouched());
		for (bool forged : {false, true}) {
			bytes c = cat(a, want);
			if (forged)
				c[c.size() - 1 - rng() % taglen] ^= 1 << (rng() % 8);
			sg_buf cs(rng, c.size()), cd(rng, c.size());
			cs.fill(c);
			// The fill shows whether the rejected text was cleared: zeros are required, so
			// untouched 0x5a bytes fail just as plaintext would.
			cd.fill(bytes(c.size(), 0x5a));
			v = iv;
			int err = t.crypt(false, (unsigned int)alen, cs, &cd, v, (unsigned int)(n + taglen));
			bytes got = cd.read();
			if (forged) {
				EXPECT_EQ(err, -EBADMSG);
				EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), bytes(n, 0))
					<< "no unauthenticated text";
			} else {
				ASSERT_EQ(err, 0);
				EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), p);
			}
		}
	}
	// Shorter than the tag.
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	sg_buf small(rng, 32);
	bytes v = zero12;
	EXPECT_EQ(t.crypt(false, 0, small, nullptr, v, 15), -EINVAL);
	// An empty text whose 16 bytes are not the right tag passes the length check and fails
	// authentication, while 15 bytes cannot hold a tag at all.
	EXPECT_EQ(t.crypt(false, 0, small, nullptr, v, 16), -EBADMSG);
	// Only counter mode will do.
	EXPECT_EQ(create_as_manager("gcm_base(cbc(aes),ghash)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
	EXPECT_EQ(create_as_manager("gcm_base(ctr(aes),sha256)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
}

TEST_F(Composite, Rfc4106TakesTheSaltFromTheKey)
{
	std::mt19937 rng(541);
	aead_tfm t("rfc4106(gcm(aes))");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))");
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 8u);
	// The wrapper is stricter than gcm itself, which took 13 above.
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 13), -EINVAL);
	bytes k3(3, 1);
	EXPECT_EQ(crypto_aead_setkey(t.tfm, k3.data(), 3), -EINVAL);
	for (int round = 0; round < 12; round++) {
		// Each key is an AES key of 16, 24 or 32 bytes plus 4 bytes of salt.
		size_t klen = (size_t[]){20, 28, 36}[round % 3], taglen = (size_t[]){16, 8, 12}[round % 3];
		size_t alen = round % 2 ? 20 : 16, n = 1 + rng() % 300;
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, (unsigned int)taglen), 0);
		bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 8), p = random_bytes(rng, n);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), (unsigned int)klen), 0);
		// SPI and sequence number (or with its high half), then the IV.
		bytes head = random_bytes(rng, alen - 8), a = cat(head, iv);
		bytes aes_key(key.begin(), key.end() - 4), salt(key.end() - 4, key.end());
		// The nonce is the 4-byte salt and the 8-byte IV. Only head is authenticated as associated
		// data, yet the packet keeps the IV behind it, so 16 bytes of associated data authenticate
		// 8 and 20 authenticate 12.
		bytes want = cat(a, openssl_gcm(aes_key, cat(salt, iv), head, p, taglen));
		sg_buf s(rng, alen + n + taglen);
		s.fill(cat(cat(a, p), bytes(taglen, 0)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, s, nullptr, v, (unsigned int)n), 0);
		EXPECT_EQ(s.read(), want) << klen << " " << alen;
		v = iv;
		ASSERT_EQ(t.crypt(false, (unsigned int)alen, s, nullptr, v, (unsigned int)(n + taglen)), 0);
		bytes got = s.read();
		EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), p);
	}
	sg_buf s(rng, 64);
	bytes v(8, 0);
	// Valid lengths are 16 and 20, counting the IV: these are a value above both, the IV alone,
	// and one byte short.
	for (unsigned int alen : {24u, 8u, 15u}) {
		EXPECT_EQ(t.crypt(true, alen, s, nullptr, v, 16), -EINVAL) << alen;
		EXPECT_EQ(t.crypt(false, alen, s, nullptr, v, 32), -EINVAL) << alen;
	}
}

TEST_F(Composite, Rfc4543AuthenticatesEverythingAndEncryptsNothing)
{
	std::mt19937 rng(542);
	aead_tfm t("rfc4543(gcm(aes))");
	ASSERT_TRUE(t.tfm);
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 12), -EINVAL);
	bytes k3(3, 1);
	EXPECT_EQ(crypto_aead_setkey(t.tfm, k3.data(), 3), -EINVAL) << "shorter than the salt";
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	for (bool separate : {false, true}) {
		bytes key = random_bytes(rng, 20), iv = random_bytes(rng, 8), p = random_bytes(rng, 1 + rng() % 300);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 20), 0);
		bytes a = cat(random_bytes(rng, 8), iv);
		bytes salt(key.end() - 4, key.end());
		// GMAC over the whole packet, the IV and payload included.
		bytes tag = openssl_gcm(bytes(key.begin(), key.end() - 4), cat(salt, iv), cat(a, p), {}, 16);
		// Nothing is encrypted: the reference hands the payload to GCM as associated data with an
		// empty text, so the packet holds the payload in the clear, followed by the tag.
		bytes want = cat(cat(a, p), tag);
		sg_buf src(rng, want.size()), dst(rng, want.size());
		src.fill(cat(cat(a, p), bytes(16, 0)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, 16, src, separate ? &dst : nullptr, v, (unsigned int)p.size()), 0);
		EXPECT_EQ(separate ? dst.read() : src.read(), want);
		for (bool forged : {false, true}) {
			bytes c = want;
			// Any byte of the packet may be hit, including the copy of the IV in the associated
			// data. It must be refused even though the nonce itself is built from the separate IV
			// argument.
			if (forged)
				c[rng() % c.size()] ^= 0x10;
			sg_buf cs(rng, c.size()), cd(rng, c.size());
			cs.fill(c);
			v = iv;
			int err = t.crypt(false, 16, cs, separate ? &cd : nullptr, v, (unsigned int)(p.size() + 16));
			EXPECT_EQ(err, forged ? -EBADMSG : 0);
			bytes got = separate ? cd.read() : cs.read();
			if (!forged)
				EXPECT_EQ(bytes(got.begin() + 16, got.begin() + 16 + (long)p.size()), p);
		}
	}
}

// ---- CCM ----

// OpenSSL's AES-CCM with an L-byte length field (nonce of 15 - L bytes): ciphertext, then
// the tag.
bytes openssl_ccm(const bytes &key, const bytes &nonce, const bytes &aad, const bytes &pt, int taglen)
{
	const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr), 1);
	// The length field takes what the 15 bytes leave beside the nonce: a 13-byte nonce gives 2, a
	// 7-byte one 8. This and the tag size must be set before the key, because both are encoded in
	// the first block of the MAC.
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_L, 15 - (int)nonce.size(), nullptr), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, taglen, nullptr), 1);
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
	// Announces the text length without any text. That first block contains it, so it has to be
	// known before the associated data is processed.
	EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, (int)pt.size()), 1);
	if (!aad.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()), 1);
	bytes out(pt.size() + (size_t)taglen);
	// (A null input would only announce the length again: an empty text needs a pointer.)
	static const u8 none = 0;
	EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.empty() ? &none : pt.data(), (int)pt.size()), 1);
	EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, taglen, out.data() + pt.size()), 1);
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

// Our CCM IV: L' = L - 1, then the nonce, then the zero counter.
bytes ccm_iv(const bytes &nonce)
{
	bytes iv(16, 0);
	// A 13-byte nonce gives 15 - 13 - 1 = 1 and a 7-byte one gives 7. The nonce starts at byte 1
	// and the remaining bytes are the counter, left at zero.
	iv[0] = (u8)(15 - nonce.size() - 1);
	std::copy(nonce.begin(), nonce.end(), iv.begin() + 1);
	return iv;
}

TEST_F(Composite, CbcmacIsTheLastCbcBlockOverZeroPadding)
{
	std::mt19937 rng(550);
	shash_tfm t("cbcmac(aes)");
	ASSERT_TRUE(t.tfm);
	bytes key = random_bytes(rng, 16), msg = random_bytes(rng, 20);
	ASSERT_EQ(t.setkey(key), 0);
	// Twenty bytes are padded with 12 zeros to two blocks. With a zero IV, the last CBC block is
	// the MAC.
	bytes cbc = evp_crypt(EVP_aes_128_cbc(), key, bytes(16, 0), cat(msg, bytes(12, 0)), true);
	EXPECT_EQ(t.digest(msg), bytes(cbc.end() - 16, cbc.end()));
}

TEST_F(Composite, CcmEqualsTheRfcAndOpenSsl)
{
	std::mt19937 rng(551);
	aead_tfm t("ccm(aes)");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_name(crypto_aead_tfm(t.tfm)), "ccm(aes)");
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)),
		     "ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 5), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 6), 0);
	// RFC 3610 packet vector 1: 13-byte nonce, L' = 1, 8-byte tag.
	bytes key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), nonce = hex("00000003020100a0a1a2a3a4a5");
	bytes aad = hex("0001020304050607"), pt = hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
	ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 16), 0);
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 8), 0);
	{
		sg_buf s(rng, 8 + 23 + 8);
		s.fill(cat(cat(aad, pt), bytes(8, 0)));
		bytes v = ccm_iv(nonce);
		ASSERT_EQ(t.crypt(true, 8, s, nullptr, v, 23), 0);
		bytes got = s.read();
		EXPECT_EQ(bytes(got.begin() + 8, got.end()),
			  hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"));
		EXPECT_EQ(bytes(got.begin() + 8, got.end()), openssl_ccm(key, nonce, aad, pt, 8));
	}
	// Tag and nonce length both go by the remainder by 7, so a 4-byte tag goes with a 7-byte nonce
	// and a 16-byte tag with a 13-byte one.
	for (int round = 0; round < 28; round++) {
		size_t klen = 16 + 8 * (round % 3), taglen = (size_t[]){4, 6, 8, 10, 12, 14, 16}[round % 7];
		size_t nlen = 7 + round % 7; // L from 8 down to 2
		size_t alen = (size_t[]){0, 8, 14, 30, 1}[round % 5], n = (size_t[]){0, 16, 100, 1, 1000, 33}[round % 6];
		bytes k = random_bytes(rng, klen), no = random_bytes(rng, nlen), a = random_bytes(rng, alen),
		      p = random_bytes(rng, n);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, k.data(), (unsigned int)klen), 0);
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, (unsigned int)taglen), 0);
		bytes want = openssl_ccm(k, no, a, p, (int)taglen);
		bool in_place = round % 2;
		sg_buf src(rng, alen + n + taglen), dst(rng, alen + n + taglen);
		src.fill(cat(cat(a, p), bytes(taglen, 0xee)));
		bytes v = ccm_iv(no);
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, src, in_place ? nullptr : &dst, v, (unsigned int)n), 0);
		bytes out = in_place ? src.read() : dst.read();
		EXPECT_EQ(bytes(out.begin() + (long)alen, out.end()), want) << klen << " " << nlen << " " << alen << " " << n;
		for (bool forged : {false, true}) {
			bytes c = cat(a, want);
			// The flip stays within the tag, so the text decrypts correctly and only the
			// comparison can reject it. The destination must then read as zeros.
			if (forged)
				c[c.size() - 1 - rng() % taglen] ^= 1 << (rng() % 8);
			sg_buf cs(rng, c.size()), cd(rng, c.size());
			cs.fill(c);
			cd.fill(bytes(c.size(), 0x5a));
			v = ccm_iv(no);
			int err = t.crypt(false, (unsigned int)alen, cs, &cd, v, (unsigned int)(n + taglen));
			bytes got = cd.read();
			if (forged) {
				EXPECT_EQ(err, -EBADMSG);
				EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), bytes(n, 0));
			} else {
				ASSERT_EQ(err, 0);
				EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), p);
			}
		}
	}
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 16), 0);
	// Flat buffers for the long cases (the scattered ones hold 32 KiB).
	struct big {
		u8 *p;
		struct scatterlist sg;
		explicit big(const bytes &data)
		{
			// Order 5 is 32 pages, 128 KiB with 4 KiB pages. The longest case needs 65536 + 16
			// bytes, just more than order 4 would hold.
			p = (u8 *)page_address(alloc_pages(GFP_KERNEL, 5));
			memcpy(p, data.data(), data.size());
			sg_init_one(&sg, p, (unsigned int)data.size());
		}
		// The order must match the allocation.
		~big() { free_pages((unsigned long)p, 5); }
	};
	auto crypt_flat = [&](big &b, unsigned int alen, unsigned int n, bytes &v) {
		request_mem<struct aead_request> m(crypto_aead_reqsize(t.tfm));
		aead_request_set_tfm(m.req, t.tfm);
		aead_request_set_callback(m.req, 0, nullptr, nullptr);
		aead_request_set_ad(m.req, alen);
		aead_request_set_crypt(m.req, &b.sg, &b.sg, n, v.data());
		return crypto_aead_encrypt(m.req);
	};
	// The associated-data length forms on each side of 0xff00.
	for (size_t alen : {0xfeffu, 0xff00u}) {
		// Below 0xff00 the MAC's input has a 2-byte length before the associated data; from 0xff00
		// on it has a 6-byte form with a marker, so the two cases lie on each side of the switch.
		bytes a = random_bytes(rng, alen), p = random_bytes(rng, 40), no = random_bytes(rng, 12);
		big b(cat(cat(a, p), bytes(16, 0)));
		bytes v = ccm_iv(no);
		ASSERT_EQ(crypt_flat(b, (unsigned int)alen, 40, v), 0);
		EXPECT_EQ(bytes(b.p + alen, b.p + alen + 56), openssl_ccm(key, no, a, p, 16)) << alen;
	}
	// L = 2: 65535 bytes fit the length field, 65536 do not.
	for (size_t n : {65535ul, 65536ul}) {
		big b(bytes(n + 16, 0));
		// A 13-byte nonce leaves a 2-byte length field. The error for 65536 is -EOVERFLOW, not
		// -EINVAL, so a caller can tell an overlong text from a malformed IV.
		bytes v = ccm_iv(bytes(13, 7));
		EXPECT_EQ(crypt_flat(b, 0, (unsigned int)n, v), n == 65535 ? 0 : -EOVERFLOW) << n;
	}
	// L' of 0 or 8 is no CCM IV.
	for (u8 lp : {0, 8}) {
		sg_buf s(rng, 64);
		bytes v(16, 0);
		// The byte holds the field size less one, so 0 would mean a 1-byte field and 8 a 9-byte
		// one; CCM allows 2 to 8.
		v[0] = lp;
		EXPECT_EQ(t.crypt(true, 0, s, nullptr, v, 16), -EINVAL) << (int)lp;
		EXPECT_EQ(t.crypt(false, 0, s, nullptr, v, 32), -EINVAL) << (int)lp;
	}
	EXPECT_EQ(create_as_manager("ccm_base(ctr(aes),cbcmac(des))", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
}

TEST_F(Composite, Rfc4309TakesTheSaltFromTheKey)
{
	std::mt19937 rng(552);
	aead_tfm t("rfc4309(ccm(aes))");
	ASSERT_TRUE(t.tfm);
	EXPECT_EQ(crypto_aead_ivsize(t.tfm), 8u);
	EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 6), -EINVAL);
	bytes k2(2, 1);
	EXPECT_EQ(crypto_aead_setkey(t.tfm, k2.data(), 2), -EINVAL);
	for (int round = 0; round < 6; round++) {
		size_t taglen = (size_t[]){16, 8, 12}[round % 3], alen = round % 2 ? 20 : 16, n = 1 + rng() % 200;
		ASSERT_EQ(crypto_aead_setauthsize(t.tfm, (unsigned int)taglen), 0);
		bytes key = random_bytes(rng, 19), iv = random_bytes(rng, 8), p = random_bytes(rng, n);
		ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 19), 0);
		bytes head = random_bytes(rng, alen - 8), a = cat(head, iv);
		bytes salt(key.end() - 3, key.end());
		// The 19-byte key is a 16-byte AES key and 3 bytes of salt. Salt and IV make an 11-byte
		// nonce, which leaves a 4-byte length field.
		bytes want = cat(a, openssl_ccm(bytes(key.begin(), key.end() - 3), cat(salt, iv), head, p, (int)taglen));
		sg_buf s(rng, alen + n + taglen);
		s.fill(cat(cat(a, p), bytes(taglen, 0)));
		bytes v = iv;
		ASSERT_EQ(t.crypt(true, (unsigned int)alen, s, nullptr, v, (unsigned int)n), 0);
		EXPECT_EQ(s.read(), want);
		v = iv;
		ASSERT_EQ(t.crypt(false, (unsigned int)alen, s, nullptr, v, (unsigned int)(n + taglen)), 0);
		bytes got = s.read();
		EXPECT_EQ(bytes(got.begin() + (long)alen, got.begin() + (long)(alen + n)), p);
	}
	sg_buf s(rng, 64);
	bytes v(8, 0);
	EXPECT_EQ(t.crypt(true, 24, s, nullptr, v, 16), -EINVAL);
}

TEST_F(Composite, SeqivOverRfc4106SendsTheSaltedSequenceNumber)
{
	std::mt19937 rng(560);
	aead_tfm t("seqiv(rfc4106(gcm(aes)))");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)),
		     "seqiv(rfc4106(gcm_base(ctr(aes-generic),ghash-generic)))");
	bytes key = random_bytes(rng, 20);
	ASSERT_EQ(crypto_aead_setkey(t.tfm, key.data(), 20), 0);
	ASSERT_EQ(crypto_aead_setauthsize(t.tfm, 16), 0);
	// Two salts are at work: salt belongs to seqiv and is XORed into the sequence number, while
	// nonce is the last 4 key bytes, which rfc4106 puts in front of the IV.
	bytes salt = salt_of(t.tfm), nonce(key.end() - 4, key.end()), aes_key(key.begin(), key.end() - 4);
	for (size_t n : {0ul, 45ul}) {
		// ESP's associated data ahead of the IV: SPI and sequence number.
		bytes head = random_bytes(rng, 8), seq = random_bytes(rng, 8), pt = random_bytes(rng, n);
		bytes salted = seq;
		for (int i = 0; i < 8; i++)
			salted[i] ^= salt[i];
		// rfc4106 under the salted IV: the IV after the associated data, then text and tag.
		bytes want = cat(cat(head, salted), openssl_gcm(aes_key, cat(nonce, salted), head, pt, 16));
		sg_buf s(rng, 8 + 8 + n + 16);
		s.fill(cat(cat(cat(head, bytes(8, 0)), pt), bytes(16, 0)));
		bytes v = seq;
		// The caller counts the IV field as text, so cryptlen is 8 + n. seqiv moves it to the
		// associated data, giving the inner rfc4106 the 16 bytes it demands.
		ASSERT_EQ(t.crypt(true, 8, s, nullptr, v, (unsigned int)(8 + n)), 0);
		EXPECT_EQ(s.read(), want) << n;
	}
	// Refused because gcm has a 12-byte IV and seqiv handles 8-byte ones.
	EXPECT_EQ(create_as_manager("seqiv(gcm(aes))", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), -EINVAL);
}

// ---- over asynchronous children ----

// The results a request's completion was called with, in order.
struct completions {
	// Completions are logged by the worker's task while the test polls from its own, so both sides
	// take the lock.
	std::mutex mu;
	std::vector<int> seen;
	static void done(struct crypto_async_request *req, int err)
	{
		auto *c = (completions *)req->data;
		std::lock_guard<std::mutex> g(c->mu);
		c->seen.push_back(err);
	}
	std::vector<int> get()
	{
		std::lock_guard<std::mutex> g(mu);
		return seen;
	}
	bool final_seen()
	{
		std::lock_guard<std::mutex> g(mu);
		// -EINPROGRESS only reports that a request left the backlog, so it does not end the wait;
		// whatever else arrives last is the result.
		return !seen.empty() && seen.back() != -EINPROGRESS;
	}
};

struct async_case {
	// These are driver names because both variants carry the same algorithm name, and a lookup by
	// that name could return either. The second name wraps the children so that they answer from a
	// task.
	const char *sync_name, *async_name;
	unsigned int keylen, authsize, assoclen, textlen;
	bool authenc_key; // an authenc key blob of a 32-byte HMAC key and a 16-byte AES key
	bool ccm_iv;	  // the first IV byte is the length field's size less one
};

const async_case async_cases[] = {
	{"gcm_base(ctr(aes-generic),ghash-generic)", "gcm_base(taskcipher(ctr(aes-generic)),tahash(ghash-generic))", 16,
	 16, 20, 61, false, false},
	{"rfc4106(gcm_base(ctr(aes-generic),ghash-generic))",
	 "rfc4106(gcm_base(taskcipher(ctr(aes-generic)),tahash(ghash-generic)))", 20, 12, 16, 100, false, false},
	{"rfc4543(gcm_base(ctr(aes-generic),ghash-generic))",
	 "rfc4543(gcm_base(taskcipher(ctr(aes-generic)),tahash(ghash-generic)))", 36, 16, 20, 33, false, false},
	{"ccm_base(ctr(aes-generic),cbcmac(aes-generic))", "ccm_base(taskcipher(ctr(aes-generic)),cbcmac(aes-generic))",
	 24, 10, 7, 50, false, true},
	{"rfc4309(ccm_base(ctr(aes-generic),cbcmac(aes-generic)))",
	 "rfc4309(ccm_base(taskcipher(ctr(aes-generic)),cbcmac(aes-generic)))", 19, 8, 20, 17, false, false},
	{"rfc7539(chacha20-generic,poly1305-generic)", "rfc7539(taskcipher(chacha20-generic),tahash(poly1305-generic))",
	 32, 16, 13, 200, false, false},
	{"rfc7539esp(chacha20-generic,poly1305-generic)",
	 "rfc7539esp(taskcipher(chacha20-generic),tahash(poly1305-generic))", 36, 16, 16, 1, false, false},
	{"authencesn(hmac(sha256-generic),cbc(aes-generic))",
	 "authencesn(tahash(hmac(sha256-generic)),taskcipher(cbc(aes-generic)))", 0, 16, 28, 64, true, false},
};

struct keyed_aead : aead_tfm {
	keyed_aead(const char *name, const bytes &key, unsigned int authsize) : aead_tfm(name)
	{
		// The base class has already recorded the failed allocation; the tests assert tfm before
		// going on.
		if (!tfm)
			return;
		// A key set up through an asynchronous child waits for it: in a task.
		run_task([&] {
			EXPECT_EQ(crypto_aead_setkey(tfm, key.data(), (unsigned int)key.size()), 0) << name;
			EXPECT_EQ(crypto_aead_setauthsize(tfm, authsize), 0) << name;
		});
	}
};

// One request left to finish through its completion: what the call returned, then the
// results the completion was given.
struct async_request {
	// The request memory and the log belong to this object, and the buffers and the IV are
	// borrowed. All of them must stay in place until the completion has run, so finish has to be
	// called before any goes out of scope.
	request_mem<struct aead_request> m;
	completions log;
	int returned = 0;
	async_request(struct crypto_aead *tfm, u32 flags, bool enc, unsigned int assoclen, sg_buf &src, sg_buf *dst,
		      bytes &iv, unsigned int cryptlen)
		: m(crypto_aead_reqsize(tfm))
	{
		aead_request_set_tfm(m.req, tfm);
		aead_request_set_callback(m.req, flags, completions::done, &log);
		aead_request_set_ad(m.req, assoclen);
		aead_request_set_crypt(m.req, src.list(), dst ? dst->list() : src.list(), cryptlen, iv.data());
		returned = enc ? crypto_aead_encrypt(m.req) : crypto_aead_decrypt(m.req);
	}
	std::vector<int> finish()
	{
		// Waits for a result other than the backlog notice, then returns the whole log, so a
		// notice or a doubled completion seen by then is visible to the caller.
		EXPECT_TRUE(wait_until([this] { return log.final_seen(); }));
		return log.get();
	}
};

// Every template over children that answer later gives the bytes it gives over synchronous
// children, for encryption, decryption and a forged tag, in place and not; the caller's
// completion runs once with the result, and no child request made after an asynchronous
// completion may sleep.
TEST_F(Composite, TemplatesOverAsynchronousChildrenGiveTheSameBytes)
{
	std::mt19937 rng(570);
	crypto_test::async_children children;
	for (const async_case &c : async_cases) {
		SCOPED_TRACE(c.async_name);
		bytes key = c.authenc_key ? authenc_blob(random_bytes(rng, 32), random_bytes(rng, 16))
					  : random_bytes(rng, c.keylen);
		keyed_aead sync(c.sync_name, key, c.authsize), async(c.async_name, key, c.authsize);
		ASSERT_TRUE(sync.tfm && async.tfm);
		EXPECT_STREQ(crypto_tfm_alg_name(crypto_aead_tfm(async.tfm)), crypto_tfm_alg_name(crypto_aead_tfm(sync.tfm)));
		// An instance has to take the flag over from its children, or a caller that asked for a
		// synchronous algorithm could be handed one that answers later.
		EXPECT_TRUE(crypto_aead_tfm(async.tfm)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);
		bytes iv = random_bytes(rng, crypto_aead_ivsize(sync.tfm));
		if (c.ccm_iv)
			iv[0] = 3;
		bytes assoc = random_bytes(rng, c.assoclen), pt = random_bytes(rng, c.textlen);
		size_t total = c.assoclen + c.textlen + c.authsize;
		for (bool in_place : {true, false}) {
			// Encryption.
			sg_buf ss(rng, total), sd(rng, total), as(rng, total), ad(rng, total);
			// Both runs get the same bytes in their own scattered buffers, so neither can see what
			// the other wrote.
			for (sg_buf *b : {&ss, &as})
				b->fill(cat(cat(assoc, pt), bytes(c.authsize, 0xee)));
			for (sg_buf *b : {&sd, &ad})
				b->fill(bytes(total, 0x5a));
			bytes v1 = iv, v2 = iv;
			ASSERT_EQ(sync.crypt(true, c.assoclen, ss, in_place ? nullptr : &sd, v1, c.textlen), 0);
			async_request r(async.tfm, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, true, c.assoclen, as,
					in_place ? nullptr : &ad, v2, c.textlen);
			// The first child step is queued, so the call cannot have its result yet. The log must
			// then hold a single 0.
			EXPECT_EQ(r.returned, -EINPROGRESS);
			EXPECT_EQ(r.finish(), (std::vector<int>{0}));
			bytes sealed = in_place ? ss.read() : sd.read();
			EXPECT_EQ(in_place ? as.read() : ad.read(), sealed) << in_place;
			// Decryption, and with one bit of the tag or the text flipped.
			for (bool forged : {false, true}) {
				// (A separate destination's associated data is the caller's to fill.)
				bytes cipher = cat(assoc, bytes(sealed.begin() + c.assoclen, sealed.end()));
				if (forged)
					cipher[c.assoclen + rng() % (c.textlen + c.authsize)] ^= (u8)(1 << (rng() % 8));
				sg_buf ds(rng, total), dd(rng, total), es(rng, total), ed(rng, total);
				for (sg_buf *b : {&ds, &es})
					b->fill(cipher);
				for (sg_buf *b : {&dd, &ed})
					b->fill(bytes(total, 0x5a));
				v1 = iv, v2 = iv;
				// The synchronous variant supplies the expected result code as well as the bytes.
				// After a forgery the destinations are compared too, so both variants must clear
				// the text or leave it alone in the same way.
				int want = sync.crypt(false, c.assoclen, ds, in_place ? nullptr : &dd, v1,
						      c.textlen + c.authsize);
				EXPECT_EQ(want, forged ? -EBADMSG : 0);
				async_request d(async.tfm, CRYPTO_TFM_REQ_MAY_SLEEP, false, c.assoclen, es, in_place ? nullptr : &ed,
						v2, c.textlen + c.authsize);
				EXPECT_EQ(d.returned, -EINPROGRESS);
				EXPECT_EQ(d.finish(), (std::vector<int>{want})) << forged;
				EXPECT_EQ(in_place ? es.read() : ed.read(), in_place ? ds.read() : dd.read()) << forged << in_place;
			}
		}
	}
	// The requests above carry CRYPTO_TFM_REQ_MAY_SLEEP. A template that passed that flag on
	// unchanged to a step started from a completion would be counted here.
	EXPECT_EQ(crypto_test::async_children::slept.load(), 0);
	// The MAC of CCM is called without a completion: only a synchronous one will do.
	struct crypto_aead *refused = nullptr;
	run_task([&] { refused = crypto_alloc_aead("ccm_base(ctr(aes-generic),tahash(cbcmac(aes-generic)))", 0, 0); });
	// The template looks for a synchronous MAC only, so the wrapped one is reported as not found
	// rather than as invalid.
	EXPECT_EQ(crypto_test::err_of(refused), -ENOENT);
}

// A request whose first child step waits in the child's backlog returns -EBUSY, is told
// -EINPROGRESS when the step leaves the backlog, and then completes once with its result,
// the same bytes as without the wait. Nothing after the first step may backlog again.
TEST_F(Composite, TemplatesReportTheirBacklogFirst)
{
	std::mt19937 rng(571);
	// With room for one entry, the second request already meets a full queue.
	crypto_test::async_children children(1);
	for (const async_case &c : async_cases) {
		SCOPED_TRACE(c.async_name);
		bytes key = c.authenc_key ? authenc_blob(random_bytes(rng, 32), random_bytes(rng, 16))
					  : random_bytes(rng, c.keylen);
		keyed_aead sync(c.sync_name, key, c.authsize), async(c.async_name, key, c.authsize);
		ASSERT_TRUE(sync.tfm && async.tfm);
		bytes iv = random_bytes(rng, crypto_aead_ivsize(sync.tfm));
		if (c.ccm_iv)
			iv[0] = 3;
		bytes assoc = random_bytes(rng, c.assoclen), pt = random_bytes(rng, c.textlen);
		size_t total = c.assoclen + c.textlen + c.authsize;
		sg_buf want(rng, total), filler_buf(rng, total), backlogged(rng, total);
		for (sg_buf *b : {&want, &filler_buf, &backlogged})
			b->fill(cat(cat(assoc, pt), bytes(c.authsize, 0)));
		bytes v0 = iv, v1 = iv, v2 = iv;
		ASSERT_EQ(sync.crypt(true, c.assoclen, want, nullptr, v0, c.textlen), 0);
		// The children must be held before the first request is sent; a running worker could empty
		// the queue, and the second request would then not meet a full one.
		crypto_test::async_children::hold(true);
		// The first request fills the child's queue; the second may wait in its backlog.
		async_request filler(async.tfm, 0, true, c.assoclen, filler_buf, nullptr, v1, c.textlen);
		EXPECT_EQ(filler.returned, -EINPROGRESS);
		async_request r(async.tfm, CRYPTO_TFM_REQ_MAY_BACKLOG, true, c.assoclen, backlogged, nullptr, v2, c.textlen);
		EXPECT_EQ(r.returned, -EBUSY);
		// No completion may run while the children are held: -EBUSY tells the caller that the
		// request was accepted, and the notice comes when it leaves the backlog.
		EXPECT_TRUE(r.log.get().empty());
		crypto_test::async_children::hold(false);
		EXPECT_EQ(r.finish(), (std::vector<int>{-EINPROGRESS, 0}));
		EXPECT_EQ(backlogged.read(), want.read());
		// The filler's later steps found the queue full and could not wait: one result.
		std::vector<int> f = filler.finish();
		// Its value is left open and only the count is checked, as a later step that finds the
		// queue full may fail. The filler must still finish before its buffers go out of scope.
		EXPECT_EQ(f.size(), 1u);
	}
	EXPECT_EQ(crypto_test::async_children::slept.load(), 0);
}

// Each refusal comes before any byte of the destination changes: text shorter than the tag
// on decryption or than the IV for the IV generators, associated data of another size than
// the ESP forms take.
TEST_F(Composite, RefusalsLeaveTheDestinationUnchanged)
{
	std::mt19937 rng(572);
	struct refusal {
		const char *name;
		// keylen is unused, and 0, in rows with authenc_key, whose blob is built from two
		// fixed-size keys instead. enc selects the direction, and cryptlen includes the tag when
		// it is false.
		unsigned int keylen, authsize;
		bool enc;
		unsigned int assoclen, cryptlen;
		bool authenc_key;
	};
	const refusal cases[] = {
		{"gcm(aes)", 16, 16, false, 0, 15, false},
		{"gcm(aes)", 16, 4, false, 8, 3, false},
		{"ccm(aes)", 16, 8, false, 8, 7, false},
		{"rfc7539(chacha20,poly1305)", 32, 16, false, 4, 15, false},
		{"authencesn(hmac(sha256),cbc(aes))", 0, 16, false, 24, 15, true},
		{"rfc4106(gcm(aes))", 20, 16, true, 15, 16, false},
		{"rfc4106(gcm(aes))", 20, 16, false, 24, 32, false},
		{"rfc4543(gcm(aes))", 20, 16, true, 8, 16, false},
		{"rfc4543(gcm(aes))", 20, 16, false, 21, 32, false},
		{"rfc4309(ccm(aes))", 19, 16, true, 12, 16, false},
		{"rfc4309(ccm(aes))", 19, 16, false, 19, 32, false},
		{"seqiv(rfc4106(gcm(aes)))", 20, 16, true, 8, 7, false},
		{"seqiv(rfc4106(gcm(aes)))", 20, 16, false, 8, 7, false},
		{"echainiv(authenc(hmac(sha256),cbc(aes)))", 0, 16, true, 8, 15, true},
		{"echainiv(authenc(hmac(sha256),cbc(aes)))", 0, 16, false, 8, 15, true},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.enc ? " encrypt" : " decrypt") + " assoclen " +
			     std::to_string(c.assoclen) + " cryptlen " + std::to_string(c.cryptlen));
		bytes key = c.authenc_key ? authenc_blob(random_bytes(rng, 32), random_bytes(rng, 16))
					  : random_bytes(rng, c.keylen);
		keyed_aead t(c.name, key, c.authsize);
		ASSERT_TRUE(t.tfm);
		// The 64 bytes beyond the request keep an over-long write inside the buffer, where the
		// comparison with the fill can see it.
		size_t total = c.assoclen + c.cryptlen + 64;
		sg_buf src(rng, total), dst(rng, total);
		src.fill(random_bytes(rng, total));
		dst.fill(bytes(total, 0x5a));
		bytes iv = random_bytes(rng, crypto_aead_ivsize(t.tfm)), v = iv;
		EXPECT_EQ(t.crypt(c.enc, c.assoclen, src, &dst, v, c.cryptlen), -EINVAL);
		EXPECT_EQ(dst.read(), bytes(total, 0x5a));
		EXPECT_TRUE(dst.gaps_untouched());
		// A refusal must also leave the IV as it was, so that the caller can correct the lengths
		// and send the request again.
		EXPECT_EQ(v, iv) << "the caller's IV";
	}
}

} // namespace
