/* What the UEFI stub needs of the processor: the bounds of the running image, and calls
 * into the firmware.
 *
 * The firmware follows the procedure-call standard but treats x18 as its own, while our
 * code keeps the shadow call stack there: every firmware call goes through stub_fw_call,
 * which saves x18 on the ordinary stack and puts it back afterwards. */
#ifndef ASM_ARM64_EFI_STUB_H
#define ASM_ARM64_EFI_STUB_H

#include <ombri/efi.h>

__BEGIN_DECLS
extern char _text[], _edata[], _end[];
/* fn, then up to seven integer or pointer arguments. */
efi_status_t stub_fw_call(const void *fn, ...);
__END_DECLS

/* The file part (copied when the kernel moves) and the memory the image occupies. */
static inline unsigned long stub_image_file_size(void) { return (unsigned long)(_edata - _text); }
static inline unsigned long stub_image_mem_size(void) { return (unsigned long)(_end - _text); }

#ifdef __cplusplus
template <typename... P, typename... A>
static inline efi_status_t efi_fw_call(efi_status_t (*fn)(P...), A... args)
{
	static_assert(sizeof...(P) == sizeof...(A) && sizeof...(P) <= 7, "firmware calls take up to 7 arguments");
	return stub_fw_call((const void *)fn, (unsigned long)(P)args...);
}
#endif

#endif
