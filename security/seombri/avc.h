/* The access vector cache: earlier answers of the security server, in front of it. */
#ifndef SEOMBRI_AVC_H
#define SEOMBRI_AVC_H

#include "seombri.h"

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

/* Sizes both arrays in seombri_avc, so the slot lists and their locks keep the same count when it
   changes. */
#define AVC_CACHE_SLOTS 512
#define AVC_DEF_CACHE_THRESHOLD 512
#define AVC_CACHE_RECLAIM 16

/* Separate bits, so a caller can combine them in one flags argument. */
#define AVC_STRICT 1
#define AVC_EXTENDED_PERMS 2
#define AVC_NONBLOCKING 4

/* Event bits: avc_add_callback takes a mask of them, and hooks.cpp registers both of its callbacks
   for AVC_EV_RESET alone. */
#define AVC_EV_GRANT 1
#define AVC_EV_TRY_REVOKE 2
#define AVC_EV_REVOKE 4
#define AVC_EV_RESET 8
#define AVC_EV_AUDITALLOW_ENABLE 16
#define AVC_EV_AUDITALLOW_DISABLE 32
#define AVC_EV_AUDITDENY_ENABLE 64
#define AVC_EV_AUDITDENY_DISABLE 128
#define AVC_EV_ADD_XPERMS 256

#ifndef MAY_NOT_BLOCK
#define MAY_NOT_BLOCK 0x00000080
#endif

struct common_audit_data;

struct seombri_avc {
	unsigned int avc_cache_threshold;
	struct hlist_head slots[AVC_CACHE_SLOTS];
	spinlock_t slots_lock[AVC_CACHE_SLOTS];
	atomic_t lru_hint;
	atomic_t active_nodes;
	u32 latest_notif;
};

struct avc_cache_stats {
	unsigned int lookups;
	unsigned int misses;
	unsigned int allocations;
	unsigned int reclaims;
	unsigned int frees;
};

struct seombri_audit_data {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	u32 requested;
	u32 audited;
	u32 denied;
	int result;
	struct seombri_module_state *state;
};

__BEGIN_DECLS
void avc_init(void);
/* Takes the address of the cache pointer so that it can fill it in; seombri_lsm_init calls it
   before any hook is registered. */
void seombri_avc_init(struct seombri_avc **avc);
int avc_check_access(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
		     struct common_audit_data *auditdata);
int avc_check_access_flags(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
			   struct common_audit_data *auditdata, int flags);
/* Leaves the record to the caller, who passes avd and the result on to avc_audit if one is wanted.
   A caller that needs only the answer may pass a null avd, as the noatsecure check does. */
int avc_check_access_noaudit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
			     unsigned int flags, struct seombri_av_decision *avd);
/* driver is the high byte of the 16-bit command and xperm the low byte: 0x5401 arrives as 0x54 and
   0x01. */
int avc_check_ioctl_access(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
			   u8 driver, u8 xperm, struct common_audit_data *ad);
int avc_audit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
	      struct seombri_av_decision *avd, int result, struct common_audit_data *a, int flags);
int avc_emit_audit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited,
		   u32 denied, int result, struct common_audit_data *a);
int avc_add_callback(int (*callback)(u32 event), u32 events);
int avc_policy_reset(struct seombri_avc *avc, u32 seqno);
void avc_flush_cache(struct seombri_avc *avc);
/* seombri_file_open stores this number in the file's label, and seombri_file_permission does the
   full check again once it differs. */
u32 avc_latest_seqno(struct seombri_avc *avc);
unsigned int avc_entry_target_get(struct seombri_avc *avc);
void avc_entry_target_set(struct seombri_avc *avc, unsigned int target);
int avc_hash_stats_show(struct seombri_avc *avc, char *page);
/* One CPU's counters. */
void avc_cache_stats_of(unsigned int cpu, struct avc_cache_stats *out);
/* The per-CPU counters summed over every CPU. */
void avc_cache_stats_sum(struct avc_cache_stats *out);
__END_DECLS

#endif
