/* A parsed X.509 certificate. The _raw pointers, the TBS data and the signature bits point
 * into the caller's certificate data, which must outlive the record. */
#pragma once

#include <ombri/crypto/public_key.h>
#include <ombri/keys/asymmetric-type.h>
#include <ombri/time64.h>
#include <ombri/types.h>

struct x509_cert {
	struct x509_cert *next;
	struct x509_cert *issued_by;
	struct public_key *pub_key;
	struct public_key_signature *cert_sig;
	char *issuer_name;
	char *subject_name;
	struct asymmetric_key_id *serial_issuer_id;
	struct asymmetric_key_id *subject_key_id;
	time64_t not_before;
	time64_t not_after;
	const void *tbs_data;
	u32 tbs_len;
	u32 sig_bits_len;
	const void *sig_bits;
	const void *serial_raw;
	u32 serial_raw_len;
	u32 issuer_raw_len;
	const void *issuer_raw;
	const void *subject_raw;
	u32 subject_raw_len;
	u32 skid_raw_len;
	const void *skid_raw;
	u32 msg_index;
	bool seen;
	bool trusted_ok;
	bool is_self_signed;
	bool sig_unsupported;
};

__BEGIN_DECLS
struct x509_cert *x509_cert_parse(const void *data, size_t datalen);
void x509_free_certificate(struct x509_cert *cert);
int x509_decode_time(time64_t *_t, size_t hdrlen, unsigned char tag, const unsigned char *value,
		     size_t vlen);
int x509_digest_tbs(struct x509_cert *cert);
int x509_detect_self_signed(struct x509_cert *cert);
__END_DECLS
