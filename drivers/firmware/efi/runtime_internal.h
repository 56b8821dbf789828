/* The runtime-service call machinery shared by the wrappers and their tests. */
#ifndef DRIVERS_FIRMWARE_EFI_RUNTIME_INTERNAL_H
#define DRIVERS_FIRMWARE_EFI_RUNTIME_INTERNAL_H

#include <ombri/completion.h>
#include <ombri/efi.h>
#include <ombri/semaphore.h>
#include <ombri/workqueue.h>

/* The one call in flight: the semaphore makes reusing it safe. Scalars travel by address. */
struct efi_runtime_work {
	void *arg1, *arg2, *arg3, *arg4, *arg5;
	efi_status_t status;
	struct work_struct work;
	enum efi_rts_ids efi_rts_id;
	struct completion efi_rts_comp;
};

__BEGIN_DECLS
extern struct efi_runtime_work efi_rts_work;
extern struct semaphore efi_runtime_lock;
__END_DECLS

#endif
