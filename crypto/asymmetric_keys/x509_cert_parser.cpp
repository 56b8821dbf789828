// The X.509 certificate parser: the decoder walks the DER certificate once and these actions
// keep what the kernel needs of it (the subject's key, the certificate's own signature with
// the digest of its signed part, printable names, the identifiers that link certificates,
// the validity period). The authorityKeyIdentifier extension is decoded in a second pass.
#define pr_fmt(fmt) "X.509: " fmt
#include "x509_parser.h"

#include <ombri/asn1.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "x509.asn1.h"
#include "x509_akid.asn1.h"

namespace {

// Decodes a DER certificate into a struct x509_cert through grammar actions that share one
// x509_parse_state as their context. The actions mostly store pointers into the input, and several
// learn what a value means from last_oid, the OID recorded before it. Order therefore matters:
// subject_raw, key_bits and tbs_sig_oid are results and also markers that later actions test. When
// decoding is done, x509_cert_parse copies the key, computes the digest, builds the
// serial-and-issuer identifier and tests for self-signing, in that order. The parse state is freed
// before it returns, on success and on failure.
struct x509_parse_state {
	struct x509_cert *cert;
	const unsigned char *data_start;
	// Points into the input, just past the unused-bits byte of the key's BIT STRING. Once set, it
	// also makes x509_act_key_params ignore further parameters.
	const void *key_bits;
	size_t key_bits_len;
	const void *alg_params;
	size_t alg_params_len;
	enum OID key_oid;
	// The most recent OID, whatever its role. The next one overwrites it, so an action that needs
	// it later must save it.
	enum OID last_oid;
	enum OID tbs_sig_oid;
	// The name parts collected since the last name was built. Their lengths are kept at
	// full width: a part longer than 255 bytes must not turn into a shorter, wrong one.
	size_t org_len, cn_len, email_len;
	// Offsets from data_start, meaningful only while the matching length is nonzero.
	u16 org_off, cn_off, email_off;
	const void *akid_raw;
	size_t akid_raw_len;
	// Set by x509_akid_act_issuer for x509_akid_act_serial, which needs issuer and serial number
	// together.
	const void *akid_issuer_raw;
	size_t akid_issuer_raw_len;
};

struct x509_parse_state *ctx_of(void *context) { return (struct x509_parse_state *)context; }

// Builds the printable form of the name whose parts were just collected.
int x509_build_name(struct x509_parse_state *ctx, char **_name)
{
	// Building the same name twice is an error; overwriting the pointer would leak the first
	// string.
	if (*_name)
		return -EINVAL;
	const char *base = (const char *)ctx->data_start;
	char *name;
	if (!ctx->cn_len) {
		// Without a common name the organization is used, then the email address, then an empty
		// string. A successful return thus always leaves a non-null name, which
		// x509_parser_preparse relies on when it calls strlen.
		if (ctx->org_len)
			name = kmemdup_nul(base + ctx->org_off, ctx->org_len, GFP_KERNEL);
		else if (ctx->email_len)
			name = kmemdup_nul(base + ctx->email_off, ctx->email_len, GFP_KERNEL);
		else
			name = kmemdup_nul("", 0, GFP_KERNEL);
	} else if (ctx->org_len &&
		   !((ctx->cn_len >= ctx->org_len &&
		      memcmp(base + ctx->org_off, base + ctx->cn_off, ctx->org_len) == 0) ||
		     (ctx->cn_len >= 7 && ctx->org_len >= 7 &&
		      memcmp(base + ctx->org_off, base + ctx->cn_off, 7) == 0))) {
		// Reached when the common name neither begins with the whole organization nor shares its
		// first 7 bytes. Organization "Foo" and common name "Root CA" give "Foo: Root CA", in 3 +
		// 2 + 7 + 1 = 13 bytes with the terminator.
		name = (char *)kmalloc(ctx->org_len + 2 + ctx->cn_len + 1, GFP_KERNEL);
		if (name) {
			memcpy(name, base + ctx->org_off, ctx->org_len);
			name[ctx->org_len] = ':';
			name[ctx->org_len + 1] = ' ';
			memcpy(name + ctx->org_len + 2, base + ctx->cn_off, ctx->cn_len);
			name[ctx->org_len + 2 + ctx->cn_len] = 0;
		}
	} else {
		// There is no organization, or the common name already shows it: "Example Org" and
		// "Example Root" agree in 7 bytes, so just "Example Root" is kept.
		name = kmemdup_nul(base + ctx->cn_off, ctx->cn_len, GFP_KERNEL);
	}
	if (!name)
		return -ENOMEM;
	*_name = name;
	// Issuer and subject are collected in the same fields, so a leftover length would carry a part
	// of one name into the other.
	ctx->cn_len = ctx->org_len = ctx->email_len = 0;
	return 0;
}

// A BIT STRING of key or signature bits: non-empty, no unused bits.
int x509_bit_string(const void *value, size_t vlen)
{
	// The first content byte counts the unused bits at the end. Callers step over it after this
	// check, so a vlen of 0 must fail here or their vlen - 1 would wrap.
	return vlen < 1 || *(const u8 *)value != 0 ? -EBADMSG : 0;
}

} // namespace

