// Whether a checked PKCS#7 message chains to a trusted key: each signer's certificate chain
// in the message is walked until a certificate, the key that signed the last one, or the
// signer's own key is found in the trusted keyring and verifies what it must.
#define pr_fmt(fmt) "PKCS7: " fmt
#include "pkcs7_parser.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/key.h>
#include <ombri/printk.h>

namespace {

int pkcs7_trust_one_signer(struct pkcs7_message *pkcs7, struct pkcs7_signer *sinfo,
			   struct key *trust_keyring)
{
	const struct public_key_signature *sig = sinfo->sig;
	struct x509_cert *x509, *last = nullptr, *p;
	struct key *key;
	int ret;

	if (sinfo->crypto_unsupported)
		return -ENOPKG;

	for (x509 = sinfo->signer_cert; x509; x509 = x509->issued_by) {
		if (x509->seen) {
			if (x509->trusted_ok)
				goto verified;
			return -ENOKEY;
		}
		x509->seen = true;
		key = find_asymmetric_key(trust_keyring, x509->serial_issuer_id, x509->subject_key_id, false);
		if (!IS_ERR(key)) {
			// The key may have been added to the keyring after the certificate;
			// it must verify what the certificate verified.
			goto matched;
		}
		if (PTR_ERR(key) == -ENOMEM)
			return -ENOMEM;
		// A self-signed certificate that is not itself trusted ends the chain.
		if (x509->issued_by == x509)
			return -ENOKEY;
		sig = x509->cert_sig;
		last = x509;
	}

	// No certificate of the chain is trusted: perhaps the key that signed the last one is.
	if (last && (last->cert_sig->auth_ids[0] || last->cert_sig->auth_ids[1])) {
		key = find_asymmetric_key(trust_keyring, last->cert_sig->auth_ids[0],
					  last->cert_sig->auth_ids[1], false);
		if (!IS_ERR(key)) {
			x509 = last;
			goto matched;
		}
		if (PTR_ERR(key) != -ENOKEY)
			return (int)PTR_ERR(key);
	}

	// Or the key that made the message signature.
	key = find_asymmetric_key(trust_keyring, sinfo->sig->auth_ids[0], nullptr, false);
	if (!IS_ERR(key)) {
		sig = sinfo->sig;
		x509 = nullptr;
		goto matched;
	}
	if (PTR_ERR(key) != -ENOKEY)
		return (int)PTR_ERR(key);
	return -ENOKEY;

matched:
	ret = verify_signature(key, sig);
	key_put(key);
	if (ret < 0)
		return ret == -ENOMEM ? -ENOMEM : -EKEYREJECTED;
verified:
	if (x509) {
		x509->trusted_ok = true;
		for (p = sinfo->signer_cert; p != x509; p = p->issued_by)
			p->trusted_ok = true;
	}
	return 0;
}

} // namespace

int pkcs7_validate_trust(struct pkcs7_message *pkcs7, struct key *trust_keyring)
{
	int cached_ret = -ENOKEY;
	for (struct x509_cert *p = pkcs7->certs; p; p = p->next)
		p->seen = false;
	for (struct pkcs7_signer *sinfo = pkcs7->signers; sinfo; sinfo = sinfo->next) {
		int ret = pkcs7_trust_one_signer(pkcs7, sinfo, trust_keyring);
		switch (ret) {
		case -ENOKEY:
			continue;
		case -ENOPKG:
			if (cached_ret == -ENOKEY)
				cached_ret = -ENOPKG;
			continue;
		case 0:
			cached_ret = 0;
			continue;
		default:
			return ret;
		}
	}
	return cached_ret;
}
EXPORT_SYMBOL_GPL(pkcs7_validate_trust);
