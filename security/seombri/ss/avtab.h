/* The type enforcement rule table: (source type, target type, class, kind) to a mask, a
 * type or an extended-permission bitmap. */
#ifndef SEOMBRI_SS_AVTAB_H
#define SEOMBRI_SS_AVTAB_H

#include <ombri/types.h>

struct policydb;
struct policy_file;

#define AVTAB_ALLOWED 0x0001
#define AVTAB_AUDITALLOW 0x0002
#define AVTAB_AUDITDENY 0x0004
#define AVTAB_AV (AVTAB_ALLOWED | AVTAB_AUDITDENY | AVTAB_AUDITALLOW)
#define AVTAB_TRANSITION 0x0010
#define AVTAB_MEMBER 0x0020
#define AVTAB_CHANGE 0x0040
#define AVTAB_TYPE (AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE)
#define AVTAB_XPERMS_ALLOWED 0x0100
#define AVTAB_XPERMS_AUDITALLOW 0x0200
#define AVTAB_XPERMS_DONTAUDIT 0x0400
#define AVTAB_XPERMS (AVTAB_XPERMS_ALLOWED | AVTAB_XPERMS_AUDITALLOW | AVTAB_XPERMS_DONTAUDIT)
#define AVTAB_ENABLED_OLD 0x80000000U
#define AVTAB_ENABLED 0x8000

#define AVTAB_XPERMS_IOCTLFUNCTION 0x01
#define AVTAB_XPERMS_IOCTLDRIVER 0x02

#define MAX_AVTAB_HASH_BITS 16
#define MAX_AVTAB_HASH_BUCKETS (1 << MAX_AVTAB_HASH_BITS)

struct avtab_key {
	u16 source_type;
	u16 target_type;
	u16 target_class;
	u16 specified;
};

struct avtab_extended_perms {
	u8 specified;
	u8 driver;
	u32 perms[8];
};

struct avtab_datum {
	union {
		u32 data;
		struct avtab_extended_perms *xperms;
	} u;
};

struct avtab_node {
	struct avtab_key key;
	struct avtab_datum datum;
	struct avtab_node *next;
};

struct avtab {
	struct avtab_node **htable;
	u32 nel;
	u32 nslot;
	u32 mask;
};

__BEGIN_DECLS
void avtab_init(struct avtab *h);
int avtab_alloc(struct avtab *h, u32 nrules);
u32 avtab_hash(const struct avtab_key *key, u32 mask);
int avtab_insert(struct avtab *h, const struct avtab_key *key, const struct avtab_datum *datum);
struct avtab_node *avtab_insert_nonunique(struct avtab *h, const struct avtab_key *key,
					  const struct avtab_datum *datum);
struct avtab_datum *avtab_search(const struct avtab *h, const struct avtab_key *key);
struct avtab_node *avtab_search_node(const struct avtab *h, const struct avtab_key *key);
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified);
void avtab_destroy(struct avtab *h);
/* One record of the image; insertf is called once per rule it holds. */
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    int (*insertf)(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d, void *p),
		    void *p);
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_write_item(struct policydb *p, const struct avtab_node *cur, struct policy_file *fp);
int avtab_write(struct policydb *p, const struct avtab *a, struct policy_file *fp);
int avtab_cache_init(void);
__END_DECLS

#endif
