/* PLACEHOLDER for the audit service, until "Audit" lands (that work replaces this header
 * with the real records, the kauditd service and the netlink protocol). Until then audit
 * is not initialised: audit_log_start hands out no buffer, so no record is ever begun,
 * and the writers below are never reached with one. */
#ifndef OMBRI_AUDIT_H
#define OMBRI_AUDIT_H

#include <ombri/types.h>
#include <ombri/uidgid.h>

struct audit_buffer;
struct audit_context;
struct task_struct;

/* No buffer: audit is not initialised. */
static inline struct audit_buffer *audit_log_start(struct audit_context *, gfp_t, int) { return nullptr; }
static inline void audit_log_format(struct audit_buffer *, const char *, ...) __attribute__((format(printf, 2, 3)));
static inline void audit_log_format(struct audit_buffer *, const char *, ...) {}
static inline void audit_log_untrustedstring(struct audit_buffer *, const char *) {}
static inline int audit_log_task_context(struct audit_buffer *) { return 0; }
static inline void audit_log_end(struct audit_buffer *) {}
static inline struct audit_context *audit_context(void) { return nullptr; }
/* No task is audited: the arguments of a multiplexed socket call are not recorded. */
static inline int audit_socketcall_compat(int nargs, u32 *args) { return 0; }
/* Without audit no task has a login user or session. */
static inline kuid_t audit_get_loginuid(struct task_struct *) { return INVALID_UID; }
static inline unsigned int audit_get_sessionid(struct task_struct *) { return (unsigned int)-1; }

#endif
