/* The security server record: the running policy, its SID table and the mapping of the
 * kernel's classes onto the policy's, under one reader-writer lock. */
#ifndef SEOMBRI_SS_SERVICES_H
#define SEOMBRI_SS_SERVICES_H

#include "policydb.h"
#include "sidtab.h"
#include "../seombri.h"

#include <ombri/mutex.h>

struct seombri_map {
	u16 value;
	u32 num_perms;
	u32 perms[32];
};

struct seombri_class_map {
	struct seombri_map *mapping;
	u16 size;
};

struct seombri_ss {
	struct sidtab *sidtab;
	struct policydb policydb;
	rwlock_t policy_lock;
	u32 latest_granting;
	struct seombri_class_map map;
	struct page *status_page;
	struct mutex status_lock;
};

struct seombri_policy_status {
	u32 version;
	u32 sequence;
	u32 enforcing;
	u32 policyload;
	u32 deny_unknown;
};
static_assert(sizeof(struct seombri_policy_status) == 20, "the status page's fields");

#define SEOMBRI_STATUS_VERSION 1

#endif
