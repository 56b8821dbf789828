/* The policy database: the whole access control policy in memory, as read from a binary
 * image and written back to one. */
#ifndef SEOMBRI_SS_POLICYDB_H
#define SEOMBRI_SS_POLICYDB_H

#include "avtab.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"

#define POLICYDB_MAGIC 0xf97cff8cU
#define POLICYDB_STRING "SE Ombri"

#define POLICYDB_VERSION_BASE 15
#define POLICYDB_VERSION_BOOL 16
#define POLICYDB_VERSION_IPV6 17
#define POLICYDB_VERSION_NLCLASS 18
#define POLICYDB_VERSION_VALIDATETRANS 19
#define POLICYDB_VERSION_MLS 19
#define POLICYDB_VERSION_AVTAB 20
#define POLICYDB_VERSION_RANGETRANS 21
#define POLICYDB_VERSION_POLCAP 22
#define POLICYDB_VERSION_PERMISSIVE 23
#define POLICYDB_VERSION_BOUNDARY 24
#define POLICYDB_VERSION_FILENAME_TRANS 25
#define POLICYDB_VERSION_ROLETRANS 26
#define POLICYDB_VERSION_NEW_OBJECT_DEFAULTS 27
#define POLICYDB_VERSION_DEFAULT_TYPE 28
#define POLICYDB_VERSION_CONSTRAINT_NAMES 29
#define POLICYDB_VERSION_XPERMS_IOCTL 30
#define POLICYDB_VERSION_INFINIBAND 31
#define POLICYDB_VERSION_MIN POLICYDB_VERSION_BASE
#define POLICYDB_VERSION_MAX POLICYDB_VERSION_INFINIBAND

#define POLICYDB_CONFIG_MLS 1
#define REJECT_UNKNOWN 2
#define ALLOW_UNKNOWN 4
#define POLICYDB_CONFIG_GETNEIGH_EXT (1U << 30)
#define POLICYDB_CONFIG_ROUTE_EXT (1U << 31)

#define SYM_COMMONS 0
#define SYM_CLASSES 1
#define SYM_ROLES 2
#define SYM_TYPES 3
#define SYM_USERS 4
#define SYM_BOOLS 5
#define SYM_LEVELS 6
#define SYM_CATS 7
#define SYM_NUM 8

#define OCON_ISID 0
#define OCON_FS 1
#define OCON_PORT 2
#define OCON_NETIF 3
#define OCON_NODE 4
#define OCON_FSUSE 5
#define OCON_NODE6 6
#define OCON_IBPKEY 7
#define OCON_IBENDPORT 8
#define OCON_NUM 9

#define SEOMBRI_FS_USE_XATTR 1
#define SEOMBRI_FS_USE_TRANS 2
#define SEOMBRI_FS_USE_TASK 3
#define SEOMBRI_FS_USE_GENFS 4
#define SEOMBRI_FS_USE_NONE 5
#define SEOMBRI_FS_USE_MNTPOINT 6
#define SEOMBRI_FS_USE_NATIVE 7
#define SEOMBRI_FS_USE_MAX 7

#define OBJECT_R "object_r"
#define OBJECT_R_VAL 1

#define DEFAULT_SOURCE 1
#define DEFAULT_TARGET 2
#define DEFAULT_SOURCE_LOW 1
#define DEFAULT_SOURCE_HIGH 2
#define DEFAULT_SOURCE_LOW_HIGH 3
#define DEFAULT_TARGET_LOW 4
#define DEFAULT_TARGET_HIGH 5
#define DEFAULT_TARGET_LOW_HIGH 6

#define TYPEDATUM_PROPERTY_PRIMARY 1
#define TYPEDATUM_PROPERTY_ATTRIBUTE 2

/* Constraint expressions. */
#define CEXPR_NOT 1
#define CEXPR_AND 2
#define CEXPR_OR 3
#define CEXPR_ATTR 4
#define CEXPR_NAMES 5
#define CEXPR_USER 1
#define CEXPR_ROLE 2
#define CEXPR_TYPE 4
#define CEXPR_TARGET 8
#define CEXPR_XTARGET 16
#define CEXPR_L1L2 32
#define CEXPR_L1H2 64
#define CEXPR_H1L2 128
#define CEXPR_H1H2 256
#define CEXPR_L1H1 512
#define CEXPR_L2H2 1024
#define CEXPR_EQ 1
#define CEXPR_NEQ 2
#define CEXPR_DOM 3
#define CEXPR_DOMBY 4
#define CEXPR_INCOMP 5
#define CEXPR_MAXDEPTH 5

struct type_set {
	struct ebitmap types;
	struct ebitmap negset;
	u32 flags;
};

struct constraint_expr {
	u32 expr_type;
	u32 attr;
	u32 op;
	struct ebitmap names;
	struct type_set *type_names;
	struct constraint_expr *next;
};

struct constraint_node {
	u32 permissions;
	struct constraint_expr *expr;
	struct constraint_node *next;
};

