// The runtime services as the kernel calls them. Firmware must never be entered twice at
// once, runs in its own mapping, may use the FP/SIMD registers and has been seen to leave
// the interrupt masks changed: one semaphore serialises every call, blocking calls run on
// the ordered efi_rts_wq (never in the caller's context, whose stack and address space the
// firmware has no business seeing), and every call checks DAIF afterwards.
#include <asm/efi.h>
#include <ombri/completion.h>
#include <ombri/efi.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/semaphore.h>
#include <ombri/workqueue.h>

#include "runtime_internal.h"

struct workqueue_struct *efi_rts_wq;
constinit struct efi_runtime_work efi_rts_work = {
	.efi_rts_comp = COMPLETION_INITIALIZER(efi_rts_work.efi_rts_comp),
};

// One unit: the firmware is entered by one caller at a time, blocking or not.
DEFINE_SEMAPHORE(efi_runtime_lock);

namespace {

efi_runtime_services_t *rt_table(void) { return (efi_runtime_services_t *)efi.runtime; }

// A call straight into the firmware with its mapping loaded and the masks checked after.
template <typename F, typename... A>
efi_status_t call_virt(F efi_runtime_services_t::*slot, const char *name, A... args)
{
	arch_efi_call_virt_setup();
	unsigned long flags = efi_call_virt_save_flags();
	efi_status_t status = arch_efi_call_virt(rt_table()->*slot, name, args...);
	efi_call_virt_check_flags(flags, name);
	arch_efi_call_virt_teardown();
	return status;
}

void efi_call_rts(struct work_struct *work)
{
	(void)work;
	void *a1 = efi_rts_work.arg1, *a2 = efi_rts_work.arg2, *a3 = efi_rts_work.arg3, *a4 = efi_rts_work.arg4,
	     *a5 = efi_rts_work.arg5;
	efi_status_t status = EFI_NOT_FOUND;
	using rt = efi_runtime_services_t;
	switch (efi_rts_work.efi_rts_id) {
	case EFI_GET_TIME:
		status = call_virt(&rt::get_time, "get_time", (efi_time_t *)a1, (efi_time_cap_t *)a2);
		break;
	case EFI_SET_TIME:
		status = call_virt(&rt::set_time, "set_time", (efi_time_t *)a1);
		break;
	case EFI_GET_WAKEUP_TIME:
		status = call_virt(&rt::get_wakeup_time, "get_wakeup_time", (efi_bool_t *)a1, (efi_bool_t *)a2,
				   (efi_time_t *)a3);
		break;
	case EFI_SET_WAKEUP_TIME:
		status = call_virt(&rt::set_wakeup_time, "set_wakeup_time", *(efi_bool_t *)a1, (efi_time_t *)a2);
		break;
	case EFI_GET_VARIABLE:
		status = call_virt(&rt::get_variable, "get_variable", (const efi_char16_t *)a1, (const efi_guid_t *)a2,
				   (u32 *)a3, (unsigned long *)a4, a5);
		break;
	case EFI_GET_NEXT_VARIABLE:
		status = call_virt(&rt::get_next_variable, "get_next_variable", (unsigned long *)a1, (efi_char16_t *)a2,
				   (efi_guid_t *)a3);
		break;
	case EFI_SET_VARIABLE:
		status = call_virt(&rt::set_variable, "set_variable", (const efi_char16_t *)a1, (const efi_guid_t *)a2,
				   *(u32 *)a3, *(unsigned long *)a4, (const void *)a5);
		break;
	case EFI_QUERY_VARIABLE_INFO:
		status = call_virt(&rt::query_variable_info, "query_variable_info", *(u32 *)a1, (u64 *)a2, (u64 *)a3,
				   (u64 *)a4);
		break;
	case EFI_GET_NEXT_HIGH_MONO_COUNT:
		status = call_virt(&rt::get_next_high_mono_count, "get_next_high_mono_count", (u32 *)a1);
		break;
	case EFI_UPDATE_CAPSULE:
		status = call_virt(&rt::update_capsule, "update_capsule", (efi_capsule_header_t **)a1,
				   *(unsigned long *)a2, *(unsigned long *)a3);
		break;
	case EFI_QUERY_CAPSULE_CAPS:
		status = call_virt(&rt::query_capsule_caps, "query_capsule_caps", (efi_capsule_header_t **)a1,
				   *(unsigned long *)a2, (u64 *)a3, (int *)a4);
		break;
	default:
		// Not a service a blocking caller may queue (the reset is always direct).
		pr_err("efi: Requested executing invalid EFI Runtime Service.\n");
	}
	efi_rts_work.status = status;
	complete(&efi_rts_work.efi_rts_comp);
}

// The runtime version below which the 2.0 services do not exist.
constexpr unsigned int EFI_2_00_SYSTEM_TABLE_REVISION = 0x20000;

// Hands one call to efi_rts_wq and sleeps until it ran; the caller holds the semaphore.
efi_status_t queue_rts(enum efi_rts_ids id, bool *warned, void *a1, void *a2, void *a3, void *a4, void *a5)
{
	efi_status_t status = EFI_ABORTED;
	if (!efi_enabled(EFI_RUNTIME_SERVICES)) {
		if (!*warned) {
			*warned = true;
			pr_warn("efi: EFI Runtime Services are disabled!\n");
		}
		status = EFI_DEVICE_ERROR;
	} else {
		init_completion(&efi_rts_work.efi_rts_comp);
		INIT_WORK(&efi_rts_work.work, efi_call_rts);
		efi_rts_work.arg1 = a1;
		efi_rts_work.arg2 = a2;
		efi_rts_work.arg3 = a3;
		efi_rts_work.arg4 = a4;
		efi_rts_work.arg5 = a5;
		efi_rts_work.efi_rts_id = id;
		if (queue_work(efi_rts_wq, &efi_rts_work.work))
			wait_for_completion(&efi_rts_work.efi_rts_comp);
		else
			pr_err("efi: Failed to queue work to efi_rts_wq.\n");
		status = efi_rts_work.status;
	}
	efi_rts_work.efi_rts_id = EFI_NONE;
	return status;
}

// A blocking wrapper: each keeps its own once-only "disabled" warning.
#define BLOCKING_CALL(id, a1, a2, a3, a4, a5) \
	({ \
		static bool warned; \
		efi_status_t _st = EFI_ABORTED; \
		if (!down_interruptible(&efi_runtime_lock)) { \
			_st = queue_rts(id, &warned, (void *)(a1), (void *)(a2), (void *)(a3), (void *)(a4), \
					(void *)(a5)); \
			up(&efi_runtime_lock); \
		} \
		_st; \
	})

efi_status_t virt_efi_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
	return BLOCKING_CALL(EFI_GET_TIME, tm, tc, nullptr, nullptr, nullptr);
}