// Accepts null and partly filled certificates: the error path of x509_cert_parse passes both, and
// x509_parser_preparse clears the members it has handed over. The raw pointers are not freed
// because they point into the caller's data.
void x509_free_certificate(struct x509_cert *cert)
{
	if (!cert)
		return;
	public_key_free(cert->pub_key);
	public_key_signature_free(cert->cert_sig);
	kfree(cert->issuer_name);
	kfree(cert->subject_name);
	kfree(cert->serial_issuer_id);
	kfree(cert->subject_key_id);
	kfree(cert);
}
EXPORT_SYMBOL_GPL(x509_free_certificate);

// The result is either a certificate to be released with x509_free_certificate or an ERR_PTR, so
// callers test it with IS_ERR.
struct x509_cert *x509_cert_parse(const void *data, size_t datalen)
{
	long ret = -ENOMEM;
	struct x509_cert *cert = (struct x509_cert *)kzalloc(sizeof(*cert), GFP_KERNEL);
	struct x509_parse_state *ctx = (struct x509_parse_state *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!cert || !ctx)
		goto error;
	cert->pub_key = (struct public_key *)kzalloc(sizeof(struct public_key), GFP_KERNEL);
	cert->cert_sig = (struct public_key_signature *)kzalloc(sizeof(struct public_key_signature), GFP_KERNEL);
	if (!cert->pub_key || !cert->cert_sig)
		goto error;
	ctx->cert = cert;
	ctx->data_start = (const unsigned char *)data;

	ret = asn1_ber_decoder(&x509_decoder, ctx, (const unsigned char *)data, datalen);
	if (ret < 0)
		goto error;
	// Without the extension both auth_ids stay null. This pass reuses ctx, so its actions reach
	// the same cert_sig.
	if (ctx->akid_raw) {
		ret = asn1_ber_decoder(&x509_akid_decoder, ctx, (const unsigned char *)ctx->akid_raw,
				       ctx->akid_raw_len);
		if (ret < 0) {
			pr_warn("Couldn't decode AuthKeyIdentifier\n");
			goto error;
		}
	}

	// A successful decode can leave 0 in ret; a failed copy would then return ERR_PTR(0), a null
	// pointer that passes an IS_ERR test.
	ret = -ENOMEM;
	cert->pub_key->key = kmemdup(ctx->key_bits, ctx->key_bits_len, GFP_KERNEL);
	if (!cert->pub_key->key)
		goto error;
	cert->pub_key->keylen = (u32)ctx->key_bits_len;
	if (ctx->alg_params) {
		cert->pub_key->params = kmemdup(ctx->alg_params, ctx->alg_params_len, GFP_KERNEL);
		if (!cert->pub_key->params)
			goto error;
		cert->pub_key->paramlen = (u32)ctx->alg_params_len;
	}
	cert->pub_key->algo = ctx->key_oid;

	// Has to come before x509_detect_self_signed, which verifies against this digest and reads
	// sig_unsupported.
	ret = x509_digest_tbs(cert);
	if (ret < 0)
		goto error;
	{
		// Serial number first, issuer second, the same order as in x509_akid_act_serial, so that
		// the identifiers of issuer and issued certificate can match.
		struct asymmetric_key_id *kid = asymmetric_key_generate_id(
			cert->serial_raw, cert->serial_raw_len, cert->issuer_raw, cert->issuer_raw_len);
		if (IS_ERR(kid)) {
			ret = PTR_ERR(kid);
			goto error;
		}
		cert->serial_issuer_id = kid;
	}
	// Compares serial_issuer_id, so that must be set by now. A certificate that is simply not
	// self-signed yields 0 and is still returned.
	ret = x509_detect_self_signed(cert);
	if (ret < 0)
		goto error;
	kfree(ctx);
	return cert;

error:
	kfree(ctx);
	x509_free_certificate(cert);
	return (struct x509_cert *)ERR_PTR(ret);
}
EXPORT_SYMBOL_GPL(x509_cert_parse);

int x509_act_record_oid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	ctx_of(context)->last_oid = look_up_OID(value, vlen);
	return 0;
}

int x509_act_tbs(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	// The signature covers the whole element including its tag and length, so the header is added
	// back. With hdrlen 4 and vlen 600, tbs_data starts 4 bytes before value and tbs_len is 604.
	ctx->cert->tbs_data = (const u8 *)value - hdrlen;
	ctx->cert->tbs_len = (u32)(vlen + hdrlen);
	return 0;
}

