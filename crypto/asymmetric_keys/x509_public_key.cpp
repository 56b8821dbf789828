// What is done with a parsed certificate: the digest of its signed part, the check of a
// self-signed certificate's own signature, and the "x509" parser that makes an asymmetric
// key of a certificate.
#define pr_fmt(fmt) "X.509: " fmt
#include "x509_parser.h"

#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hexdump.h>
#include <ombri/key-type.h>
#include <ombri/keys/asymmetric-parser.h>
#include <ombri/keys/asymmetric-subtype.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Completes a parsed certificate and turns it into key payload. x509_digest_tbs fills cert_sig
// with the signature copy and digest, and x509_detect_self_signed then uses them to verify a
// certificate that names itself as issuer. Both report a missing algorithm through sig_unsupported
// instead of an error, so the certificate's key stays usable. x509_parser_preparse runs the whole
// parse and moves the key, signature and identifiers into the payload, freeing the rest.
int x509_digest_tbs(struct x509_cert *cert)
{
	struct public_key_signature *sig = cert->cert_sig;
	sig->s = (u8 *)kmemdup(cert->sig_bits, cert->sig_bits_len, GFP_KERNEL);
	if (!sig->s)
		return -ENOMEM;
	sig->s_size = cert->sig_bits_len;

	struct crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	if (IS_ERR(tfm)) {
		// Only a hash that does not exist is tolerated; other failures, such as lack of memory,
		// end the parse.
		if (PTR_ERR(tfm) == -ENOENT) {
			cert->sig_unsupported = true;
			return 0;
		}
		return (int)PTR_ERR(tfm);
	}
	unsigned int size = crypto_shash_digestsize(tfm);
	int ret = -ENOMEM;
	sig->digest_size = (u8)size;
	sig->digest = (u8 *)kmalloc(size, GFP_KERNEL);
	if (sig->digest) {
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		ret = crypto_shash_digest(desc, (const u8 *)cert->tbs_data, cert->tbs_len, sig->digest);
		shash_desc_zero(desc);
	}
	crypto_free_shash(tfm);
	return ret;
}

int x509_detect_self_signed(struct x509_cert *cert)
{
	struct public_key_signature *sig = cert->cert_sig;
	// Differing raw names mean another issuer, which is an ordinary result and no error.
	if (cert->subject_raw_len != cert->issuer_raw_len ||
	    memcmp(cert->subject_raw, cert->issuer_raw, cert->issuer_raw_len) != 0)
		return 0;
	if (sig->auth_ids[0] || sig->auth_ids[1]) {
		// Compares the certificate's own identifiers with those it gives for its signer: the key
		// identifier in slot 1, serial and issuer in slot 0.
		bool a = asymmetric_key_id_same(cert->subject_key_id, sig->auth_ids[1]);
		bool b = asymmetric_key_id_same(cert->serial_issuer_id, sig->auth_ids[0]);
		if (!a && !b)
			return 0;
		// One identifier matches but the other is present and differs, so the certificate
		// contradicts itself. An absent identifier is no contradiction.
		if (((!a && sig->auth_ids[1]) || (!b && sig->auth_ids[0])))
			return -EKEYREJECTED;
	}
	if (strcmp(cert->pub_key->pkey_algo, sig->pkey_algo) != 0)
		return -EKEYREJECTED;
	// Without the hash there is no digest to check the signature against.
	if (cert->sig_unsupported)
		return 0;
	int ret = public_key_verify_signature(cert->pub_key, sig);
	if (ret == -ENOPKG) {
		cert->sig_unsupported = true;
		return 0;
	}
	if (ret < 0)
		return ret;
	cert->is_self_signed = true;
	return 0;
}

namespace {

int x509_parser_preparse(struct key_preparsed_payload *prep)
{
	struct x509_cert *cert = x509_cert_parse(prep->data, prep->datalen);
	if (IS_ERR(cert))
		return (int)PTR_ERR(cert);

	int ret = -ENOMEM;
	cert->pub_key->id_type = "X509";
	if (cert->sig_unsupported) {
		// Without a usable signature the key can never pass a signature restriction.
		public_key_signature_free(cert->cert_sig);
		cert->cert_sig = nullptr;
	}

	// The subject key identifier is preferred; the serial number stands in when the extension is
	// absent.
	const void *q = cert->skid_raw ? cert->skid_raw : cert->serial_raw;
	size_t qlen = cert->skid_raw ? cert->skid_raw_len : cert->serial_raw_len;
	size_t srlen = strlen(cert->subject_name);
	// Room for the name, colon and space, two hex digits per byte and the terminator: a
	// 10-character name with a 20-byte identifier takes 10 + 2 + 40 + 1 = 53 bytes.
	char *desc = (char *)kmalloc(srlen + 2 + qlen * 2 + 1, GFP_KERNEL);
	struct asymmetric_key_ids *kids =
		(struct asymmetric_key_ids *)kmalloc(sizeof(struct asymmetric_key_ids), GFP_KERNEL);
	if (!desc || !kids) {
		kfree(desc);
		kfree(kids);
		goto out;
	}
	{
		memcpy(desc, cert->subject_name, srlen);
		char *p = desc + srlen;
		*p++ = ':';
		*p++ = ' ';
		p = bin2hex(p, q, qlen);
		*p = 0;
	}
	kids->id[0] = cert->serial_issuer_id;
	kids->id[1] = cert->subject_key_id;

	// The payload refers to public_key_subtype, so its module is pinned.
	__module_get(public_key_subtype.owner);
	prep->payload.data[asym_subtype] = &public_key_subtype;
	prep->payload.data[asym_key_ids] = kids;
	prep->payload.data[asym_crypto] = cert->pub_key;
	prep->payload.data[asym_auth] = cert->cert_sig;
	prep->description = desc;
	prep->quotalen = 100;

	// The key owns these now.
	cert->pub_key = nullptr;
	// Clearing the moved pointers keeps x509_free_certificate below from freeing what the payload
	// now holds. On the allocation failure above they are still set and are freed.
	cert->cert_sig = nullptr;
	cert->serial_issuer_id = nullptr;
	cert->subject_key_id = nullptr;
	ret = 0;
out:
	x509_free_certificate(cert);
	return ret;
}

struct asymmetric_key_parser x509_asym_parser = {
	.link = LIST_HEAD_INIT(x509_asym_parser.link),
	.owner = nullptr,
	.name = "x509",
	.parse = x509_parser_preparse,
};

} // namespace

int x509_parser_init(void)
{
	return register_asymmetric_key_parser(&x509_asym_parser);
}