efi_status_t virt_efi_set_time(efi_time_t *tm) { return BLOCKING_CALL(EFI_SET_TIME, tm, nullptr, nullptr, nullptr, nullptr); }

efi_status_t virt_efi_get_wakeup_time(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm)
{
	return BLOCKING_CALL(EFI_GET_WAKEUP_TIME, enabled, pending, tm, nullptr, nullptr);
}

efi_status_t virt_efi_set_wakeup_time(efi_bool_t enabled, efi_time_t *tm)
{
	return BLOCKING_CALL(EFI_SET_WAKEUP_TIME, &enabled, tm, nullptr, nullptr, nullptr);
}

efi_status_t virt_efi_get_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr,
				   unsigned long *data_size, void *data)
{
	return BLOCKING_CALL(EFI_GET_VARIABLE, name, vendor, attr, data_size, data);
}

efi_status_t virt_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
	return BLOCKING_CALL(EFI_GET_NEXT_VARIABLE, name_size, name, vendor, nullptr, nullptr);
}

efi_status_t virt_efi_set_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr,
				   unsigned long data_size, const void *data)
{
	return BLOCKING_CALL(EFI_SET_VARIABLE, name, vendor, &attr, &data_size, data);
}

efi_status_t virt_efi_query_variable_info(u32 attr, u64 *storage_space, u64 *remaining_space, u64 *max_variable_size)
{
	if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
		return EFI_UNSUPPORTED;
	return BLOCKING_CALL(EFI_QUERY_VARIABLE_INFO, &attr, storage_space, remaining_space, max_variable_size, nullptr);
}

efi_status_t virt_efi_get_next_high_mono_count(u32 *count)
{
	return BLOCKING_CALL(EFI_GET_NEXT_HIGH_MONO_COUNT, count, nullptr, nullptr, nullptr, nullptr);
}

efi_status_t virt_efi_update_capsule(efi_capsule_header_t **capsules, unsigned long count, unsigned long sg_list)
{
	if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
		return EFI_UNSUPPORTED;
	return BLOCKING_CALL(EFI_UPDATE_CAPSULE, capsules, &count, &sg_list, nullptr, nullptr);
}

