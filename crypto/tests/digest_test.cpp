// The message digests against OpenSSL (MD5, SHA-1, SHA-2, unkeyed BLAKE2b-512) and Python's
// hashlib (keyed BLAKE2b and its shorter forms), fed whole and in random pieces; the
// digests of the empty message; the output size of the shared SHA-256 finup; BLAKE2b's
// key rules; MD5's exported state.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_peer_vectors.h"
#include "peer_helpers.h"

#include <ombri/crypto/blake2b.h>
#include <ombri/crypto/md5.h>
#include <ombri/crypto/sha.h>
#include <ombri/errno.h>

using namespace crypto_peer;

namespace {

// Brings the machine up before each test; the static flag in machine_up makes later calls skip the
// crypto start-up.
struct Digest : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// The reference digest. The buffer starts at OpenSSL's largest digest size and is cut to the
// length reported, for example 16 bytes for MD5.
bytes evp_digest(const EVP_MD *md, const bytes &in)
{
	bytes out(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr), 1);
	out.resize(len);
	return out;
}

struct peer_case {
	const char *name, *driver;
	const EVP_MD *(*md)();
};
// EmptyMessagesEqualTheExportedDigests walks this table by index beside its own, so the first six
// rows must keep their order.
const peer_case peer_cases[] = {
	{"md5", "md5-generic", EVP_md5},
	{"sha1", "sha1-generic", EVP_sha1},
	{"sha224", "sha224-generic", EVP_sha224},
	{"sha256", "sha256-generic", EVP_sha256},
	{"sha384", "sha384-generic", EVP_sha384},
	{"sha512", "sha512-generic", EVP_sha512},
	{"blake2b-512", "blake2b-512-generic", EVP_blake2b512},
};

TEST_F(Digest, EqualOpenSslWholeAndInRandomPieces)
{
	// A fixed seed gives the same lengths, data and cuts on each run, so a failure can be
	// repeated.
	std::mt19937 rng(100);
	// The lengths sit on both sides of the padding limits. With 64-byte blocks, 55 + 1 + 8 bytes
	// fill a block exactly and 56 spills into a second; with 128-byte blocks, 111 + 1 + 16 fit and
	// 112 spills.
	std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 111, 112, 127, 128, 129, 1000};
	for (int i = 0; i < 30; i++)
		lengths.push_back(rng() % 5001);
	for (const auto &c : peer_cases) {
		shash_tfm t(c.name);
		ASSERT_TRUE(t.tfm);
		// The lookup used the algorithm name, so this confirms that the generic driver is the one
		// being compared.
		EXPECT_STREQ(crypto_shash_driver_name(t.tfm), c.driver);
		for (size_t n : lengths) {
			bytes data = random_bytes(rng, n);
			bytes want = evp_digest(c.md(), data);
			ASSERT_EQ(t.digest(data), want) << c.name << " length " << n;
			ASSERT_EQ(t.in_pieces(data, random_cuts(rng, n)), want) << c.name << " in pieces, length " << n;
		}
	}
}

TEST_F(Digest, Blake2bEqualsHashlibKeyedAndShort)
{
	std::mt19937 rng(101);
	for (const auto &row : blake2b_peer_rows) {
		// Rows give the size in bytes and names use bits: 32 becomes "blake2b-256".
		std::string name = "blake2b-" + std::to_string(row.digest_size * 8);
		shash_tfm t(name.c_str());
		ASSERT_TRUE(t.tfm);
		bytes key = hex(row.key);
		// An unkeyed row must skip setkey, because a key of length zero is refused with -EINVAL.
		if (!key.empty())
			ASSERT_EQ(t.setkey(key), 0);
		// The rows hold a length and a seed instead of the message; pattern rebuilds the same
		// bytes here.
		bytes data = pattern(row.length, row.seed);
		bytes want = hex(row.digest);
		EXPECT_EQ(t.digest(data), want) << name << " key " << key.size() << " length " << row.length;
		EXPECT_EQ(t.in_pieces(data, random_cuts(rng, data.size())), want)
			<< name << " in pieces, key " << key.size() << " length " << row.length;
	}
}

