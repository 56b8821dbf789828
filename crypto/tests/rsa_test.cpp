// RSA and PKCS#1 v1.5 padding against OpenSSL: keys from `openssl genrsa` in the PKCS#1 DER
// forms, signatures and ciphertexts checked by libcrypto both ways, and the padding
// checks on blocks made by hand and raised to the private exponent.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../lib/tests/scratch_dir.h"
#include "async_queue.h"
#include "crypto_fixture.h"
#include "peer_helpers.h"

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/completion.h>
#include <ombri/scatterlist.h>

using crypto_test::run_task;
using bytes = std::vector<u8>;

namespace {

// A path that cannot be opened yields an empty vector, not an error, so a failed openssl run shows
// up later as a key that does not parse.
bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// The command's stderr is thrown away, so the command text printed by the EXPECT is what a failure
// leaves to go on. The failure is not fatal and the caller carries on.
std::string sh(const std::string &cmd)
{
	EXPECT_EQ(0, std::system((cmd + " 2>/dev/null").c_str())) << cmd;
	return cmd;
}

// A key from the real tool: its private form (traditional PKCS#1), its public form, and the
// key as libcrypto holds it.
struct rsa_fixture {
	bytes priv, pub;
	EVP_PKEY *pkey = nullptr;
	// The first command writes the PEM file that the other two read, so their order is fixed.
	// -traditional asks for the bare PKCS#1 structure instead of the PKCS#8 wrapper, which is the
	// layout rsa_parse_priv_key reads.
	explicit rsa_fixture(int bits)
	{
		std::string dir = test_scratch::scratch_dir("rsa_test");
		std::string base = dir + "/k" + std::to_string(bits);
		sh("openssl genrsa -out " + base + ".pem " + std::to_string(bits));
		sh("openssl rsa -in " + base + ".pem -traditional -outform DER -out " + base + ".der");
		sh("openssl rsa -in " + base + ".pem -RSAPublicKey_out -outform DER -out " + base + ".pub");
		priv = read_file(base + ".der");
		pub = read_file(base + ".pub");
		// d2i_PrivateKey moves the pointer it is given past the parsed bytes, so it gets a copy.
		const unsigned char *p = priv.data();
		pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)priv.size());
	}
	~rsa_fixture() { EVP_PKEY_free(pkey); }
};

// Generating a key is slow, so each size is made on first use and then shared by the tests of this
// process. The map holds pointers, so a returned reference stays good when another size is added.
// Tests must not alter the fixture.
rsa_fixture &key_of(int bits)
{
	static std::map<int, std::unique_ptr<rsa_fixture>> keys;
	auto &k = keys[bits];
	if (!k)
		k = std::make_unique<rsa_fixture>(bits);
	return *k;
}

// One request on a transform; the generic code completes synchronously.
struct akreq {
	// Borrowed: the destructor frees the request alone, and the caller frees the transform.
	struct crypto_akcipher *tfm;
	struct akcipher_request *req;
	scatterlist src[2], dst[1];
	explicit akreq(struct crypto_akcipher *t) : tfm(t)
	{
		// The transform's private request state lies directly behind the request, so the size
		// depends on the transform and a request cannot be moved to one with a larger reqsize.
		req = (struct akcipher_request *)kzalloc(sizeof(*req) + crypto_akcipher_alg(t)->reqsize, GFP_KERNEL);
		akcipher_request_set_tfm(req, t);
	}
	~akreq() { kfree(req); }
	// src_a (and src_b after it) in, out_len bytes of room out (no destination when 0).
	int run(int (*op)(struct akcipher_request *), const bytes &in, bytes *out, unsigned out_len,
		const bytes &in2 = {})
	{
		// The table is rebuilt on every call, so one akreq can run several operations in turn. The
		// entry count must match the buffers used, as sg_init_table puts the end mark on the last
		// entry.
		sg_init_table(src, in2.empty() ? 1 : 2);
		sg_set_buf(&src[0], in.data(), (unsigned)in.size());
		if (!in2.empty())
			sg_set_buf(&src[1], in2.data(), (unsigned)in2.size());
		req->src = src;
		req->src_len = (unsigned)in.size();
		if (out) {
			// The filler is non-zero so that left padding the operation failed to write would not
			// pass for zeros.
			out->assign(out_len, 0xaa);
			sg_init_one(dst, out->data(), out_len);
			req->dst = dst;
			req->dst_len = out_len;
		} else {
			// This is the verify form: the digest follows the signature in the source and dst_len
			// carries its length. A 256-byte signature with a 32-byte digest gives src_len 256 and
			// dst_len 32.
			req->dst = nullptr;
			req->dst_len = (unsigned)in2.size();
		}
		int err = op(req);
		// On an error the vector keeps its full size, and the caller can still read req->dst_len,
		// where a short destination finds the length it needed.
		if (out && err == 0)
			out->resize(req->dst_len);
		return err;
	}
};

