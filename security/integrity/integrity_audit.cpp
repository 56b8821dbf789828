// The integrity layer's audit record: who did what to which file, and with what result.
#include <ombri/audit.h>
#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/pid.h>
#include <ombri/sched.h>

#include "integrity.h"

// Builds one audit record in a single pass: the caller's ids and security context, then op and
// cause, the command name, the file name and inode where given, and the outcome. When no buffer is
// to be had, no record is made. A null fname or inode leaves its fields out.
void integrity_audit_message(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			     const char *cause, int result, int info)
{
	// Informational messages only when asked for at boot.
	if (info && !integrity_audit_verbose)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, audit_msgno);
	if (!ab)
		return;
	audit_log_format(ab, "pid=%d uid=%u auid=%u ses=%u", task_pid_nr(current),
			 from_kuid(&init_user_ns, current_cred()->uid),
			 from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
	audit_log_task_context(ab);
	audit_log_format(ab, " op=%s cause=%s comm=", op, cause);
	char name[TASK_COMM_LEN];
	audit_log_untrustedstring(ab, get_task_comm(name, current));
	if (fname) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, reinterpret_cast<const char *>(fname));
	}
	if (inode) {
		audit_log_format(ab, " dev=");
		audit_log_untrustedstring(ab, inode->i_sb->s_id);
		audit_log_format(ab, " ino=%lu", inode->i_ino);
	}
	// res is 1 for success: a result of 0 gives res=1, while -13 gives res=0.
	audit_log_format(ab, " res=%d", !result);
	audit_log_end(ab);
}
