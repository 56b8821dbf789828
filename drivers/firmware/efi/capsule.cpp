// Firmware update capsules: the image is handed to the firmware as a chain of 4 KiB list
// pages of block descriptors, processed at the next reset; the reset that follows must be
// of the kind the firmware asked for, and no capsule is accepted once a reboot began.
#include <ombri/efi.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/slab.h>
#include <asm/page.h>

#include "capsule_internal.h"

namespace {

// Checks a capsule with the firmware, describes its pages in chained lists and hands them over,
// then makes a later reboot use the reset type the firmware named. The mutex covers the pending
// flag, the stop flag and the reset type while an update decides and submits. The reboot notifier
// sets the stop flag, after which updates are refused. The reset code reads the pending state to
// override the requested mode, and power-off goes through the firmware first, with the earlier
// handler as fallback.
DEFINE_MUTEX(capsule_mutex);
bool capsule_pending;
bool stop_capsules;
// Stays -1 until a capsule is accepted; from then on, capsules needing another type are refused.
int efi_reset_type = -1;

constexpr u32 EFI_CAPSULE_SUPPORTED_FLAG_MASK = EFI_CAPSULE_PERSIST_ACROSS_RESET | EFI_CAPSULE_POPULATE_SYSTEM_TABLE;

constexpr unsigned long SGLIST_PAGE = 4096;
// Data descriptors of one list page; the last slot is the continuation.
constexpr unsigned long SGLIST_DATA = SGLIST_PAGE / sizeof(efi_capsule_block_desc_t) - 1;
static_assert(SGLIST_DATA == 255, "a list page holds 255 data descriptors");

int capsule_reboot_notify(struct notifier_block *, unsigned long, void *)
{
	// Taking the mutex waits out an update already in the firmware call, so none can slip through
	// after the flag is set.
	mutex_lock(&capsule_mutex);
	stop_capsules = true;
	mutex_unlock(&capsule_mutex);
	return NOTIFY_DONE;
}

int capsule_reboot_register(void) { return register_reboot_notifier(&efi_capsule_reboot_nb); }
core_initcall(capsule_reboot_register);

} // namespace

struct notifier_block efi_capsule_reboot_nb = {.notifier_call = capsule_reboot_notify};

bool efi_capsule_pending(int *reset_type)
{
	// Read without the mutex: once the notifier has set stop_capsules, updates no longer change
	// this state.
	if (!capsule_pending)
		return false;
	if (reset_type)
		*reset_type = efi_reset_type;
	return true;
}

int efi_capsule_supported(efi_guid_t guid, u32 flags, size_t size, int *reset)
{
	if (flags & ~EFI_CAPSULE_SUPPORTED_FLAG_MASK)
		return -EINVAL;
	// The firmware is asked about a bare header, so its answer covers the GUID and flags; the real
	// size is compared with max_size below.
	efi_capsule_header_t capsule = {};
	capsule.guid = guid;
	capsule.headersize = capsule.imagesize = sizeof(capsule);
	capsule.flags = flags;
	efi_capsule_header_t *cap_list[] = {&capsule};
	u64 max_size = 0;
	efi_status_t status = efi.query_capsule_caps ? efi.query_capsule_caps(cap_list, 1, &max_size, reset)
						     : EFI_UNSUPPORTED;
	if (status != EFI_SUCCESS)
		return efi_status_to_err(status);
	if (size > max_size)
		return -ENOSPC;
	return 0;
}

// Rounds up: 255 pages fit one list, 256 need two.
unsigned long efi_capsule_block_lists(unsigned long pages) { return (pages + SGLIST_DATA - 1) / SGLIST_DATA; }

// Writes one entry per page until imagesize is used up, then closes each list. With aligned pages,
// 10000 bytes become entries of 4096, 4096 and 1808. The caller must supply enough lists and pages
// for the whole image.
void efi_capsule_fill_lists(efi_capsule_block_desc_t *const *lists, const phys_addr_t *list_phys,
			    unsigned long nr_lists, const phys_addr_t *pages, u64 imagesize)
{
	u64 left = imagesize;
	unsigned long p = 0;
	for (unsigned long i = 0; i < nr_lists; i++) {
		efi_capsule_block_desc_t *sglist = lists[i];
		unsigned long j = 0;
		for (; j < SGLIST_DATA && left; j++) {
			// An entry stops at its page's end, since the next address need not be adjacent: one
			// starting at offset 0x100 covers at most 3840 bytes.
			u64 in_page = SGLIST_PAGE - (pages[p] & (SGLIST_PAGE - 1));
			u64 sz = min(left, in_page);
			sglist[j].length = sz;
			sglist[j].data = pages[p++];
			left -= sz;
		}
		// A zero length marks a link: data holds the next list's physical address, or 0 to end the
		// chain. A full list has it in slot 255, a shorter last list right after its data.
		sglist[j].length = 0;
		sglist[j].data = i + 1 < nr_lists ? list_phys[i + 1] : 0;
	}
}