struct crypto_akcipher *alloc(const char *name)
{
	// An error pointer becomes a recorded failure and a null return, so callers can stop with a
	// plain ASSERT_TRUE.
	struct crypto_akcipher *tfm = crypto_alloc_akcipher(name, 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name << " " << (IS_ERR(tfm) ? PTR_ERR(tfm) : 0);
	return IS_ERR(tfm) ? nullptr : tfm;
}

bytes hexbytes(const char *s)
{
	bytes v;
	// Two digits make one byte, so "3005" gives 30 05. A single digit left at the end is dropped.
	for (; s[0] && s[1]; s += 2)
		v.push_back((u8)std::stoi(std::string(s, 2), nullptr, 16));
	return v;
}

bytes openssl_sign(EVP_PKEY *pkey, const EVP_MD *md, const bytes &digest)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
	EVP_PKEY_sign_init(ctx);
	EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
	// The input is already a digest. The hash named here selects the DigestInfo prefix put before
	// it, and nothing is hashed again.
	EVP_PKEY_CTX_set_signature_md(ctx, md);
	size_t len = 0;
	// With no output buffer the call just reports how much room a signature needs. The second call
	// signs and sets len to the bytes written.
	EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
	bytes sig(len);
	EXPECT_EQ(1, EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()));
	sig.resize(len);
	EVP_PKEY_CTX_free(ctx);
	return sig;
}

// Gives 1 for a good signature and 0 or a negative value otherwise, so callers compare with 1 and
// do not test for non-zero.
int openssl_verify(EVP_PKEY *pkey, const EVP_MD *md, const bytes &digest, const bytes &sig)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
	EVP_PKEY_verify_init(ctx);
	EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
	EVP_PKEY_CTX_set_signature_md(ctx, md);
	int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
	EVP_PKEY_CTX_free(ctx);
	return ok;
}

bytes openssl_crypt(EVP_PKEY *pkey, bool encrypt, const bytes &in)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
	encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
	EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
	// len goes in as the room available and comes back as the length written. 4096 bytes is well
	// above the 512 that a 4096-bit key produces.
	size_t len = 4096;
	bytes out(len);
	int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
			 : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
	EXPECT_EQ(1, ok);
	// A failed operation returns an empty vector, so a comparison with a non-empty message fails
	// as well.
	out.resize(ok == 1 ? len : 0);
	EVP_PKEY_CTX_free(ctx);
	return out;
}

// Byte i is seed + 7i modulo 256, so pattern(32, 3) starts 3, 10, 17. As 7 is odd, no value
// repeats within 256 bytes, and shifted or swapped data shows.
bytes pattern(size_t n, u8 seed)
{
	bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}

// The public key as DER for a modulus of the given bytes (leading zero added) and e = 65537.
bytes pub_key_der(const bytes &n)
{
	// DER integers are signed, so a modulus with its top bit set needs the zero byte to stay
	// positive.
	bytes ni = {0x00};
	ni.insert(ni.end(), n.begin(), n.end());
	// Lengths below 128 take one byte, those up to 255 take 81 and one byte, and longer ones 82
	// and two bytes. A 2048-bit modulus with its zero is 257 bytes, written 82 01 01. Values past
	// 65535 bytes do not fit this form.
	auto tlv = [](u8 tag, const bytes &v) {
		bytes out = {tag};
		if (v.size() < 128) {
			out.push_back((u8)v.size());
		} else if (v.size() < 256) {
			out.push_back(0x81);
			out.push_back((u8)v.size());
		} else {
			out.push_back(0x82);
			out.push_back((u8)(v.size() >> 8));
			out.push_back((u8)v.size());
		}
		out.insert(out.end(), v.begin(), v.end());
		return out;
	};
	bytes body = tlv(0x02, ni);
	bytes e = tlv(0x02, {0x01, 0x00, 0x01});
	body.insert(body.end(), e.begin(), e.end());
	return tlv(0x30, body);
}

} // namespace

