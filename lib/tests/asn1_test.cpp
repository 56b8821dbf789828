// The BER decoder: its limits and error paths on small programs, and whole certificates
// made by the real `openssl req -x509`, decoded through a certificate grammar written the
// way the grammar compiler emits one, checked field by field against OpenSSL's own parse,
// with the RSA signature verified through the MPI routines.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <array>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_dir.h"

#include <ombri/asn1_decoder.h>
#include <ombri/crypto/sha256.h>
#include <ombri/errno.h>
#include <ombri/mpi.h>
#include <ombri/oid_registry.h>

#include "x509_grammar.h"
#include "x509_test.asn1.h"

using bytes = std::vector<unsigned char>;

namespace {

// Actions of the small test programs: each records the element it is given.
struct seen {
	unsigned char tag;
	size_t hdrlen;
	bytes value;
};
std::vector<seen> seen_values;
int record(void *, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	const unsigned char *v = (const unsigned char *)value;
	seen_values.push_back({ tag, hdrlen, bytes(v, v + vlen) });
	return 0;
}
int refuse(void *, size_t, unsigned char, const void *, size_t) { return -ENOPKG; }
constexpr asn1_action_t test_actions[] = { record, refuse };
enum { ACT_record, ACT_refuse };

int run(const bytes &machine, const bytes &data)
{
	seen_values.clear();
	asn1_decoder d = { machine.data(), machine.size(), test_actions };
	return asn1_ber_decoder(&d, nullptr, data.data(), data.size());
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// SEQUENCE { INTEGER, OCTET STRING OPTIONAL }, both values recorded.
const bytes seq_int_ots = {
	ASN1_OP_MATCH, 0x30,
	ASN1_OP_MATCH_ACT, 0x02, ACT_record,
	ASN1_OP_MATCH_ACT_OR_SKIP, 0x04, ACT_record,
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};

} // namespace

TEST(Asn1Decoder, InputLimit)
{
	// Refused before anything is read: the data pointer is not even valid.
	asn1_decoder d = { seq_int_ots.data(), seq_int_ots.size(), test_actions };
	EXPECT_EQ(-EMSGSIZE, asn1_ber_decoder(&d, nullptr, nullptr, 65536));

	// 65,535 bytes is the largest input: one OCTET STRING of 65,531 bytes.
	const bytes any = { ASN1_OP_MATCH_ANY_ACT, ACT_record, ASN1_OP_COMPLETE };
	bytes big = { 0x04, 0x82, 0xff, 0xfb };
	big.resize(65535, 0x5a);
	EXPECT_EQ(0, run(any, big));
	ASSERT_EQ(1u, seen_values.size());
	EXPECT_EQ(65531u, seen_values[0].value.size());
	EXPECT_EQ(4u, seen_values[0].hdrlen);
}

TEST(Asn1Decoder, TagsAndLengths)
{
	bytes v256(256, 0x11);
	struct {
		const char *what;
		bytes data;
		int want;
		size_t values; // recorded on success
	} cases[] = {
		{ "int and octets", { 0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa }, 0, 2 },
		{ "optional element absent", { 0x30, 0x03, 0x02, 0x01, 0x05 }, 0, 1 },
		{ "two-byte long length", cat({ { 0x30, 0x82, 0x01, 0x07, 0x02, 0x01, 0x05, 0x04, 0x82, 0x01, 0x00 }, v256 }), 0, 2 },
		{ "one-byte long length", { 0x30, 0x81, 0x03, 0x02, 0x01, 0x05 }, 0, 1 },
		{ "three length bytes", { 0x30, 0x83, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05 }, -EBADMSG, 0 },
		{ "long-form tag", { 0x30, 0x04, 0x1f, 0x81, 0x01, 0x00 }, -EBADMSG, 0 },
		{ "long-form tag at the top", { 0x3f, 0x03, 0x02, 0x01, 0x05 }, -EBADMSG, 0 },
		{ "wrong tag", { 0x31, 0x03, 0x02, 0x01, 0x05 }, -EBADMSG, 0 },
		{ "value past the data", { 0x30, 0x03, 0x02, 0x05, 0x05 }, -EBADMSG, 0 },
		{ "sequence past the data", { 0x30, 0x09, 0x02, 0x01, 0x05 }, -EBADMSG, 0 },
		{ "length bytes past the data", { 0x30, 0x03, 0x02, 0x82, 0x01 }, -EBADMSG, 0 },
		{ "long length past the data", cat({ { 0x30, 0x82, 0x01, 0x07, 0x02, 0x01, 0x05, 0x04, 0x82, 0x01, 0x00 }, bytes(255, 0) }), -EBADMSG, 0 },
		{ "indefinite primitive", { 0x30, 0x80, 0x02, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00 }, -EBADMSG, 0 },
		{ "trailing element in the sequence", { 0x30, 0x09, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa, 0x05, 0x00, 0x00 }, -EBADMSG, 0 },
		{ "integer missing", { 0x30, 0x00 }, -EBADMSG, 0 },
		{ "one byte", { 0x30 }, -EBADMSG, 0 },
		{ "empty", {}, -EBADMSG, 0 },
		{ "indefinite sequence", { 0x30, 0x80, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa, 0x00, 0x00 }, 0, 2 },
		{ "indefinite without its end", { 0x30, 0x80, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa }, -EBADMSG, 0 },
		{ "bad end-of-contents", { 0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x01 }, -EBADMSG, 0 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.want, run(seq_int_ots, c.data)) << c.what;
		if (!c.want)
			EXPECT_EQ(c.values, seen_values.size()) << c.what;
	}
	ASSERT_EQ(0, run(seq_int_ots, cases[2].data));
	EXPECT_EQ(v256, seen_values[1].value);
	EXPECT_EQ(4u, seen_values[1].hdrlen);
}

TEST(Asn1Decoder, ConstructedOperandAcceptsPrimitiveEncoding)
{
	// [0] with the constructed bit in the program matches both encodings (the primitive
	// one's contents are then read as elements); a primitive operand does not match a
	// constructed element.
	const bytes cons = { ASN1_OP_MATCH_ACT, 0xa0, ACT_record, ASN1_OP_MATCH_ANY_OR_SKIP,
			     ASN1_OP_END_SEQ, ASN1_OP_COMPLETE };
	EXPECT_EQ(0, run(cons, { 0xa0, 0x03, 0x02, 0x01, 0x07 }));
	EXPECT_EQ(0, run(cons, { 0x80, 0x00 }));
	EXPECT_EQ(-EBADMSG, run(cons, { 0x81, 0x00 }));
	const bytes prim = { ASN1_OP_MATCH_ACT, 0x80, ACT_record, ASN1_OP_COMPLETE };
	EXPECT_EQ(0, run(prim, { 0x80, 0x01, 0x07 }));
	EXPECT_EQ(-EBADMSG, run(prim, { 0xa0, 0x03, 0x02, 0x01, 0x07 }));
}

TEST(Asn1Decoder, ConstructedStackDepth)
{
	auto nested = [](int n) {
		bytes data;
		for (int i = 0; i < n; i++)
			data.insert(data.begin(), { 0x30, (unsigned char)(2 * i) });
		bytes prog;
		for (int i = 0; i < n; i++)
			prog.insert(prog.end(), { ASN1_OP_MATCH, 0x30 });
		prog.insert(prog.end(), n, ASN1_OP_END_SEQ);
		prog.push_back(ASN1_OP_COMPLETE);
		return std::make_pair(prog, data);
	};
	auto ten = nested(10), eleven = nested(11);
	EXPECT_EQ(0, run(ten.first, ten.second));
	EXPECT_EQ(-EBADMSG, run(eleven.first, eleven.second));
}

TEST(Asn1Decoder, JumpStackDepth)
{
	// Each INTEGER calls the sub-program again, ten calls deep at most.
	const bytes prog = {
		ASN1_OP_MATCH_JUMP, 0x02, 4,
		ASN1_OP_COMPLETE,
		ASN1_OP_MATCH_JUMP_OR_SKIP, 0x02, 4, // 4
		ASN1_OP_RETURN,
	};
	bytes ten, eleven;
	for (int i = 0; i < 10; i++)
		ten.insert(ten.end(), { 0x02, 0x00 });
	eleven = cat({ ten, { 0x02, 0x00 } });
	EXPECT_EQ(0, run(prog, ten));
	EXPECT_EQ(-EBADMSG, run(prog, eleven));
}

TEST(Asn1Decoder, ChoiceAlternatives)
{
	// CHOICE { INTEGER, OCTET STRING, [1] NULL }: the first alternative is the plain optional
	// form, the rest are conditional on nothing having matched.
	const bytes choice = {
		ASN1_OP_MATCH_ACT_OR_SKIP, 0x02, ACT_record,
		ASN1_OP_COND_MATCH_ACT_OR_SKIP, 0x04, ACT_record,
		ASN1_OP_COND_MATCH_OR_SKIP, 0x81,
		ASN1_OP_COND_FAIL,
		ASN1_OP_MATCH_ANY_ACT_OR_SKIP, ACT_record,
		ASN1_OP_COMPLETE,
	};
	struct {
		bytes data;
		int want;
		std::vector<unsigned char> tags;
	} cases[] = {
		{ { 0x02, 0x01, 0x01 }, 0, { 0x02 } },
		{ { 0x04, 0x01, 0x01 }, 0, { 0x04 } },
		{ { 0x81, 0x00 }, 0, {} },
		{ { 0x02, 0x01, 0x01, 0x04, 0x00 }, 0, { 0x02, 0x04 } }, // the OCTET STRING is the ANY
		{ { 0x05, 0x00 }, -EBADMSG, {} },
		{ {}, -EBADMSG, {} },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.want, run(choice, c.data));
		if (c.want)
			continue;
		std::vector<unsigned char> tags;
		for (const auto &s : seen_values)
			tags.push_back(s.tag);
		EXPECT_EQ(c.tags, tags);
	}
}

