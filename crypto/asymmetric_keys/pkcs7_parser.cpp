// The PKCS#7 parser: the decoder walks a SignedData message once; these actions collect its
// certificates (each parsed by the certificate parser), its content and one record per
// signer with the signer's identifier, algorithms, signature and authenticated attributes.
#define pr_fmt(fmt) "PKCS7: " fmt
#include "pkcs7_parser.h"

#include <ombri/asn1.h>
#include <ombri/bitops.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "pkcs7.asn1.h"

namespace {

// Turns the bytes of a SignedData message into a pkcs7_message. pkcs7_parse_message hands one
// pkcs7_parse_state to the ASN.1 decoder, and the pkcs7_act_ callbacks fill it as elements are
// met. The algorithm, content and attribute callbacks are steered by last_oid, so an object
// identifier must be recorded before the element it governs. Signer fields gather in the current
// sinfo until pkcs7_act_signer_done links it, and certificates gather in certs until
// pkcs7_act_certificate_list moves them to the message. Whatever the state still holds at the end
// is freed, on success and on failure.
struct pkcs7_parse_state {
	struct pkcs7_message *msg;
	struct pkcs7_signer *sinfo;
	struct pkcs7_signer **ppsinfo;
	struct x509_cert *certs;
	struct x509_cert **ppcerts;
	const unsigned char *data;
	enum OID last_oid;
	unsigned x509_index;
	unsigned sinfo_index;
	// The raw_ pointers refer to bytes inside the message and serve the signer being parsed, until
	// pkcs7_act_signer_done builds its key identifier.
	const void *raw_serial;
	unsigned raw_serial_size;
	unsigned raw_issuer_size;
	const void *raw_issuer;
	const void *raw_skid;
	unsigned raw_skid_size;
	// Set from the SignerInfo version; picks which of the raw_ values identify the signer.
	bool expect_skid;
};

struct pkcs7_parse_state *ctx_of(void *context) { return (struct pkcs7_parse_state *)context; }

// Accepts null because the state's sinfo is null when pkcs7_act_signer_done could not allocate a
// successor. signer_cert is left alone: it belongs to the message's certificate list.
void pkcs7_free_signed_info(struct pkcs7_signer *sinfo)
{
	if (!sinfo)
		return;
	public_key_signature_free(sinfo->sig);
	kfree(sinfo);
}

// Signer and signature record are allocated as a pair, so the callbacks can write through
// sinfo->sig unchecked; if the second allocation fails, the first is undone and null returned.
struct pkcs7_signer *pkcs7_new_signer(void)
{
	struct pkcs7_signer *sinfo = (struct pkcs7_signer *)kzalloc(sizeof(*sinfo), GFP_KERNEL);
	if (!sinfo)
		return nullptr;
	sinfo->sig = (struct public_key_signature *)kzalloc(sizeof(struct public_key_signature), GFP_KERNEL);
	if (!sinfo->sig) {
		kfree(sinfo);
		return nullptr;
	}
	return sinfo;
}

// Every signer carries authenticated attributes, or none does.
int pkcs7_check_attr_consistency(struct pkcs7_message *msg)
{
	struct pkcs7_signer *sinfo = msg->signers;
	if (!sinfo)
		goto inconsistent;
	msg->has_auth_attrs = sinfo->auth_attrs != nullptr;
	for (sinfo = sinfo->next; sinfo; sinfo = sinfo->next)
		if ((sinfo->auth_attrs != nullptr) != msg->has_auth_attrs)
			goto inconsistent;
	return 0;
inconsistent:
	pr_warn("Inconsistently supplied authAttrs\n");
	return -EINVAL;
}

} // namespace

// Frees the records but not the message bytes. Each head is unlinked before it is freed, since its
// next field is unreadable afterwards.
void pkcs7_free_message(struct pkcs7_message *pkcs7)
{
	if (!pkcs7)
		return;
	while (pkcs7->certs) {
		struct x509_cert *cert = pkcs7->certs;
		pkcs7->certs = cert->next;
		x509_free_certificate(cert);
	}
	while (pkcs7->signers) {
		struct pkcs7_signer *sinfo = pkcs7->signers;
		pkcs7->signers = sinfo->next;
		pkcs7_free_signed_info(sinfo);
	}
	kfree(pkcs7);
}
EXPORT_SYMBOL_GPL(pkcs7_free_message);