TEST(RsaKeyParser, OpensslKeysAndDamagedOnes)
{
	rsa_fixture &k = key_of(2048);
	struct rsa_key pub = {}, priv = {};
	ASSERT_EQ(0, rsa_parse_pub_key(&pub, k.pub.data(), (unsigned)k.pub.size()));
	EXPECT_EQ(257u, pub.n_sz); // the DER integer's leading zero is kept
	EXPECT_EQ(3u, pub.e_sz);
	EXPECT_EQ(bytes({1, 0, 1}), bytes(pub.e, pub.e + 3));
	EXPECT_EQ(nullptr, pub.d);
	ASSERT_EQ(0, rsa_parse_priv_key(&priv, k.priv.data(), (unsigned)k.priv.size()));
	EXPECT_EQ(bytes(pub.n, pub.n + pub.n_sz), bytes(priv.n, priv.n + priv.n_sz));
	// The private exponent and the CRT values must all be present, and none may be longer than the
	// modulus.
	for (size_t sz : {priv.d_sz, priv.p_sz, priv.q_sz, priv.dp_sz, priv.dq_sz, priv.qinv_sz})
		EXPECT_TRUE(sz > 0 && sz <= priv.n_sz);
	// The public form is not a private key and the private form not a public one.
	struct rsa_key x = {};
	EXPECT_EQ(-EBADMSG, rsa_parse_priv_key(&x, k.pub.data(), (unsigned)k.pub.size()));
	x = {};
	// Read as a public key, the version is the modulus and n a longer exponent.
	EXPECT_EQ(-EINVAL, rsa_parse_pub_key(&x, k.priv.data(), (unsigned)k.priv.size()));

	// Structure that does not fit gives -EBADMSG, while well-formed DER with unusable numbers
	// gives -EINVAL. The last case reads 30 06 for six bytes of content, 02 01 05 for n = 5 and 02
	// 01 03 for e = 3. The parser accepts so small a modulus because sizes are judged when a key
	// is set on a transform.
	struct {
		const char *what;
		const char *der;
		int pub_err;
	} cases[] = {
		{"empty modulus", "30050200020101", -EINVAL},
		{"empty exponent", "3005020101" "0200", -EINVAL},
		{"exponent longer than n", "3007020101" "0202" "0101", -EINVAL},
		{"a third element", "3009020101020101020101", -EBADMSG},
		{"a wrong outer tag", "3106020101020101", -EBADMSG},
		{"n and e as it should be", "3006020105020103", 0},
	};
	for (auto &c : cases) {
		bytes der = hexbytes(c.der);
		struct rsa_key key = {};
		EXPECT_EQ(c.pub_err, rsa_parse_pub_key(&key, der.data(), (unsigned)der.size())) << c.what;
	}
	// Cut anywhere, a key is refused cleanly.
	for (size_t cut = 0; cut < k.priv.size(); cut++) {
		struct rsa_key key = {};
		// The first round passes no bytes at all, so the empty key is covered too.
		bytes part(k.priv.begin(), k.priv.begin() + cut);
		EXPECT_NE(0, rsa_parse_priv_key(&key, part.data(), (unsigned)part.size())) << cut;
	}
}