TEST(Asn1Decoder, SetAndSequenceOfLoops)
{
	const bytes set_of = {
		ASN1_OP_MATCH, 0x31,
		ASN1_OP_MATCH_ACT, 0x02, ACT_record, // 2: the loop
		ASN1_OP_END_SET_OF_ACT, 2, ACT_record,
		ASN1_OP_COMPLETE,
	};
	struct {
		const char *what;
		bytes data;
		int want;
		size_t elements;
	} cases[] = {
		{ "definite", { 0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06 }, 0, 2 },
		{ "indefinite", { 0x31, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x02, 0x01, 0x07, 0x00, 0x00 }, 0, 3 },
		{ "one element", { 0x31, 0x03, 0x02, 0x01, 0x05 }, 0, 1 },
		{ "wrong element", { 0x31, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x06 }, -EBADMSG, 0 },
		{ "empty set", { 0x31, 0x00 }, -EBADMSG, 0 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.want, run(set_of, c.data)) << c.what;
		if (c.want)
			continue;
		// The elements, then the whole set with tag 0.
		ASSERT_EQ(c.elements + 1, seen_values.size()) << c.what;
		EXPECT_EQ(0, seen_values.back().tag);
		EXPECT_EQ(bytes(c.data.begin() + 2, c.data.begin() + 2 + 3 * c.elements), seen_values.back().value)
			<< c.what;
		EXPECT_EQ(2u, seen_values.back().hdrlen);
	}

}

