/* Calling UEFI runtime services from the running kernel: the firmware's mappings are
 * loaded (efi_mm in TTBR0, preemption off), its FP/SIMD use is bracketed, and every call
 * goes through __efi_rt_asm_wrapper, which repairs x18 (our shadow call stack) should the
 * firmware clobber it. */
#ifndef ASM_ARM64_EFI_H
#define ASM_ARM64_EFI_H

#include <asm/fpsimd.h>
#include <ombri/efi.h>

__BEGIN_DECLS
/* fn, the service's name for messages, then up to five arguments. */
efi_status_t __efi_rt_asm_wrapper(const void *fn, const char *name, ...);
efi_status_t efi_handle_corrupted_x18(efi_status_t status, const char *name);
void efi_virtmap_load(void);
void efi_virtmap_unload(void);
__END_DECLS

static inline void arch_efi_call_virt_setup(void)
{
	efi_virtmap_load();
	__efi_fpsimd_begin();
}

static inline void arch_efi_call_virt_teardown(void)
{
	__efi_fpsimd_end();
	efi_virtmap_unload();
}

#ifdef __cplusplus
template <typename R, typename... P, typename... A>
static inline efi_status_t arch_efi_call_virt(R (*fn)(P...), const char *name, A... args)
{
	static_assert(sizeof...(P) == sizeof...(A) && sizeof...(P) <= 5, "runtime services take up to 5 arguments");
	return __efi_rt_asm_wrapper((const void *)fn, name, (unsigned long)(P)args...);
}
#endif

/* The interrupt masks a firmware call must leave as it found them: D, A, I and F. */
#define ARCH_EFI_IRQ_FLAGS_MASK 0x3c0UL

static inline unsigned long efi_call_virt_save_flags(void)
{
	unsigned long flags;
	__asm__ __volatile__("mrs %0, daif" : "=r"(flags)::"memory");
	return flags;
}

static inline void efi_call_virt_restore_flags(unsigned long flags)
{
	__asm__ __volatile__("msr daif, %0" ::"r"(flags) : "memory");
}

#endif
