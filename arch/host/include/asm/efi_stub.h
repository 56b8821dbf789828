/* What the UEFI stub needs of the processor, on the host: the "firmware" is a test's
 * simulation, called directly, and the image bounds are whatever the test sets. */
#ifndef ASM_HOST_EFI_STUB_H
#define ASM_HOST_EFI_STUB_H

#include <ombri/efi.h>

__BEGIN_DECLS
extern unsigned long host_stub_image_file_size;
extern unsigned long host_stub_image_mem_size;
__END_DECLS

static inline unsigned long stub_image_file_size(void) { return host_stub_image_file_size; }
static inline unsigned long stub_image_mem_size(void) { return host_stub_image_mem_size; }

#ifdef __cplusplus
template <typename... P, typename... A>
static inline efi_status_t efi_fw_call(efi_status_t (*fn)(P...), A... args)
{
	static_assert(sizeof...(P) == sizeof...(A) && sizeof...(P) <= 7, "firmware calls take up to 7 arguments");
	return fn((P)args...);
}
#endif

#endif