efi_status_t virt_efi_query_capsule_caps(efi_capsule_header_t **capsules, unsigned long count, u64 *max_size,
					 int *reset_type)
{
	if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
		return EFI_UNSUPPORTED;
	return BLOCKING_CALL(EFI_QUERY_CAPSULE_CAPS, capsules, &count, max_size, reset_type, nullptr);
}

// The non-blocking forms run on the calling CPU (they serve contexts that cannot sleep,
// such as a panic writing its record) and give up at once when the firmware is busy.
efi_status_t virt_efi_set_variable_nonblocking(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr,
					       unsigned long data_size, const void *data)
{
	if (down_trylock(&efi_runtime_lock))
		return EFI_NOT_READY;
	efi_status_t status = call_virt(&efi_runtime_services_t::set_variable, "set_variable", name, vendor, attr,
					data_size, data);
	up(&efi_runtime_lock);
	return status;
}

efi_status_t virt_efi_query_variable_info_nonblocking(u32 attr, u64 *storage_space, u64 *remaining_space,
						      u64 *max_variable_size)
{
	if (efi.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION)
		return EFI_UNSUPPORTED;
	if (down_trylock(&efi_runtime_lock))
		return EFI_NOT_READY;
	efi_status_t status = call_virt(&efi_runtime_services_t::query_variable_info, "query_variable_info", attr,
					storage_space, remaining_space, max_variable_size);
	up(&efi_runtime_lock);
	return status;
}

void virt_efi_reset_system(int reset_type, efi_status_t status, unsigned long data_size, efi_char16_t *data)
{
	if (down_trylock(&efi_runtime_lock)) {
		pr_warn("efi: failed to invoke the reset_system() runtime service:\n"
			"could not get exclusive access to the firmware\n");
		return;
	}
	efi_rts_work.efi_rts_id = EFI_RESET_SYSTEM;
	call_virt(&efi_runtime_services_t::reset_system, "reset_system", reset_type, status, data_size, data);
	efi_rts_work.efi_rts_id = EFI_NONE;
	up(&efi_runtime_lock);
}

} // namespace

void efi_call_virt_check_flags(unsigned long flags, const char *call)
{
	unsigned long cur = efi_call_virt_save_flags();
	if (!((flags ^ cur) & ARCH_EFI_IRQ_FLAGS_MASK))
		return;
	static bool warned;
	if (!warned) {
		warned = true;
		WARN(1, "efi: interrupt masks changed by EFI %s\n", call);
	}
	add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_NOW_UNRELIABLE);
	pr_err_ratelimited("efi: [Firmware Bug]: IRQ flags corrupted (0x%08lx=>0x%08lx) by EFI %s\n", flags, cur, call);
	efi_call_virt_restore_flags(flags);
}

int efi_status_to_err(efi_status_t status)
{
	switch (status) {
	case EFI_SUCCESS:
		return 0;
	case EFI_INVALID_PARAMETER:
		return -EINVAL;
	case EFI_OUT_OF_RESOURCES:
		return -ENOSPC;
	case EFI_DEVICE_ERROR:
		return -EIO;
	case EFI_WRITE_PROTECTED:
		return -EROFS;
	case EFI_SECURITY_VIOLATION:
		return -EACCES;
	case EFI_NOT_FOUND:
		return -ENOENT;
	case EFI_ABORTED:
		return -EINTR;
	default:
		return -EINVAL;
	}
}

void efi_native_runtime_setup(void)
{
	efi.get_time = virt_efi_get_time;
	efi.set_time = virt_efi_set_time;
	efi.get_wakeup_time = virt_efi_get_wakeup_time;
	efi.set_wakeup_time = virt_efi_set_wakeup_time;
	efi.get_variable = virt_efi_get_variable;
	efi.get_next_variable = virt_efi_get_next_variable;
	efi.set_variable = virt_efi_set_variable;
	efi.set_variable_nonblocking = virt_efi_set_variable_nonblocking;
	efi.query_variable_info = virt_efi_query_variable_info;
	efi.query_variable_info_nonblocking = virt_efi_query_variable_info_nonblocking;
	efi.update_capsule = virt_efi_update_capsule;
	efi.query_capsule_caps = virt_efi_query_capsule_caps;
	efi.get_next_high_mono_count = virt_efi_get_next_high_mono_count;
	efi.reset_system = virt_efi_reset_system;
}