TEST_F(Digest, PublishedVectors)
{
	struct {
		const char *name, *message, *digest;
	} cases[] = {
		{"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"sha512", "abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
		// RFC 7693's appendix A.
		{"blake2b-512", "abc",
		 "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
		 "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
	};
	for (const auto &c : cases) {
		shash_tfm t(c.name);
		bytes msg(c.message, c.message + strlen(c.message));
		EXPECT_EQ(t.digest(msg), hex(c.digest)) << c.name;
	}
}

TEST_F(Digest, EmptyMessagesEqualTheExportedDigests)
{
	struct {
		const char *name;
		const u8 *zero;
		size_t size;
	} cases[] = {
		{"md5", md5_zero_message_hash, sizeof(md5_zero_message_hash)},
		{"sha1", sha1_zero_message_hash, sizeof(sha1_zero_message_hash)},
		{"sha224", sha224_zero_message_hash, sizeof(sha224_zero_message_hash)},
		{"sha256", sha256_zero_message_hash, sizeof(sha256_zero_message_hash)},
		{"sha384", sha384_zero_message_hash, sizeof(sha384_zero_message_hash)},
		{"sha512", sha512_zero_message_hash, sizeof(sha512_zero_message_hash)},
	};
	// Both tables are read with the same index, so row i must name the same digest in each.
	const auto *mds = peer_cases;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		shash_tfm t(cases[i].name);
		bytes zero(cases[i].zero, cases[i].zero + cases[i].size);
		EXPECT_EQ(t.digest({}), zero) << cases[i].name;
		// Checks the array against OpenSSL as well: a driver that answers an empty message from
		// that very array would agree with it even if the array were wrong.
		EXPECT_EQ(evp_digest(mds[i].md(), {}), zero) << cases[i].name << ": the exported array itself";
	}
}

// Calls the shared finup directly with a transform of each size, to show that the output length
// follows the transform: 28 bytes for sha224 and 32 for sha256.
TEST_F(Digest, Sha256FinupWritesTheTransformsDigestSize)
{
	for (auto [name, size] : {std::pair{"sha224-generic", 28u}, std::pair{"sha256-generic", 32u}}) {
		shash_tfm t(name);
		SHASH_DESC_ON_STACK(desc, t.tfm);
		desc->tfm = t.tfm;
		ASSERT_EQ(crypto_shash_init(desc), 0);
		u8 out[40];
		// The fill makes an overrun visible. If sha224 wrote all 32 bytes, out[28] would no longer
		// be 0xa5, except by chance; for sha256 the byte watched is out[32], still inside the 40.
		memset(out, 0xa5, sizeof(out));
		const u8 msg[3] = {'a', 'b', 'c'};
		EXPECT_EQ(crypto_sha256_finup(desc, msg, 3, out), 0);
		bytes got(out, out + size);
		EXPECT_EQ(got, evp_digest(size == 28 ? EVP_sha224() : EVP_sha256(), bytes(msg, msg + 3))) << name;
		EXPECT_EQ(out[size], 0xa5) << name << ": the byte after the digest is untouched";
	}
}

TEST_F(Digest, Blake2bKeyLengthsAndTheOldKey)
{
	shash_tfm t("blake2b-256");
	bytes key64 = pattern(64, 99), data = pattern(200, 7);
	ASSERT_EQ(t.setkey(key64), 0);
	bytes keyed = t.digest(data);
	const auto *row = &blake2b_peer_rows[0];
	// A key of 128 hex digits is 64 bytes, the longest that BLAKE2b takes. The loop has no break,
	// so the last matching row is used.
	for (const auto &r : blake2b_peer_rows)
		if (r.digest_size == 32 && strlen(r.key) == 128 && r.length == 256)
			row = &r;
	shash_tfm u("blake2b-256");
	ASSERT_EQ(u.setkey(hex(row->key)), 0);
	EXPECT_EQ(u.digest(pattern(row->length, row->seed)), hex(row->digest)) << "a 64-byte key is taken";
	// The two lengths just outside the accepted range of 1 to 64.
	for (size_t bad : {0ul, 65ul}) {
		bytes k = pattern(bad, 1);
		// An empty vector's data() may be null, so length 0 is passed with a real pointer; the
		// refusal is then due to the length.
		EXPECT_EQ(crypto_shash_setkey(t.tfm, bad ? k.data() : key64.data(), (unsigned int)bad), -EINVAL) << bad;
		EXPECT_EQ(t.digest(data), keyed) << bad << ": the old key stays";
	}
	// Unkeyed, the transform gives the plain digest: a key does not leak between transforms.
	shash_tfm plain("blake2b-256");
	EXPECT_NE(plain.digest(data), keyed);
}

TEST_F(Digest, Md5ExportImportContinuesTheHash)
{
	shash_tfm t("md5");
	std::mt19937 rng(102);
	bytes data = random_bytes(rng, 300);
	// Guards the fixed 88-byte buffer and the overwrite further down, both of which depend on this
	// size.
	ASSERT_EQ(crypto_shash_statesize(t.tfm), 88u);
	// The cuts cover nothing hashed yet, part of a block, exactly one 64-byte block, one block
	// plus 36 bytes, and the whole message, which leaves an update of length 0 after the import.
	for (size_t cut : {0ul, 10ul, 64ul, 100ul, 300ul}) {
		u8 state[88];
		{
			SHASH_DESC_ON_STACK(desc, t.tfm);
			desc->tfm = t.tfm;
			ASSERT_EQ(crypto_shash_init(desc), 0);
			ASSERT_EQ(crypto_shash_update(desc, data.data(), (unsigned int)cut), 0);
			ASSERT_EQ(crypto_shash_export(desc, state), 0);
			// Spoils the old context after the export, so the hash can continue only from the
			// saved state and not from leftovers on the stack.
			memset(shash_desc_ctx(desc), 0x5a, 88);
		}
		SHASH_DESC_ON_STACK(fresh, t.tfm);
		fresh->tfm = t.tfm;
		// No init comes before the import: the saved state alone must make the new descriptor
		// ready for updates.
		ASSERT_EQ(crypto_shash_import(fresh, state), 0);
		ASSERT_EQ(crypto_shash_update(fresh, data.data() + cut, (unsigned int)(data.size() - cut)), 0);
		u8 out[16];
		ASSERT_EQ(crypto_shash_final(fresh, out), 0);
		EXPECT_EQ(bytes(out, out + 16), evp_digest(EVP_md5(), data)) << cut;
	}
}

} // namespace