int efi_capsule_update(efi_capsule_header_t *capsule, phys_addr_t *pages)
{
	u32 imagesize = capsule->imagesize;
	int reset_type = 0;
	int rv = efi_capsule_supported(capsule->guid, capsule->flags, imagesize, &reset_type);
	if (rv)
		return rv;

	unsigned long count = DIV_ROUND_UP((unsigned long)imagesize, SGLIST_PAGE);
	unsigned long sg_count = efi_capsule_block_lists(count);
	auto **sg_pages = (struct page **)kcalloc(sg_count, sizeof(struct page *), GFP_KERNEL);
	auto **lists = (efi_capsule_block_desc_t **)kcalloc(sg_count, sizeof(efi_capsule_block_desc_t *), GFP_KERNEL);
	auto *list_phys = (phys_addr_t *)kcalloc(sg_count, sizeof(phys_addr_t), GFP_KERNEL);
	// The cleanup at out_free indexes sg_pages, so a failed array allocation has to skip it.
	if (!sg_pages || !lists || !list_phys) {
		rv = -ENOMEM;
		goto out;
	}
	for (unsigned long i = 0; i < sg_count; i++) {
		sg_pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!sg_pages[i]) {
			rv = -ENOMEM;
			goto out_free;
		}
		lists[i] = (efi_capsule_block_desc_t *)page_address(sg_pages[i]);
		list_phys[i] = virt_to_phys(lists[i]);
	}
	efi_capsule_fill_lists(lists, list_phys, sg_count, pages, imagesize);

	mutex_lock(&capsule_mutex);
	// These checks and the firmware call stay under one mutex hold, so neither a competing capsule
	// nor the reboot notifier can get in between.
	if (efi_reset_type >= 0 && efi_reset_type != reset_type) {
		pr_err("efi: Conflicting capsule reset type %d (%d).\n", reset_type, efi_reset_type);
		rv = -EINVAL;
	} else if (stop_capsules) {
		pr_warn("efi: Capsule update raced with reboot, aborting.\n");
		rv = -EINVAL;
	} else {
		efi_capsule_header_t *cap_list[] = {capsule};
		efi_status_t status = efi.update_capsule(cap_list, 1, list_phys[0]);
		if (status == EFI_SUCCESS) {
			capsule_pending = true;
			efi_reset_type = reset_type;
		}
		rv = efi_status_to_err(status);
	}
	mutex_unlock(&capsule_mutex);

out_free:
	// Accepted lists belong to the firmware until the reset.
	if (rv) {
		// kcalloc zeroed the array, so after a partial allocation the unfilled slots are null and
		// skipped.
		for (unsigned long i = 0; i < sg_count; i++)
			if (sg_pages[i])
				__free_page(sg_pages[i]);
	}
out:
	// The arrays are freed even on success: the firmware follows physical addresses held in the
	// list pages, not these.
	kfree(list_phys);
	kfree(lists);
	kfree(sg_pages);
	return rv;
}

// ---- Resets ----

int efi_reboot_quirk_mode = -1;

namespace {
const char *const reset_names[] = {"cold", "warm", "shutdown", "platform"};
const char *reset_name(int type) { return type >= 0 && type < 4 ? reset_names[type] : "unknown"; }
} // namespace

void efi_reboot(int reboot_mode, const char *)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return;
	int efi_mode = (reboot_mode == REBOOT_WARM || reboot_mode == REBOOT_SOFT) ? EFI_RESET_WARM : EFI_RESET_COLD;
	// A quirk mode other than -1 replaces the mode derived from the request, but a pending
	// capsule's type still overrides it below.
	if (efi_reboot_quirk_mode != -1)
		efi_mode = efi_reboot_quirk_mode;
	int cap_reset_mode;
	// cap_reset_mode is set only when a capsule is pending, so the order of this condition
	// matters.
	if (efi_capsule_pending(&cap_reset_mode) && cap_reset_mode != efi_mode) {
		pr_crit("efi: %s reset requested but pending capsule update requires %s reset... Performing %s reset.\n",
			reset_name(efi_mode), reset_name(cap_reset_mode), reset_name(cap_reset_mode));
		efi_mode = cap_reset_mode;
	}
	efi.reset_system(efi_mode, EFI_SUCCESS, 0, nullptr);
}

namespace {
void (*efi_power_off_prev)(void);

void efi_power_off(void)
{
	efi.reset_system(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
	// Still running: the firmware did not turn the machine off.
	if (efi_power_off_prev)
		efi_power_off_prev();
}
} // namespace

int efi_shutdown_init(void)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return 0;
	if (efi_poweroff_required()) {
		// The old handler must be saved before it is replaced, or the fallback in efi_power_off
		// would be lost.
		efi_power_off_prev = pm_power_off;
		pm_power_off = efi_power_off;
	}
	return 0;
}
// Late initcalls run after the earlier levels, so a pm_power_off handler installed by those is the
// one saved.
late_initcall(efi_shutdown_init);
