/* What the parts of SEOmbri share: the module state, the decisions of the security server
 * and the operations the cache, the hooks and seombrifs ask it for. */
#ifndef SEOMBRI_SEOMBRI_H
#define SEOMBRI_SEOMBRI_H

#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

/* 0 lies outside the initial SIDs, which run from 1 to SECINITSID_NUM. seombrifs makes one
   initial_contexts file for each number in that range, so a new initial SID needs the limit raised
   and a name added together. */
#define SECSID_NULL 0
#define SECINITSID_KERNEL 1
#define SECINITSID_UNLABELED 3
#define SECINITSID_PORT 9
#define SECINITSID_NETIF 10
#define SECINITSID_NODE 12
#define SECINITSID_NUM 27

#define SEOMBRI_AVD_FLAGS_PERMISSIVE 0x0001

/* These numbers index policy_caps and seombri_policycap_names and also end up in the inode numbers
   of the policy_capabilities files. They must stay dense from 0, with POLICYDB_CAP_MAX one past
   the last. */
#define POLICYDB_CAP_NETPEER 0
#define POLICYDB_CAP_OPENPERM 1
#define POLICYDB_CAP_EXTSOCKCLASS 2
#define POLICYDB_CAP_ALWAYSNETWORK 3
#define POLICYDB_CAP_CGROUPSECLABEL 4
#define POLICYDB_CAP_NNP_NOSUID_TRANSITION 5
#define POLICYDB_CAP_MAX 6

/* allowed, auditallow and auditdeny carry one bit per permission of the class asked about. The
   "access" file prints the fields as text in a fixed order, so user space depends on what each of
   them means. */
struct seombri_av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
	u32 flags;
};

/* 8 words of 32 bits make a bitmap of 256 entries, one for each value of a byte. */
struct seombri_xperms_data {
	u32 p[8];
};

/* Bits 5 to 7 of x pick the word and the low five bits pick the bit: 0x25 is word 1, bit 5. The
   mask with 7 keeps a larger x inside the array by wrapping it, so 0x125 lands on the same bit as
   0x25. */
#define seombri_xperm_test(perms, x) (1 & ((perms)[((x) >> 5) & 7] >> ((x) & 0x1f)))
/* Both macros expand x twice, so the argument must have no side effects. */
#define seombri_xperm_set(perms, x) ((perms)[((x) >> 5) & 7] |= 1U << ((x) & 0x1f))

struct seombri_extended_perms {
	u16 len;
	struct seombri_xperms_data drivers;
};

/* Separate bits, so that one small integer can hold any combination of the three. */
#define XPERMS_ALLOWED 1
#define XPERMS_AUDITALLOW 2
#define XPERMS_DONTAUDIT 4

/* The bitmaps are held by pointer: copying this struct shares them, and the storage behind them
   has to outlive the decision. */
struct seombri_xperms_decision {
	u8 used;
	u8 driver;
	struct seombri_xperms_data *allowed;
	struct seombri_xperms_data *auditallow;
	struct seombri_xperms_data *dontaudit;
};

struct seombri_ss;
struct seombri_avc;
struct avtab_node;

/* initialized has to be tested before anything is read through ss->policydb; the "mls" file, for
   one, answers 0 without touching ss until it is set. */
struct seombri_module_state {
	bool disabled;
	bool enforcing;
	bool checkreqprot;
	bool initialized;
	bool policy_caps[POLICYDB_CAP_MAX];
	bool netlink_route_ext;
	bool netlink_getneigh_ext;
	struct seombri_avc *avc;
	struct seombri_ss *ss;
};

/* The kernel's class vocabulary. */
struct security_class_mapping {
	const char *name;
	/* Room for 32 names, one per bit of a u32 permission vector, and one more element that stays
	   null to end the list. */
	const char *perms[33];
};

#define SECCLASS_NUM 93
__BEGIN_DECLS
extern const struct security_class_mapping secclass_map[];
/* Indexed by the SID itself, hence the extra element: with 27 initial SIDs the valid indexes are 0
   to 27. */
extern const char *const initial_sid_to_string[SECINITSID_NUM + 1];
__END_DECLS

#define SECCLASS_PROCESS 2
#define SECCLASS_FILE 7
#define SECCLASS_DIR 8
#define SECCLASS_NETLINK_ROUTE_SOCKET 31

struct sk_buff;
struct audit_krule;

__BEGIN_DECLS
const char *security_initial_sid_name(u32 sid);
bool security_is_socket_class(u16 kern_tclass);

void services_compute_xperms_drivers(struct seombri_extended_perms *xperms, struct avtab_node *node);
void services_compute_xperms_decision(struct seombri_xperms_decision *xpermd, struct avtab_node *node);

int seombri_ss_setup(struct seombri_module_state *state);
/* After the first load: every superblock mounted before it gets its labels. */
void seombri_late_sb_setup(void);
/* The netlink notices of an enforcing switch and of a policy load. */
void seonl_notify_setenforce(int val);
void seonl_notify_policyload(u32 seqno);

void security_compute_av(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
			 struct seombri_av_decision *avd, struct seombri_extended_perms *xperms);
