// Certificates, keys and signed messages made by the real tools: python3-cryptography and
// openssl write them at test time (make_fixtures.py), the certificate parser is held to what
// the DER says and to its refusals on patched copies, the "asymmetric" key type to its
// identifiers, criteria and restrictions, and the PKCS#7 code to openssl's signatures and to
// SignedData built element by element for the cases no tool makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../../lib/tests/scratch_dir.h"
#include "../../tests/crypto_fixture.h"
#include "../../../security/keys/internal.h"
#include "../pkcs7_parser.h"

#include <ombri/cred.h>
#include <ombri/key-type.h>
#include <ombri/keyctl.h>
#include <ombri/keys/asymmetric-parser.h>
#include <ombri/keys/asymmetric-subtype.h>
#include <ombri/seq_file.h>
#include <ombri/system_keyring.h>
#include <uapi/ombri/keyctl.h>

using crypto_test::run_task;
using bytes = std::vector<u8>;

namespace {

// Runs the generator on the first call and reuses its directory for the rest of the process. The
// directory name is set before the command runs, so a failing generator is reported once and not
// started again.
const std::string &fixtures()
{
	static std::string dir;
	if (dir.empty()) {
		dir = test_scratch::scratch_dir("asymmetric_test");
		std::string cmd = "/usr/bin/python3 " OMBRI_SOURCE_DIR "/crypto/asymmetric_keys/tests/make_fixtures.py " + dir;
		EXPECT_EQ(0, std::system(cmd.c_str()));
	}
	return dir;
}

// A file that cannot be opened yields an empty vector, which then shows up as a parse error in the
// calling test.
bytes fixture(const std::string &name)
{
	std::ifstream f(fixtures() + "/" + name, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// key_init must run only once per process, whichever test comes first, while machine_up is called
// each time.
void keys_up()
{
	static bool up;
	crypto_test::machine_up();
	if (!up) {
		key_init();
		up = true;
	}
}

// Turns an error pointer into its negative errno and anything else, null included, into 0.
template <typename T> int err_of(T *p) { return IS_ERR(p) ? (int)PTR_ERR(p) : 0; }

std::string hex(const void *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", ((const u8 *)p)[i]);
		s += b;
	}
	return s;
}

// Owns one parsed certificate. After a failed parse c holds an error pointer, so check err()
// before following it. Don't copy a cert_ptr: both copies would free the same certificate.
struct cert_ptr {
	struct x509_cert *c;
	explicit cert_ptr(const bytes &der) { c = x509_cert_parse(der.data(), der.size()); }
	~cert_ptr()
	{
		if (!IS_ERR(c))
			x509_free_certificate(c);
	}
	int err() const { return err_of(c); }
};

// The temporary dies at the end of its statement, so the certificate is parsed and freed inside
// the same task.
int parse_err(const bytes &der)
{
	int err = 0;
	run_task([&] { err = cert_ptr(der).err(); });
	return err;
}

// Replaces the n-th occurrence (or every one, n < 0) of a byte string.
bytes patched(bytes b, const bytes &from, const bytes &to, int n = -1)
{
	int seen = 0;
	// Adding to i instead of subtracting from the size keeps the bound right when b is shorter
	// than the pattern, as with an empty fixture.
	for (size_t i = 0; i + from.size() <= b.size(); i++) {
		if (!std::equal(from.begin(), from.end(), b.begin() + (long)i))
			continue;
		// Occurrences count from zero, so n = 1 changes the second. The new bytes overwrite the
		// old in place, so both strings must have equal length or the DER lengths around them stop
		// fitting.
		if (n < 0 || seen++ == n)
			std::copy(to.begin(), to.end(), b.begin() + (long)i);
	}
	return b;
}

// These three strings have the same length and differ only in their last byte, so patched can swap
// one for another without disturbing the DER.
const bytes sha256_rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
const bytes md4_rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04};
const bytes sha1_rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};

} // namespace