TEST(Asn1Decoder, AnyOverIndefiniteValueSeesItsContents)
{
	const bytes prog = { ASN1_OP_MATCH_ANY_ACT, ACT_record, ASN1_OP_MATCH_ACT, 0x02, ACT_record, ASN1_OP_COMPLETE };
	// A constructed, indefinite value with an indefinite one inside, then an INTEGER.
	const bytes inner = { 0x04, 0x01, 0xaa, 0x30, 0x80, 0x05, 0x00, 0x00, 0x00 };
	bytes data = cat({ { 0x30, 0x80 }, inner, { 0x00, 0x00, 0x02, 0x01, 0x09 } });
	ASSERT_EQ(0, run(prog, data));
	ASSERT_EQ(2u, seen_values.size());
	EXPECT_EQ(inner, seen_values[0].value);
	EXPECT_EQ(bytes{ 0x09 }, seen_values[1].value);
	// The inner value never closes.
	bytes open = cat({ { 0x30, 0x80 }, { 0x04, 0x01, 0xaa, 0x30, 0x80, 0x05, 0x00, 0x00, 0x00 } });
	EXPECT_EQ(-EBADMSG, run(prog, open));
}

TEST(Asn1Decoder, MalformedPrograms)
{
	const bytes data = { 0x30, 0x00 };
	testing::internal::CaptureStderr();
	EXPECT_EQ(-EBADMSG, run({ 0x30 }, data));
	EXPECT_NE(std::string::npos,
		  testing::internal::GetCapturedStderr().find("ASN.1 decoder error: Found reserved opcode (48) pc=0"));
	testing::internal::CaptureStderr();
	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_MATCH_ANY, 0x06, 0x30 }, data)); // holes are reserved too
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Found reserved opcode (6) pc=1"));

	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_MATCH }, data)); // operand past the end
	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_MATCH, 0x30, ASN1_OP_END_SEQ }, data)); // runs off the end
	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_END_SEQ, ASN1_OP_COMPLETE }, data)); // nothing open
	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_RETURN }, data));

	testing::internal::CaptureStderr();
	EXPECT_EQ(-EBADMSG, run({ ASN1_OP_MATCH, 0x30, ASN1_OP_COMPLETE }, data));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
					     "ASN.1 decoder error: Stacks not empty at completion (0, 1)"));
}