// A signature made here is the PKCS#1 block as written in RFC 8017 and OpenSSL takes it;
// OpenSSL's signatures with every digest verify here.
TEST(RsaPkcs1Pad, SignaturesBothWays)
{
	// An ASSERT that fails in here returns from the lambda, not from the test body.
	run_task([] {
		rsa_fixture &k = key_of(2048);
		struct crypto_akcipher *signer = alloc("pkcs1pad(rsa,sha256)");
		struct crypto_akcipher *raw = alloc("rsa");
		ASSERT_TRUE(signer && raw);
		ASSERT_EQ(0, crypto_akcipher_set_priv_key(signer, k.priv.data(), (unsigned)k.priv.size()));
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(raw, k.pub.data(), (unsigned)k.pub.size()));
		EXPECT_EQ(256u, crypto_akcipher_maxsize(signer));
		bytes digest = pattern(32, 3), sig, em;
		{
			akreq r(signer);
			ASSERT_EQ(0, r.run(crypto_akcipher_sign, digest, &sig, 256));
		}
		ASSERT_EQ(256u, sig.size());
		{
			akreq r(raw);
			// Raising the signature to the public exponent undoes the signing and bares the whole
			// encoded block, leading zero included.
			ASSERT_EQ(0, r.run(crypto_akcipher_encrypt, sig, &em, 256));
		}
		bytes want = {0x00, 0x01};
		// The filler takes what is left of 256 bytes: 2 for the header, 1 for the separator, 19
		// for the prefix and 32 for the digest leave 202.
		want.insert(want.end(), 202, 0xff);
		want.push_back(0x00);
		bytes prefix = hexbytes("3031300d060960864801650304020105000420");
		want.insert(want.end(), prefix.begin(), prefix.end());
		want.insert(want.end(), digest.begin(), digest.end());
		EXPECT_EQ(want, em);
		EXPECT_EQ(1, openssl_verify(k.pkey, EVP_sha256(), digest, sig));
		bytes flipped = sig;
		// One changed bit must make OpenSSL refuse, which shows that the success above depends on
		// the signature's content.
		flipped[100] ^= 0x10;
		EXPECT_NE(1, openssl_verify(k.pkey, EVP_sha256(), digest, flipped));
		crypto_free_akcipher(signer);
		crypto_free_akcipher(raw);

		struct {
			const char *hash;
			const EVP_MD *md;
			size_t len;
		} hashes[] = {{"sha1", EVP_sha1(), 20},	      {"sha224", EVP_sha224(), 28}, {"sha256", EVP_sha256(), 32},
			      {"sha384", EVP_sha384(), 48}, {"sha512", EVP_sha512(), 64}};
		// Every key size is paired with every hash, giving 20 combinations of filler length and
		// prefix.
		for (int bits : {1024, 2048, 3072, 4096}) {
			rsa_fixture &kk = key_of(bits);
			for (auto &h : hashes) {
				std::string name = std::string("pkcs1pad(rsa,") + h.hash + ")";
				struct crypto_akcipher *v = alloc(name.c_str());
				ASSERT_TRUE(v);
				ASSERT_EQ(0, crypto_akcipher_set_pub_key(v, kk.pub.data(), (unsigned)kk.pub.size()));
				EXPECT_EQ((unsigned)bits / 8, crypto_akcipher_maxsize(v));
				bytes d = pattern(h.len, (u8)bits), osig = openssl_sign(kk.pkey, h.md, d);
				akreq r(v);
				EXPECT_EQ(0, r.run(crypto_akcipher_verify, osig, nullptr, 0, d)) << name << bits;
				bytes wrong = d;
				wrong[0] ^= 1;
				// The padding and prefix are intact here, so the refusal comes from the digest
				// comparison and is -EKEYREJECTED, not -EBADMSG.
				EXPECT_EQ(-EKEYREJECTED, r.run(crypto_akcipher_verify, osig, nullptr, 0, wrong)) << name;
				crypto_free_akcipher(v);
			}
		}
	});
}

TEST(RsaPkcs1Pad, EncryptionBothWays)
{
	run_task([] {
		rsa_fixture &k = key_of(2048);
		struct crypto_akcipher *enc = alloc("pkcs1pad(rsa)");
		struct crypto_akcipher *raw = alloc("rsa");
		ASSERT_TRUE(enc && raw);
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(enc, k.pub.data(), (unsigned)k.pub.size()));
		ASSERT_EQ(0, crypto_akcipher_set_priv_key(raw, k.priv.data(), (unsigned)k.priv.size()));
		const unsigned kbytes = 256;
		// The padding takes at least 11 bytes: 00 02, eight filler bytes and the 00 separator. 245
		// bytes is therefore the longest message for a 256-byte modulus.
		bytes msg = pattern(kbytes - 11, 9), c1, c2, out;
		akreq r(enc);
		ASSERT_EQ(0, r.run(crypto_akcipher_encrypt, msg, &c1, kbytes));
		ASSERT_EQ(0, r.run(crypto_akcipher_encrypt, msg, &c2, kbytes));
		// The filler is random, so the same message must not give the same ciphertext twice.
		EXPECT_NE(c1, c2);
		EXPECT_EQ(msg, openssl_crypt(k.pkey, false, c1));
		EXPECT_EQ(msg, openssl_crypt(k.pkey, false, c2));
		// The padding, seen through the private exponent: 00 02, non-zero bytes, 00, message.
		bytes shortmsg = pattern(16, 1);
		// A 16-byte message leaves 237 filler bytes. If zeros were not kept out, about 60 percent
		// of the blocks would hold one, so 20 rounds make it very unlikely to miss. A zero in the
		// filler would end the padding early and change the message.
		for (int i = 0; i < 20; i++) {
			bytes c, em;
			ASSERT_EQ(0, r.run(crypto_akcipher_encrypt, shortmsg, &c, kbytes));
			akreq rr(raw);
			ASSERT_EQ(0, rr.run(crypto_akcipher_decrypt, c, &em, kbytes));
			ASSERT_EQ(kbytes, em.size());
			EXPECT_EQ(0x00, em[0]);
			EXPECT_EQ(0x02, em[1]);
			for (unsigned j = 2; j < kbytes - 16 - 1; j++)
				ASSERT_NE(0, em[j]) << j;
			// Index 239 follows the two header bytes and the 237 filler bytes.
			EXPECT_EQ(0x00, em[kbytes - 17]);
			EXPECT_EQ(shortmsg, bytes(em.end() - 16, em.end()));
		}
		// One byte more than the padding leaves room for; a short destination learns the size.
		bytes toolong = pattern(kbytes - 10, 2);
		EXPECT_EQ(-EOVERFLOW, r.run(crypto_akcipher_encrypt, toolong, &out, kbytes));
		EXPECT_EQ(-EOVERFLOW, r.run(crypto_akcipher_encrypt, msg, &out, kbytes - 1));
		EXPECT_EQ(kbytes, r.req->dst_len);

		// OpenSSL's ciphertexts decrypt here with the private key.
		struct crypto_akcipher *dec = alloc("pkcs1pad(rsa)");
		ASSERT_EQ(0, crypto_akcipher_set_priv_key(dec, k.priv.data(), (unsigned)k.priv.size()));
		akreq d(dec);
		// The shortest useful message, a middle one and the longest, whose filler is at the
		// eight-byte minimum.
		for (size_t len : {1u, 100u, kbytes - 11}) {
			bytes m = pattern(len, (u8)len);
			ASSERT_EQ(0, d.run(crypto_akcipher_decrypt, openssl_crypt(k.pkey, true, m), &out, kbytes));
			EXPECT_EQ(m, out);
		}
		bytes c = openssl_crypt(k.pkey, true, pattern(100, 5));
		// The message is 100 bytes and the room 99, so the call fails but dst_len reports the 100
		// needed.
		EXPECT_EQ(-EOVERFLOW, d.run(crypto_akcipher_decrypt, c, &out, 99));
		EXPECT_EQ(100u, d.req->dst_len);
		// A ciphertext must be exactly as long as the modulus, and 255 bytes is refused as input.
		c.pop_back();
		EXPECT_EQ(-EINVAL, d.run(crypto_akcipher_decrypt, c, &out, kbytes));
		crypto_free_akcipher(dec);
		crypto_free_akcipher(enc);
		crypto_free_akcipher(raw);
	});
}