// Follows the chain of CA, intermediate and leaf through the parsed fields, then confirms it with
// the keys themselves.
TEST(X509, ToolCertificatesAsTheDerSays)
{
	bytes ca = fixture("ca.der"), leaf = fixture("leaf.der"), inter = fixture("inter.der");
	run_task([&] {
		cert_ptr c(ca), l(leaf), i(inter);
		ASSERT_EQ(c.err(), 0);
		ASSERT_EQ(l.err(), 0);
		ASSERT_EQ(i.err(), 0);
		EXPECT_STREQ(c.c->subject_name, "Ombri Tests: Test CA");
		EXPECT_STREQ(l.c->issuer_name, "Ombri Tests: Test intermediate");
		EXPECT_EQ(hex(c.c->serial_raw, c.c->serial_raw_len), "1001");
		EXPECT_EQ(hex(l.c->serial_raw, l.c->serial_raw_len), "1003");
		// The identifier is the serial followed by the issuer Name's content.
		EXPECT_EQ(hex(l.c->serial_issuer_id->data, l.c->serial_issuer_id->len),
			  "1003" + hex(l.c->issuer_raw, l.c->issuer_raw_len));
		EXPECT_EQ(l.c->issuer_raw_len, i.c->subject_raw_len);
		// This has to be an ASSERT, since the lines below follow both pointers.
		ASSERT_TRUE(l.c->subject_key_id && i.c->subject_key_id);
		EXPECT_EQ(l.c->subject_key_id->len, 20);
		// The leaf's authority key identifier is the intermediate's SKID.
		EXPECT_TRUE(asymmetric_key_id_same(l.c->cert_sig->auth_ids[1], i.c->subject_key_id));
		// The TimeDecoding table ties these down: 2524607999 is its value for 491231235959Z, and
		// 1577836800 is one day (86400 seconds) less than its value for 200101240000Z, so the
		// start of 2020.
		EXPECT_EQ(c.c->not_before, 1577836800);
		EXPECT_EQ(c.c->not_after, 2524607999);
		EXPECT_TRUE(c.c->is_self_signed);
		EXPECT_FALSE(l.c->is_self_signed);
		EXPECT_FALSE(l.c->sig_unsupported);
		EXPECT_STREQ(l.c->cert_sig->hash_algo, "sha256");
		EXPECT_EQ(l.c->cert_sig->digest_size, 32);
		EXPECT_EQ(l.c->pub_key->algo, OID_rsaEncryption);
		// The intermediate's key verifies the leaf.
		EXPECT_EQ(public_key_verify_signature(i.c->pub_key, l.c->cert_sig), 0);
		// The same signature must fail under the CA's key, or the success above would prove
		// little.
		EXPECT_NE(public_key_verify_signature(c.c->pub_key, l.c->cert_sig), 0);
	});
}

// Each certificate in the table has the same subject and issuer, so one expected text checks both
// fields. The last row wants an empty string, not a null pointer.
TEST(X509, PrintableNames)
{
	const struct {
		const char *file, *name;
	} cases[] = {
		{"name_cn_has_o.der", "Ombri Tests signing key"},
		{"name_seven.der", "Example Signing"},
		{"name_short.der", "Widgets: Signer"},
		{"name_email.der", "signer@example.org"},
		{"name_none.der", ""},
	};
	for (const auto &t : cases) {
		bytes der = fixture(t.file);
		run_task([&] {
			cert_ptr c(der);
			// A failed ASSERT leaves only this lambda, so the remaining rows still run.
			ASSERT_EQ(c.err(), 0) << t.file;
			EXPECT_STREQ(c.c->subject_name, t.name) << t.file;
			EXPECT_STREQ(c.c->issuer_name, t.name) << t.file;
		});
	}
	// A part longer than 255 bytes appears whole.
	bytes der = fixture("name_long.der");
	run_task([&] {
		cert_ptr c(der);
		ASSERT_EQ(c.err(), 0);
		// The exact length matters: 300 held in one byte would wrap to 44, and a cut at 255 would
		// fail too.
		EXPECT_EQ(std::string(c.c->subject_name), std::string(300, 'L'));
	});
}

// Tag 23 is UTCTime with a two-digit year and tag 24 is GeneralizedTime with four digits. The rows
// check that each form is taken only for its own years, and that calendar limits hold.
TEST(X509, TimeDecoding)
{
	// The first form ends at 2524607999 and the second starts at 2524608000, one second later, so
	// they meet without a gap. 29 February exists in 2000 but not in 2100. Hour 24 and second 60
	// are accepted and roll over, so 200101240000Z is midnight of 2 January; minute 60, hour 25,
	// month 13 and 31 April are refused.
	const struct {
		unsigned char tag;
		const char *text;
		int err;
		time64_t t;
	} cases[] = {
		{23, "491231235959Z", 0, 2524607999},
		{23, "700101000000Z", 0, 0},
		{23, "500101000000Z", -EBADMSG, 0},
		{24, "20200101000000Z", -EBADMSG, 0},
		{24, "20500101000000Z", 0, 2524608000},
		{24, "19491231235959Z", -EBADMSG, 0},
		{23, "000229000000Z", 0, 951782400},
		{24, "21000229000000Z", -EBADMSG, 0},
		{24, "21000228000000Z", 0, 4107456000},
		{23, "200101240000Z", 0, 1577923200},
		{23, "161231235960Z", 0, 1483228800},
		{23, "200101006000Z", -EBADMSG, 0},
		{23, "200101000000", -EBADMSG, 0},
		{23, "2001010000001", -EBADMSG, 0},
		{23, "201301000000Z", -EBADMSG, 0},
		{23, "200431000000Z", -EBADMSG, 0},
		{23, "200101250000Z", -EBADMSG, 0},
		{4, "200101000000Z", -EBADMSG, 0},
	};
	for (const auto &c : cases) {
		// Starting from -1 shows that the row expecting 0 was really written by the decoder.
		time64_t t = -1;
		size_t len = strlen(c.text);
		EXPECT_EQ(x509_decode_time(&t, 2, c.tag, (const unsigned char *)c.text, len), c.err) << c.text;
		if (c.err == 0)
			EXPECT_EQ(t, c.t) << c.text;
	}
}

