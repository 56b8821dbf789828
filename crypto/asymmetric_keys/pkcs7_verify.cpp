// Checking a parsed PKCS#7 message: each signer's digest over the content (and its
// authenticated attributes), its signature by the certificate the message carries for it,
// and the chain of certificates in the message above that one. Trust is decided apart.
#define pr_fmt(fmt) "PKCS7: " fmt
#include "pkcs7_parser.h"

#include <ombri/bitops.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/hash_info.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Checks the cryptography of a parsed message, one signer at a time. pkcs7_verify tests whether
// the message suits its use, then pkcs7_verify_one computes the digest, finds the signer's
// certificate, checks the signature and climbs the chain of issuers. Results stay on the records:
// the digest in sinfo->sig, the certificate in signer_cert and the proven links in issued_by,
// which the trust walk follows later. A signer whose certificate is not in the message passes with
// its signature unchecked. Detached content must be supplied before the first digest is computed.
int pkcs7_compute_digest(struct pkcs7_message *pkcs7, struct pkcs7_signer *sinfo)
{
	struct public_key_signature *sig = sinfo->sig;
	// A digest is computed once and then kept, so pkcs7_get_digest and pkcs7_verify can be called
	// in either order.
	if (sig->digest)
		return 0;
	if (!sig->hash_algo)
		return -ENOPKG;
	struct crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	// A missing algorithm becomes -ENOPKG, which pkcs7_verify tolerates for a single signer,
	// unlike other errors.
	if (IS_ERR(tfm))
		return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : (int)PTR_ERR(tfm);

	int ret = -ENOMEM;
	unsigned int size = crypto_shash_digestsize(tfm);
	sig->digest_size = (u8)size;
	sig->digest = (u8 *)kmalloc(size, GFP_KERNEL);
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	if (!sig->digest)
		goto out;
	ret = crypto_shash_digest(desc, (const u8 *)pkcs7->content, (unsigned)pkcs7->content_len,
				  sig->digest);
	if (ret < 0)
		goto out;
	if (sinfo->auth_attrs) {
		// The content's digest must be the messageDigest attribute, and the signature
		// then covers the attributes.
		if (!sinfo->msg_digest) {
			pr_warn("Sig %u: No messageDigest\n", sinfo->index);
			ret = -EKEYREJECTED;
			goto out;
		}
		if (sinfo->msg_digest_len != sig->digest_size) {
			ret = -EBADMSG;
			goto out;
		}
		if (memcmp(sig->digest, sinfo->msg_digest, sinfo->msg_digest_len) != 0) {
			ret = -EKEYREJECTED;
			goto out;
		}
		memset(sig->digest, 0, sig->digest_size);
		// 0x31 is the ASN.1 SET tag (0x20 for constructed plus 0x11); auth_attrs begins just after
		// the tag byte, so the tag is fed in first.
		u8 tag = 0x31;
		ret = crypto_shash_init(desc);
		if (ret == 0)
			ret = crypto_shash_update(desc, &tag, 1);
		if (ret == 0)
			ret = crypto_shash_update(desc, (const u8 *)sinfo->auth_attrs, sinfo->auth_attrs_len);
		if (ret == 0)
			ret = crypto_shash_final(desc, sig->digest);
	}
out:
	// A digest left behind after a failure would make the next call return 0 at the top, so it is
	// dropped.
	if (ret < 0) {
		kfree(sig->digest);
		sig->digest = nullptr;
	}
	shash_desc_zero(desc);
	crypto_free_shash(tfm);
	return ret;
}

void pkcs7_find_key(struct pkcs7_message *pkcs7, struct pkcs7_signer *sinfo)
{
	for (struct x509_cert *x509 = pkcs7->certs; x509; x509 = x509->next) {
		if (!asymmetric_key_id_same(x509->serial_issuer_id, sinfo->sig->auth_ids[0]))
			continue;
		if (strcmp(x509->pub_key->pkey_algo, sinfo->sig->pkey_algo) != 0) {
			pr_warn("Sig %u: X.509 algo and PKCS#7 sig algo don't match\n", sinfo->index);
			continue;
		}
		sinfo->signer_cert = x509;
		return;
	}
}

// Stores issued_by only after the issuer's key has verified the certificate. The climb ends with 0
// at a self-signed certificate, when the issuer is not in the message, or on a loop.
int pkcs7_verify_sig_chain(struct pkcs7_message *pkcs7, struct pkcs7_signer *sinfo)
{
	for (struct x509_cert *p = pkcs7->certs; p; p = p->next)
		p->seen = false;
	struct x509_cert *x509 = sinfo->signer_cert;
	for (;;) {
		x509->seen = true;
		if (x509->is_self_signed) {
			if (!x509->sig_unsupported)
				x509->issued_by = x509;
			return 0;
		}
		const struct public_key_signature *sig = x509->cert_sig;
		const struct asymmetric_key_id *auth0 = sig->auth_ids[0], *auth1 = sig->auth_ids[1];
		struct x509_cert *p = nullptr;
		if (auth0) {
			for (p = pkcs7->certs; p; p = p->next)
				if (asymmetric_key_id_same(p->serial_issuer_id, auth0))
					break;
			if (p && auth1 && !asymmetric_key_id_same(p->subject_key_id, auth1)) {
				pr_warn("Sig %u: X.509 chain contains auth-skid nonmatch (%u->%u)\n",
					sinfo->index, x509->msg_index, p->msg_index);
				return -EKEYREJECTED;
			}
		} else if (auth1) {
			for (p = pkcs7->certs; p; p = p->next)
				if (asymmetric_key_id_same(p->subject_key_id, auth1))
					break;
		}
		if (!p)
			return 0;
		// seen was cleared before this climb, so finding it set means a cycle; without this stop
		// the loop would not end.
		if (p->seen) {
			pr_warn("Sig %u: X.509 chain contains loop\n", sinfo->index);
			return 0;
		}
		int ret = public_key_verify_signature(p->pub_key, x509->cert_sig);
		if (ret < 0)
			return ret;
		x509->issued_by = p;
		x509 = p;
	}
}