TEST(RsaPkcs1Pad, KeySizesAndRawLimits)
{
	run_task([] {
		struct crypto_akcipher *raw = alloc("rsa");
		ASSERT_TRUE(raw);
		// With no key set there is no modulus, and the size is zero.
		EXPECT_EQ(0u, crypto_akcipher_maxsize(raw));
		// Moduli by their bit count: whole 64-bit limbs of the accepted sizes only.
		struct {
			unsigned bits;
			int err;
			unsigned max;
		} sizes[] = {{768, -EINVAL, 0}, {1024, 0, 128}, {1984, -EINVAL, 0}, {2047, 0, 256},
			     {2048, 0, 256},	{2049, -EINVAL, 0}, {4096, 0, 512}};
		for (auto &s : sizes) {
			// The modulus is all ones at the exact bit length. For 2047 bits that is 256 bytes
			// with the first cut to 7f, and for 2049 it is 257 bytes with the first equal to 01.
			bytes n((s.bits + 7) / 8, 0xff);
			if (s.bits % 8)
				n[0] = (u8)((1u << (s.bits % 8)) - 1);
			bytes der = pub_key_der(n);
			EXPECT_EQ(s.err, crypto_akcipher_set_pub_key(raw, der.data(), (unsigned)der.size())) << s.bits;
			// A refused key also drops the one before it: 1984 bits comes after an accepted 1024,
			// and the size must fall from 128 to 0.
			EXPECT_EQ(s.max, crypto_akcipher_maxsize(raw)) << s.bits;
		}
		rsa_fixture &k = key_of(2048);
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(raw, k.pub.data(), (unsigned)k.pub.size()));
		struct rsa_key key = {};
		ASSERT_EQ(0, rsa_parse_pub_key(&key, k.pub.data(), (unsigned)k.pub.size()));
		// The DER zero is skipped to get the 256 modulus bytes. An RSA modulus is odd, so taking
		// one from the last byte never needs a borrow.
		bytes n(key.n + 1, key.n + key.n_sz), nminus1 = n, out;
		nminus1.back() -= 1;
		akreq r(raw);
		// The input must be below the modulus: n itself is refused and n - 1 is the largest value
		// accepted.
		EXPECT_EQ(-EINVAL, r.run(crypto_akcipher_encrypt, n, &out, 256));
		EXPECT_EQ(0, r.run(crypto_akcipher_encrypt, nminus1, &out, 256));
		// A small result fills the destination, zeros on the left.
		EXPECT_EQ(0, r.run(crypto_akcipher_encrypt, {0x02}, &out, 300));
		EXPECT_EQ(300u, out.size());
		// The result is as wide as the modulus, so 300 bytes of room leave 300 - 256 = 44 zeros in
		// front, and dst_len stays 300.
		EXPECT_EQ(bytes(44, 0), bytes(out.begin(), out.begin() + 44));
		EXPECT_EQ(-EOVERFLOW, r.run(crypto_akcipher_encrypt, nminus1, &out, 255));
		// No private exponent with a public key.
		EXPECT_EQ(-EINVAL, r.run(crypto_akcipher_decrypt, nminus1, &out, 256));
		crypto_free_akcipher(raw);

		// A hash without a DigestInfo prefix here is refused by the template itself.
		EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_akcipher("pkcs1pad(rsa,sha3-256)", 0, 0)));
		struct crypto_akcipher *padded = alloc("pkcs1pad(rsa,sha256)");
		ASSERT_TRUE(padded);
		// The instance's driver name is built from the driver that "rsa" resolved to, not from the
		// name asked for.
		EXPECT_STREQ("pkcs1pad(rsa-generic,sha256)", padded->base.__crt_alg->cra_driver_name);
		crypto_free_akcipher(padded);
	});
}