int x509_act_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	ctx->cert->serial_raw = value;
	ctx->cert->serial_raw_len = (u32)vlen;
	return 0;
}

// Translates the recorded OID into algorithm names. An OID outside the table fails the whole parse
// with -ENOPKG, whereas a listed hash that cannot be found later only sets sig_unsupported.
int x509_act_sig_algorithm(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->cert->cert_sig;
	static constexpr struct {
		enum OID oid;
		const char *pkey, *hash, *encoding;
	} algorithms[] = {
		{OID_md4WithRSAEncryption, "rsa", "md4", "pkcs1"},
		{OID_sha1WithRSAEncryption, "rsa", "sha1", "pkcs1"},
		{OID_sha256WithRSAEncryption, "rsa", "sha256", "pkcs1"},
		{OID_sha384WithRSAEncryption, "rsa", "sha384", "pkcs1"},
		{OID_sha512WithRSAEncryption, "rsa", "sha512", "pkcs1"},
		{OID_sha224WithRSAEncryption, "rsa", "sha224", "pkcs1"},
		{OID_gost2012Signature256, "ecrdsa", "streebog256", "raw"},
		{OID_gost2012Signature512, "ecrdsa", "streebog512", "raw"},
	};
	for (const auto &a : algorithms) {
		if (a.oid != ctx->last_oid)
			continue;
		sig->pkey_algo = a.pkey;
		sig->hash_algo = a.hash;
		sig->encoding = a.encoding;
		// Saved for the comparison in x509_act_signature, since other OIDs follow in between.
		ctx->tbs_sig_oid = ctx->last_oid;
		return 0;
	}
	return -ENOPKG;
}

// Notes where a part lies, going by the attribute OID before it; the bytes are copied only in
// x509_build_name. A repeated attribute replaces the earlier one, and other attributes are
// skipped.
int x509_act_name_part(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	u16 off = (u16)((const unsigned char *)value - ctx->data_start);
	switch (ctx->last_oid) {
	case OID_commonName:
		ctx->cn_len = vlen;
		ctx->cn_off = off;
		break;
	case OID_organizationName:
		ctx->org_len = vlen;
		ctx->org_off = off;
		break;
	case OID_email_address:
		ctx->email_len = vlen;
		ctx->email_off = off;
		break;
	default:
		break;
	}
	return 0;
}

int x509_act_issuer(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	ctx->cert->issuer_raw = value;
	ctx->cert->issuer_raw_len = (u32)vlen;
	return x509_build_name(ctx, &ctx->cert->issuer_name);
}

int x509_act_subject(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	// A non-null subject_raw also tells x509_act_key_params that the parameters it meets from now
	// on belong to the subject's key.
	ctx->cert->subject_raw = value;
	ctx->cert->subject_raw_len = (u32)vlen;
	return x509_build_name(ctx, &ctx->cert->subject_name);
}

int x509_act_key_params(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	// Only the parameters of the subject's key algorithm are kept.
	if (!ctx->cert->subject_raw || ctx->key_bits)
		return 0;
	ctx->alg_params = (const u8 *)value - hdrlen;
	ctx->alg_params_len = vlen + hdrlen;
	return 0;
}

int x509_act_public_key(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	// Extension OIDs will overwrite last_oid before x509_cert_parse stores the algorithm in
	// pub_key.
	ctx->key_oid = ctx->last_oid;
	switch (ctx->last_oid) {
	case OID_rsaEncryption:
		ctx->cert->pub_key->pkey_algo = "rsa";
		break;
	case OID_gost2012PKey256:
	case OID_gost2012PKey512:
		ctx->cert->pub_key->pkey_algo = "ecrdsa";
		break;
	default:
		return -ENOPKG;
	}
	if (x509_bit_string(value, vlen))
		return -EBADMSG;
	ctx->key_bits = (const u8 *)value + 1;
	ctx->key_bits_len = vlen - 1;
	return 0;
}

int x509_act_extension(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	const u8 *v = (const u8 *)value;
	if (ctx->last_oid == OID_authorityKeyIdentifier) {
		ctx->akid_raw = value;
		ctx->akid_raw_len = vlen;
		return 0;
	}
	if (ctx->last_oid != OID_subjectKeyIdentifier)
		return 0;
	// The value is itself an OCTET STRING with a short-form length.
	if (vlen < 3 || ctx->cert->subject_key_id || v[0] != ASN1_OTS || v[1] != vlen - 2)
		return -EBADMSG;
	// For a 20-byte identifier the value is 22 bytes long: the tag, a length byte of 20 and the
	// identifier itself, so v[1] equals vlen - 2.
	ctx->cert->skid_raw = v + 2;
	ctx->cert->skid_raw_len = v[1];
	// The second part has length 0, as in x509_akid_act_key_id, which lets the two kinds of
	// identifier compare equal.
	struct asymmetric_key_id *kid = asymmetric_key_generate_id(v + 2, v[1], "", 0);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	ctx->cert->subject_key_id = kid;
	return 0;
}

