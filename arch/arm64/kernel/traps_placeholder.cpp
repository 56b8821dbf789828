// PLACEHOLDER: reports an exception taken through the placeholder vectors and stops.
#include <asm/boot.h>
#include <ombri/panic.h>
#include <ombri/printk.h>

__BEGIN_DECLS
__noreturn void arm64_unhandled_exception(unsigned long kind, unsigned long esr, unsigned long elr,
					  unsigned long far);
__END_DECLS

static const char *const vector_names[16] = {
	"Synchronous (EL1t)", "IRQ (EL1t)", "FIQ (EL1t)", "SError (EL1t)",
	"Synchronous (EL1h)", "IRQ (EL1h)", "FIQ (EL1h)", "SError (EL1h)",
	"Synchronous (EL0, 64-bit)", "IRQ (EL0, 64-bit)", "FIQ (EL0, 64-bit)", "SError (EL0, 64-bit)",
	"Synchronous (EL0, 32-bit)", "IRQ (EL0, 32-bit)", "FIQ (EL0, 32-bit)", "SError (EL0, 32-bit)",
};

void arm64_unhandled_exception(unsigned long kind, unsigned long esr, unsigned long elr, unsigned long far)
{
	// Offsets from the image start, not addresses: they can be looked up in the link map.
	unsigned long text = (unsigned long)_text;
	printk(KERN_EMERG "Unhandled exception: %s, ESR 0x%08lx, at _text+0x%lx, FAR %s0x%lx\n",
	       vector_names[kind & 15], esr, elr - text, far >= text ? "_text+" : "", far >= text ? far - text : far);
	panic("unhandled exception");
}