// Signature blocks made by hand and raised to d: the padding checks of verification.
TEST(RsaPkcs1Pad, TemplateParameters)
{
	struct {
		const char *name;
		int err;
	} cases[] = {
		// Names no earlier test made an instance of.
		{"pkcs1pad(rsa,sha3-256)", -EINVAL}, {"pkcs1pad(rsa,blake2b-256)", -EINVAL},
		{"pkcs1pad(rsa,rmd160)", 0},	      {"pkcs1pad(rsa,md5)", 0},
	};
	// The error seen here is the template's own. The sha3-256 name ends in -EINVAL this way, while
	// crypto_alloc_akcipher reports -ENOENT for it.
	for (auto &c : cases)
		EXPECT_EQ(c.err, crypto_peer::create_as_manager(c.name, CRYPTO_ALG_TYPE_AKCIPHER, CRYPTO_ALG_TYPE_MASK))
			<< c.name;
	// The template makes akcipher instances, so asking it for another type is refused even though
	// the name is good.
	EXPECT_EQ(-EINVAL, crypto_peer::create_as_manager("pkcs1pad(rsa)", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK));
}

TEST(RsaPkcs1Pad, VerificationPaddingChecks)
{
	run_task([] {
		rsa_fixture &k = key_of(2048);
		struct crypto_akcipher *raw = alloc("rsa");
		struct crypto_akcipher *plain = alloc("pkcs1pad(rsa)");
		struct crypto_akcipher *sha256 = alloc("pkcs1pad(rsa,sha256)");
		ASSERT_TRUE(raw && plain && sha256);
		ASSERT_EQ(0, crypto_akcipher_set_priv_key(raw, k.priv.data(), (unsigned)k.priv.size()));
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(plain, k.pub.data(), (unsigned)k.pub.size()));
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(sha256, k.pub.data(), (unsigned)k.pub.size()));
		bytes prefix = hexbytes("3031300d060960864801650304020105000420");
		// 00 01, ff_count bytes ff, 00, the body, right to k bytes.
		auto block = [&](unsigned ff_count, const bytes &body, u8 type = 0x01) {
			// The raw private operation takes any block below the modulus, which the leading 00
			// ensures. The public operation in verify then gives back exactly this block, so
			// malformed padding can be tested. The caller picks sizes with 2 + ff_count + 1 + body
			// = 256, such as 8 and 245 or 202 and 51.
			bytes em = {0x00, type};
			em.insert(em.end(), ff_count, 0xff);
			em.push_back(0x00);
			em.insert(em.end(), body.begin(), body.end());
			EXPECT_EQ(256u, em.size());
			bytes sig;
			akreq r(raw);
			EXPECT_EQ(0, r.run(crypto_akcipher_decrypt, em, &sig, 256));
			return sig;
		};
		bytes digest = pattern(32, 77);
		bytes with_prefix = prefix;
		with_prefix.insert(with_prefix.end(), digest.begin(), digest.end());
		struct {
			const char *what;
			struct crypto_akcipher *tfm;
			unsigned ff;
			bytes body;
			u8 type;
			unsigned expect_len;
			int err;
			// When the digest lengths differ, dst_len is set to the length found in the block: 52
			// bytes of body less the 19-byte prefix give 33 against the 32 asked. After -EBADMSG
			// it still holds the length asked for.
			unsigned dst_len_after;
		} cases[] = {
			{"8 ff bytes, no prefix", plain, 8, pattern(245, 1), 1, 245, 0, 245},
			{"7 ff bytes", plain, 7, pattern(246, 1), 1, 246, -EBADMSG, 246},
			{"block type 2", plain, 8, pattern(245, 1), 2, 245, -EBADMSG, 245},
			{"sha256 prefix and digest", sha256, 202, with_prefix, 1, 32, 0, 32},
			{"a damaged prefix", sha256, 202, [&] { bytes b = with_prefix; b[5] ^= 1; return b; }(), 1, 32,
			 -EBADMSG, 32},
			{"digest one byte longer", sha256, 201, [&] { bytes b = with_prefix; b.push_back(9); return b; }(),
			 1, 32, -EKEYREJECTED, 33},
			{"wrong digest length asked", sha256, 202, with_prefix, 1, 20, -EKEYREJECTED, 32},
		};
		for (auto &c : cases) {
			bytes sig = block(c.ff, c.body, c.type);
			// Without a hash in its name the template has no prefix to strip, so the whole body is
			// compared. With sha256 the digest alone is. The resize then sets the length asked,
			// cutting 32 bytes to 20 in the last case.
			bytes expect = c.tfm == plain ? c.body : digest;
			expect.resize(c.expect_len, 0);
			akreq r(c.tfm);
			EXPECT_EQ(c.err, r.run(crypto_akcipher_verify, sig, nullptr, 0, expect)) << c.what;
			EXPECT_EQ(c.dst_len_after, r.req->dst_len) << c.what;
		}
		// A signature of the wrong length.
		akreq r(sha256);
		EXPECT_EQ(-EINVAL, r.run(crypto_akcipher_verify, pattern(255, 1), nullptr, 0, digest));
		crypto_free_akcipher(raw);
		crypto_free_akcipher(plain);
		crypto_free_akcipher(sha256);
	});
}

