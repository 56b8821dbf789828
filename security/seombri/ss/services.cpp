// The security server's extended-permission summaries: which ioctl drivers a rule names
// and which commands of one driver it allows, audits or silences.
#include "avtab.h"
#include "../seombri.h"

#include <ombri/string.h>

// Folds single extended-permission rules into a running result: the first function collects a
// bitmap of ioctl drivers, the second the commands of one chosen driver. Both only ever add to the
// result, so a caller clears it once and may then feed in matching rules in any order.
extern "C" void services_compute_xperms_drivers(struct seombri_extended_perms *xperms, struct avtab_node *node)
{
	const struct avtab_extended_perms *x = node->datum.u.xperms;
	if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		for (int i = 0; i < 8; i++)
			xperms->drivers.p[i] |= x->perms[i];
	} else if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		seombri_xperm_set(xperms->drivers.p, x->driver);
	}
	if (node->key.specified & AVTAB_XPERMS_ALLOWED)
		xperms->len = 1;
}

extern "C" void services_compute_xperms_decision(struct seombri_xperms_decision *xpermd, struct avtab_node *node)
{
	const struct avtab_extended_perms *x = node->datum.u.xperms;
	if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		if (xpermd->driver != x->driver)
			return;
	} else if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		if (!seombri_xperm_test(x->perms, xpermd->driver))
			return;
	} else {
		return;
	}
	struct seombri_xperms_data *dst = nullptr;
	// Rules from the conditional table can carry the enabled flag in the key, which would defeat
	// the equality tests below.
	u16 kind = node->key.specified & (u16)~AVTAB_ENABLED;
	if (kind == AVTAB_XPERMS_ALLOWED) {
		xpermd->used |= XPERMS_ALLOWED;
		dst = xpermd->allowed;
	} else if (kind == AVTAB_XPERMS_AUDITALLOW) {
		xpermd->used |= XPERMS_AUDITALLOW;
		dst = xpermd->auditallow;
	} else if (kind == AVTAB_XPERMS_DONTAUDIT) {
		xpermd->used |= XPERMS_DONTAUDIT;
		dst = xpermd->dontaudit;
	}
	if (!dst)
		return;
	// A driver rule covers the whole driver, and its perms name drivers rather than commands, so
	// every command bit is set.
	if (x->specified == AVTAB_XPERMS_IOCTLDRIVER)
		memset(dst->p, 0xff, sizeof(dst->p));
	else
		for (int i = 0; i < 8; i++)
			dst->p[i] |= x->perms[i];
}