int pkcs7_verify_one(struct pkcs7_message *pkcs7, struct pkcs7_signer *sinfo)
{
	int ret = pkcs7_compute_digest(pkcs7, sinfo);
	if (ret)
		return ret;
	pkcs7_find_key(pkcs7, sinfo);
	if (!sinfo->signer_cert)
		return 0;
	if (test_bit(sinfo_has_signing_time, &sinfo->attrs_seen) &&
	    (sinfo->signing_time < sinfo->signer_cert->not_before ||
	     sinfo->signing_time > sinfo->signer_cert->not_after)) {
		pr_warn("Message signed outside of X.509 validity window\n");
		return -EKEYREJECTED;
	}
	ret = public_key_verify_signature(sinfo->signer_cert->pub_key, sinfo->sig);
	if (ret < 0)
		return ret;
	return pkcs7_verify_sig_chain(pkcs7, sinfo);
}

} // namespace

// Answers for exactly one signer. With authenticated attributes, the digest returned covers the
// attributes, not the content. The buffer still belongs to the signature record.
int pkcs7_get_digest(struct pkcs7_message *pkcs7, const u8 **buf, u32 *len, u8 *hash_algo)
{
	struct pkcs7_signer *sinfo = pkcs7->signers;
	if (!sinfo || sinfo->next)
		return -EBADMSG;
	int ret = pkcs7_compute_digest(pkcs7, sinfo);
	if (ret)
		return ret;
	*buf = sinfo->sig->digest;
	*len = sinfo->sig->digest_size;
	for (int i = 0; i < HASH_ALGO__LAST; i++) {
		if (strcmp(hash_algo_name[i], sinfo->sig->hash_algo) == 0) {
			*hash_algo = (u8)i;
			break;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pkcs7_get_digest);

int pkcs7_verify(struct pkcs7_message *pkcs7, enum key_being_used_for usage)
{
	switch (usage) {
	case VERIFYING_MODULE_SIGNATURE:
		if (pkcs7->content_type != OID_data) {
			pr_warn("Invalid module sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		if (pkcs7->has_auth_attrs) {
			pr_warn("Invalid module sig (has authattrs)\n");
			return -EKEYREJECTED;
		}
		break;
	case VERIFYING_FIRMWARE_SIGNATURE:
		if (pkcs7->content_type != OID_data) {
			pr_warn("Invalid firmware sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		if (!pkcs7->has_auth_attrs) {
			pr_warn("Invalid firmware sig (missing authattrs)\n");
			return -EKEYREJECTED;
		}
		break;
	// Attributes need no test here: pkcs7_act_signer_done refuses an Authenticode signer without
	// them.
	case VERIFYING_KEXEC_PE_SIGNATURE:
		if (pkcs7->content_type != OID_msIndirectData) {
			pr_warn("Invalid kexec sig (not Authenticode)\n");
			return -EKEYREJECTED;
		}
		break;
	case VERIFYING_UNSPECIFIED_SIGNATURE:
		if (pkcs7->content_type != OID_data) {
			pr_warn("Invalid unspecified sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		break;
	default:
		return -EINVAL;
	}
	// Turns to 0 with the first signer that passes: results of -ENOPKG and 0 give 0, while -ENOPKG
	// alone or no signer gives -ENOPKG. Another error ends the loop whatever came before.
	int enopkg = -ENOPKG;
	for (struct pkcs7_signer *sinfo = pkcs7->signers; sinfo; sinfo = sinfo->next) {
		int ret = pkcs7_verify_one(pkcs7, sinfo);
		if (ret < 0) {
			if (ret == -ENOPKG) {
				sinfo->crypto_unsupported = true;
				continue;
			}
			return ret;
		}
		enopkg = 0;
	}
	return enopkg;
}
EXPORT_SYMBOL_GPL(pkcs7_verify);

// Content already present is not replaced. The pointer is stored without a copy, so the data must
// stay valid while the message is used.
int pkcs7_supply_detached_data(struct pkcs7_message *pkcs7, const void *data, size_t datalen)
{
	if (pkcs7->content)
		return -EINVAL;
	pkcs7->content = data;
	pkcs7->content_len = datalen;
	return 0;
}
EXPORT_SYMBOL_GPL(pkcs7_supply_detached_data);
