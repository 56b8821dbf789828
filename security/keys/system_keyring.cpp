// The built-in trusted keyring and the certificates compiled into the image.
#include "internal.h"

#include <ombri/cred.h>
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
	return certificate_list_load(system_certificate_list, system_certificate_list_size,
				     builtin_trusted_keys);
}

} // namespace

device_initcall(system_trusted_keyring_init);
late_initcall(load_system_certificate_list);
