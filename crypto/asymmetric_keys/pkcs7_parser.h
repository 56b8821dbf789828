/* A parsed PKCS#7 message. The content, the authenticated attributes and the messageDigest
 * value point into the message data, which must outlive the record. */
#pragma once

#include <ombri/crypto/pkcs7.h>
#include "x509_parser.h"

struct pkcs7_signer {
	struct pkcs7_signer *next;
	struct x509_cert *signer_cert;
	unsigned index;
	bool crypto_unsupported;
	const void *msg_digest;
	unsigned msg_digest_len;
	unsigned auth_attrs_len;
	const void *auth_attrs;
	unsigned long attrs_seen;
	time64_t signing_time;
	struct public_key_signature *sig;
};

/* Bits of attrs_seen. */
enum {
	sinfo_has_content_type,
	sinfo_has_signing_time,
	sinfo_has_message_digest,
	sinfo_has_smime_caps,
	sinfo_has_ms_opus_info,
	sinfo_has_ms_statement_type,
};

struct pkcs7_message {
	struct x509_cert *certs;
	struct pkcs7_signer *signers;
	u8 version;
	bool has_auth_attrs;
	enum OID content_type;
	size_t content_len;
	size_t content_hdr_len;
	const void *content;
};