// Each case changes a few bytes of a good certificate and keeps its length, so that the refusal
// comes from the check under test and not from broken framing.
TEST(X509, PatchedCertificatesRefused)
{
	bytes ca = fixture("ca.der"), leaf = fixture("leaf.der"), akid = fixture("akid_foreign_serial.der");
	bytes room = fixture("skid_room.der");
	// The outer algorithm differs from the signed one.
	std::string log = vfs_test::captured([&] { EXPECT_EQ(parse_err(patched(leaf, sha256_rsa, sha1_rsa, 1)), -EINVAL); });
	EXPECT_NE(log.find("X.509: Got cert with pkey ("), std::string::npos) << log;
	// A self-signed certificate whose signature has a flipped bit.
	bytes flipped = ca;
	// A certificate ends with its signature bits, so the last byte can change without touching the
	// structure.
	flipped.back() ^= 1;
	// The verifier's own error ends the parse.
	EXPECT_LT(parse_err(flipped), 0);
	EXPECT_EQ(parse_err(akid), -EKEYREJECTED);
	// md4 is not built: a certificate someone else signed parses, marked unsupported.
	bytes md4 = patched(leaf, sha256_rsa, md4_rsa);
	run_task([&] {
		cert_ptr c(md4);
		ASSERT_EQ(c.err(), 0);
		EXPECT_TRUE(c.c->sig_unsupported);
		EXPECT_EQ(c.c->cert_sig->digest, nullptr);
	});
	// A self-signed one too: with no digest its signature is not checked at all.
	bytes md4_self = patched(ca, sha256_rsa, md4_rsa);
	run_task([&] {
		cert_ptr c(md4_self);
		ASSERT_EQ(c.err(), 0);
		EXPECT_TRUE(c.c->sig_unsupported);
		// The issuer and subject still match as in the CA, but without a checked signature the
		// flag stays false.
		EXPECT_FALSE(c.c->is_self_signed);
	});
	// The SKID value: 04 14 and 20 bytes is taken; a wrong inner length or a second
	// SKID is malformed.
	EXPECT_EQ(parse_err(room), 0);
	// The outer length 0x16 is 22, which is two header bytes plus 20 (0x14) of identifier. An
	// inner length of 0x13 covers only 19, leaving one byte over.
	EXPECT_EQ(parse_err(patched(room, {0x04, 0x16, 0x04, 0x14}, {0x04, 0x16, 0x04, 0x13}, 0)), -EBADMSG);
	// Only the last OID byte changes, so the renamed extension is well formed and the duplicate is
	// the sole defect.
	EXPECT_EQ(parse_err(patched(room, {0x06, 0x03, 0x55, 0x1d, 0x63}, {0x06, 0x03, 0x55, 0x1d, 0x0e})), -EBADMSG);
}

// Parses each proper prefix, from zero bytes to one short of the whole file. Success counts as a
// failure too, because err would be 0.
TEST(X509, EveryCutIsACleanError)
{
	for (const char *name : {"ca.der", "leaf.der", "akid_foreign_serial.der", "smime_attr.p7s", "chain.p7s"}) {
		bytes der = fixture(name);
		bool p7 = strstr(name, ".p7s") != nullptr;
		run_task([&] {
			for (size_t len = 0; len < der.size(); len++) {
				// Each prefix gets an allocation of its own, so reading beyond the cut leaves the
				// buffer instead of finding the rest of the file.
				bytes cut(der.begin(), der.begin() + (long)len);
				int err;
				if (p7) {
					struct pkcs7_message *m = pkcs7_parse_message(cut.data(), cut.size());
					err = err_of(m);
					// An unexpected success is freed before the assertion reports it.
					if (!err)
						pkcs7_free_message(m);
				} else {
					err = cert_ptr(cut).err();
				}
				ASSERT_TRUE(err == -EBADMSG || err == -EINVAL) << name << " cut at " << len << ": " << err;
			}
		});
	}
}

namespace {

// Holds one reference to a keyring for the length of a scope. All rights are granted to possessor
// and owner, so a refusal in these tests comes from the restriction or the parser and not from
// permissions.
struct keyring_ptr {
	struct key *k = nullptr;
	explicit keyring_ptr(const char *name, struct key_restriction *r = nullptr)
	{
		k = keyring_alloc(name, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL | KEY_USR_ALL,
				  KEY_ALLOC_NOT_IN_QUOTA, r, nullptr);
		EXPECT_FALSE(IS_ERR(k));
	}
	~keyring_ptr() { key_put(k); }
};

// Adds a certificate to a keyring; the key (with a reference) or the error.
struct key *add_cert(struct key *keyring, const bytes &der, unsigned long flags = KEY_ALLOC_NOT_IN_QUOTA)
{
	// The description is null, so the parser supplies one from the certificate, which the
	// description test relies on. The true in make_key_ref marks the keyring as possessed.
	key_ref_t ref = key_create_or_update(make_key_ref(keyring, true), "asymmetric", nullptr, der.data(),
					     der.size(), KEY_POS_ALL | KEY_USR_ALL, flags);
	// The error travels in the returned pointer, so check it with err_of first and call key_put
	// only on success.
	return IS_ERR(ref) ? (struct key *)ref : key_ref_to_ptr(ref);
}

// Calls the type's describe hook on a hand-made seq_file. The length comes from m.count, not from
// a terminator.
std::string described(struct key *key)
{
	struct seq_file m = {};
	char buf[512] = {};
	m.buf = buf;
	m.size = sizeof(buf);
	key->type->describe(key, &m);
	return std::string(buf, m.count);
}

} // namespace