/* The _user forms serve requests whose class number came from user space as text, as seombrifs
   passes it on unchanged from "access", "create" and "validatetrans". */
void security_compute_av_user(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
			      struct seombri_av_decision *avd);
void security_compute_xperms_decision(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
				      u8 driver, struct seombri_xperms_decision *xpermd);
int security_compute_create_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
				const char *objname, u32 *out_sid);
/* objname is null when the request names no object. */
int security_compute_create_sid_user(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
				     const char *objname, u32 *out_sid);
int security_compute_member_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_compute_relabel_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_validate_transition(struct seombri_module_state *state, u32 oldsid, u32 newsid, u32 tasksid,
				 u16 tclass);
int security_validate_transition_user(struct seombri_module_state *state, u32 oldsid, u32 newsid, u32 tasksid,
				      u16 tclass);
int security_bounded_transition(struct seombri_module_state *state, u32 oldsid, u32 newsid);
/* On success the caller owns *scontext and releases it with kfree. */
int security_sid_to_string(struct seombri_module_state *state, u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_string_force(struct seombri_module_state *state, u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_string_inval(struct seombri_module_state *state, u32 sid, char **scontext, u32 *scontext_len);
/* Takes a NUL-terminated string, whereas security_parse_context is told the length. */
int security_context_str_to_sid(struct seombri_module_state *state, const char *scontext, u32 *sid, gfp_t gfp);
int security_parse_context(struct seombri_module_state *state, const char *scontext, u32 scontext_len, u32 *sid,
			   gfp_t gfp);
int security_parse_context_default(struct seombri_module_state *state, const char *scontext, u32 scontext_len,
				   u32 *sid, u32 def_sid, gfp_t gfp);
int security_parse_context_force(struct seombri_module_state *state, const char *scontext, u32 scontext_len,
				 u32 *sid);
int security_sidtab_hash_stats(struct seombri_module_state *state, char *page);

/* The caller keeps data and frees it after the call whatever the result, so nothing in the
   installed policy may point into it. */
int security_install_policy(struct seombri_module_state *state, void *data, size_t len);
/* On success the caller owns *data and releases it with vfree, not kfree. */
int security_emit_policy(struct seombri_module_state *state, void **data, size_t *len);
size_t security_policy_image_len(struct seombri_module_state *state);
/* On success the caller owns each name, the name array and the value array; seombrifs keeps all of
   them as its pending state. */
int security_list_bools(struct seombri_module_state *state, u32 *len, char ***pnames, int **pvalues);
int security_commit_bools(struct seombri_module_state *state, u32 len, const int *values);
int security_bool_value(struct seombri_module_state *state, u32 index);
/* As with the permission list below, each string and the array itself go to the caller, to be
   freed with kfree. */
int security_list_classes(struct seombri_module_state *state, char ***classes, int *nclasses);
int security_get_permissions(struct seombri_module_state *state, const char *cls, char ***perms, int *nperms);
int security_reject_unknown(struct seombri_module_state *state);
int security_permit_unknown(struct seombri_module_state *state);
int security_policycap_on(struct seombri_module_state *state, unsigned int cap);
/* A nonzero result means that no SID was found, and the caller has to choose a default. */
int security_lookup_genfs_sid(struct seombri_module_state *state, const char *fstype, const char *path, u16 orig_sclass,
			      u32 *sid);
int security_lookup_port_sid(struct seombri_module_state *state, u8 protocol, u16 port, u32 *out_sid);
int security_lookup_netif_sid(struct seombri_module_state *state, const char *name, u32 *if_sid);
int security_lookup_node_sid(struct seombri_module_state *state, u16 domain, const void *addrp, u32 addrlen,
			     u32 *out_sid);
int security_lookup_pkey_sid(struct seombri_module_state *state, u64 subnet_prefix, u16 pkey_num, u32 *out_sid);
int security_lookup_endport_sid(struct seombri_module_state *state, const char *dev_name, u8 port_num, u32 *out_sid);
int security_fs_use_lookup(struct seombri_module_state *state, const char *fstype, unsigned short *behavior, u32 *sid);
/* The array in *sids is released by the caller with kfree. */
int security_list_user_sids(struct seombri_module_state *state, u32 fromsid, const char *username, u32 **sids,
			    u32 *nel);
int security_sid_mls_copy(struct seombri_module_state *state, u32 sid, u32 mls_sid, u32 *new_sid);
int security_net_peersid_resolve(struct seombri_module_state *state, u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid,
				 u32 *peer_sid);
int seombri_audit_rule_create(u32 field, u32 op, char *rulestr, void **rule);
int seombri_audit_rule_known(struct audit_krule *rule);
int seombri_audit_rule_match(u32 sid, u32 field, u32 op, void *rule);
void seombri_audit_rule_free(void *rule);
/* Null means that the page could not be had, which the open of "status" reports as -ENOMEM. */
void *seombri_status_page_get(struct seombri_module_state *state);
void seombri_status_publish_enforcing(struct seombri_module_state *state, int enforcing);
void seombri_status_publish_load(struct seombri_module_state *state, int seqno);
__END_DECLS

#endif
