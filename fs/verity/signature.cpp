// Built-in signatures: the ".fs-verity" keyring, fs/verity/require_signatures, and the check
// of a descriptor's PKCS#7 signature over the formatted measurement.
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/key.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/system_keyring.h>
#include <ombri/verification.h>

#include "fsverity_private.h"

extern "C" {

// Decides whether a descriptor's built-in signature is acceptable. fsverity_create_info calls the
// check once the measurement is known, so it applies both to enabling and to the open that loads
// the state. The sysctl decides what happens to unsigned files, and the keyring holds the
// certificates that signatures are checked against. Both are set up at start-up and taken down by
// the exit function.
int fsverity_require_signatures;
struct key *fsverity_keyring;

// The handler limits the value to 0 or 1.
static struct ctl_table fsverity_sysctl_table[] = {
	{
		.procname = "require_signatures",
		.data = &fsverity_require_signatures,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{},
};
static struct ctl_table_header *fsverity_sysctl_header;

int fsverity_verify_signature(const struct fsverity_info *vi, const struct fsverity_desc_record *desc,
			      size_t desc_size)
{
	const struct inode *inode = vi->inode;
	const struct fsverity_hash_desc *alg = vi->tree_params.hash_alg;
	const u32 sig_size = le32_to_cpu(desc->sig_size);
	// Unsigned files pass unless the sysctl demands signatures. A signature that is present gets
	// checked either way, and a bad one fails even with the sysctl at 0.
	if (sig_size == 0) {
		if (fsverity_require_signatures) {
			fsverity_err(inode, "require_signatures=1, rejecting unsigned file!");
			return -EPERM;
		}
		return 0;
	}
	// The subtraction cannot wrap, because fsverity_create_info has already refused a desc_size
	// below the fixed part.
	if (sig_size > desc_size - sizeof(*desc)) {
		fsverity_err(inode, "Signature overflows verity descriptor");
		return -EBADMSG;
	}
	// For sha256 this is 12 + 32 = 44 bytes.
	size_t len = sizeof(struct fsverity_formatted_digest) + alg->digest_size;
	struct fsverity_formatted_digest *d = (struct fsverity_formatted_digest *)kzalloc(len, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	// Exactly eight characters, without a terminating zero.
	memcpy(d->magic, "FSVerity", 8);
	d->digest_algorithm = cpu_to_le16((u16)(alg - fsverity_hash_algs));
	d->digest_size = cpu_to_le16((u16)alg->digest_size);
	memcpy(d->digest, vi->file_digest, alg->digest_size);
	int err = verify_pkcs7_signature(d, len, desc->signature, sig_size, fsverity_keyring,
					 VERIFYING_UNSPECIFIED_SIGNATURE, nullptr, nullptr);
	kfree(d);
	if (err) {
		// These cases differ only in the message; the error itself is returned unchanged.
		if (err == -ENOKEY)
			fsverity_err(inode, "File's signing cert isn't in the fs-verity keyring");
		else if (err == -EKEYREJECTED)
			fsverity_err(inode, "Incorrect file signature");
		else if (err == -EBADMSG)
			fsverity_err(inode, "Malformed file signature");
		else
			fsverity_err(inode, "Error %d verifying file signature", err);
		return err;
	}
	pr_debug("fs-verity: Valid signature for file digest %s:%*phN\n", alg->name, (int)alg->digest_size,
		 vi->file_digest);
	return 0;
}

int fsverity_init_signature(void)
{
	struct key *ring = keyring_alloc(".fs-verity", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
					 KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH |
						 KEY_USR_SETATTR,
					 KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	if (IS_ERR(ring))
		return (int)PTR_ERR(ring);
	fsverity_sysctl_header = register_sysctl("fs/verity", fsverity_sysctl_table);
	if (!fsverity_sysctl_header) {
		pr_err("fs-verity: sysctl registration failed!\n");
		key_put(ring);
		return -ENOMEM;
	}
	// Stored once the sysctl is registered too, so a failed start-up drops its keyring reference
	// and leaves no pointer to it.
	fsverity_keyring = ring;
	return 0;
}

void fsverity_exit_signature(void)
{
	if (fsverity_sysctl_header)
		unregister_sysctl_table(fsverity_sysctl_header);
	// Header and keyring pointers are cleared so that neither is left dangling.
	fsverity_sysctl_header = nullptr;
	key_put(fsverity_keyring);
	fsverity_keyring = nullptr;
}

} // extern "C"