struct perm_datum {
	u32 value;
};

struct common_datum {
	u32 value;
	struct symtab permissions;
};

struct class_datum {
	char *comkey;
	struct common_datum *comdatum;
	u32 value;
	struct symtab permissions;
	struct constraint_node *constraints;
	struct constraint_node *validatetrans;
	u8 default_user;
	u8 default_role;
	u8 default_type;
	u8 default_range;
};

struct role_datum {
	u32 value;
	u32 bounds;
	struct ebitmap dominates;
	struct ebitmap types;
};

struct type_datum {
	u32 value;
	u32 bounds;
	unsigned char primary : 1;
	unsigned char attribute : 1;
};

struct user_datum {
	u32 value;
	u32 bounds;
	struct ebitmap roles;
	struct seombri_range range;
	struct seombri_level dfltlevel;
};

struct cond_bool_datum {
	u32 value;
	int state;
};

struct level_datum {
	struct seombri_level *level;
	unsigned char isalias;
};

struct cat_datum {
	u32 value;
	unsigned char isalias;
};

struct role_trans {
	u32 role;
	u32 type;
	u32 tclass;
	u32 new_role;
	struct role_trans *next;
};

struct role_allow {
	u32 role;
	u32 new_role;
	struct role_allow *next;
};

struct filename_trans_key {
	u32 stype;
	u32 ttype;
	u16 tclass;
	char *name;
};

struct filename_trans_datum {
	u32 otype;
};

struct range_trans {
	u32 source_type;
	u32 target_type;
	u32 target_class;
};

struct ocontext {
	union {
		char *name;
		struct {
			u8 protocol;
			u16 low_port;
			u16 high_port;
		} port;
		struct {
			u32 addr;
			u32 mask;
		} node;
		struct {
			u32 addr[4];
			u32 mask[4];
		} node6;
		struct {
			u64 subnet_prefix;
			u16 low_pkey;
			u16 high_pkey;
		} ibpkey;
		struct {
			char *dev_name;
			u8 port;
		} ibendport;
	} u;
	union {
		u32 sclass;
		u32 behavior;
	} v;
	struct seombri_context context[2];
	u32 sid[2];
	struct ocontext *next;
};

struct genfs {
	char *fstype;
	struct ocontext *head;
	struct genfs *next;
};

struct cond_node;

struct policydb {
	int mls_on;
	int netlink_route_ext;
	int netlink_getneigh_ext;
	struct symtab symtab[SYM_NUM];
	char **sym_val_to_name[SYM_NUM];
	struct class_datum **class_val_to_struct;
	struct role_datum **role_val_to_struct;
	struct user_datum **user_val_to_struct;
	struct type_datum **type_val_to_struct;
	struct avtab te_avtab;
	struct role_trans *role_tr;
	struct ebitmap filename_trans_ttypes;
	struct hashtab *filename_trans;
	struct cond_bool_datum **bool_val_to_struct;
	struct avtab te_cond_avtab;
	struct cond_node *cond_list;
	struct role_allow *role_allow;
	struct ocontext *ocontexts[OCON_NUM];
	struct genfs *genfs;
	struct hashtab *range_tr;
	struct ebitmap *type_attr_map_array;
	struct ebitmap policycaps;
	struct ebitmap permissive_map;
	size_t len;
	unsigned int policyvers;
	unsigned int reject_unknown : 1;
	unsigned int allow_unknown : 1;
	u16 process_class;
	u32 process_trans_perms;
};

__BEGIN_DECLS
int policydb_parse_image(struct policydb *p, struct policy_file *fp);
int policydb_emit_image(struct policydb *p, struct policy_file *fp);
void policydb_release(struct policydb *p);
int policydb_class_isvalid(const struct policydb *p, unsigned int c);
int policydb_type_isvalid(const struct policydb *p, unsigned int t);
int policydb_role_isvalid(const struct policydb *p, unsigned int r);
int policydb_user_isvalid(const struct policydb *p, unsigned int u);
int policydb_bool_isvalid(const struct policydb *p, unsigned int b);
int policydb_context_valid(struct policydb *p, const struct seombri_context *c);
u16 string_to_security_class(struct policydb *p, const char *name);
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);
struct filename_trans_datum *policydb_filenametr_search(struct policydb *p, const struct filename_trans_key *key);
struct seombri_range *policydb_rangetr_search(struct policydb *p, const struct range_trans *key);
/* The kind's bucket counts and counts of tables by version. */
struct policydb_compat_info {
	unsigned int version;
	unsigned int sym_num;
	unsigned int ocon_num;
};
const struct policydb_compat_info *policydb_lookup_compat(unsigned int version);
int policydb_caches_init(void);
struct sidtab;
int policydb_seed_initial_sids(struct policydb *p, struct sidtab *s);
__END_DECLS

static inline const char *sym_name(const struct policydb *p, unsigned int sym_num, unsigned int element_nr)
{
	return p->sym_val_to_name[sym_num][element_nr];
}

#endif