int x509_act_not_before(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	return x509_decode_time(&ctx_of(context)->cert->not_before, hdrlen, tag,
				(const unsigned char *)value, vlen);
}

int x509_act_not_after(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	return x509_decode_time(&ctx_of(context)->cert->not_after, hdrlen, tag,
				(const unsigned char *)value, vlen);
}

int x509_act_signature(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	// The hash was chosen from the algorithm named inside the signed part, so the one stated next
	// to the signature has to agree.
	if (ctx->last_oid != ctx->tbs_sig_oid) {
		pr_warn("Got cert with pkey (%u) and sig (%u) algorithm OIDs\n", ctx->tbs_sig_oid,
			ctx->last_oid);
		return -EINVAL;
	}
	const char *algo = ctx->cert->cert_sig->pkey_algo;
	if (strcmp(algo, "rsa") == 0 || strcmp(algo, "ecrdsa") == 0) {
		if (x509_bit_string(value, vlen))
			return -EBADMSG;
		value = (const u8 *)value + 1;
		vlen--;
	}
	ctx->cert->sig_bits = value;
	ctx->cert->sig_bits_len = (u32)vlen;
	return 0;
}

int x509_akid_act_key_id(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct public_key_signature *sig = ctx_of(context)->cert->cert_sig;
	// The first key identifier is kept; replacing it would leak the earlier allocation.
	if (sig->auth_ids[1])
		return 0;
	struct asymmetric_key_id *kid = asymmetric_key_generate_id(value, vlen, "", 0);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	sig->auth_ids[1] = kid;
	return 0;
}

int x509_akid_act_issuer(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	ctx->akid_issuer_raw = value;
	ctx->akid_issuer_raw_len = vlen;
	return 0;
}

int x509_akid_act_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct x509_parse_state *ctx = ctx_of(context);
	struct public_key_signature *sig = ctx->cert->cert_sig;
	// A serial number is unique only within its issuer, so without an issuer name it is skipped
	// without error and auth_ids[0] stays null.
	if (!ctx->akid_issuer_raw || sig->auth_ids[0])
		return 0;
	struct asymmetric_key_id *kid =
		asymmetric_key_generate_id(value, vlen, ctx->akid_issuer_raw, ctx->akid_issuer_raw_len);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	sig->auth_ids[0] = kid;
	return 0;
}

namespace {

int dec2(const unsigned char *p, unsigned *out)
{
	if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
		return -EBADMSG;
	*out = (unsigned)(p[0] - '0') * 10 + (unsigned)(p[1] - '0');
	return 0;
}

} // namespace

int x509_decode_time(time64_t *_t, size_t hdrlen, unsigned char tag, const unsigned char *value,
		     size_t vlen)
{
	static constexpr unsigned char month_lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const unsigned char *p = value;
	unsigned year, mon, day, hour, min, sec, hi, lo;

	if (tag == ASN1_UNITIM) {
		if (vlen != 13 || dec2(p, &year))
			return -EBADMSG;
		// 49 becomes 2049 and 50 becomes 1950; years 1950 to 1969 then fail the 1970 limit below.
		year += year < 50 ? 2000 : 1900;
		p += 2;
	} else if (tag == ASN1_GENTIM) {
		if (vlen != 15 || dec2(p, &hi) || dec2(p + 2, &lo))
			return -EBADMSG;
		year = hi * 100 + lo;
		// These years travel as UTCTime.
		if (year >= 1950 && year <= 2049)
			return -EBADMSG;
		p += 4;
	} else {
		return -EBADMSG;
	}
	// Both forms now have p at the month, with ten digits and the final Z left. The exact vlen
	// checks above keep these reads inside the value.
	if (dec2(p, &mon) || dec2(p + 2, &day) || dec2(p + 4, &hour) || dec2(p + 6, &min) ||
	    dec2(p + 8, &sec) || p[10] != 'Z')
		return -EBADMSG;
	if (year < 1970 || mon < 1 || mon > 12)
		return -EBADMSG;
	unsigned mon_len = month_lengths[mon - 1];
	// 2000 and 2024 are leap years, 2100 is not.
	if (mon == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
		mon_len = 29;
	if (day < 1 || day > mon_len || hour > 24 || min > 59 || sec > 60)
		return -EBADMSG;
	*_t = mktime64(year, mon, day, hour, min, sec);
	return 0;
}
EXPORT_SYMBOL_GPL(x509_decode_time);
