// Credentials and passed files on Unix-domain packets: the send's cookie, its credentials
// and files attached to a buffer, files in flight while only a buffer holds them, and their
// delivery to the receiver.
#include "unix_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/resource.h>

/* ---- the cookie ---- */

int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
	memset(scm, 0, sizeof(*scm));
	scm->pid = get_pid(task_tgid(current));
	scm->creds.pid = (u32)task_tgid_vnr(current);
	scm->creds.uid = current_uid();
	scm->creds.gid = current_gid();
	if (msg->msg_controllen <= 0)
		return 0;
	// __scm_send drops the pid and the files on failure.
	return __scm_send(sock, msg, scm);
}

void unix_scm_destroy(struct scm_cookie *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->fp)
		__scm_destroy(scm);
}

int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	UNIXCB(skb).pid = get_pid(scm->pid);
	UNIXCB(skb).uid = scm->creds.uid;
	UNIXCB(skb).gid = scm->creds.gid;
	UNIXCB(skb).fp = nullptr;
	UNIXCB(skb).secid = scm->secid;
	UNIXCB(skb).consumed = 0;
	int err = 0;
	if (scm->fp && send_fds)
		err = unix_attach_fds(scm, skb);
	skb->destructor = unix_destruct_scm;
	return err;
}

// A receiver that asked for credentials gets them even from a sender that did not.
void unix_maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other)
{
	if (UNIXCB(skb).pid)
		return;
	if (test_bit(SOCK_PASSCRED, &sk->sk_socket->flags) ||
	    (other->sk_socket && test_bit(SOCK_PASSCRED, &other->sk_socket->flags))) {
		UNIXCB(skb).pid = get_pid(task_tgid(current));
		UNIXCB(skb).uid = current_uid();
		UNIXCB(skb).gid = current_gid();
	}
}

bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm)
{
	const struct unix_skb_parms *u = &UNIXCB(skb);
	return u->pid == scm->pid && uid_eq(u->uid, scm->creds.uid) && gid_eq(u->gid, scm->creds.gid) &&
	       u->secid == scm->secid;
}

void unix_scm_stat_from_skb(struct scm_cookie *scm, struct sk_buff *skb)
{
	put_pid(scm->pid);
	scm->pid = get_pid(UNIXCB(skb).pid);
	scm->creds.pid = scm->pid ? (u32)pid_vnr(scm->pid) : 0;
	scm->creds.uid = UNIXCB(skb).uid;
	scm->creds.gid = UNIXCB(skb).gid;
	scm->secid = UNIXCB(skb).secid;
}

void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	if (!msg->msg_control_user) {
		if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		unix_scm_destroy(scm);
		return;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags) && scm->pid) {
		struct user_namespace *current_ns = current_user_ns();
		struct ucred ucreds = {
			.pid = (u32)pid_vnr(scm->pid),
			.uid = from_kuid_munged(current_ns, scm->creds.uid),
			.gid = from_kgid_munged(current_ns, scm->creds.gid),
		};
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
	}
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->fp)
		scm_detach_fds(msg, scm);
}

/* ---- files in flight ---- */

unsigned int unix_tot_inflight;
DEFINE_SPINLOCK(unix_gc_lock);
LIST_HEAD(gc_inflight_list);

struct sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (S_ISSOCK(inode->i_mode) && !(filp->f_mode & FMODE_PATH)) {
		struct socket *sock = SOCKET_I(inode);
		struct sock *s = sock->sk;
		if (s && sock->ops && sock->ops->family == PF_UNIX)
			return s;
		return nullptr;
	}
	return io_uring_get_socket(filp);
}

void unix_inflight(struct user_struct *user, struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	spin_lock(&unix_gc_lock);
	if (s) {
		struct unix_sock *u = unix_sk(s);
		if (atomic_long_inc_return(&u->inflight) == 1) {
			BUG_ON(!list_empty(&u->link));
			list_add_tail(&u->link, &gc_inflight_list);
		} else {
			BUG_ON(list_empty(&u->link));
		}
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + 1);
	}
	user->unix_inflight++;
	spin_unlock(&unix_gc_lock);
}

void unix_notinflight(struct user_struct *user, struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	spin_lock(&unix_gc_lock);
	if (s) {
		struct unix_sock *u = unix_sk(s);
		BUG_ON(!atomic_long_read(&u->inflight));
		BUG_ON(list_empty(&u->link));
		if (atomic_long_dec_and_test(&u->inflight))
			list_del_init(&u->link);
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - 1);
	}
	user->unix_inflight--;
	spin_unlock(&unix_gc_lock);
}

namespace {

// More files in flight than the sender may have open, unless it is allowed past limits.
bool too_many_unix_fds(struct task_struct *p)
{
	struct user_struct *user = current_user();
	if (unlikely(user->unix_inflight > task_rlimit(p, RLIMIT_NOFILE)))
		return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
	return false;
}

} // namespace

int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	if (too_many_unix_fds(current))
		return -ETOOMANYREFS;
	// The buffer owns its files from here on, even before it is queued.
	UNIXCB(skb).fp = scm_fp_dup(scm->fp);
	if (!UNIXCB(skb).fp)
		return -ENOMEM;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_inflight(scm->fp->user, scm->fp->fp[i]);
	return 0;
}

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = UNIXCB(skb).fp;
	UNIXCB(skb).fp = nullptr;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->user, scm->fp->fp[i]);
}

void unix_peek_files(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = scm_fp_dup(UNIXCB(skb).fp);
	// A collection that is selecting and marking its candidates ends that phase before the
	// peeked files can become descriptors: otherwise it could count a socket as reachable
	// only from flight while a descriptor to it is being installed.
	spin_lock(&unix_gc_lock);
	spin_unlock(&unix_gc_lock);
}

void unix_destruct_scm(struct sk_buff *skb)
{
	struct scm_cookie scm;
	memset(&scm, 0, sizeof(scm));
	scm.pid = UNIXCB(skb).pid;
	if (UNIXCB(skb).fp)
		unix_detach_fds(&scm, skb);
	unix_scm_destroy(&scm);
	sock_wfree(skb);
}