TEST(AsymmetricKey, IdentifiersAndCriteria)
{
	keys_up();
	run_task([] {
		u8 twenty[20];
		for (int i = 0; i < 20; i++)
			twenty[i] = (u8)(i + 1);
		// The identifier joins its two parts: 12 and 8 bytes give 20. The bytes run from 1 to 20,
		// so no two pieces of the array look alike.
		struct asymmetric_key_id *whole = asymmetric_key_generate_id(twenty, 12, twenty + 12, 8);
		struct asymmetric_key_id *tail = asymmetric_key_generate_id(twenty + 16, 4, "", 0);
		struct asymmetric_key_id *head = asymmetric_key_generate_id(twenty, 4, "", 0);
		EXPECT_EQ(whole->len, 20);
		// A partial match compares from the end: bytes 17 to 20 match the whole identifier, while
		// 1 to 4 lie at its front and do not.
		EXPECT_TRUE(asymmetric_key_id_partial(whole, tail));
		EXPECT_FALSE(asymmetric_key_id_partial(whole, head));
		// The order of arguments counts: a four-byte identifier cannot end with one of 20 bytes.
		EXPECT_FALSE(asymmetric_key_id_partial(tail, whole));
		kfree(whole);
		kfree(tail);
		kfree(head);
		// After "id:" or "ex:" there must be a non-empty, even run of hex digits; "id:abc" has
		// three and "zz" has none. An empty description is refused as well.
		for (const char *bad : {"id:", "id:abc", "ex:zz", "", "ex:0"}) {
			struct key_match_data md = {};
			md.raw_data = bad;
			EXPECT_EQ(key_type_asymmetric.match_preparse(&md), -EINVAL) << bad;
		}
		struct key_match_data plain = {};
		plain.raw_data = "Some key";
		EXPECT_EQ(key_type_asymmetric.match_preparse(&plain), 0);
		// Text without a prefix is an ordinary description, so no identifier is prepared for it.
		EXPECT_EQ(plain.preparsed, nullptr);
	});
}

TEST(AsymmetricKey, CertificateKeysSearchesAndDescription)
{
	keys_up();
	bytes ca = fixture("ca.der"), direct = fixture("direct.der");
	run_task([&] {
		keyring_ptr ring("asym-test");
		struct key *k = add_cert(ring.k, direct);
		ASSERT_EQ(err_of(k), 0);
		const struct asymmetric_key_ids *kids = asymmetric_key_ids(k);
		// Slot 1 holds the subject key identifier, which also ends the key's description.
		const struct asymmetric_key_id *skid = (const struct asymmetric_key_id *)kids->id[1];
		std::string skid_hex = hex(skid->data, skid->len);
		EXPECT_EQ(std::string(k->description), "Ombri Tests: Direct leaf: " + skid_hex);
		// Of the 40 hex digits the description prints the last 8, from position 32. The "X509.rsa"
		// part comes from pubkey_describe.
		EXPECT_EQ(described(k), std::string(k->description) + ": X509.rsa " + skid_hex.substr(32) + " []");

		// "id:" with the last two bytes in mixed case, "ex:" with the whole SKID.
		std::string tail = "id:" + skid_hex.substr(36, 2) + std::string(1, (char)(skid_hex[38] >= 'a' ? skid_hex[38] - 32 : skid_hex[38])) + skid_hex.substr(39);
		// The short criterion uses digits 36 to 39, two bytes, and raises digit 38 to upper case
		// when it is a letter, by subtracting 32. It must still find the key.
		for (const std::string &crit : {tail, "ex:" + skid_hex}) {
			key_ref_t found = keyring_search(make_key_ref(ring.k, true), &key_type_asymmetric, crit.c_str(), true);
			ASSERT_EQ(err_of((void *)found), 0) << crit;
			EXPECT_EQ(key_ref_to_ptr(found), k);
			// Each successful search returns a reference of its own, separate from the one
			// add_cert gave.
			key_put(key_ref_to_ptr(found));
		}
		struct key *f = find_asymmetric_key(ring.k, (const struct asymmetric_key_id *)kids->id[0], skid, false);
		ASSERT_EQ(err_of(f), 0);
		EXPECT_EQ(f, k);
		key_put(f);
		// Found by id[0], but the second identifier is not its SKID.
		struct asymmetric_key_id *other = asymmetric_key_generate_id("\x01\x02", 2, "", 0);
		// The failing search finds the key before rejecting it, so the count is compared to show
		// that it gave its reference back.
		int usage = refcount_read(&k->usage);
		EXPECT_EQ(err_of(find_asymmetric_key(ring.k, (const struct asymmetric_key_id *)kids->id[0], other, false)),
			  -EKEYREJECTED);
		EXPECT_EQ(refcount_read(&k->usage), usage);
		// An identifier no key has gives -ENOKEY, which keeps "not found" apart from the
		// -EKEYREJECTED of a half match.
		EXPECT_EQ(err_of(find_asymmetric_key(ring.k, other, nullptr, true)), -ENOKEY);
		kfree(other);
		key_put(k);

		// Data no parser takes, and empty data.
		EXPECT_EQ(err_of(add_cert(ring.k, bytes{1, 2, 3})), -EBADMSG);
		EXPECT_EQ(err_of(add_cert(ring.k, bytes{})), -EINVAL);
		(void)ca;
	});
}

