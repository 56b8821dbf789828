// Runtime services on the host: the counters of calls into a test's simulated firmware,
// and the power-off answer, which as on the phone follows the runtime services.
#include <asm/efi.h>

unsigned long host_efi_calls, host_efi_preemptible_calls;

bool efi_poweroff_required(void) { return efi_enabled(EFI_RUNTIME_SERVICES); }
