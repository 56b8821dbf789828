/* Runtime services on the host: a test's simulated firmware, called directly. Loading the
 * firmware's mappings is only the preemption-off section it implies; the interrupt mask is
 * the host port's flag word, which a simulated service may change to play a buggy one. */
#ifndef ASM_HOST_EFI_H
#define ASM_HOST_EFI_H

#include <asm/irqflags.h>
#include <ombri/efi.h>
#include <ombri/preempt.h>

__BEGIN_DECLS
/* Calls made through arch_efi_call_virt, and how many ran with preemption enabled. */
extern unsigned long host_efi_calls, host_efi_preemptible_calls;
__END_DECLS

static inline void arch_efi_call_virt_setup(void) { preempt_disable(); }
static inline void arch_efi_call_virt_teardown(void) { preempt_enable(); }

#ifdef __cplusplus
template <typename R, typename... P, typename... A>
static inline efi_status_t arch_efi_call_virt(R (*fn)(P...), const char *, A... args)
{
	static_assert(sizeof...(P) == sizeof...(A) && sizeof...(P) <= 5, "runtime services take up to 5 arguments");
	__atomic_add_fetch(&host_efi_calls, 1, __ATOMIC_RELAXED);
	if (preemptible())
		__atomic_add_fetch(&host_efi_preemptible_calls, 1, __ATOMIC_RELAXED);
	if constexpr (__is_same(R, void)) {
		fn((P)args...);
		return 0;
	} else {
		return fn((P)args...);
	}
}
#endif

#define ARCH_EFI_IRQ_FLAGS_MASK (~0UL)

static inline unsigned long efi_call_virt_save_flags(void) { return arch_local_save_flags(); }
static inline void efi_call_virt_restore_flags(unsigned long flags) { arch_local_irq_restore(flags); }

#endif