namespace {

// "rsa" as a driver that answers later: requests wait in a queue of one and are served over
// rsa-generic by a kernel task, with a backlog for requests that may wait.
struct async_rsa {
	// The tag gives this driver its own instantiation of the queue template, separate from that of
	// a driver with another tag.
	struct queue_tag {};
	using q = crypto_test::async_queue<queue_tag>;
	struct tfm_ctx {
		struct crypto_akcipher *child;
	};
	// Registration keeps the address of this object, so it is static. The constructor resets it,
	// which means just one async_rsa may be alive at a time.
	static inline struct akcipher_alg alg;

	static struct crypto_akcipher *child_of(struct crypto_akcipher *tfm)
	{
		return ((struct tfm_ctx *)crypto_tfm_ctx(&tfm->base))->child;
	}
	// The child request lives in the context area of the outer one, so it needs no allocation and
	// lasts exactly as long. alg.reqsize reserves its space.
	static struct akcipher_request *child_req(struct akcipher_request *req)
	{
		return (struct akcipher_request *)req->__ctx;
	}
	static int serve(struct crypto_async_request *base)
	{
		struct akcipher_request *req = container_of(base, struct akcipher_request, base);
		struct akcipher_request *c = child_req(req);
		akcipher_request_set_tfm(c, child_of(crypto_akcipher_reqtfm(req)));
		// Cleared so that the caller's flags, such as leave to backlog, do not reach the child. No
		// callback is set either: the result is the return value, which relies on rsa-generic
		// finishing synchronously.
		c->base.flags = 0;
		c->src = req->src;
		c->dst = req->dst;
		c->src_len = req->src_len;
		c->dst_len = req->dst_len;
		int err = crypto_akcipher_encrypt(c);
		// Copied back on failure too, so a caller with a short destination still learns the size.
		req->dst_len = c->dst_len;
		return err;
	}
	static int encrypt(struct akcipher_request *req) { return q::enqueue(&req->base); }
	static int set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
	{
		return crypto_akcipher_set_pub_key(child_of(tfm), key, keylen);
	}
	static unsigned int max_size(struct crypto_akcipher *tfm) { return crypto_akcipher_maxsize(child_of(tfm)); }
	static int init(struct crypto_akcipher *tfm)
	{
		// Asked for by driver name, because this driver registers as "rsa" as well and must not
		// end up as its own child.
		struct crypto_akcipher *child = crypto_alloc_akcipher("rsa-generic", 0, 0);
		if (IS_ERR(child))
			return (int)PTR_ERR(child);
		((struct tfm_ctx *)crypto_tfm_ctx(&tfm->base))->child = child;
		return 0;
	}
	static void exit(struct crypto_akcipher *tfm) { crypto_free_akcipher(child_of(tfm)); }