// Returns a message to be released with pkcs7_free_message, or an ERR_PTR, never null: ret starts
// as -ENOMEM, so a failed allocation takes the error exit too.
struct pkcs7_message *pkcs7_parse_message(const void *data, size_t datalen)
{
	long ret = -ENOMEM;
	struct pkcs7_message *msg = nullptr;
	struct pkcs7_parse_state *ctx = (struct pkcs7_parse_state *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return (struct pkcs7_message *)ERR_PTR(-ENOMEM);
	msg = (struct pkcs7_message *)kzalloc(sizeof(*msg), GFP_KERNEL);
	ctx->msg = msg;
	ctx->sinfo = pkcs7_new_signer();
	if (!msg || !ctx->sinfo)
		goto out;
	ctx->data = (const unsigned char *)data;
	ctx->ppcerts = &ctx->certs;
	ctx->ppsinfo = &msg->signers;

	ret = asn1_ber_decoder(&pkcs7_decoder, ctx, (const unsigned char *)data, datalen);
	if (ret < 0)
		goto out;
	ret = pkcs7_check_attr_consistency(msg);
	if (ret < 0)
		goto out;
	ret = 0;
out:
	while (ctx->certs) {
		struct x509_cert *cert = ctx->certs;
		ctx->certs = cert->next;
		x509_free_certificate(cert);
	}
	// Needed on success too: each finished signer is followed by a fresh record, so one unused
	// record is left over.
	pkcs7_free_signed_info(ctx->sinfo);
	kfree(ctx);
	if (ret < 0) {
		pkcs7_free_message(msg);
		return (struct pkcs7_message *)ERR_PTR(ret);
	}
	return msg;
}
EXPORT_SYMBOL_GPL(pkcs7_parse_message);

// -ENODATA means that no content is recorded, and the outputs are then untouched. The content
// returned is not a copy.
int pkcs7_get_content_data(const struct pkcs7_message *pkcs7, const void **_data, size_t *_data_len,
			   size_t *_headerlen)
{
	if (!pkcs7->content)
		return -ENODATA;
	*_data = pkcs7->content;
	*_data_len = pkcs7->content_len;
	if (_headerlen)
		*_headerlen = pkcs7->content_hdr_len;
	return 0;
}
EXPORT_SYMBOL_GPL(pkcs7_get_content_data);

// An unknown OID is logged, not refused: the callback that depends on it decides, and
// pkcs7_act_auth_attr, for instance, ignores it.
int pkcs7_act_record_oid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->last_oid = look_up_OID(value, vlen);
	if (ctx->last_oid == OID__NR) {
		char buffer[50];
		sprint_oid(value, vlen, buffer, sizeof(buffer));
		printk("PKCS7: Unknown OID: [%lu] %s\n",
		       (unsigned long)((const unsigned char *)value - ctx->data), buffer);
	}
	return 0;
}

int pkcs7_act_content_type(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	pkcs7_act_record_oid(context, hdrlen, tag, value, vlen);
	if (ctx_of(context)->last_oid != OID_signed_data) {
		pr_warn("Only support pkcs7_signedData type\n");
		return -EINVAL;
	}
	return 0;
}

int pkcs7_act_signeddata_version(void *context, size_t hdrlen, unsigned char tag, const void *value,
				 size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	const u8 *v = (const u8 *)value;
	if (vlen != 1 || (v[0] != 1 && v[0] != 3)) {
		pr_warn("Unsupported SignedData version\n");
		return -EINVAL;
	}
	ctx->msg->version = v[0];
	return 0;
}

// The two versions must agree, 1 with 1 and 3 with 3. A SignerInfo of 3 in a SignedData of 1 gives
// -EBADMSG; a SignerInfo of 2 gives -EINVAL.
int pkcs7_act_signerinfo_version(void *context, size_t hdrlen, unsigned char tag, const void *value,
				 size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	const u8 *v = (const u8 *)value;
	if (vlen != 1)
		goto unsupported;
	switch (v[0]) {
	case 1:
		// Issuer and serial number.
		if (ctx->msg->version != 1)
			goto version_mismatch;
		ctx->expect_skid = false;
		return 0;
	case 3:
		// Subject key identifier.
		if (ctx->msg->version == 1)
			goto version_mismatch;
		ctx->expect_skid = true;
		return 0;
	default:
		goto unsupported;
	}
unsupported:
	pr_warn("Unsupported SignerInfo version\n");
	return -EINVAL;
version_mismatch:
	pr_warn("SignedData-SignerInfo version mismatch\n");
	return -EBADMSG;
}

