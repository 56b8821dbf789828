// "ecdh" against OpenSSL's libcrypto: key pairs OpenSSL makes on P-192 and P-256 give the
// same public keys here, and shared secrets agree with OpenSSL's derivation both ways; the
// key checks, the public-point checks and the packed secret at their edges.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <tuple>
#include <vector>

#include "crypto_fixture.h"

#include <ombri/crypto/ecdh.h>
#include <ombri/crypto/kpp.h>
#include <ombri/scatterlist.h>

using crypto_test::run_task;
using bytes = std::vector<u8>;

namespace {

struct curve_case {
	unsigned id;
	const char *openssl_name;
	unsigned nbytes;
};
// The order matters: KeyAndPointChecks and ShamirSum take P-256 as curves[1].
const curve_case curves[] = {{ECC_CURVE_NIST_P192, "P-192", 24}, {ECC_CURVE_NIST_P256, "P-256", 32}};

// An OpenSSL key pair: the private scalar big-endian in nbytes, the public point x || y.
struct ossl_key {
	// Owned here and freed by the destructor. An implicit copy would share the pointer and free it
	// twice, so keys are passed by reference.
	EVP_PKEY *pkey;
	bytes priv, pub;
	ossl_key(const curve_case &c)
	{
		pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.openssl_name);
		BIGNUM *d = nullptr;
		EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d));
		priv.resize(c.nbytes);
		// Pads with zeros on the left to the full length. A scalar that happens to start with a
		// zero byte would otherwise come out short and no longer fit the curve's key size.
		BN_bn2binpad(d, priv.data(), (int)c.nbytes);
		BN_free(d);
		// One format byte and two coordinates, 65 bytes on P-256. The 0x04 of an uncompressed
		// point is checked and then dropped, as the transform deals in x || y alone.
		bytes point(1 + 2 * c.nbytes);
		size_t len = 0;
		EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len));
		EXPECT_EQ(point[0], 0x04);
		pub.assign(point.begin() + 1, point.end());
	}
	~ossl_key() { EVP_PKEY_free(pkey); }
	bytes derive(const ossl_key &peer) const
	{
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
		EVP_PKEY_derive_init(ctx);
		EVP_PKEY_derive_set_peer(ctx, peer.pkey);
		size_t len = 0;
		// With no buffer the call only reports the length; the second call writes the secret,
		// which for ECDH is the shared point's x-coordinate.
		EVP_PKEY_derive(ctx, nullptr, &len);
		bytes out(len);
		EXPECT_EQ(1, EVP_PKEY_derive(ctx, out.data(), &len));
		EVP_PKEY_CTX_free(ctx);
		return out;
	}
};

bytes packed(unsigned curve, const bytes &key)
{
	// p only borrows key's bytes, so key must outlive both calls below. Packing accepts values
	// that set_secret later refuses, which PackedSecrets relies on.
	struct ecdh p = {(unsigned short)curve, (char *)key.data(), (unsigned short)key.size()};
	bytes buf(crypto_ecdh_key_len(&p));
	EXPECT_EQ(0, crypto_ecdh_encode_key((char *)buf.data(), (unsigned)buf.size(), &p));
	return buf;
}

// One request: the public key (no input) or the shared secret with a peer's key.
int run(struct crypto_kpp *tfm, const bytes *in, bytes *out, unsigned out_len)
{
	// Zeroed, so that src stays null when a public key is asked for. The request and its
	// scatterlists live in this stack frame, so the operation has to be finished when the call
	// returns.
	struct kpp_request req = {};
	req.base.tfm = crypto_kpp_tfm(tfm);
	struct scatterlist src, dst;
	if (in) {
		sg_init_one(&src, in->data(), (unsigned)in->size());
		req.src = &src;
		req.src_len = (unsigned)in->size();
	}
	// Filled with a marker so that a result never written can't pass for one. This wipes out
	// before the operation reads in, so the two must not be the same vector.
	out->assign(out_len, 0xaa);
	sg_init_one(&dst, out->data(), out_len);
	req.dst = &dst;
	req.dst_len = out_len;
	return in ? crypto_kpp_compute_shared_secret(&req) : crypto_kpp_generate_public_key(&req);
}

bytes hexbytes(const char *s)
{
	bytes v;
	for (; s[0] && s[1]; s += 2)
		v.push_back((u8)std::stoi(std::string(s, 2), nullptr, 16));
	return v;
}

} // namespace