	async_rsa()
	{
		// The queue runs before the algorithm is registered, so the first request to arrive
		// already finds it. A depth of 1 makes a second waiting request go to the backlog.
		q::start(1, serve);
		alg = {};
		alg.encrypt = encrypt;
		alg.set_pub_key = set_pub_key;
		alg.max_size = max_size;
		alg.init = init;
		alg.exit = exit;
		alg.reqsize = (unsigned)sizeof(struct akcipher_request) + 64;
		crypto_copy_name(alg.base.cra_name, "rsa");
		crypto_copy_name(alg.base.cra_driver_name, "rsa-async-test");
		alg.base.cra_priority = 50;
		alg.base.cra_flags = CRYPTO_ALG_ASYNC;
		alg.base.cra_ctxsize = sizeof(struct tfm_ctx);
		EXPECT_EQ(0, crypto_register_akcipher(&alg));
	}
	~async_rsa()
	{
		q::stop();
		crypto_unregister_akcipher(&alg);
	}
};

// What one request was told, in order, and when it was told its result.
struct told {
	std::vector<int> errs;
	struct completion done;
	told() { init_completion(&done); }
	static void cb(struct crypto_async_request *req, int err)
	{
		told *t = (told *)req->data;
		// Recorded before complete(), so a woken waiter sees the full list. -EINPROGRESS is just
		// the notice that a request left the backlog, and waking on it would let the test read an
		// unfinished result.
		t->errs.push_back(err);
		if (err != -EINPROGRESS)
			complete(&t->done);
	}
};

} // namespace

// A padded encryption whose child step waits in the child's backlog returns -EBUSY, is told
// -EINPROGRESS when the step leaves the backlog, and then completes once with a ciphertext
// OpenSSL decrypts.
TEST(RsaPkcs1Pad, BacklogNoticeReachesTheCaller)
{
	run_task([] {
		rsa_fixture &k = key_of(2048);
		// Declared before the requests so that it is destroyed after them. enc holds a transform
		// on this driver and is freed before the driver is unregistered.
		async_rsa child;
		struct crypto_akcipher *enc = alloc("pkcs1pad(rsa-async-test)");
		ASSERT_TRUE(enc);
		ASSERT_EQ(0, crypto_akcipher_set_pub_key(enc, k.pub.data(), (unsigned)k.pub.size()));
		const unsigned kbytes = 256;
		bytes msg = pattern(40, 3);
		std::vector<bytes> out(2, bytes(kbytes));
		told t[2];
		akreq r0(enc), r1(enc);
		akreq *rs[2] = {&r0, &r1};
		// With serving held back, r0 keeps the single place in the queue while r1 is submitted, so
		// the two return codes do not depend on timing.
		async_rsa::q::hold(true);
		// The requests are filled by hand because akreq::run trims its output as soon as the call
		// returns, and here the result comes later. The message, the outputs and the told objects
		// must stay in place until both requests complete.
		for (int i = 0; i < 2; i++) {
			struct akcipher_request *req = rs[i]->req;
			sg_init_one(&rs[i]->src[0], msg.data(), (unsigned)msg.size());
			sg_init_one(&rs[i]->dst[0], out[i].data(), kbytes);
			req->src = rs[i]->src;
			req->dst = rs[i]->dst;
			req->src_len = (unsigned)msg.size();
			req->dst_len = kbytes;
			req->base.complete = told::cb;
			req->base.data = &t[i];
			// Without this flag a full queue turns a request away instead of keeping it in the
			// backlog.
			req->base.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
		}
		EXPECT_EQ(-EINPROGRESS, crypto_akcipher_encrypt(r0.req));
		EXPECT_EQ(-EBUSY, crypto_akcipher_encrypt(r1.req));
		async_rsa::q::hold(false);
		// Both final results must be in before the lists and outputs are read, as the callbacks
		// write them from another context.
		for (auto &x : t)
			wait_for_completion(&x.done);
		EXPECT_EQ(std::vector<int>{0}, t[0].errs);
		// The notice must come once and before the result, and r0, which never sat in the backlog,
		// gets none.
		EXPECT_EQ((std::vector<int>{-EINPROGRESS, 0}), t[1].errs);
		for (int i = 0; i < 2; i++) {
			out[i].resize(rs[i]->req->dst_len);
			EXPECT_EQ(msg, openssl_crypt(k.pkey, false, out[i]));
		}
		crypto_free_akcipher(enc);
	});
}