TEST(AsymmetricKey, PublicKeyOperations)
{
	keys_up();
	bytes direct = fixture("direct.der"), data = fixture("data.bin"), sig = fixture("data.sig");
	run_task([&] {
		keyring_ptr ring("asym-ops");
		struct key *k = add_cert(ring.k, direct);
		ASSERT_EQ(err_of(k), 0);
		struct kernel_pkey_params params = {};
		struct kernel_pkey_query info = {};
		params.key = k;
		params.encoding = "pkcs1";
		params.hash_algo = "sha256";
		ASSERT_EQ(key_type_asymmetric.asym_query(&params, &info), 0);
		// The 256-byte maximum size times 8.
		EXPECT_EQ(info.key_size, 2048u);
		EXPECT_EQ(info.max_sig_size, 256);
		// 0x09 is the encrypt bit 0x01 plus the verify bit 0x08. A certificate carries only a
		// public key, so decrypt and sign are absent.
		EXPECT_EQ(info.supported_ops, 0x09u);

		u8 digest[32];
		{
			struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
			// The descriptor's size depends on the transform, so the transform is allocated first,
			// and it is freed only after the digest is done.
			SHASH_DESC_ON_STACK(desc, tfm);
			desc->tfm = tfm;
			ASSERT_EQ(crypto_shash_digest(desc, data.data(), (unsigned)data.size(), digest), 0);
			crypto_free_shash(tfm);
		}
		// For a verify, in_len is the digest's length and in2_len the signature's.
		params.in_len = 32;
		params.in2_len = (u32)sig.size();
		EXPECT_EQ(key_type_asymmetric.asym_verify_signature(&params, digest, sig.data()), 0);
		bytes bad = sig;
		bad[100] ^= 0x10;
		EXPECT_NE(key_type_asymmetric.asym_verify_signature(&params, digest, bad.data()), 0);
		// A digest too long for the signature record is refused, not wrapped.
		bytes long_digest(256 + 32, 0);
		std::copy(digest, digest + 32, long_digest.begin() + 256);
		// 288 cut to eight bits is 32, a valid SHA-256 length, so the check has to look at the
		// full value before storing it.
		params.in_len = 256 + 32;
		EXPECT_EQ(key_type_asymmetric.asym_verify_signature(&params, long_digest.data(), sig.data()), -EINVAL);
		key_put(k);
	});
}

TEST(AsymmetricKey, RestrictionTexts)
{
	keys_up();
	bytes ca = fixture("ca.der"), direct = fixture("direct.der"), self = fixture("name_short.der");
	run_task([&] {
		// Serial 0 names no key, which is allowed only with "chain", where the destination keyring
		// itself can supply the signer.
		struct key_restriction *r = key_type_asymmetric.lookup_restriction("key_or_keyring:0:chain");
		ASSERT_EQ(err_of(r), 0);
		EXPECT_EQ(r->key, nullptr);
		EXPECT_EQ(r->check, restrict_link_by_key_or_keyring_chain);
		kfree(r);
		for (const char *bad : {"key_or_keyring:12:chains", "key_or_keyring:12:chain:x", "key_or_keyring",
					"key_or_keyring:", "other:1", "key_or_keyring:zz"})
			EXPECT_EQ(err_of(key_type_asymmetric.lookup_restriction(bad)), -EINVAL) << bad;
		// Without "chain" serial 0 leaves nobody to vouch, the same rule
		// asym_restrict_key_or_keyring applies to a null trusted key.
		EXPECT_EQ(err_of(key_type_asymmetric.lookup_restriction("key_or_keyring:0")), -ENOKEY);

		keyring_ptr trust("asym-trust");
		struct key *cakey = add_cert(trust.k, ca);
		ASSERT_EQ(err_of(cakey), 0);
		char text[64];
		// Writes the serial in hex with its 0x prefix, the form the restriction text is given in
		// here.
		snprintf(text, sizeof(text), "key_or_keyring:%#x", (unsigned)cakey->serial);
		r = key_type_asymmetric.lookup_restriction(text);
		ASSERT_EQ(err_of(r), 0);
		EXPECT_EQ(r->key, cakey);
		// Set before the keyring is allocated with r, so the restriction is complete when the
		// first key is offered.
		r->keytype = &key_type_asymmetric;
		keyring_ptr restricted("asym-restricted", r);
		struct key *d = add_cert(restricted.k, direct);
		EXPECT_EQ(err_of(d), 0);
		// EXPECT lets the test go on after a failure, so d may still be an error pointer here.
		if (!IS_ERR(d))
			key_put(d);
		// This certificate names itself as its authority, which matches neither identifier of the
		// CA key.
		EXPECT_EQ(err_of(add_cert(restricted.k, self)), -ENOKEY);
		key_put(cakey);
	});
}