TEST(Ecdh, AgreesWithOpensslBothWays)
{
	run_task([] {
		struct crypto_kpp *tfm = crypto_alloc_kpp("ecdh", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		for (const auto &c : curves) {
			for (int round = 0; round < 8; round++) {
				ossl_key a(c), b(c);
				bytes out;
				bytes sa = packed(c.id, a.priv);
				ASSERT_EQ(0, crypto_kpp_set_secret(tfm, sa.data(), (unsigned)sa.size())) << c.openssl_name;
				// The size follows the curve of the key last set, 48 bytes and then 64, so it is
				// asked for after set_secret.
				EXPECT_EQ(2 * c.nbytes, crypto_kpp_maxsize(tfm));
				ASSERT_EQ(0, run(tfm, nullptr, &out, 2 * c.nbytes));
				EXPECT_EQ(a.pub, out) << c.openssl_name;
				ASSERT_EQ(0, run(tfm, &b.pub, &out, c.nbytes));
				EXPECT_EQ(a.derive(b), out) << c.openssl_name;
				bytes sb = packed(c.id, b.priv);
				ASSERT_EQ(0, crypto_kpp_set_secret(tfm, sb.data(), (unsigned)sb.size()));
				ASSERT_EQ(0, run(tfm, &a.pub, &out, c.nbytes));
				EXPECT_EQ(b.derive(a), out) << c.openssl_name;
			}
		}
		crypto_free_kpp(tfm);
	});
}

// The published P-256 example of RFC 5903 (section 8.1): both public keys and the shared
// secret's x-coordinate.
TEST(Ecdh, Rfc5903Example)
{
	run_task([] {
		const bytes i = hexbytes("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
		const bytes gi = hexbytes("dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
					  "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
		const bytes r = hexbytes("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
		const bytes gr = hexbytes("d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
					  "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
		const bytes shared = hexbytes("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
		struct crypto_kpp *tfm = crypto_alloc_kpp("ecdh", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// Each row holds a side's private key, its public key and the peer's public key. Both rows
		// must end in the same secret, since i (r G) = r (i G).
		for (const auto &[priv, pub, peer] : {std::tuple{i, gi, gr}, std::tuple{r, gr, gi}}) {
			bytes s = packed(ECC_CURVE_NIST_P256, priv), out;
			ASSERT_EQ(0, crypto_kpp_set_secret(tfm, s.data(), (unsigned)s.size()));
			ASSERT_EQ(0, run(tfm, nullptr, &out, 64));
			EXPECT_EQ(pub, out);
			ASSERT_EQ(0, run(tfm, &peer, &out, 32));
			EXPECT_EQ(shared, out);
		}
		crypto_free_kpp(tfm);
	});
}

TEST(Ecdh, KeyAndPointChecks)
{
	run_task([] {
		const bytes n = hexbytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
		const bytes p = hexbytes("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
		// Subtracts from the last byte without a borrow, so k may be at most that byte: n ends in
		// 0x51 and n - 3 in 0x4e.
		auto minus = [](bytes v, u8 k) {
			v.back() = (u8)(v.back() - k);
			return v;
		};
		bytes small(32, 0);
		// Accepted private keys run from 2 to n - 3, both included; the rows try each end and its
		// neighbour outside. The bytes are big-endian, so k[31] is the lowest.
		struct {
			bytes key;
			int err;
		} keys[] = {{minus(n, 3), 0}, {minus(n, 2), -EINVAL}, {[&] { bytes k = small; k[31] = 2; return k; }(), 0},
			    {[&] { bytes k = small; k[31] = 1; return k; }(), -EINVAL}};
		for (auto &k : keys)
			EXPECT_EQ(k.err, ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, (const u64 *)k.key.data(), 32));
		// Only the length is wrong here. It has to be refused before the digits are read, as four
		// u64 take 32 bytes, one more than the vector holds.
		bytes k31(31, 7);
		EXPECT_EQ(-EINVAL, ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, (const u64 *)k31.data(), 31));

		struct crypto_kpp *tfm = crypto_alloc_kpp("ecdh", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		ossl_key good(curves[1]);
		bytes s = packed(ECC_CURVE_NIST_P256, good.priv), out;
		ASSERT_EQ(0, crypto_kpp_set_secret(tfm, s.data(), (unsigned)s.size()));
		bytes x_is_p = good.pub;
		std::copy(p.begin(), p.end(), x_is_p.begin());
		bytes off = good.pub;
		off.back() ^= 1;
		// The key set above is valid, so -EINVAL comes from the peer's point: an x not below the
		// field prime, a point off the curve, all zeros, or 63 bytes where x || y needs 64.
		for (const bytes &peer : {x_is_p, off, bytes(64, 0), bytes(63, 1)})
			EXPECT_EQ(-EINVAL, run(tfm, &peer, &out, 32));
		// A short destination takes the leading bytes.
		ossl_key peer(curves[1]);
		ASSERT_EQ(0, run(tfm, &peer.pub, &out, 20));
		bytes whole = good.derive(peer);
		EXPECT_EQ(bytes(whole.begin(), whole.begin() + 20), out);
		crypto_free_kpp(tfm);
	});
}

// u1 G + u2 Q by the simultaneous method equals (u1 + u2 b) G, whose public key OpenSSL
// computes from the scalar.
TEST(Ecdh, ShamirSum)
{
	run_task([] {
		const struct ecc_curve *curve = ecc_get_curve(ECC_CURVE_NIST_P256);
		for (int round = 0; round < 4; round++) {
			ossl_key a(curves[1]), b(curves[1]);
			BIGNUM *ua = BN_bin2bn(a.priv.data(), 32, nullptr), *ub = BN_bin2bn(b.priv.data(), 32, nullptr);
			BIGNUM *n = BN_new(), *sum = BN_new();
			BN_hex2bn(&n, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
			BN_CTX *bctx = BN_CTX_new();
			// u1 = a, u2 = 1, Q = B: the sum is (a + b) G.
			BN_mod_add(sum, ua, ub, n, bctx);
			// a + b may exceed n, so it was reduced to a proper scalar. The point stays the same
			// because n G is the point at infinity.
			bytes s(32);
			BN_bn2binpad(sum, s.data(), 32);
			u64 u1[4], u2[4] = {1, 0, 0, 0}, qx[4], qy[4], rx[4], ry[4], want[8];
			// Turns big-endian bytes into u64 digits, least significant first, the order in which
			// u2 = {1, 0, 0, 0} is the number one.
			vli_from_be64(u1, a.priv.data(), 4);
			vli_from_be64(qx, b.pub.data(), 4);
			vli_from_be64(qy, b.pub.data() + 32, 4);
			struct ecc_point q = {qx, qy, 4}, r = {rx, ry, 4};
			ecc_point_mult_shamir(&r, u1, &curve->g, u2, &q, curve);
			// want comes back as x then y, four digits each, still in big-endian byte order, so
			// both halves are converted before they are compared.
			ASSERT_EQ(0, ecc_make_pub_key(ECC_CURVE_NIST_P256, 4, (const u64 *)s.data(), want));
			u64 wx[4], wy[4];
			vli_from_be64(wx, want, 4);
			vli_from_be64(wy, want + 4, 4);
			EXPECT_EQ(0, vli_cmp(wx, rx, 4));
			EXPECT_EQ(0, vli_cmp(wy, ry, 4));
			BN_free(ua);
			BN_free(ub);
			BN_free(n);
			BN_free(sum);
			BN_CTX_free(bctx);
		}
	});
}

TEST(Ecdh, PackedSecrets)
{
	run_task([] {
		struct crypto_kpp *tfm = crypto_alloc_kpp("ecdh", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// With an empty key the transform makes a private key of its own. The public key can't be
		// predicted, so the test only checks that run's 0xaa filling was overwritten.
		bytes gen = packed(ECC_CURVE_NIST_P256, {}), out;
		ASSERT_EQ(0, crypto_kpp_set_secret(tfm, gen.data(), (unsigned)gen.size()));
		ASSERT_EQ(0, run(tfm, nullptr, &out, 64));
		EXPECT_EQ(64u, out.size());
		EXPECT_NE(bytes(64, 0xaa), out);
		bytes curve3 = packed(3, {});
		EXPECT_EQ(-EINVAL, crypto_kpp_set_secret(tfm, curve3.data(), (unsigned)curve3.size()));
		bytes big = packed(ECC_CURVE_NIST_P256, bytes(65, 1));
		EXPECT_EQ(-EINVAL, crypto_kpp_set_secret(tfm, big.data(), (unsigned)big.size()));

		bytes key(24, 0x5a);
		bytes enc = packed(ECC_CURVE_NIST_P192, key);
		EXPECT_EQ(32u, enc.size());
		// Four 16-bit fields, low byte first: the type 2, the whole length 32 (8 of header and 24
		// of key), the curve and the key size.
		EXPECT_EQ((bytes{2, 0, 32, 0, 1, 0, 24, 0}), bytes(enc.begin(), enc.begin() + 8));
		struct ecdh d = {};
		bytes longer = enc;
		// A buffer longer than the packed length decodes all the same, while one byte too few is
		// refused below.
		longer.push_back(0xee);
		ASSERT_EQ(0, crypto_ecdh_decode_key((const char *)longer.data(), (unsigned)longer.size(), &d));
		EXPECT_EQ(ECC_CURVE_NIST_P192, d.curve_id);
		EXPECT_EQ(24, d.key_size);
		EXPECT_EQ(key, bytes((u8 *)d.key, (u8 *)d.key + 24));
		EXPECT_EQ(-EINVAL, crypto_ecdh_decode_key((const char *)enc.data(), (unsigned)enc.size() - 1, &d));
		bytes wrong_type = enc;
		wrong_type[0] = 1;
		EXPECT_EQ(-EINVAL, crypto_ecdh_decode_key((const char *)wrong_type.data(), (unsigned)wrong_type.size(), &d));
		crypto_free_kpp(tfm);
	});
}
