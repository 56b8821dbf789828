// Randomness from the firmware's RNG protocol, the configuration tables the stub reads,
// and the two it installs for the kernel: the random seed and the memory reservations.
#include "stub_internal.h"

// Draws random bytes from the firmware, either into a caller's buffer or into a seed record that
// is published as a configuration table, and looks tables up by GUID. The random paths locate the
// protocol on each call and pass a failure status straight back. A record that gets installed
// stays allocated, because the table then points at it; one that does not is freed here.
STUB_CODE_BEGIN

namespace {

efi_status_t locate_rng(efi_system_table_t *sys, efi_rng_protocol_t **rng)
{
	const efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
	return efi_bs_call(sys, locate_protocol, &rng_guid, (void *)nullptr, (void **)rng);
}

} // namespace

efi_status_t efi_get_random_bytes(efi_system_table_t *sys_table, unsigned long size, u8 *out)
{
	efi_rng_protocol_t *rng;
	efi_status_t status = locate_rng(sys_table, &rng);
	if (status != EFI_SUCCESS)
		return status;
	return efi_fw_call(rng->get_rng, rng, (const efi_guid_t *)nullptr, size, out);
}

efi_status_t stub_install_random_seed(efi_system_table_t *sys_table)
{
	const efi_guid_t raw = EFI_RNG_ALGORITHM_RAW;
	const efi_guid_t seed_guid = OMBRI_EFI_RANDOM_SEED_TABLE_GUID;
	efi_rng_protocol_t *rng;
	efi_status_t status = locate_rng(sys_table, &rng);
	if (status != EFI_SUCCESS)
		return status;

	struct ombri_efi_random_seed *seed;
	// Header and bits are one allocation, in a memory type that the OS has to preserve after
	// ExitBootServices.
	status = efi_bs_call(sys_table, allocate_pool, EFI_RUNTIME_SERVICES_DATA,
			     sizeof(*seed) + EFI_RANDOM_SEED_SIZE, (void **)&seed);
	if (status != EFI_SUCCESS)
		return status;
	status = efi_fw_call(rng->get_rng, rng, &raw, (unsigned long)EFI_RANDOM_SEED_SIZE, seed->bits);
	// Raw output is optional for firmware; a null algorithm selects its default one. Other errors
	// are not retried.
	if (status == EFI_UNSUPPORTED)
		status = efi_fw_call(rng->get_rng, rng, (const efi_guid_t *)nullptr,
				     (unsigned long)EFI_RANDOM_SEED_SIZE, seed->bits);
	if (status == EFI_SUCCESS) {
		seed->size = EFI_RANDOM_SEED_SIZE;
		status = efi_bs_call(sys_table, install_configuration_table, &seed_guid, (void *)seed);
	}
	// Reached by a failed RNG call as well as a failed install.
	if (status != EFI_SUCCESS)
		stub_free_pool(sys_table, seed);
	return status;
}

void *stub_find_config_table(efi_system_table_t *sys_table, const efi_guid_t *guid)
{
	for (unsigned long i = 0; i < sys_table->nr_tables; i++)
		if (efi_guideq(&sys_table->tables[i].guid, guid))
			return sys_table->tables[i].table;
	return nullptr;
}

// An empty first table of the chain; the kernel appends to it.
void stub_install_memreserve_table(efi_system_table_t *sys_table)
{
	const efi_guid_t guid = OMBRI_EFI_MEMRESERVE_TABLE_GUID;
	struct ombri_efi_memreserve *rsv;
	efi_status_t status = efi_bs_call(sys_table, allocate_pool, EFI_LOADER_DATA, sizeof(*rsv), (void **)&rsv);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Failed to allocate memreserve entry!\n");
		return;
	}
	// Pool memory comes uninitialised; the zeroes are what make this table an empty one.
	memset(rsv, 0, sizeof(*rsv));
	status = efi_bs_call(sys_table, install_configuration_table, &guid, (void *)rsv);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Failed to install memreserve config table!\n");
		stub_free_pool(sys_table, rsv);
	}
}

STUB_CODE_END