TEST(AsymmetricKey, ParserRegistryAndCaKeys)
{
	keys_up();
	run_task([] {
		// The duplicate lives on the stack, so the refusal must also mean it was never linked into
		// the registry.
		struct asymmetric_key_parser dup = {};
		INIT_LIST_HEAD(&dup.link);
		dup.name = "x509";
		std::string log = vfs_test::captured([&] { EXPECT_EQ(register_asymmetric_key_parser(&dup), -EEXIST); });
		EXPECT_NE(log.find("Asymmetric key parser 'x509' already registered"), std::string::npos) << log;
	});
	// The CA identifier is global. It is put back at the end, or later restriction tests would be
	// narrowed by a leftover value.
	struct asymmetric_key_id *saved = asym_ca_key_id;
	char v1[] = "id:abcde";
	asym_ca_keys_setup(v1);
	ASSERT_NE(asym_ca_key_id, nullptr);
	// Five digits make two bytes and the odd last digit is dropped: "abcde" becomes ab cd.
	EXPECT_EQ(hex(asym_ca_key_id->data, asym_ca_key_id->len), "abcd");
	std::string v2 = "id:" + std::string(21, 'a');
	asym_ca_keys_setup(v2.data());
	// 21 digits make 10 bytes, again dropping one. The 22 digits below would make 11 and are
	// refused, so the limit lies between them.
	EXPECT_EQ(asym_ca_key_id->len, 10);
	// Cleared first, so the null check after the bad text shows that the setup stored nothing.
	asym_ca_key_id = nullptr;
	std::string v3 = "id:" + std::string(22, 'a');
	std::string log = vfs_test::captured([&] { asym_ca_keys_setup(v3.data()); });
	EXPECT_NE(log.find("ASYM: Missing or invalid ca_keys id"), std::string::npos) << log;
	EXPECT_EQ(asym_ca_key_id, nullptr);
	char v4[] = "id:";
	asym_ca_keys_setup(v4);
	EXPECT_EQ(asym_ca_key_id, nullptr);
	asym_ca_key_id = saved;
}

namespace {

// Keeps the raw bytes next to the parsed message so that they outlive it: raw is initialized
// before m, and the destructor frees m before raw goes away.
struct message {
	bytes raw;
	struct pkcs7_message *m;
	explicit message(const char *name) : raw(fixture(name)) { m = pkcs7_parse_message(raw.data(), raw.size()); }
	~message()
	{
		if (!IS_ERR(m))
			pkcs7_free_message(m);
	}
	int err() const { return err_of(m); }
};

int message_err(const char *name)
{
	int err = 0;
	run_task([&] { err = message(name).err(); });
	return err;
}

} // namespace

// Checks two separate questions: pkcs7_verify asks whether a message is sound for a purpose, and
// pkcs7_validate_trust whether a key in the given keyring stands behind it. Detached data has to
// be supplied before verifying.
TEST(Pkcs7, OpensslSignaturesByPurpose)
{
	keys_up();
	bytes data = fixture("data.bin"), ca = fixture("ca.der"), direct = fixture("direct.der");
	run_task([&] {
		keyring_ptr trust("p7-trust");
		struct key *cakey = add_cert(trust.k, ca);
		ASSERT_EQ(err_of(cakey), 0);
		{
			message noattr("smime_noattr.p7s");
			ASSERT_EQ(noattr.err(), 0);
			EXPECT_EQ(pkcs7_supply_detached_data(noattr.m, data.data(), data.size()), 0);
			// One message gives three answers because the purpose sets the rule: without
			// authenticated attributes it suits a module, but not firmware or a key. The next
			// block shows the reverse with attributes present.
			EXPECT_EQ(pkcs7_verify(noattr.m, VERIFYING_MODULE_SIGNATURE), 0);
			EXPECT_EQ(pkcs7_verify(noattr.m, VERIFYING_FIRMWARE_SIGNATURE), -EKEYREJECTED);
			EXPECT_EQ(pkcs7_verify(noattr.m, VERIFYING_KEY_SIGNATURE), -EINVAL);
			// The signer's certificate is in the message; the CA that signed it is trusted.
			EXPECT_EQ(pkcs7_validate_trust(noattr.m, trust.k), 0);
		}
		{
			message attr("smime_attr.p7s");
			ASSERT_EQ(attr.err(), 0);
			EXPECT_EQ(pkcs7_supply_detached_data(attr.m, data.data(), data.size()), 0);
			std::string log = vfs_test::captured(
				[&] { EXPECT_EQ(pkcs7_verify(attr.m, VERIFYING_MODULE_SIGNATURE), -EKEYREJECTED); });
			EXPECT_NE(log.find("PKCS7: Invalid module sig (has authattrs)"), std::string::npos) << log;
			EXPECT_EQ(pkcs7_verify(attr.m, VERIFYING_FIRMWARE_SIGNATURE), 0);
			EXPECT_EQ(pkcs7_validate_trust(attr.m, trust.k), 0);
		}
		{
			// A different content breaks the signature.
			message noattr("smime_noattr.p7s");
			bytes other = data;
			// One flipped bit in the data is enough; the message itself is the one that passed
			// above.
			other[0] ^= 1;
			EXPECT_EQ(pkcs7_supply_detached_data(noattr.m, other.data(), other.size()), 0);
			EXPECT_NE(pkcs7_verify(noattr.m, VERIFYING_MODULE_SIGNATURE), 0);
		}
		{
			message content("smime_content.p7s");
			ASSERT_EQ(content.err(), 0);
			// The message already carries its content, so a second copy from outside is refused.
			EXPECT_EQ(pkcs7_supply_detached_data(content.m, data.data(), data.size()), -EINVAL);
			const void *p;
			size_t len, hdr;
			ASSERT_EQ(pkcs7_get_content_data(content.m, &p, &len, &hdr), 0);
			EXPECT_EQ(bytes((const u8 *)p, (const u8 *)p + len), data);
			message detached("smime_noattr.p7s");
			// The opposite case: a detached message has no content to return until data is
			// supplied.
			EXPECT_EQ(pkcs7_get_content_data(detached.m, &p, &len, &hdr), -ENODATA);
		}
		{
			// Signed by key identifier, no certificates: trusted through the key itself.
			message keyid("cms_keyid.p7s");
			ASSERT_EQ(keyid.err(), 0);
			EXPECT_EQ(keyid.m->version, 3);
			EXPECT_EQ(pkcs7_supply_detached_data(keyid.m, data.data(), data.size()), 0);
			EXPECT_EQ(pkcs7_verify(keyid.m, VERIFYING_MODULE_SIGNATURE), 0);
			// The keyring holds only the CA, and the message carries no certificate that would
			// lead to it. Once the signer's own key is added, the same call succeeds.
			EXPECT_EQ(pkcs7_validate_trust(keyid.m, trust.k), -ENOKEY);
			struct key *dk = add_cert(trust.k, direct);
			ASSERT_EQ(err_of(dk), 0);
			EXPECT_EQ(pkcs7_validate_trust(keyid.m, trust.k), 0);
			key_put(dk);
		}
		key_put(cakey);
	});
}

