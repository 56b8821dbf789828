/* Shared by the UEFI stub's files: firmware accessors, messages and the few string
 * helpers the stub keeps with itself (it runs before the kernel is relocated and calls
 * nothing of it but the memory and string primitives). */
#ifndef EFI_STUB_INTERNAL_H
#define EFI_STUB_INTERNAL_H

#include <asm/efi_stub.h>
#include <ombri/efi_stub.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

/* Everything of the stub is boot-only: code in init text, private data in init data.
 * And no stack protector: its guard is reached through a pointer that only holds the
 * right address once the image has relocated itself. A file of the stub begins with
 * STUB_CODE_BEGIN and ends with STUB_CODE_END. */
#define STUB_CODE_BEGIN \
	_Pragma("clang section text=\".init.text\" rodata=\".init.rodata\" data=\".init.data\"") \
	_Pragma("clang attribute push(__attribute__((no_stack_protector)), apply_to = function)")
#define STUB_CODE_END _Pragma("clang attribute pop")

static inline efi_boot_services_t *stub_bs(efi_system_table_t *sys) { return sys->boottime; }

/* A firmware service of the boot services table. */
#define efi_bs_call(sys, fn, ...) efi_fw_call(stub_bs(sys)->fn, __VA_ARGS__)

__BEGIN_DECLS
/* "EFI stub: " and msg, unless "quiet" was given. */
void stub_info(efi_system_table_t *sys, const char *msg);
/* "EFI stub: ERROR: " and msg, always. */
void stub_err(efi_system_table_t *sys, const char *msg);
/* The first occurrence of needle in haystack, or NULL. */
const char *stub_strstr(const char *haystack, const char *needle);
/* Gives a pool buffer back to the firmware. */
void stub_free_pool(efi_system_table_t *sys, void *p);
void stub_install_memreserve_table(efi_system_table_t *sys_table);
__END_DECLS

static inline efi_memory_desc_t *stub_desc(efi_memory_desc_t *map, unsigned long desc_size, unsigned long i)
{
	return (efi_memory_desc_t *)((u8 *)map + i * desc_size);
}

static inline u64 stub_desc_end(const efi_memory_desc_t *md)
{
	return md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
}

#endif
