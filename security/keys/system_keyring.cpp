// The built-in trusted keyring, the certificates compiled into the image, and the check of
// a PKCS#7 signature against trusted keys.
#include "internal.h"

#include <ombri/cred.h>
#include <ombri/crypto/pkcs7.h>
#include <ombri/crypto/public_key.h>
#include <ombri/err.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/system_keyring.h>

struct key *builtin_trusted_keys;

namespace {

// This build compiles in no certificates.
constexpr u8 system_certificate_list[1] = {0};
constexpr unsigned long system_certificate_list_size = 0;

int system_trusted_keyring_init(void)
{
	pr_notice("Initialise system trusted keyrings\n");
	// Its leading "." keeps it off the name registry, and user space cannot make another.
	builtin_trusted_keys =
		keyring_alloc(".builtin_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
			      (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH,
			      KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	if (IS_ERR(builtin_trusted_keys))
		panic("Can't allocate builtin trusted keyring\n");
	return 0;
}

int load_system_certificate_list(void)
{
	pr_notice("Loading compiled-in X.509 certificates\n");
	return load_certificate_list(system_certificate_list, system_certificate_list_size,
				     builtin_trusted_keys);
}

} // namespace

int restrict_link_by_builtin_trusted(struct key *dest_keyring, const struct key_type *type,
				     const union key_payload *payload, struct key *restriction_key)
{
	return restrict_link_by_signature(dest_keyring, type, payload, builtin_trusted_keys);
}

// Each certificate is a SEQUENCE with a two-byte length: 30 82 hi lo.
int load_certificate_list(const u8 cert_list[], unsigned long list_size, struct key *keyring)
{
	const u8 *p = cert_list, *end = cert_list + list_size;
	while (p < end) {
		if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82)
			goto dodgy_cert;
		{
			size_t plen = 4 + (((size_t)p[2] << 8) | p[3]);
			if (plen > (size_t)(end - p))
				goto dodgy_cert;
			key_ref_t key = key_create_or_update(
				make_key_ref(keyring, true), "asymmetric", nullptr, p, plen,
				(KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
				KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN | KEY_ALLOC_BYPASS_RESTRICTION);
			if (IS_ERR(key)) {
				pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(key));
			} else {
				pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
				key_put(key_ref_to_ptr(key));
			}
			p += plen;
		}
	}
	return 0;

dodgy_cert:
	pr_err("Problem parsing in-kernel X.509 certificate list\n");
	return 0;
}

int verify_pkcs7_message_sig(const void *data, size_t len, struct pkcs7_message *pkcs7,
			     struct key *trusted_keys, enum key_being_used_for usage,
			     int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			     void *ctx)
{
	int ret;
	if (data && pkcs7_supply_detached_data(pkcs7, data, len) < 0) {
		pr_err("PKCS#7 signature with non-detached data\n");
		return -EBADMSG;
	}
	ret = pkcs7_verify(pkcs7, usage);
	if (ret < 0)
		return ret;
	if (!trusted_keys || trusted_keys == VERIFY_USE_SECONDARY_KEYRING)
		trusted_keys = builtin_trusted_keys;
	else if (trusted_keys == VERIFY_USE_PLATFORM_KEYRING)
		return -ENOKEY;
	ret = pkcs7_validate_trust(pkcs7, trusted_keys);
	if (ret < 0)
		return ret;
	if (view_content) {
		size_t asn1hdrlen;
		ret = pkcs7_get_content_data(pkcs7, &data, &len, &asn1hdrlen);
		if (ret < 0)
			return ret;
		ret = view_content(ctx, data, len, asn1hdrlen);
	}
	return ret;
}

int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
			   struct key *trusted_keys, enum key_being_used_for usage,
			   int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			   void *ctx)
{
	struct pkcs7_message *pkcs7 = pkcs7_parse_message(raw_pkcs7, pkcs7_len);
	if (IS_ERR(pkcs7))
		return (int)PTR_ERR(pkcs7);
	int ret = verify_pkcs7_message_sig(data, len, pkcs7, trusted_keys, usage, view_content, ctx);
	pkcs7_free_message(pkcs7);
	return ret;
}

device_initcall(system_trusted_keyring_init);
late_initcall(load_system_certificate_list);
