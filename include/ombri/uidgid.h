/* User and group ids as the kernel keeps them (kuid_t, kgid_t), distinct types so that an id
 * seen by user space is never mixed up with the kernel's form, and their mapping through a
 * user namespace. There is one user namespace: every id maps to itself except all ones,
 * which means "no id"; ids that do not map read back as the overflow ids. */
#ifndef OMBRI_UIDGID_H
#define OMBRI_UIDGID_H

#include <ombri/types.h>

typedef struct {
	uid_t val;
} kuid_t;
typedef struct {
	gid_t val;
} kgid_t;

#define KUIDT_INIT(value) ((kuid_t){(uid_t)(value)})
#define KGIDT_INIT(value) ((kgid_t){(gid_t)(value)})
#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(-1)
#define INVALID_GID KGIDT_INIT(-1)

/* 16-bit ids of the legacy calls. */
typedef u16 old_uid_t;
typedef u16 old_gid_t;

#define DEFAULT_OVERFLOWUID 65534
#define DEFAULT_OVERFLOWGID 65534

struct user_namespace;

__BEGIN_DECLS
/* What an id that does not map reads as (sysctl-adjustable). */
extern int overflowuid;
extern int overflowgid;
__END_DECLS

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }

/* The only namespace maps the whole id range onto itself. */
static inline kuid_t make_kuid(struct user_namespace *, uid_t uid) { return KUIDT_INIT(uid); }
static inline kgid_t make_kgid(struct user_namespace *, gid_t gid) { return KGIDT_INIT(gid); }
static inline uid_t from_kuid(struct user_namespace *, kuid_t uid) { return __kuid_val(uid); }
static inline gid_t from_kgid(struct user_namespace *, kgid_t gid) { return __kgid_val(gid); }
static inline uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	uid_t uid = from_kuid(ns, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
static inline gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	gid_t gid = from_kgid(ns, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
	return from_kuid(ns, uid) != (uid_t)-1;
}
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
	return from_kgid(ns, gid) != (gid_t)-1;
}

/* The 16-bit forms: -1 widens to -1, ids above 0xffff narrow to the overflow id. */
#define high2lowuid(uid) ((uid) & ~0xFFFF ? (old_uid_t)overflowuid : (old_uid_t)(uid))
#define high2lowgid(gid) ((gid) & ~0xFFFF ? (old_gid_t)overflowgid : (old_gid_t)(gid))
#define low2highuid(uid) ((uid) == (old_uid_t)-1 ? (uid_t)-1 : (uid_t)(uid))
#define low2highgid(gid) ((gid) == (old_gid_t)-1 ? (gid_t)-1 : (gid_t)(gid))

#endif
