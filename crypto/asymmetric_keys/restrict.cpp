// Keyring restrictions by signature: a key may join a keyring when a trusted key signed it.
// The trusted key is found in a keyring by the authority identifiers of the candidate's
// signature, or is the one key a "key_or_keyring" restriction names.
#define pr_fmt(fmt) "ASYM: " fmt
#include <ombri/crypto/public_key.h>
#include <ombri/err.h>
#include <ombri/bitops.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/key-type.h>
#include <ombri/keys/asymmetric-subtype.h>

#include "asymmetric_keys.h"

namespace {

// The candidate's signature, or the error that keeps it out.
const struct public_key_signature *asym_candidate_sig(const struct key_type *type,
						       const union key_payload *payload, int *err)
{
	// The type is checked first because the asym_auth slot has its meaning only in an asymmetric
	// key's payload.
	if (type != &key_type_asymmetric) {
		*err = -EOPNOTSUPP;
		return nullptr;
	}
	const struct public_key_signature *sig =
		(const struct public_key_signature *)payload->data[asym_auth];
	if (!sig) {
		*err = -ENOPKG;
		return nullptr;
	}
	// One identifier is enough to look for a signer; with neither there is nothing to search by.
	if (!sig->auth_ids[0] && !sig->auth_ids[1]) {
		*err = -ENOKEY;
		return nullptr;
	}
	return sig;
}

// Shared by the two key_or_keyring restrictions. The trusted key or keyring is tried first, then
// the destination itself if check_dest is set. Returns 0 only when a signer was found, is valid
// and verifies the signature.
int asym_restrict_key_or_keyring(struct key *dest_keyring, const struct key_type *type,
				 const union key_payload *payload, struct key *trusted, bool check_dest)
{
	if (!dest_keyring)
		return -ENOKEY;
	if (dest_keyring->type != &key_type_keyring)
		return -EOPNOTSUPP;
	// Without a trusted key and without the destination to search, no key could vouch for the
	// candidate.
	if (!trusted && !check_dest)
		return -ENOKEY;
	int err;
	const struct public_key_signature *sig = asym_candidate_sig(type, payload, &err);
	if (!sig)
		return err;

	struct key *key = nullptr;
	if (trusted) {
		if (trusted->type == &key_type_keyring) {
			key = find_asymmetric_key(trusted, sig->auth_ids[0], sig->auth_ids[1], false);
			// A failed search counts as "not found", so the destination can still be tried below.
			if (IS_ERR(key))
				key = nullptr;
		} else if (trusted->type == &key_type_asymmetric) {
			const struct asymmetric_key_ids *signer_ids = asymmetric_key_ids(trusted);
			bool match;
			// With a single authority identifier, a match on either of the signer's identifiers is
			// enough. With both, the second must equal the signer's id[1] and the first must match
			// as well.
			if (!sig->auth_ids[0] || !sig->auth_ids[1])
				match = asym_ids_match_either(signer_ids, sig->auth_ids[0] ? sig->auth_ids[0]
											: sig->auth_ids[1]);
			else
				match = signer_ids &&
					asymmetric_key_id_same((const struct asymmetric_key_id *)signer_ids->id[1],
							       sig->auth_ids[1]) &&
					asym_ids_match_either(signer_ids, sig->auth_ids[0]);
			// Takes a reference to equal the one a keyring search returns, so the key_put at the
			// end fits both paths.
			if (match)
				key = key_get(trusted);
		} else {
			return -EOPNOTSUPP;
		}
	}
	if (check_dest && !key) {
		key = find_asymmetric_key(dest_keyring, sig->auth_ids[0], sig->auth_ids[1], false);
		if (IS_ERR(key))
			key = nullptr;
	}
	if (!key)
		return -ENOKEY;
	// A revoked or expired signer is turned away before its signature check.
	int ret = key_validate(key);
	if (ret == 0)
		ret = verify_signature(key, sig);
	key_put(key);
	return ret;
}

} // namespace

int restrict_link_by_signature(struct key *dest_keyring, const struct key_type *type,
			       const union key_payload *payload, struct key *trust_keyring)
{
	if (!trust_keyring)
		return -ENOKEY;
	int err;
	const struct public_key_signature *sig = asym_candidate_sig(type, payload, &err);
	if (!sig)
		return err;
	// When a CA identifier is configured, a candidate naming another authority gets -EPERM before
	// the keyring is searched.
	if (asym_ca_key_id && !asymmetric_key_id_partial(sig->auth_ids[1], asym_ca_key_id))
		return -EPERM;
	struct key *key = find_asymmetric_key(trust_keyring, sig->auth_ids[0], sig->auth_ids[1], false);
	if (IS_ERR(key))
		return -ENOKEY;
	int ret;
	if (asym_ca_builtin_only && !test_bit(KEY_FLAG_BUILTIN, &key->flags))
		ret = -ENOKEY;
	else
		ret = verify_signature(key, sig);
	// Drops the reference from the search, whichever branch set ret.
	key_put(key);
	return ret;
}
EXPORT_SYMBOL_GPL(restrict_link_by_signature);

// Keys already in the destination do not count as signers here.
int restrict_link_by_key_or_keyring(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *trusted)
{
	return asym_restrict_key_or_keyring(dest_keyring, type, payload, trusted, false);
}
EXPORT_SYMBOL_GPL(restrict_link_by_key_or_keyring);

// Here a key admitted earlier can vouch for the next one, so a chain can be added link by link
// from the trusted end.
int restrict_link_by_key_or_keyring_chain(struct key *dest_keyring, const struct key_type *type,
					  const union key_payload *payload, struct key *trusted)
{
	return asym_restrict_key_or_keyring(dest_keyring, type, payload, trusted, true);
}
EXPORT_SYMBOL_GPL(restrict_link_by_key_or_keyring_chain);
