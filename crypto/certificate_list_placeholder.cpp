// PLACEHOLDER for the certificate-list loader of public-key crypto, which deletes this file.
// Without the "asymmetric" key type no certificate can become a key: the empty list (the
// only one this build compiles in) loads nothing, which is its whole job, and any other
// list is refused as unreadable rather than passed over as loaded.
#include <ombri/errno.h>
#include <ombri/key.h>
#include <ombri/printk.h>
#include <ombri/system_keyring.h>

int certificate_list_load(const u8 *list, unsigned long list_size, struct key *keyring)
{
	(void)list;
	(void)keyring;
	if (list_size == 0)
		return 0;
	pr_err("Problem parsing in-kernel X.509 certificate list\n");
	return -EBADMSG;
}
