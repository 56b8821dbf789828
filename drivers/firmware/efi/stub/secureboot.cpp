// Whether the firmware booted us under UEFI Secure Boot. Only reported: the stub loads
// nothing that secure boot would have to vouch for.
#include "stub_internal.h"

STUB_CODE_BEGIN

namespace {

efi_status_t get_u8_var(efi_system_table_t *sys, const char16_t *name, const efi_guid_t *vendor, u32 *attr, u8 *val)
{
	unsigned long size = sizeof(*val);
	return efi_fw_call(sys->runtime->get_variable, (const efi_char16_t *)name, vendor, attr, &size, (void *)val);
}

} // namespace

enum efi_secureboot_mode efi_get_secureboot(efi_system_table_t *sys_table)
{
	const efi_guid_t global = EFI_GLOBAL_VARIABLE_GUID;
	const efi_guid_t shim = EFI_SHIM_LOCK_GUID;
	u8 secboot, setupmode, moksbstate;
	u32 attr;

	efi_status_t status = get_u8_var(sys_table, u"SecureBoot", &global, nullptr, &secboot);
	if (status == EFI_NOT_FOUND)
		return efi_secureboot_mode_disabled;
	if (status != EFI_SUCCESS)
		goto unknown;
	status = get_u8_var(sys_table, u"SetupMode", &global, nullptr, &setupmode);
	if (status != EFI_SUCCESS)
		goto unknown;
	if (secboot == 0 || setupmode == 1)
		return efi_secureboot_mode_disabled;

	// A shim that validates on its own says so in a boot-time-only variable.
	status = get_u8_var(sys_table, u"MokSBState", &shim, &attr, &moksbstate);
	if (status == EFI_SUCCESS && moksbstate == 1 && !(attr & EFI_VARIABLE_RUNTIME_ACCESS))
		return efi_secureboot_mode_disabled;

	stub_info(sys_table, "UEFI Secure Boot is enabled.\n");
	return efi_secureboot_mode_enabled;

unknown:
	stub_err(sys_table, "Could not determine UEFI Secure Boot status.\n");
	return efi_secureboot_mode_unknown;
}

STUB_CODE_END