int pkcs7_act_digest_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	const char *name;
	switch (ctx->last_oid) {
	case OID_md4:
		name = "md4";
		break;
	case OID_md5:
		name = "md5";
		break;
	case OID_sha1:
		name = "sha1";
		break;
	case OID_sha256:
		name = "sha256";
		break;
	case OID_sha384:
		name = "sha384";
		break;
	case OID_sha512:
		name = "sha512";
		break;
	case OID_sha224:
		name = "sha224";
		break;
	default:
		printk("Unsupported digest algo: %u\n", ctx->last_oid);
		return -ENOPKG;
	}
	ctx->sinfo->sig->hash_algo = name;
	return 0;
}

int pkcs7_act_pkey_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	if (ctx->last_oid != OID_rsaEncryption) {
		printk("Unsupported pkey algo: %u\n", ctx->last_oid);
		return -ENOPKG;
	}
	ctx->sinfo->sig->pkey_algo = "rsa";
	ctx->sinfo->sig->encoding = "pkcs1";
	return 0;
}

// Puts the collected certificates in front of those the message already has: C, D collected and A,
// B present give C, D, A, B. With none collected, ppcerts points at ctx->certs itself, so the
// message gets its old list back. Clearing ctx->certs keeps cleanup from freeing certificates the
// message now owns.
int pkcs7_act_certificate_list(void *context, size_t hdrlen, unsigned char tag, const void *value,
			       size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	*ctx->ppcerts = ctx->msg->certs;
	ctx->msg->certs = ctx->certs;
	ctx->certs = nullptr;
	ctx->ppcerts = &ctx->certs;
	return 0;
}

// Fixes the content type that the attribute callbacks and pkcs7_act_signer_done test against, so
// it must run before a signer is read.
int pkcs7_act_content(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	if (ctx->last_oid != OID_data && ctx->last_oid != OID_msIndirectData) {
		pr_warn("Unsupported data type %d\n", ctx->last_oid);
		return -EINVAL;
	}
	ctx->msg->content_type = ctx->last_oid;
	return 0;
}

int pkcs7_act_data(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->msg->content = value;
	ctx->msg->content_len = vlen;
	ctx->msg->content_hdr_len = hdrlen;
	return 0;
}

