// SEOmbri's hooks on tasks, credentials, program execution, capabilities, kernel loading,
// keys, BPF, perf events, binder and open files, and the process attribute files. Every
// hook reduces to access vector cache checks from a subject SID to a target SID.
#include "objsec.h"
#include "net_hooks.h"
#include "netcache.h"

#include <ombri/audit.h>
#include <ombri/binfmts.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/lsm_audit.h>
#include <ombri/lsm_hooks.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/xattr.h>
#include <ombri/security.h>
#include <ombri/mount.h>
#include <ombri/net.h>
#include "ss/avtab.h"
#include "ss/ebitmap.h"
#include "ss/hashtab.h"
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/mman.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/syslog.h>

namespace {

// The SID of the current task's tracer, 0 when it is not traced.
u32 tracer_sid(void)
{
	u32 sid = 0;
	// The read section spans both the parent pointer and the read of its SID, so the parent's task
	// struct cannot be freed in between.
	rcu_read_lock();
	struct task_struct *p = current;
	if (p->ptrace & PT_PTRACED)
		sid = task_sid(p->parent);
	rcu_read_unlock();
	return sid;
}

// Append replaces write instead of joining it: a file opened for reading and writing with O_APPEND
// gives READ and APPEND, not WRITE. The result is never 0, so seombri_file_receive does not stop
// at the descriptor check.
u32 open_file_to_av(struct file *file)
{
	u32 av = 0;
	if (file->f_mode & FMODE_READ)
		av |= FILE__READ;
	if (file->f_mode & FMODE_WRITE)
		av |= (file->f_flags & O_APPEND) ? FILE__APPEND : FILE__WRITE;
	if (!av)
		av = FILE__IOCTL; // opened for neither: special files such as terminals
	return av;
}

// The permissions an open asks for; "open" too when the policy checks opens.
u32 file_open_av(struct file *file)
{
	u32 av = open_file_to_av(file);
	struct inode *inode = file_inode(file);
	// Socket inodes are left out because the socket classes have no "open" permission; the bit
	// that means "open" in FILE_PERMS is "recvfrom" in SOCK_PERMS.
	if (seombri_state.policy_caps[POLICYDB_CAP_OPENPERM] && inode->i_sb->s_magic != SOCKFS_MAGIC)
		av |= FILE__OPEN;
	return av;
}

// Turns a MAY_ mask into permissions of the inode's class. Execute on a directory becomes search,
// and MAY_APPEND wins over MAY_WRITE for other files, which seombri_file_permission relies on when
// it adds MAY_APPEND to a write.
u32 file_mask_to_av(umode_t mode, int mask)
{
	u32 av = 0;
	if (!S_ISDIR(mode)) {
		if (mask & MAY_EXEC)
			av |= FILE__EXECUTE;
		if (mask & MAY_READ)
			av |= FILE__READ;
		if (mask & MAY_APPEND)
			av |= FILE__APPEND;
		else if (mask & MAY_WRITE)
			av |= FILE__WRITE;
	} else {
		if (mask & MAY_EXEC)
			av |= DIR__SEARCH;
		if (mask & MAY_WRITE)
			av |= DIR__WRITE;
		if (mask & MAY_READ)
			av |= DIR__READ;
	}
	return av;
}

bool inode_is_private(struct inode *inode) { return inode->i_flags & S_PRIVATE; }

int task_has_perm(const struct cred *subject, const struct cred *target, u32 perms)
{
	return avc_check(cred_sid(subject), cred_sid(target), SECCLASS_PROCESS, perms, nullptr);
}

int current_has_perm(struct task_struct *tsk, u32 perms)
{
	return avc_check(current_sid(), task_sid(tsk), SECCLASS_PROCESS, perms, nullptr);
}

// Every credential counts as in the initial namespace: no user namespace is built yet.
int cred_has_capability(const struct cred *cred, int cap, unsigned int opts)
{
	struct common_audit_data ad;
	struct seombri_av_decision avd;
	u32 sid = cred_sid(cred);
	// The number splits into a class and a bit: capability 33 has index 1, so it is asked of
	// SECCLASS_CAPABILITY2 with bit 1, mask 0x2.
	u32 av = CAP_TO_MASK(cap);
	u16 sclass;
	ad.type = LSM_AUDIT_DATA_CAP;
	ad.u.cap = cap;
	switch (CAP_TO_INDEX(cap)) {
	case 0:
		sclass = SECCLASS_CAPABILITY;
		break;
	case 1:
		sclass = SECCLASS_CAPABILITY2;
		break;
	default:
		pr_err("SEOmbri:  out of range capability %d\n", cap);
		BUG();
		return -EINVAL;
	}
	// Decision and record are separate steps so that CAP_OPT_NOAUDIT can drop the record without
	// changing the answer. An error from the audit step takes the place of the decision.
	int rc = avc_check_access_noaudit(&seombri_state, sid, sid, sclass, av, 0, &avd);
	if (!(opts & CAP_OPT_NOAUDIT)) {
		int rc2 = avc_audit(&seombri_state, sid, sid, sclass, av, &avd, rc, &ad, 0);
		if (rc2)
			return rc2;
	}
	return rc;
}


// Signals without a permission of their own share PROCESS__SIGNAL. Signal 0 delivers nothing and
// only probes the target, so it has a separate permission.
u32 signal_to_av(int sig)
{
	switch (sig) {
	case 0:
		return PROCESS__SIGNULL;
	case SIGKILL:
		return PROCESS__SIGKILL;
	case SIGSTOP:
		return PROCESS__SIGSTOP;
	case SIGCHLD:
		return PROCESS__SIGCHLD;
	default:
		return PROCESS__SIGNAL;
	}
}

// Returns 0 when the exec may change domain although no_new_privs or a nosuid mount restricts it.
// The policy can allow it outright through the process2 class; failing that, the new domain must
// be bounded by the old one. With both restrictions present, both process2 permissions are asked
// in one check, and a refusal is reported as -EPERM rather than -EACCES.
int check_nnp_nosuid(const struct ombri_binprm *bprm, const struct seombri_cred_label *old,
		     const struct seombri_cred_label *new_)
{
	bool nnp = bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS;
	bool nosuid = !mnt_may_suid(bprm->file->f_path.mnt);
	if (!nnp && !nosuid)
		return 0;
	if (new_->sid == old->sid)
		return 0;
	if (seombri_state.policy_caps[POLICYDB_CAP_NNP_NOSUID_TRANSITION]) {
		u32 av = 0;
		if (nnp)
			av |= PROCESS2__NNP_TRANSITION;
		if (nosuid)
			av |= PROCESS2__NOSUID_TRANSITION;
		// A refusal here is not final: control falls through to the bounded transition test.
		if (!avc_check(old->sid, new_->sid, SECCLASS_PROCESS2, av, nullptr))
			return 0;
	}
	if (!security_bounded_transition(&seombri_state, old->sid, new_->sid))
		return 0;
	return nnp ? -EPERM : -EACCES;
}

// Bit 2 of the capability options: the caller wants no record.
int seombri_capable(const struct cred *cred, struct user_namespace *, int cap, unsigned int opts)
{
	return cred_has_capability(cred, cap, opts);
}

// Read-only inspection is asked as reading a file that carries the target's SID, so a policy can
// allow it without granting ptrace.
int seombri_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	u32 sid = current_sid(), csid = task_sid(child);
	if (mode & PTRACE_MODE_READ)
		return avc_check(sid, csid, SECCLASS_FILE, FILE__READ, nullptr);
	return avc_check(sid, csid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

// The subject is the parent, since it becomes the tracer; current is the target, the reverse of
// seombri_ptrace_access_check.
int seombri_ptrace_traceme(struct task_struct *parent)
{
	return avc_check(task_sid(parent), current_sid(), SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

int seombri_capget(struct task_struct *target, kernel_cap_t *, kernel_cap_t *, kernel_cap_t *)
{
	return current_has_perm(target, PROCESS__GETCAP);
}

// The requested sets play no part: the task needs "setcap" on itself whatever it changes.
int seombri_capset(struct cred *, const struct cred *old, const kernel_cap_t *, const kernel_cap_t *,
		   const kernel_cap_t *)
{
	return task_has_perm(old, old, PROCESS__SETCAP);
}

// Action types not listed fall under SYSLOG_MOD, so a new one needs the modify permission until it
// gets a case.
int seombri_syslog(int type)
{
	u32 av;
	switch (type) {
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_SIZE_BUFFER:
		av = SYSTEM__SYSLOG_READ;
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
	case SYSLOG_ACTION_CONSOLE_ON:
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		av = SYSTEM__SYSLOG_CONSOLE;
		break;
	default:
		av = SYSTEM__SYSLOG_MOD;
		break;
	}
	return avc_check(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, av, nullptr);
}

// Returns 1 or 0, not an error code: 1 when the capability is held. The question is asked without
// a record, because lacking the capability here does not mean that the request is refused.
int seombri_vm_enough_memory(struct mm_struct *, long)
{
	return cred_has_capability(current_cred(), CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

// Chooses the SID the program will run under and checks the way into it. The SID comes from the
// "exec" attribute if one is set, else from the policy's rule for the old domain and the file. An
// unchanged SID needs only "execute_no_trans"; a changed one needs "transition" from the old
// domain, "entrypoint" on the file, and the sharing and tracing checks.
int seombri_bprm_set_creds(struct ombri_binprm *bprm)
{
	// Only the first call for an exec decides; later calls on the same bprm leave the label as it
	// is.
	if (bprm->called_set_creds)
		return 0;
	const struct seombri_cred_label *old = seombri_cred(current_cred());
	struct seombri_cred_label *new_ = seombri_cred(bprm->cred);
	struct inode *inode = file_inode(bprm->file);
	int rc;

	inode_label_current(inode);
	new_->sid = old->sid;
	// Kept for seombri_bprm_committing_creds, which compares it with the new SID. The creation
	// SIDs below are reset so that labels chosen by the old program do not apply to what the new
	// one creates.
	new_->old_sid = old->sid;
	new_->new_file_sid = 0;
	new_->new_key_sid = 0;
	new_->new_sock_sid = 0;
	if (old->next_exec_sid) {
		// An explicit request is used once, hence the reset of next_exec_sid. If the restrictions
		// forbid it the exec fails, while a transition computed from the rule falls back to the
		// old domain.
		new_->sid = old->next_exec_sid;
		new_->next_exec_sid = 0;
		rc = check_nnp_nosuid(bprm, old, new_);
		if (rc)
			return rc;
	} else {
		rc = security_compute_create_sid(&seombri_state, old->sid, inode_sid_now(inode), SECCLASS_PROCESS,
						 nullptr, &new_->sid);
		if (rc)
			return rc;
		// A transition the rule would refuse quietly keeps the old domain.
		if (check_nnp_nosuid(bprm, old, new_))
			new_->sid = old->sid;
	}

	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = bprm->file;
	// Returning here also skips the personality and secure-execution steps, which matter only when
	// the domain changes.
	if (new_->sid == old->sid)
		return avc_check(old->sid, inode_sid_now(inode), SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

	rc = avc_check(old->sid, new_->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad);
	if (rc)
		return rc;
	rc = avc_check(new_->sid, inode_sid_now(inode), SECCLASS_FILE, FILE__ENTRYPOINT, &ad);
	if (rc)
		return rc;
	if ((bprm->unsafe & LSM_UNSAFE_SHARE) &&
	    avc_check(old->sid, new_->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
		return -EPERM;
	if (bprm->unsafe & LSM_UNSAFE_PTRACE) {
		// A tracer could control the program in its new domain, so it must be allowed to trace
		// that domain too. SID 0 means no tracer and skips the check.
		u32 ptsid = tracer_sid();
		if (ptsid && avc_check(ptsid, new_->sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
			return -EPERM;
	}
	// Drops the personality bits that a set-id exec drops, because a change of domain is treated
	// the same way.
	bprm->per_clear |= PER_CLEAR_ON_SETID;
	// Without "noatsecure" the new domain is run as a secure execution.
	if (avc_check_access_noaudit(&seombri_state, old->sid, new_->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, 0,
				     nullptr))
		bprm->secureexec = 1;
	return 0;
}

void seombri_bprm_committing_creds(struct ombri_binprm *bprm)
{
	struct seombri_cred_label *new_ = seombri_cred(bprm->cred);
	// Compares the pair recorded by seombri_bprm_set_creds, so an exec that stayed in its domain
	// keeps its death signal and limits.
	if (new_->sid == new_->old_sid)
		return;
	// The signal was asked for under the old domain and must not carry over into the new one.
	current->pdeath_signal = 0;
	if (avc_check(new_->old_sid, new_->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
		// Soft limits fall to what the first task had, within the hard limits.
		task_lock(current);
		for (int i = 0; i < RLIM_NLIMITS; i++) {
			struct rlimit *rlim = current->signal->rlim + i;
			struct rlimit *initrlim = init_task.signal->rlim + i;
			// Takes the smaller of the task's hard limit and the first task's soft limit. With a
			// hard limit of 4096 and an initial soft limit of 1024 the result is 1024; with a hard
			// limit of 512 it is 512. Hard limits stay as they are.
			rlim->rlim_cur = rlim->rlim_max < initrlim->rlim_cur ? rlim->rlim_max : initrlim->rlim_cur;
		}
		task_unlock(current);
	}
}

int seombri_task_alloc(struct task_struct *, unsigned long)
{
	u32 sid = current_sid();
	return avc_check(sid, sid, SECCLASS_PROCESS, PROCESS__FORK, nullptr);
}

// Copies the whole label, including the pending exec SID and the creation SIDs.
// seombri_setprocattr depends on this: it changes one field of a prepared copy and keeps the rest.
int seombri_cred_prepare(struct cred *new_, const struct cred *old, gfp_t)
{
	*seombri_cred(new_) = *seombri_cred(old);
	return 0;
}

void seombri_cred_transfer(struct cred *new_, const struct cred *old) { *seombri_cred(new_) = *seombri_cred(old); }

void seombri_cred_getsecid(const struct cred *c, u32 *secid) { *secid = cred_sid(c); }

int seombri_kernel_act_as(struct cred *new_, u32 secid)
{
	struct seombri_cred_label *tsec = seombri_cred(new_);
	int rc = avc_check(current_sid(), secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE, nullptr);
	if (rc)
		return rc;
	// Written only after the check has passed, so a refusal leaves the credential as it was. The
	// creation SIDs belonged to the former subject and are cleared with it.
	tsec->sid = secid;
	tsec->new_file_sid = 0;
	tsec->new_key_sid = 0;
	tsec->new_sock_sid = 0;
	return 0;
}

// Changes only the label for new files; the credential goes on acting under its own SID.
int seombri_kernel_create_files_as(struct cred *new_, struct inode *inode)
{
	u32 isid = inode_sid_now(inode);
	int rc = avc_check(current_sid(), isid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS, nullptr);
	if (rc)
		return rc;
	seombri_cred(new_)->new_file_sid = isid;
	return 0;
}

int seombri_kernel_module_request(char *kmod_name)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_KMOD;
	ad.u.kmod_name = kmod_name;
	return avc_check(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

int seombri_kernel_load_data(int id)
{
	// Only a module loaded from memory is this module's business.
	if (id != READING_MODULE)
		return 0;
	u32 sid = current_sid();
	return avc_check(sid, sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, nullptr);
}

// With a file, the target of "module_load" is the file's own label, so a policy can limit modules
// to certain files. Without one there is no label to ask about, and the task's SID is used for
// both sides.
int seombri_kernel_read_file(struct file *file, int id)
{
	if (id != READING_MODULE)
		return 0;
	u32 sid = current_sid();
	if (!file)
		return avc_check(sid, sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, nullptr);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	struct seombri_file_label *fsec = seombri_file(file);
	// A descriptor opened under another SID needs "use" as well; one opened under the same SID
	// needs no such check.
	if (sid != fsec->sid) {
		int rc = avc_check(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	return avc_check(sid, inode_sid_now(file_inode(file)), SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, &ad);
}

int seombri_task_setpgid(struct task_struct *p, pid_t) { return current_has_perm(p, PROCESS__SETPGID); }
int seombri_task_getpgid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETPGID); }
int seombri_task_getsid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSESSION); }
void seombri_task_getsecid(struct task_struct *p, u32 *secid) { *secid = task_sid(p); }
// Nice value, I/O priority, scheduler and memory placement all use "setsched", so a policy cannot
// allow one of them and refuse another.
int seombri_task_setnice(struct task_struct *p, int) { return current_has_perm(p, PROCESS__SETSCHED); }
int seombri_task_setioprio(struct task_struct *p, int) { return current_has_perm(p, PROCESS__SETSCHED); }
int seombri_task_getioprio(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
int seombri_task_setscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }
int seombri_task_getscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
int seombri_task_movememory(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }

// Takes both sides from the credentials passed in, not from current. A call that reads and writes
// needs both permissions in one check, and flags of 0 ask for nothing.
int seombri_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags)
{
	u32 av = 0;
	if (!flags)
		return 0;
	if (flags & LSM_PRLIMIT_WRITE)
		av |= PROCESS__SETRLIMIT;
	if (flags & LSM_PRLIMIT_READ)
		av |= PROCESS__GETRLIMIT;
	return avc_check(cred_sid(cred), cred_sid(tcred), SECCLASS_PROCESS, av, nullptr);
}

int seombri_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	struct rlimit *old_rlim = p->signal->rlim + resource;
	// Only a change of the hard limit needs a permission; moving the soft limit alone passes.
	if (old_rlim->rlim_max != new_rlim->rlim_max)
		return current_has_perm(p, PROCESS__SETRLIMIT);
	return 0;
}

int seombri_task_kill(struct task_struct *p, struct kernel_siginfo *, int sig, const struct cred *cred)
{
	// A given credential is the sender; without one the signal counts as sent by current.
	u32 secid = cred ? cred_sid(cred) : current_sid();
	return avc_check(secid, task_sid(p), SECCLASS_PROCESS, signal_to_av(sig), nullptr);
}

void seombri_task_to_inode(struct task_struct *p, struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec)
		return;
	u32 sid = task_sid(p);
	// Class, SID and state change under one lock, so that code taking the same lock does not see
	// LABEL_DONE with the old SID. The task's SID is read beforehand to keep the locked part
	// short.
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = sid;
	isec->label_state = LABEL_DONE;
	spin_unlock(&isec->lock);
}

int seombri_file_alloc_security(struct file *file)
{
	struct seombri_file_label *fsec = seombri_file(file);
	u32 sid = current_sid();
	// Two roles that start out equal: sid is the opener, compared on later use of the descriptor,
	// and owner_sid is the sender of its I/O signals, which seombri_file_set_fowner can replace.
	fsec->sid = sid;
	fsec->owner_sid = sid;
	return 0;
}

// Checks again at read or write only when something has moved since the open: the caller's SID,
// the inode's SID or the policy number. A file passed to another domain, a relabel or a policy
// reload each breaks one of the equalities and leads to the full check.
int seombri_file_permission(struct file *file, int mask)
{
	if (!mask)
		return 0;
	struct inode *inode = file_inode(file);
	struct seombri_file_label *fsec = seombri_file(file);
	struct seombri_inode_label *isec = seombri_inode(inode);
	u32 sid = current_sid();
	// Nothing changed since the open checked it.
	if (isec && sid == fsec->sid && fsec->inode_sid == isec->sid &&
	    fsec->policy_seqno == avc_latest_seqno(seombri_state.avc))
		return 0;
	// The caller reports a plain write; adding MAY_APPEND makes file_mask_to_av ask for APPEND
	// instead of WRITE, in line with what the open asked for.
	if ((file->f_flags & O_APPEND) && (mask & MAY_WRITE))
		mask |= MAY_APPEND;
	return seombri_file_check(current_cred(), file, file_mask_to_av(inode->i_mode, mask));
}

int seombri_file_open(struct file *file)
{
	struct seombri_file_label *fsec = seombri_file(file);
	struct inode *inode = file_inode(file);
	inode_label_current(inode);
	fsec->inode_sid = inode_sid_now(inode);
	// Recorded before the check below. If the policy changes in between, the stored number is
	// already old and the next read or write checks again.
	fsec->policy_seqno = avc_latest_seqno(seombri_state.avc);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	// Uses the credential stored in the file, so the answer belongs to the opener.
	return seombri_inode_check(file->f_cred, inode, file_open_av(file), &ad);
}

int seombri_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	const struct cred *cred = current_cred();
	switch (cmd) {
	case FIONREAD:
	case FIBMAP:
	case FIGETBSZ:
		return seombri_file_check(cred, file, FILE__GETATTR);
	// These change only the state of the open file, so 0 is passed and just the use of the
	// descriptor is checked.
	case FIONBIO:
	case FIOASYNC:
		return seombri_file_check(cred, file, 0);
	default:
		break;
	}
	u32 sid = cred_sid(cred);
	struct seombri_file_label *fsec = seombri_file(file);
	struct inode *inode = file_inode(file);
	struct lsm_ioctlop_audit ioctl;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_IOCTL_OP;
	ad.u.op = &ioctl;
	ioctl.cmd = (u16)cmd;
	ioctl.path = file->f_path;
	// Repeats the descriptor check of seombri_file_check, since this path goes on to the
	// per-command check instead of seombri_inode_check.
	if (sid != fsec->sid) {
		int rc = avc_check(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (inode_is_private(inode))
		return 0;
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec)
		return 0;
	// Only the low 16 bits of the command take part. 0x5401 is checked as driver 0x54 and command
	// 0x01, and higher bits make no difference to the answer.
	u16 c = (u16)cmd;
	return avc_check_ioctl_access(&seombri_state, sid, isec->sid, isec->sclass, FILE__IOCTL, (u8)(c >> 8),
				      (u8)(c & 0xff), &ad);
}

int seombri_mmap_addr(unsigned long addr)
{
	// Mappings at or above the limit need no permission; only the low range, where a null pointer
	// would land, is guarded.
	if (addr >= CONFIG_LSM_MMAP_MIN_ADDR)
		return 0;
	u32 sid = current_sid();
	return avc_check(sid, sid, SECCLASS_MEMPROTECT, MEMPROTECT__MMAP_ZERO, nullptr);
}

// Shared by mmap and mprotect. "execmem" is asked when executable memory has no labelled file
// behind it or can differ from its file: an anonymous mapping, a private inode, or a private
// mapping that is also writable. A mapped file is then checked for the access its pages give.
int file_map_prot_check(struct file *file, unsigned long prot, bool shared)
{
	const struct cred *cred = current_cred();
	u32 sid = cred_sid(cred);
	if (default_noexec && (prot & PROT_EXEC) &&
	    (!file || inode_is_private(file_inode(file)) || (!shared && (prot & PROT_WRITE)))) {
		int rc = avc_check(sid, sid, SECCLASS_PROCESS, PROCESS__EXECMEM, nullptr);
		if (rc)
			return rc;
	}
	if (!file)
		return 0;
	u32 av = FILE__READ;
	// Writes to a private mapping go to copied pages and never reach the file, so they need no
	// write permission on it.
	if (shared && (prot & PROT_WRITE))
		av |= FILE__WRITE;
	if (prot & PROT_EXEC)
		av |= FILE__EXECUTE;
	return seombri_file_check(cred, file, av);
}

int seombri_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	if (file) {
		struct common_audit_data ad;
		ad.type = LSM_AUDIT_DATA_FILE;
		ad.u.file = file;
		int rc = seombri_inode_check(current_cred(), file_inode(file), FILE__MAP, &ad);
		if (rc)
			return rc;
	}
	// The kernel may apply more protection than was requested, for example execute implied by
	// read. This setting decides which of the two is checked.
	if (seombri_state.checkreqprot)
		prot = reqprot;
	return file_map_prot_check(file, prot, (flags & MAP_TYPE) == MAP_SHARED);
}

// Checks a mapping that is about to become executable by where it lies, heap first, then stack,
// then modified file pages. After that it applies the same rules as a fresh mapping.
int seombri_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	u32 sid = current_sid();
	if (seombri_state.checkreqprot)
		prot = reqprot;
	// A mapping that is already executable gains nothing new and skips this part.
	if (default_noexec && (prot & PROT_EXEC) && !(vma->vm_flags & VM_EXEC)) {
		int rc = 0;
		struct mm_struct *mm = vma->vm_mm;
		unsigned long sp = current_user_stack_pointer();
		// The heap test wants the whole mapping between start_brk and brk. The stack test below
		// only wants it to contain the initial stack address or the current stack pointer, and it
		// leaves out file mappings.
		if (vma->vm_start >= mm->start_brk && vma->vm_end <= mm->brk) {
			rc = avc_check(sid, sid, SECCLASS_PROCESS, PROCESS__EXECHEAP, nullptr);
		} else if (!vma->vm_file && ((vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) ||
					     (vma->vm_start <= sp && vma->vm_end >= sp))) {
			rc = avc_check(sid, sid, SECCLASS_PROCESS, PROCESS__EXECSTACK, nullptr);
		} else if (vma->vm_file && vma->anon_vma) {
			// A file mapping with copied-on-write pages runs modified code.
			rc = seombri_file_check(current_cred(), vma->vm_file, FILE__EXECMOD);
		}
		if (rc)
			return rc;
	}
	return file_map_prot_check(vma->vm_file, prot, vma->vm_flags & VM_SHARED);
}

int seombri_file_lock(struct file *file, unsigned int) { return seombri_file_check(current_cred(), file, FILE__LOCK); }

int seombri_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct cred *cred = current_cred();
	switch (cmd) {
	case F_SETFL:
		// An append-only open was checked for APPEND and not for WRITE. Clearing the flag would
		// allow overwriting, so the write permission is asked now.
		if ((file->f_flags & O_APPEND) && !(arg & O_APPEND))
			return seombri_file_check(cred, file, FILE__WRITE);
		return 0;
	case F_SETOWN:
	case F_SETSIG:
	case F_GETFL:
	case F_GETOWN:
	case F_GETSIG:
	case F_GETOWNER_UIDS:
		return seombri_file_check(cred, file, 0);
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
#if F_GETLK64 != F_GETLK
	// Where the 64-bit commands have the same numbers as the plain ones, these labels would be
	// duplicates and the switch would not compile.
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
#endif
		return seombri_file_check(cred, file, FILE__LOCK);
	default:
		return 0;
	}
}

void seombri_file_set_fowner(struct file *file) { seombri_file(file)->owner_sid = current_sid(); }

int seombri_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	// fown is embedded in the file, so the file can be found from its address.
	struct file *file = container_of(fown, struct file, f_owner);
	// sig is 0 when no particular signal was chosen. signal_to_av would read that as the probing
	// signal and return SIGNULL, so it is mapped to the general permission here.
	u32 av = sig ? signal_to_av(sig) : PROCESS__SIGNAL;
	return avc_check(seombri_file(file)->owner_sid, task_sid(tsk), SECCLASS_PROCESS, av, nullptr);
}

// The receiver did not open the file, so its own credential is checked for all the access that the
// open mode carries.
int seombri_file_receive(struct file *file)
{
	return seombri_file_check(current_cred(), file, open_file_to_av(file));
}


int seombri_getprocattr(struct task_struct *p, char *name, char **value)
{
	// A task may read its own attributes without a check.
	if (p != current) {
		int rc = current_has_perm(p, PROCESS__GETATTR);
		if (rc)
			return rc;
	}
	struct seombri_cred_label label;
	rcu_read_lock();
	// Copied whole inside the read section, since the credential of another task may be replaced
	// and freed; the conversion to text then works on the copy outside it.
	label = *seombri_cred(__task_cred(p));
	rcu_read_unlock();
	u32 sid;
	if (!strcmp(name, "current"))
		sid = label.sid;
	else if (!strcmp(name, "prev"))
		sid = label.old_sid;
	else if (!strcmp(name, "exec"))
		sid = label.next_exec_sid;
	else if (!strcmp(name, "fscreate"))
		sid = label.new_file_sid;
	else if (!strcmp(name, "keycreate"))
		sid = label.new_key_sid;
	else if (!strcmp(name, "sockcreate"))
		sid = label.new_sock_sid;
	else
		return -EINVAL;
	// An attribute that is not set reads as length 0, and *value is left alone.
	if (!sid)
		return 0;
	u32 len;
	int rc = security_sid_to_string(&seombri_state, sid, value, &len);
	return rc ? rc : (int)len;
}

// Works in three stages: the permission to write this attribute, the parsing of the text into a
// SID, and the change on a copy of the credential. Nothing shows until commit_creds, so a failure
// at any stage leaves the task unchanged. Success returns the full size given, newline included.
int seombri_setprocattr(const char *name, void *value, size_t size)
{
	u32 mysid = current_sid(), sid = 0, av;
	const size_t written = size;
	int rc;
	if (!strcmp(name, "exec"))
		av = PROCESS__SETEXEC;
	else if (!strcmp(name, "fscreate"))
		av = PROCESS__SETFSCREATE;
	else if (!strcmp(name, "keycreate"))
		av = PROCESS__SETKEYCREATE;
	else if (!strcmp(name, "sockcreate"))
		av = PROCESS__SETSOCKCREATE;
	else if (!strcmp(name, "current"))
		av = PROCESS__SETCURRENT;
	else
		return -EINVAL;
	rc = avc_check(mysid, mysid, SECCLASS_PROCESS, av, nullptr);
	if (rc)
		return rc;

	char *str = (char *)value;
	// Empty text or a lone newline skips the parsing and leaves sid at 0, which clears the
	// attribute; "current" refuses that further down.
	if (size && str[0] && str[0] != '\n') {
		if (str[size - 1] == '\n') {
			// Turns the newline into a terminator and shortens the length: 20 bytes ending in a
			// newline are parsed as 19.
			str[size - 1] = 0;
			size--;
		}
		rc = security_parse_context(&seombri_state, str, (u32)size, &sid, GFP_KERNEL);
		// Only "fscreate" may hold a context the loaded policy does not know, and only for a
		// caller with CAP_MAC_ADMIN. For the other attributes the parse error is returned.
		if (rc == -EINVAL && !strcmp(name, "fscreate")) {
			if (!seombri_has_mac_admin(true)) {
				// The record names the value without a trailing NUL.
				size_t audit_size = size;
				if (audit_size && str[audit_size - 1] == '\0')
					audit_size--;
				struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR);
				if (ab) {
					audit_log_format(ab, "op=fscreate invalid_context=");
					audit_log_n_untrustedstring(ab, str, audit_size);
					audit_log_end(ab);
				}
				return rc;
			}
			rc = security_parse_context_force(&seombri_state, str, (u32)size, &sid);
		}
		if (rc)
			return rc;
	}

	// From here on each failure must go through abort_change, or the copy would leak.
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	struct seombri_cred_label *tsec = seombri_cred(new_);
	if (!strcmp(name, "exec")) {
		tsec->next_exec_sid = sid;
	} else if (!strcmp(name, "fscreate")) {
		tsec->new_file_sid = sid;
	} else if (!strcmp(name, "keycreate")) {
		// The right to create keys with this label is checked when the label is set; clearing it
		// needs no check.
		if (sid) {
			rc = avc_check(mysid, sid, SECCLASS_KEY, KEY__CREATE, nullptr);
			if (rc)
				goto abort_change;
		}
		tsec->new_key_sid = sid;
	} else if (!strcmp(name, "sockcreate")) {
		tsec->new_sock_sid = sid;
	} else {
		rc = -EINVAL;
		if (!sid)
			goto abort_change;
		// Another thread of this process would keep the old domain: only a bounded step.
		if (!current_is_single_threaded()) {
			// tsec->sid still holds the old domain here, as it does for the dyntransition check;
			// it is replaced only after the last check.
			rc = security_bounded_transition(&seombri_state, tsec->sid, sid);
			if (rc) {
				rc = -EPERM;
				goto abort_change;
			}
		}
		rc = avc_check(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
		if (rc)
			goto abort_change;
		// As at exec, a tracer must also be allowed to trace the new domain.
		u32 ptsid = tracer_sid();
		if (ptsid) {
			rc = avc_check(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
			if (rc)
				goto abort_change;
		}
		tsec->sid = sid;
	}
	commit_creds(new_);
	return (int)written;
abort_change:
	abort_creds(new_);
	return rc;
}

int seombri_ismaclabel(const char *name) { return !strcmp(name, XATTR_SEOMBRI_SUFFIX); }

int seombri_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return security_sid_to_string(&seombri_state, secid, secdata, seclen);
}

int seombri_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return security_parse_context(&seombri_state, secdata, seclen, secid, GFP_KERNEL);
}

// Frees the text that seombri_secid_to_secctx handed out, so a caller must return it here once and
// not use it afterwards.
void seombri_release_secctx(char *secdata, u32) { kfree(secdata); }

// Gives a new inode starting values only. LABEL_STALE marks the SID and class as not yet settled,
// while the creator's SID is taken now because current may be another task later.
int seombri_inode_alloc_security(struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	isec->inode = inode;
	INIT_LIST_HEAD(&isec->list);
	spin_lock_init(&isec->lock);
	isec->creator_sid = current_sid();
	isec->sid = SECINITSID_UNLABELED;
	isec->sclass = SECCLASS_FILE;
	isec->label_state = LABEL_STALE;
	return 0;
}

void seombri_inode_getsecid(struct inode *inode, u32 *secid) { *secid = inode_sid_now(inode); }

// The policy-change notifier hears of every reset of the cache.
int seombri_lsm_notifier_avc_callback(u32 event)
{
	// Other events are ignored, and the return is 0 in every case, so this callback reports no
	// failure to the cache.
	if (event == AVC_EV_RESET)
		call_blocking_lsm_notifier(LSM_POLICY_CHANGE, nullptr);
	return 0;
}

// A function takes effect only through its entry here. The label, inode and network hooks have
// tables of their own, which seombri_lsm_init registers after this one.
struct security_hook_list seombri_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(ptrace_access_check, seombri_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, seombri_ptrace_traceme),
	LSM_HOOK_INIT(capget, seombri_capget),
	LSM_HOOK_INIT(capset, seombri_capset),
	LSM_HOOK_INIT(capable, seombri_capable),
	LSM_HOOK_INIT(syslog, seombri_syslog),
	LSM_HOOK_INIT(vm_enough_memory, seombri_vm_enough_memory),
	LSM_HOOK_INIT(bprm_set_creds, seombri_bprm_set_creds),
	LSM_HOOK_INIT(bprm_committing_creds, seombri_bprm_committing_creds),
	LSM_HOOK_INIT(inode_alloc_security, seombri_inode_alloc_security),
	LSM_HOOK_INIT(inode_getsecid, seombri_inode_getsecid),
	LSM_HOOK_INIT(file_permission, seombri_file_permission),
	LSM_HOOK_INIT(file_alloc_security, seombri_file_alloc_security),
	LSM_HOOK_INIT(file_ioctl, seombri_file_ioctl),
	LSM_HOOK_INIT(mmap_addr, seombri_mmap_addr),
	LSM_HOOK_INIT(mmap_file, seombri_mmap_file),
	LSM_HOOK_INIT(file_mprotect, seombri_file_mprotect),
	LSM_HOOK_INIT(file_lock, seombri_file_lock),
	LSM_HOOK_INIT(file_fcntl, seombri_file_fcntl),
	LSM_HOOK_INIT(file_set_fowner, seombri_file_set_fowner),
	LSM_HOOK_INIT(file_send_sigiotask, seombri_file_send_sigiotask),
	LSM_HOOK_INIT(file_receive, seombri_file_receive),
	LSM_HOOK_INIT(file_open, seombri_file_open),
	LSM_HOOK_INIT(task_alloc, seombri_task_alloc),
	LSM_HOOK_INIT(cred_prepare, seombri_cred_prepare),
	LSM_HOOK_INIT(cred_transfer, seombri_cred_transfer),
	LSM_HOOK_INIT(cred_getsecid, seombri_cred_getsecid),
	LSM_HOOK_INIT(kernel_act_as, seombri_kernel_act_as),
	LSM_HOOK_INIT(kernel_create_files_as, seombri_kernel_create_files_as),
	LSM_HOOK_INIT(kernel_load_data, seombri_kernel_load_data),
	LSM_HOOK_INIT(kernel_read_file, seombri_kernel_read_file),
	LSM_HOOK_INIT(kernel_module_request, seombri_kernel_module_request),
	LSM_HOOK_INIT(task_setpgid, seombri_task_setpgid),
	LSM_HOOK_INIT(task_getpgid, seombri_task_getpgid),
	LSM_HOOK_INIT(task_getsid, seombri_task_getsid),
	LSM_HOOK_INIT(task_getsecid, seombri_task_getsecid),
	LSM_HOOK_INIT(task_setnice, seombri_task_setnice),
	LSM_HOOK_INIT(task_setioprio, seombri_task_setioprio),
	LSM_HOOK_INIT(task_getioprio, seombri_task_getioprio),
	LSM_HOOK_INIT(task_prlimit, seombri_task_prlimit),
	LSM_HOOK_INIT(task_setrlimit, seombri_task_setrlimit),
	LSM_HOOK_INIT(task_setscheduler, seombri_task_setscheduler),
	LSM_HOOK_INIT(task_getscheduler, seombri_task_getscheduler),
	LSM_HOOK_INIT(task_movememory, seombri_task_movememory),
	LSM_HOOK_INIT(task_kill, seombri_task_kill),
	LSM_HOOK_INIT(task_to_inode, seombri_task_to_inode),
	LSM_HOOK_INIT(getprocattr, seombri_getprocattr),
	LSM_HOOK_INIT(setprocattr, seombri_setprocattr),
	LSM_HOOK_INIT(ismaclabel, seombri_ismaclabel),
	LSM_HOOK_INIT(secid_to_secctx, seombri_secid_to_secctx),
	LSM_HOOK_INIT(secctx_to_secid, seombri_secctx_to_secid),
	LSM_HOOK_INIT(release_secctx, seombri_release_secctx),
	LSM_HOOK_INIT(audit_rule_init, seombri_audit_rule_create),
	LSM_HOOK_INIT(audit_rule_known, seombri_audit_rule_known),
	LSM_HOOK_INIT(audit_rule_match, seombri_audit_rule_match),
	LSM_HOOK_INIT(audit_rule_free, seombri_audit_rule_free),
};

} // namespace

struct seombri_module_state seombri_state;
// Tells the framework how much room to set aside in each object; accessors such as seombri_cred
// find the labels there. The task size is 0 because a task's label lives in its credential.
struct lsm_blob_sizes seombri_blob_sizes __ro_after_init = {
	.lbs_cred = sizeof(struct seombri_cred_label),
	.lbs_file = sizeof(struct seombri_file_label),
	.lbs_inode = sizeof(struct seombri_inode_label),
	.lbs_ipc = sizeof(struct seombri_ipc_label),
	.lbs_msg_msg = sizeof(struct seombri_msg_label),
	.lbs_task = 0,
};
int seombri_enabled_boot __initdata = 1;
int seombri_enforcing_boot;
int seombri_checkreqprot_boot;
bool default_noexec __ro_after_init;

// A mode with an unknown type is treated as a regular file, so the result is always a valid class.
u16 inode_mode_to_security_class(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFSOCK:
		return SECCLASS_SOCK_FILE;
	case S_IFLNK:
		return SECCLASS_LNK_FILE;
	case S_IFREG:
		return SECCLASS_FILE;
	case S_IFBLK:
		return SECCLASS_BLK_FILE;
	case S_IFDIR:
		return SECCLASS_DIR;
	case S_IFCHR:
		return SECCLASS_CHR_FILE;
	case S_IFIFO:
		return SECCLASS_FIFO_FILE;
	}
	return SECCLASS_FILE;
}