// Uses longer chains, expiry, a loop, an unbuilt hash and several signers, checking verification
// and trust separately for most of them.
TEST(Pkcs7, ChainsAndTrust)
{
	keys_up();
	bytes data = fixture("data.bin"), ca = fixture("ca.der");
	run_task([&] {
		keyring_ptr trust("p7-chain"), empty("p7-empty");
		struct key *cakey = add_cert(trust.k, ca);
		ASSERT_EQ(err_of(cakey), 0);
		message chain("chain.p7s");
		ASSERT_EQ(chain.err(), 0);
		EXPECT_EQ(pkcs7_supply_detached_data(chain.m, data.data(), data.size()), 0);
		EXPECT_EQ(pkcs7_verify(chain.m, VERIFYING_MODULE_SIGNATURE), 0);
		// Verification has already passed, so only the keyring differs between this refusal and
		// the success that follows.
		EXPECT_EQ(pkcs7_validate_trust(chain.m, empty.k), -ENOKEY);
		EXPECT_EQ(pkcs7_validate_trust(chain.m, trust.k), 0);

		message expired("expired.p7s");
		ASSERT_EQ(expired.err(), 0);
		EXPECT_EQ(pkcs7_supply_detached_data(expired.m, data.data(), data.size()), 0);
		std::string log = vfs_test::captured(
			[&] { EXPECT_EQ(pkcs7_verify(expired.m, VERIFYING_FIRMWARE_SIGNATURE), -EKEYREJECTED); });
		EXPECT_NE(log.find("PKCS7: Message signed outside of X.509 validity window"), std::string::npos) << log;

		message loop("loop.p7s");
		ASSERT_EQ(loop.err(), 0);
		EXPECT_EQ(pkcs7_supply_detached_data(loop.m, data.data(), data.size()), 0);
		// A loop among the certificates does not fail verification, so the log is the only sign
		// that it was noticed.
		log = vfs_test::captured([&] { EXPECT_EQ(pkcs7_verify(loop.m, VERIFYING_MODULE_SIGNATURE), 0); });
		EXPECT_NE(log.find("PKCS7: Sig 1: X.509 chain contains loop"), std::string::npos) << log;

		message md4("md4_only.p7s");
		ASSERT_EQ(md4.err(), 0);
		EXPECT_EQ(pkcs7_supply_detached_data(md4.m, data.data(), data.size()), 0);
		// When no signer uses an available hash the answer is -ENOPKG, for verification and trust
		// alike.
		EXPECT_EQ(pkcs7_verify(md4.m, VERIFYING_MODULE_SIGNATURE), -ENOPKG);
		EXPECT_EQ(pkcs7_validate_trust(md4.m, trust.k), -ENOPKG);

		message two("two_signers.p7s");
		ASSERT_EQ(two.err(), 0);
		EXPECT_EQ(pkcs7_supply_detached_data(two.m, data.data(), data.size()), 0);
		EXPECT_EQ(pkcs7_verify(two.m, VERIFYING_MODULE_SIGNATURE), 0);
		EXPECT_EQ(pkcs7_validate_trust(two.m, trust.k), 0);
		const u8 *digest;
		u32 len;
		u8 algo = 0xff;
		// A single digest can be returned only for a message with one signer, so two signers are
		// refused and the chain message with one is accepted.
		EXPECT_EQ(pkcs7_get_digest(two.m, &digest, &len, &algo), -EBADMSG);
		EXPECT_EQ(pkcs7_get_digest(chain.m, &digest, &len, &algo), 0);
		EXPECT_EQ(len, 32u);
		EXPECT_EQ(algo, 4);
		key_put(cakey);
	});
}