// The first switch maps a known type to a bit of attrs_seen, the second checks or stores the
// value. Other types are skipped with 0, even when repeated.
int pkcs7_act_auth_attr(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	struct pkcs7_signer *sinfo = ctx->sinfo;
	enum OID content_type;
	int bit;
	switch (ctx->last_oid) {
	case OID_contentType:
		bit = sinfo_has_content_type;
		break;
	case OID_signingTime:
		bit = sinfo_has_signing_time;
		break;
	case OID_messageDigest:
		bit = sinfo_has_message_digest;
		break;
	case OID_smimeCapabilites:
		bit = sinfo_has_smime_caps;
		break;
	case OID_msSpOpusInfo:
		bit = sinfo_has_ms_opus_info;
		break;
	case OID_msStatementType:
		bit = sinfo_has_ms_statement_type;
		break;
	default:
		return 0;
	}
	// last_oid stays the same across the values of one attribute, so a second value, like a second
	// attribute of that type, finds its bit set and is refused.
	if (test_and_set_bit(bit, &sinfo->attrs_seen)) {
		pr_warn("Repeated/multivalue AuthAttrs not permitted\n");
		return -EKEYREJECTED;
	}
	switch (ctx->last_oid) {
	case OID_contentType:
		// Looked up into a local, as last_oid must keep naming the attribute.
		content_type = look_up_OID(value, vlen);
		if (content_type != ctx->msg->content_type) {
			pr_warn("Mismatch between global data type (%d) and sinfo %u (%d)\n",
				ctx->msg->content_type, ctx->sinfo_index + 1, content_type);
			return -EBADMSG;
		}
		return 0;
	case OID_signingTime:
		return x509_decode_time(&sinfo->signing_time, hdrlen, tag, (const unsigned char *)value, vlen);
	case OID_messageDigest:
		if (tag != ASN1_OTS)
			return -EBADMSG;
		sinfo->msg_digest = value;
		sinfo->msg_digest_len = (unsigned)vlen;
		return 0;
	case OID_smimeCapabilites:
		if (ctx->msg->content_type != OID_msIndirectData) {
			pr_warn("S/MIME Caps only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	// Only msSpOpusInfo and msStatementType get here; types unknown to the first switch have
	// already returned.
	default:
		if (ctx->msg->content_type != OID_msIndirectData) {
			pr_warn("Authenticode AuthAttrs only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	}
}

int pkcs7_act_auth_attr_set(void *context, size_t hdrlen, unsigned char tag, const void *value,
			    size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	struct pkcs7_signer *sinfo = ctx->sinfo;
	// The digest ties the attributes to the content; without it, a signature over the attributes
	// would say nothing about the content.
	if (!test_bit(sinfo_has_content_type, &sinfo->attrs_seen) ||
	    !test_bit(sinfo_has_message_digest, &sinfo->attrs_seen)) {
		pr_warn("Missing required AuthAttr\n");
		return -EBADMSG;
	}
	if (ctx->msg->content_type != OID_msIndirectData &&
	    test_bit(sinfo_has_ms_opus_info, &sinfo->attrs_seen)) {
		pr_warn("Unexpected Authenticode AuthAttr\n");
		return -EBADMSG;
	}
	// The signature covers the attributes from their length octets on, re-tagged as a SET.
	sinfo->auth_attrs = (const u8 *)value - (hdrlen - 1);
	// With a 3-byte header (tag and two length octets) and 200 bytes of attributes, the range
	// starts 2 bytes before value and spans 202 bytes; pkcs7_compute_digest supplies the tag byte.
	sinfo->auth_attrs_len = (unsigned)(vlen + (hdrlen - 1));
	return 0;
}

int pkcs7_act_sid_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->raw_serial = value;
	ctx->raw_serial_size = (unsigned)vlen;
	return 0;
}

int pkcs7_act_sid_issuer(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->raw_issuer = value;
	ctx->raw_issuer_size = (unsigned)vlen;
	return 0;
}

int pkcs7_act_sid_skid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->raw_skid = value;
	ctx->raw_skid_size = (unsigned)vlen;
	return 0;
}

int pkcs7_act_signature(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	ctx->sinfo->sig->s = (u8 *)kmemdup(value, vlen, GFP_KERNEL);
	if (!ctx->sinfo->sig->s)
		return -ENOMEM;
	ctx->sinfo->sig->s_size = (u32)vlen;
	return 0;
}

int pkcs7_act_signer_done(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	struct pkcs7_signer *sinfo = ctx->sinfo;
	if (ctx->msg->content_type == OID_msIndirectData && !sinfo->auth_attrs) {
		pr_warn("Authenticode requires AuthAttrs\n");
		return -EBADMSG;
	}
	struct asymmetric_key_id *kid;
	if (ctx->expect_skid)
		kid = asymmetric_key_generate_id(ctx->raw_skid, ctx->raw_skid_size, "", 0);
	else
		kid = asymmetric_key_generate_id(ctx->raw_serial, ctx->raw_serial_size, ctx->raw_issuer,
						 ctx->raw_issuer_size);
	if (IS_ERR(kid))
		return (int)PTR_ERR(kid);
	sinfo->sig->auth_ids[0] = kid;
	sinfo->index = ++ctx->sinfo_index;
	*ctx->ppsinfo = sinfo;
	ctx->ppsinfo = &sinfo->next;
	// The message owns the finished signer from here, so the state must let go of it at once. If
	// the new allocation fails, ctx->sinfo becomes null and cleanup does not free the same signer
	// twice.
	ctx->sinfo = pkcs7_new_signer();
	return ctx->sinfo ? 0 : -ENOMEM;
}

int pkcs7_act_extract_cert(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct pkcs7_parse_state *ctx = ctx_of(context);
	if (tag != ((ASN1_UNIV << 6) | ASN1_CONS_BIT | ASN1_SEQ))
		return -EBADMSG;
	// The certificate from its header on; an indefinite length brings its end octets too.
	const u8 *start = (const u8 *)value - hdrlen;
	if (start[1] == 0x80)
		vlen += 2;
	// For example, a 4-byte header and 800 bytes of contents give 804 bytes; in the indefinite
	// form, a 2-byte header and 500 bytes give 504.
	struct x509_cert *x509 = x509_cert_parse(start, vlen + hdrlen);
	if (IS_ERR(x509))
		return (int)PTR_ERR(x509);
	x509->msg_index = ++ctx->x509_index;
	*ctx->ppcerts = x509;
	ctx->ppcerts = &x509->next;
	return 0;
}