// Private inodes are let through before their label is touched. For others inode_label_current
// supplies the label, and an inode without one is allowed.
int seombri_inode_check(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *adp)
{
	if (inode_is_private(inode))
		return 0;
	struct seombri_inode_label *isec = inode_label_current(inode);
	if (!isec)
		return 0;
	return avc_check(cred_sid(cred), isec->sid, isec->sclass, perms, adp);
}

// Two questions in order: may the caller use a descriptor opened under another SID, and may it
// access the inode. With av 0 only the first is asked, which the ioctl and fcntl hooks use for
// harmless commands.
int seombri_file_check(const struct cred *cred, struct file *file, u32 av)
{
	struct seombri_file_label *fsec = seombri_file(file);
	struct inode *inode = file_inode(file);
	u32 sid = cred_sid(cred);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	if (sid != fsec->sid) {
		int rc = avc_check(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (!av)
		return 0;
	return seombri_inode_check(cred, inode, av, &ad);
}

bool seombri_has_mac_admin(bool audit)
{
	const struct cred *cred = current_cred();
	unsigned int opts = audit ? CAP_OPT_NONE : CAP_OPT_NOAUDIT;
	// Both must agree: the ordinary capability check, which returns 0 when the capability is held,
	// and then the policy. The same option goes to both, so a silent query stays silent
	// throughout.
	if (cap_capable(cred, &init_user_ns, CAP_MAC_ADMIN, opts))
		return false;
	return cred_has_capability(cred, CAP_MAC_ADMIN, opts) == 0;
}

int seombri_lsm_init(void)
{
	pr_info("SEOmbri:  Initializing.\n");
	// Must come before the boot values are stored and the security server is set up, since it
	// clears everything in the state.
	memset(&seombri_state, 0, sizeof(seombri_state));
	seombri_state.enforcing = seombri_enforcing_boot;
	seombri_state.checkreqprot = seombri_checkreqprot_boot;
	if (seombri_ss_setup(&seombri_state))
		panic("SEOmbri: could not set up the security server\n");
	seombri_avc_init(&seombri_state.avc);

	struct seombri_cred_label *tsec = seombri_cred(current_cred());
	// The boot task has gone through no exec that could label it, so it is given the kernel's SID
	// directly; tasks forked from it inherit the label.
	tsec->old_sid = tsec->sid = SECINITSID_KERNEL;
	default_noexec = !(current->personality & READ_IMPLIES_EXEC);

	avc_init();
	if (avtab_cache_init() || ebitmap_cache_init() || hashtab_cache_init())
		panic("SEOmbri: could not create the policy caches\n");

	// Registered only after the cache, the boot task's label and the policy caches are ready,
	// because a hook may be called as soon as it is added.
	security_add_hooks(seombri_hooks, ARRAY_SIZE(seombri_hooks), "seombri");
	security_add_hooks(seombri_label_hooks, seombri_label_hooks_count, "seombri");
	security_add_hooks(seombri_inode_hooks, seombri_inode_hooks_count, "seombri");
	security_add_hooks(seombri_net_hooks, seombri_net_hooks_count, "seombri");
	seo_netcache_lists_init();

	if (avc_add_callback(seo_net_avc_callback, AVC_EV_RESET))
		panic("SEOmbri: Unable to register AVC netcache callback\n");
	if (avc_add_callback(seombri_lsm_notifier_avc_callback, AVC_EV_RESET))
		panic("SEOmbri: Unable to register AVC LSM notifier callback\n");
	if (seombri_state.enforcing)
		pr_debug("SEOmbri:  Starting in enforcing mode\n");
	else
		pr_debug("SEOmbri:  Starting in permissive mode\n");
	return 0;
}

// enabled is a pointer, so the framework reads the switch when it runs and not a value fixed at
// build time.
DEFINE_LSM(seombri) = {
	.name = "seombri",
	.order = LSM_ORDER_MUTABLE,
	.flags = LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE,
	.enabled = &seombri_enabled_boot,
	.init = seombri_lsm_init,
	.blobs = &seombri_blob_sizes,
};

namespace {

// "enforcing=" and "checkreqprot=": any non-zero number is 1; text that is no number
// leaves the default.
int parse_boot_flag(const char *str, int *out)
{
	unsigned long v;
	// Base 0 accepts decimal, hexadecimal and octal: "0x10" parses as 16 and stores 1, "0" stores
	// 0.
	if (!kstrtoul(str, 0, &v))
		*out = v ? 1 : 0;
	// Returns 1 even for text that did not parse, which tells the boot code that the option has
	// been handled.
	return 1;
}

} // namespace

int seombri_enforcing_setup(char *str) { return parse_boot_flag(str, &seombri_enforcing_boot); }
int seombri_checkreqprot_setup(char *str) { return parse_boot_flag(str, &seombri_checkreqprot_boot); }

// These settings count only if they are parsed before seombri_lsm_init, which copies the two
// variables into seombri_state once.
__setup("enforcing=", seombri_enforcing_setup);
__setup("checkreqprot=", seombri_checkreqprot_setup);