// Several refusals share an errno, so the log text tells which check fired. The version mismatch
// is tried in both directions.
TEST(Pkcs7, MalformedMessages)
{
	keys_up();
	std::string log = vfs_test::captured([] { EXPECT_EQ(message_err("mixed_attrs.p7s"), -EINVAL); });
	EXPECT_NE(log.find("PKCS7: Inconsistently supplied authAttrs"), std::string::npos) << log;
	log = vfs_test::captured([] { EXPECT_EQ(message_err("sd3_si1.p7s"), -EBADMSG); });
	EXPECT_NE(log.find("PKCS7: SignedData-SignerInfo version mismatch"), std::string::npos) << log;
	EXPECT_EQ(message_err("sd1_si3.p7s"), -EBADMSG);
	EXPECT_EQ(message_err("si2.p7s"), -EINVAL);
	EXPECT_EQ(message_err("repeated_digest.p7s"), -EKEYREJECTED);
	EXPECT_EQ(message_err("two_digest_values.p7s"), -EKEYREJECTED);
}

TEST(SystemKeyring, VerifyAndLoader)
{
	keys_up();
	bytes data = fixture("data.bin"), raw = fixture("smime_noattr.p7s"), content = fixture("smime_content.p7s");
	bytes ca = fixture("ca.der"), direct = fixture("direct.der");
	run_task([&] {
		keyring_ptr builtin(".test_builtin");
		// The built-in keyring is a global, replaced for this test and restored on its last line.
		struct key *saved = builtin_trusted_keys;
		builtin_trusted_keys = builtin.k;
		// The list: a certificate, then one whose tag is wrong.
		bytes list = ca;
		bytes bad = direct;
		// Byte 0 is the DER tag and byte 1 the length form; 0x83 announces three length bytes
		// where the certificate has two.
		bad[1] = 0x83;
		list.insert(list.end(), bad.begin(), bad.end());
		// The loader returns 0 despite the bad entry, so the log counts show what happened: one
		// certificate loaded, one problem reported.
		std::string log = vfs_test::captured([&] { EXPECT_EQ(load_certificate_list(list.data(), list.size(), builtin.k), 0); });
		EXPECT_EQ(vfs_test::count_of(log, "Loaded X.509 cert 'Ombri Tests: Test CA: "), 1u) << log;
		EXPECT_EQ(vfs_test::count_of(log, "Problem parsing in-kernel X.509 certificate list"), 1u) << log;

		// A null keyring argument selects the built-in keys, here the test's keyring with the CA
		// in it.
		EXPECT_EQ(verify_pkcs7_signature(data.data(), data.size(), raw.data(), raw.size(), nullptr,
						 VERIFYING_MODULE_SIGNATURE, nullptr, nullptr), 0);
		// The same valid signature fails here because the platform keyring is searched, not the
		// built-in one.
		EXPECT_EQ(verify_pkcs7_signature(data.data(), data.size(), raw.data(), raw.size(),
						 VERIFY_USE_PLATFORM_KEYRING, VERIFYING_MODULE_SIGNATURE, nullptr, nullptr),
			  -ENOKEY);
		log = vfs_test::captured([&] {
			// Data passed by the caller conflicts with content inside the message.
			EXPECT_EQ(verify_pkcs7_signature(data.data(), data.size(), content.data(), content.size(), nullptr,
							 VERIFYING_MODULE_SIGNATURE, nullptr, nullptr), -EBADMSG);
		});
		EXPECT_NE(log.find("PKCS#7 signature with non-detached data"), std::string::npos) << log;

		// A keyring that takes only keys a built-in key signed; "ca_keys=" narrows it to
		// keys whose authority identifier ends with the one named.
		struct key_restriction *r = key_type_asymmetric.lookup_restriction("builtin_trusted");
		ASSERT_EQ(err_of(r), 0);
		EXPECT_EQ(r->key, nullptr);
		r->keytype = &key_type_asymmetric;
		keyring_ptr restricted("builtin-restricted", r);
		bytes self = fixture("name_short.der"), leaf = fixture("leaf.der");
		EXPECT_EQ(err_of(add_cert(restricted.k, self)), -ENOKEY);
		// The leaf was signed by the intermediate, which is not a built-in key; being two steps
		// from the CA does not help it.
		EXPECT_EQ(err_of(add_cert(restricted.k, leaf)), -ENOKEY);
		struct asymmetric_key_id *saved_ca = asym_ca_key_id;
		char other_ca[] = "id:0102";
		asym_ca_keys_setup(other_ca);
		// The authority identifier does not end in 01 02, so restrict_link_by_signature stops with
		// -EPERM before looking for a signer.
		EXPECT_EQ(err_of(add_cert(restricted.k, direct)), -EPERM);
		asym_ca_key_id = saved_ca;
		// The same certificate is accepted once the old identifier is back, so the refusal came
		// from the CA setting alone.
		struct key *d = add_cert(restricted.k, direct);
		EXPECT_EQ(err_of(d), 0);
		if (!IS_ERR(d))
			key_put(d);
		builtin_trusted_keys = saved;
	});
}