TEST(Asn1Decoder, ActionErrorAbortsDecoding)
{
	const bytes prog = {
		ASN1_OP_MATCH_ACT, 0x02, ACT_record,
		ASN1_OP_MATCH_ACT, 0x02, ACT_refuse,
		ASN1_OP_MATCH_ACT, 0x02, ACT_record,
		ASN1_OP_COMPLETE,
	};
	EXPECT_EQ(-ENOPKG, run(prog, { 0x02, 0x00, 0x02, 0x00, 0x02, 0x00 }));
	EXPECT_EQ(1u, seen_values.size());
}

// ---- Certificates ----

namespace {

using namespace x509_grammar;

// What the certificate grammar's actions collect.
struct cert_ctx {
	enum OID last_oid = OID__NR;
	enum OID tbs_sig_algo = OID__NR, sig_algo = OID__NR, key_algo = OID__NR;
	bytes version, serial, issuer, subject, key, signature, tbs;
	std::vector<std::string> times;
	std::vector<enum OID> name_attrs, extensions;
	std::vector<std::string> common_names;
	int fail_on_extension = 0;
};

cert_ctx *ctx_of(void *c) { return (cert_ctx *)c; }
bytes as_bytes(const void *v, size_t n) { return bytes((const u8 *)v, (const u8 *)v + n); }

// Keeps the value of the element.
template <bytes cert_ctx::*field> int note_bytes(void *c, size_t, unsigned char, const void *v, size_t n)
{
	ctx_of(c)->*field = as_bytes(v, n);
	return 0;
}
// Keeps the identifier of the AlgorithmIdentifier just read.
template <enum OID cert_ctx::*field> int note_algo(void *c, size_t, unsigned char, const void *, size_t)
{
	ctx_of(c)->*field = ctx_of(c)->last_oid;
	return 0;
}
int note_oid(void *c, size_t, unsigned char, const void *v, size_t n)
{
	ctx_of(c)->last_oid = look_up_OID(v, n);
	return 0;
}
int note_name_segment(void *c, size_t, unsigned char tag, const void *v, size_t n)
{
	cert_ctx *ctx = ctx_of(c);
	ctx->name_attrs.push_back(ctx->last_oid);
	if (ctx->last_oid == OID_commonName)
		ctx->common_names.emplace_back((const char *)v, n);
	return 0;
}
int note_time(void *c, size_t, unsigned char tag, const void *v, size_t n)
{
	ctx_of(c)->times.emplace_back((const char *)v, n);
	return 0;
}
int note_extension(void *c, size_t, unsigned char, const void *, size_t)
{
	cert_ctx *ctx = ctx_of(c);
	ctx->extensions.push_back(ctx->last_oid);
	return ctx->fail_on_extension && ctx->last_oid == OID_basicConstraints ? -EKEYREJECTED : 0;
}
int note_tbs(void *c, size_t hdrlen, unsigned char, const void *v, size_t n)
{
	// The signed bytes are the TBS element with its header.
	ctx_of(c)->tbs = as_bytes((const u8 *)v - hdrlen, n + hdrlen);
	return 0;
}

constexpr asn1_action_t x509_actions[] = {
	note_oid,
	note_bytes<&cert_ctx::version>,
	note_bytes<&cert_ctx::serial>,
	note_algo<&cert_ctx::tbs_sig_algo>,
	note_bytes<&cert_ctx::issuer>,
	note_bytes<&cert_ctx::subject>,
	note_name_segment,
	note_time,
	note_algo<&cert_ctx::key_algo>,
	note_bytes<&cert_ctx::key>,
	note_extension,
	note_tbs,
	note_algo<&cert_ctx::sig_algo>,
	note_bytes<&cert_ctx::signature>,
};
static_assert(sizeof(x509_actions) / sizeof(x509_actions[0]) == x509_grammar::ACT__NR);

const asn1_decoder x509_decoder = { x509_machine, sizeof(x509_machine), x509_actions };

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
struct rsa_key {
	bytes n, e;
};
template <bytes rsa_key::*field> int note_key_part(void *c, size_t, unsigned char, const void *v, size_t n)
{
	((rsa_key *)c)->*field = as_bytes(v, n);
	return 0;
}
constexpr asn1_action_t rsa_actions[] = { note_key_part<&rsa_key::n>, note_key_part<&rsa_key::e> };
constexpr unsigned char rsa_machine[] = {
	ASN1_OP_MATCH, 0x30,
	ASN1_OP_MATCH_ACT, 0x02, 0,
	ASN1_OP_MATCH_ACT, 0x02, 1,
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};
const asn1_decoder rsa_decoder = { rsa_machine, sizeof(rsa_machine), rsa_actions };

std::string tmpdir() { return test_scratch::scratch_dir("asn1_test"); }

bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// A fresh self-signed certificate from the real tool.
bytes make_certificate(const std::string &name, const std::string &key_args)
{
	std::string der = tmpdir() + "/" + name + ".der";
	std::string cmd = "openssl req -x509 -new -nodes " + key_args + " -keyout " + tmpdir() + "/" +
			  name + ".key -subj '/C=GB/O=Ombri/OU=Kernel/CN=" + name +
			  "' -days 30 -set_serial 0x01e240aa55 -sha256 -outform DER -out " +
			  der + " 2>/dev/null";
	EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
	return read_file(der);
}

struct X509Deleter {
	void operator()(X509 *x) const { X509_free(x); }
};

bytes i2d_name(const X509_NAME *name)
{
	unsigned char *p = nullptr;
	int n = i2d_X509_NAME(name, &p);
	bytes out(p, p + n);
	OPENSSL_free(p);
	return bytes(out.begin() + 2 + (out[1] & 0x80 ? out[1] & 0x7f : 0), out.end()); // contents
}

// Everything the grammar collected against OpenSSL's parse of the same bytes.
void check_against_openssl(const bytes &der, const cert_ctx &ctx, const std::string &cn, enum OID key_algo)
{
	const unsigned char *p = der.data();
	std::unique_ptr<X509, X509Deleter> x(d2i_X509(nullptr, &p, (long)der.size()));
	ASSERT_TRUE(x);

	EXPECT_EQ(bytes{ 0x02 }, ctx.version);
	BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
	bytes sbytes(BN_num_bytes(serial));
	BN_bn2bin(serial, sbytes.data());
	BN_free(serial);
	EXPECT_EQ(sbytes, ctx.serial);
	EXPECT_EQ((bytes{ 0x01, 0xe2, 0x40, 0xaa, 0x55 }), ctx.serial);

	EXPECT_EQ(i2d_name(X509_get_issuer_name(x.get())), ctx.issuer);
	EXPECT_EQ(i2d_name(X509_get_subject_name(x.get())), ctx.subject);
	EXPECT_EQ((std::vector<enum OID>{ OID_countryName, OID_organizationName, OID_organizationUnitName,
					  OID_commonName, OID_countryName, OID_organizationName,
					  OID_organizationUnitName, OID_commonName }),
		  ctx.name_attrs);
	EXPECT_EQ((std::vector<std::string>{ cn, cn }), ctx.common_names);

	ASSERT_EQ(2u, ctx.times.size());
	EXPECT_EQ(std::string((const char *)X509_get0_notBefore(x.get())->data, X509_get0_notBefore(x.get())->length),
		  ctx.times[0]);
	EXPECT_EQ(std::string((const char *)X509_get0_notAfter(x.get())->data, X509_get0_notAfter(x.get())->length),
		  ctx.times[1]);

	EXPECT_EQ(key_algo, ctx.key_algo);
	const ASN1_BIT_STRING *key_bits = X509_get0_pubkey_bitstr(x.get());
	ASSERT_FALSE(ctx.key.empty());
	EXPECT_EQ(0, ctx.key[0]); // no unused bits
	EXPECT_EQ(bytes(key_bits->data, key_bits->data + key_bits->length), bytes(ctx.key.begin() + 1, ctx.key.end()));

	const ASN1_BIT_STRING *sig;
	const X509_ALGOR *alg;
	X509_get0_signature(&sig, &alg, x.get());
	EXPECT_EQ(bytes(sig->data, sig->data + sig->length), bytes(ctx.signature.begin() + 1, ctx.signature.end()));
	int want_sig = key_algo == OID_rsaEncryption ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256;
	EXPECT_EQ(want_sig, OBJ_obj2nid(alg->algorithm));

	unsigned char *tbs = nullptr;
	int tbs_len = i2d_re_X509_tbs(x.get(), &tbs);
	EXPECT_EQ(bytes(tbs, tbs + tbs_len), ctx.tbs);
	OPENSSL_free(tbs);

	// openssl req -x509 adds the key identifiers and basic constraints.
	std::vector<enum OID> ext;
	for (int i = 0; i < X509_get_ext_count(x.get()); i++) {
		unsigned char oid[64];
		const ASN1_OBJECT *o = X509_EXTENSION_get_object(X509_get_ext(x.get(), i));
		int n = i2d_ASN1_OBJECT(o, nullptr);
		ASSERT_LT(n, (int)sizeof(oid));
		unsigned char *q = oid;
		i2d_ASN1_OBJECT(o, &q);
		ext.push_back(look_up_OID(oid + 2, n - 2));
	}
	EXPECT_EQ(ext, ctx.extensions);
	EXPECT_NE(ext.end(), std::find(ext.begin(), ext.end(), OID_basicConstraints));
}

bytes sha256_of(const bytes &data)
{
	sha256_state st;
	sha256_init(&st);
	sha256_update(&st, data.data(), (unsigned)data.size());
	bytes out(SHA256_DIGEST_SIZE);
	sha256_final(&st, out.data());
	return out;
}

// signature^e mod n, through the MPI routines, with the key taken apart by a second grammar.
bytes rsa_recover(const cert_ctx &ctx)
{
	rsa_key key;
	EXPECT_EQ(0, asn1_ber_decoder(&rsa_decoder, &key, ctx.key.data() + 1, ctx.key.size() - 1));
	MPI n = mpi_read_raw_data(key.n.data(), key.n.size());
	MPI e = mpi_read_raw_data(key.e.data(), key.e.size());
	MPI s = mpi_read_raw_data(ctx.signature.data() + 1, ctx.signature.size() - 1);
	MPI m = mpi_alloc(0);
	bytes em(256);
	unsigned len = 0;
	EXPECT_TRUE(n && e && s && m);
	EXPECT_EQ(2048u, mpi_get_nbits(n));
	EXPECT_EQ(0, mpi_cmp_ui(e, 65537));
	EXPECT_EQ(0, mpi_powm(m, s, e, n));
	EXPECT_EQ(0, mpi_read_buffer(m, em.data(), (unsigned)em.size(), &len, nullptr));
	em.resize(len);
	mpi_free(n);
	mpi_free(e);
	mpi_free(s);
	mpi_free(m);
	return em;
}

// What a PKCS#1 v1.5 SHA-256 signature of the signed bytes decrypts to (without its leading
// zero byte): 01 FF .. FF 00, the DigestInfo header, the digest.
bytes pkcs1_sha256_block(const bytes &tbs)
{
	const bytes digest_info = { 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
				    0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
	bytes want = { 0x01 };
	want.insert(want.end(), 255 - 1 - 1 - digest_info.size() - SHA256_DIGEST_SIZE, 0xff);
	want.push_back(0x00);
	want.insert(want.end(), digest_info.begin(), digest_info.end());
	bytes digest = sha256_of(tbs);
	want.insert(want.end(), digest.begin(), digest.end());
	return want;
}

// The same certificate in BER with indefinite lengths for the outer two SEQUENCEs.
bytes indefinite_form(const bytes &der)
{
	auto header = [](const bytes &b, size_t at) { return 2 + (b[at + 1] & 0x80 ? b[at + 1] & 0x7f : 0); };
	size_t outer = header(der, 0);
	size_t tbs_hdr = header(der, outer);
	size_t tbs_len = 0;
	for (size_t i = 2; i < tbs_hdr; i++)
		tbs_len = (tbs_len << 8) | der[outer + i];
	bytes out = { 0x30, 0x80, 0x30, 0x80 };
	out.insert(out.end(), der.begin() + outer + tbs_hdr, der.begin() + outer + tbs_hdr + tbs_len);
	out.insert(out.end(), { 0x00, 0x00 });
	out.insert(out.end(), der.begin() + outer + tbs_hdr + tbs_len, der.end());
	out.insert(out.end(), { 0x00, 0x00 });
	return out;
}

} // namespace

TEST(Asn1Certificate, RsaCertificateFromOpenssl)
{
	bytes der = make_certificate("rsa-test", "-newkey rsa:2048");
	ASSERT_GT(der.size(), 500u);
	cert_ctx ctx;
	ASSERT_EQ(0, asn1_ber_decoder(&x509_decoder, &ctx, der.data(), der.size()));
	EXPECT_EQ(OID_sha256WithRSAEncryption, ctx.tbs_sig_algo);
	EXPECT_EQ(OID_sha256WithRSAEncryption, ctx.sig_algo);
	check_against_openssl(der, ctx, "rsa-test", OID_rsaEncryption);
	EXPECT_EQ(pkcs1_sha256_block(ctx.tbs), rsa_recover(ctx));
	// A flipped signature bit no longer verifies: the check is not vacuous.
	cert_ctx bad = ctx;
	bad.signature.back() ^= 1;
	EXPECT_NE(pkcs1_sha256_block(ctx.tbs), rsa_recover(bad));

	// The indefinite-length encoding of the same certificate gives the same fields.
	bytes ber = indefinite_form(der);
	cert_ctx ictx;
	ASSERT_EQ(0, asn1_ber_decoder(&x509_decoder, &ictx, ber.data(), ber.size()));
	EXPECT_EQ(ctx.serial, ictx.serial);
	EXPECT_EQ(ctx.subject, ictx.subject);
	EXPECT_EQ(ctx.key, ictx.key);
	EXPECT_EQ(ctx.signature, ictx.signature);
	EXPECT_EQ(ctx.extensions, ictx.extensions);
	EXPECT_EQ(bytes(ctx.tbs.begin() + 4, ctx.tbs.end()), bytes(ictx.tbs.begin() + 2, ictx.tbs.end()));
}

TEST(Asn1Certificate, EcCertificateFromOpenssl)
{
	bytes der = make_certificate("ec-test", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
	cert_ctx ctx;
	ASSERT_EQ(0, asn1_ber_decoder(&x509_decoder, &ctx, der.data(), der.size()));
	check_against_openssl(der, ctx, "ec-test", OID_id_ecPublicKey);
	// ecdsa-with-SHA256 is not in the registry.
	EXPECT_EQ(OID__NR, ctx.sig_algo);
}

TEST(Asn1Certificate, DamagedCertificates)
{
	bytes der = make_certificate("damage-test", "-newkey rsa:2048");
	cert_ctx ctx;
	// Cut anywhere, the certificate is refused, never read past its end.
	for (size_t cut = 0; cut < der.size(); cut += 7) {
		bytes part(der.begin(), der.begin() + cut);
		cert_ctx c;
		EXPECT_EQ(-EBADMSG, asn1_ber_decoder(&x509_decoder, &c, part.data(), part.size())) << cut;
	}
	// The program ends with the certificate: bytes after it are not looked at.
	bytes longer = cat({ der, { 0xff } });
	EXPECT_EQ(0, asn1_ber_decoder(&x509_decoder, &ctx, longer.data(), longer.size()));
	// A damaged length inside is caught by the enclosing value's end.
	bytes inner = der;
	ASSERT_EQ(0x01, inner[inner.size() - 258]);
	inner[inner.size() - 258] ^= 0x01; // the low byte of the signature BIT STRING's length
	cert_ctx d;
	EXPECT_EQ(-EBADMSG, asn1_ber_decoder(&x509_decoder, &d, inner.data(), inner.size()));
	// An action's error stops decoding and is returned as it is.
	cert_ctx refusing;
	refusing.fail_on_extension = 1;
	EXPECT_EQ(-EKEYREJECTED, asn1_ber_decoder(&x509_decoder, &refusing, der.data(), der.size()));
	EXPECT_TRUE(refusing.signature.empty());
}

// ---- The grammar compiler ----

namespace {

// One action call: which action, and what it was handed.
struct call {
	std::string action;
	size_t hdrlen;
	unsigned char tag;
	ptrdiff_t offset;
	size_t vlen;
	bool operator==(const call &) const = default;
};
struct trace {
	const u8 *base;
	std::vector<call> calls;
	const char *const *names;
};

template <int I> int record(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	trace *t = (trace *)c;
	t->calls.push_back({t->names[I], hdrlen, tag, (const u8 *)v - t->base, n});
	return 0;
}

template <int... I> constexpr std::array<asn1_action_t, sizeof...(I)> recorders(std::integer_sequence<int, I...>)
{
	return {record<I>...};
}

// The hand-written program's actions by the names the grammar gives them.
const char *const hand_names[] = {
	"note_oid", "note_version", "note_serial", "note_tbs_sig_algo", "note_issuer", "note_subject",
	"note_name_segment", "note_time", "note_key_algo", "note_key", "note_extension", "note_tbs",
	"note_sig_algo", "note_signature",
};
static_assert(sizeof(hand_names) / sizeof(hand_names[0]) == x509_grammar::ACT__NR);
constexpr auto hand_actions = recorders(std::make_integer_sequence<int, x509_grammar::ACT__NR>{});
constexpr auto compiled_actions = recorders(std::make_integer_sequence<int, x509_test_asn1::ACT__NR>{});

struct run_result {
	int err;
	std::vector<call> calls;
};

run_result run_hand(const bytes &in)
{
	const asn1_decoder d = {x509_grammar::x509_machine, sizeof(x509_grammar::x509_machine), hand_actions.data()};
	trace t = {in.data(), {}, hand_names};
	int err = asn1_ber_decoder(&d, &t, in.data(), in.size());
	return {err, t.calls};
}

run_result run_compiled(const bytes &in)
{
	const asn1_decoder d = {x509_test_asn1::machine, sizeof(x509_test_asn1::machine), compiled_actions.data()};
	trace t = {in.data(), {}, x509_test_asn1::action_names};
	int err = asn1_ber_decoder(&d, &t, in.data(), in.size());
	return {err, t.calls};
}

} // namespace

// The certificate grammar, compiled by tools/asn1_compiler.py from the text the hand-written
// program was written after, calls the same actions with the same values on every fixture,
// whole and cut short.
TEST(Asn1Compiler, CompiledGrammarMatchesTheHandWrittenProgram)
{
	ASSERT_EQ(x509_test_asn1::ACT__NR, x509_grammar::ACT__NR);
	std::string corpus = std::string(getenv("OMBRI_SOURCE_DIR")) + "/fuzz/asn1/corpus/";
	std::vector<bytes> fixtures;
	for (const char *name : {"rsa-certificate.der", "ec-certificate.der", "ec-certificate-even.der",
				 "ec-certificate-indefinite.ber"})
		fixtures.push_back(read_file(corpus + name));
	fixtures.push_back(make_certificate("compiler-test", "-newkey rsa:1024"));
	for (const bytes &f : fixtures) {
		ASSERT_GT(f.size(), 200u);
		run_result hand = run_hand(f), compiled = run_compiled(f);
		EXPECT_EQ(0, hand.err);
		EXPECT_EQ(hand.err, compiled.err);
		EXPECT_GT(hand.calls.size(), 20u);
		EXPECT_TRUE(hand.calls == compiled.calls);
		for (size_t cut = 0; cut < f.size(); cut += 3) {
			bytes part(f.begin(), f.begin() + cut);
			run_result h = run_hand(part), c = run_compiled(part);
			EXPECT_EQ(h.err, c.err) << cut;
			EXPECT_TRUE(h.calls == c.calls) << cut;
		}
	}
}

// Grammars the compiler must refuse rather than emit a wrong program for, and what it
// emits for the small forms.
TEST(Asn1Compiler, GrammarForms)
{
	std::string dir = tmpdir();
	auto compile = [&](const std::string &text) {
		std::ofstream(dir + "/g.asn1") << text;
		std::string cmd = "python3 " + std::string(getenv("OMBRI_SOURCE_DIR")) +
				  "/tools/asn1_compiler.py --machine-only " + dir + "/g.asn1 " + dir + "/g.h 2>/dev/null";
		if (std::system(cmd.c_str()) != 0)
			return std::string("refused");
		std::ifstream in(dir + "/g.h");
		std::string text_out((std::istreambuf_iterator<char>(in)), {});
		size_t at = text_out.find("machine[] = {");
		size_t end = text_out.find("};", at);
		std::string m = text_out.substr(at + 13, end - at - 13), hex;
		for (char ch : m)
			if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == 'x')
				hex += ch;
		return hex;
	};
	struct {
		const char *grammar;
		const char *machine; // the bytes as 0x.. in a row
	} cases[] = {
		{"K ::= SEQUENCE { n INTEGER ({ a }), e INTEGER ({ b }) }", "0x000x300x020x020x000x020x020x010x200x1d"},
		{"K ::= SEQUENCE { v [0] INTEGER OPTIONAL, n INTEGER }",
		 // the optional explicit tag is a sub-program at 9
		 "0x000x300x050xa00x090x000x020x200x1d0x000x020x200x28"},
		{"K ::= CHOICE { a INTEGER ({ x }), b [1] IMPLICIT OCTET STRING ({ x }) }",
		 "0x030x020x000x130x810x000x1c0x1d"},
		{"K ::= SET OF OBJECT IDENTIFIER ({ o })", "0x000x310x020x060x000x230x020x1d"},
		{"K ::= SEQUENCE { a ANY ({ x }) OPTIONAL }", "0x000x300x0b0x000x200x1d"},
		{"K ::= SEQUENCE { a Missing }", "refused"},
		{"K ::= SEQUENCE { a K }", "refused"},
		{"K ::= CHOICE { a INTEGER, b CHOICE { c BOOLEAN } }", "refused"},
		{"K ::= SEQUENCE { a [31] INTEGER }", "refused"},
		{"K ::= SEQUENCE { a INTEGER", "refused"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.machine, compile(c.grammar)) << c.grammar;
}
