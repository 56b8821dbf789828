// Control messages of the socket level: parsing a send's descriptors and credentials into a
// cookie, appending control messages to a receive's buffer, the timestamping messages, and
// installing passed files as the receiver's descriptors.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/pid.h>
#include <ombri/sched_user.h>
#include <ombri/scm.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/socket_calls.h>
#include <ombri/time64.h>
#include <ombri/user_namespace.h>

namespace {

// A sender without capabilities may claim only its own process id and any of its real, effective
// or saved user and group ids. An id with no mapping in its user namespace gives -EINVAL, a
// refused claim -EPERM.
int scm_check_creds(struct ucred *creds)
{
	const struct cred *cred = current_cred();
	kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	kgid_t gid = make_kgid(cred->user_ns, creds->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	// Process-id namespaces all belong to the initial user namespace here.
	if ((creds->pid == (u32)task_tgid_vnr(current) || ns_capable(&init_user_ns, CAP_SYS_ADMIN)) &&
	    ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
	     ns_capable(&init_user_ns, CAP_SETUID)) &&
	    ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
	     ns_capable(&init_user_ns, CAP_SETGID)))
		return 0;
	return -EPERM;
}

// Appends the message's descriptors to the list in *fplp, allocating it on first need, and returns
// how many were added. On failure the list stays with the caller, and __scm_send's error path
// destroys it.
int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	int *fdp = (int *)CMSG_DATA(cmsg);
	struct scm_fp_list *fpl = *fplp;
	// A length below a header's has been refused already; past it, whole descriptors.
	long num = (long)((cmsg->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int));
	// With a 16-byte header, a length of 28 gives (28 - 16) / 4 = 3 descriptors. A bare header
	// gives 0 and succeeds without allocating a list.
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	if (!fpl) {
		fpl = (struct scm_fp_list *)kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		// kmalloc leaves the memory unset, and the owner may have to destroy the list if the first
		// lookup below fails, so count and user must be valid by then.
		fpl->count = 0;
		fpl->max = SCM_MAX_FD;
		fpl->user = nullptr;
	}
	// One send may carry several SCM_RIGHTS messages that fill the same list, so the limit is
	// checked against the running total as well.
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	struct file **fpp = &fpl->fp[fpl->count];
	for (long i = 0; i < num; i++) {
		int fd = fdp[i];
		struct file *file;
		if (fd < 0 || !(file = fget_raw((unsigned int)fd)))
			return -EBADF;
		*fpp++ = file;
		// Raised only once the slot holds a file, so if a later descriptor is bad, __scm_destroy
		// puts exactly the references taken so far.
		fpl->count++;
	}
	// The list holds one reference on the sending user however many messages add to it;
	// __scm_destroy drops it.
	if (!fpl->user)
		fpl->user = get_uid(current_user());
	return (int)num;
}

} // namespace

void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;
	if (!fpl)
		return;
	// Cleared before anything is released, so a second call on the same cookie finds no list and
	// returns.
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	if (fpl->user)
		free_uid(fpl->user);
	kfree(fpl);
}
EXPORT_SYMBOL(__scm_destroy);

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	struct cmsghdr *cmsg;
	int err;
	for_each_cmsghdr(cmsg, msg) {
		// Reset on each pass because the previous message left a count or zero here, and several
		// checks below jump to error without setting a code.
		err = -EINVAL;
		if (!cmsg_ok(msg, cmsg))
			goto error;
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			if (!sock->ops || sock->ops->family != PF_UNIX)
				goto error;
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			struct ucred creds;
			memcpy(&creds, CMSG_DATA(cmsg), sizeof(struct ucred));
			err = scm_check_creds(&creds);
			if (err)
				goto error;
			p->creds.pid = creds.pid;
			// A new pid reference is looked up only when the cookie's pid differs from the claimed
			// one. The old reference is put after the lookup succeeds; if it fails, the error path
			// puts it.
			if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
				err = -ESRCH;
				struct pid *pid = find_get_pid((pid_t)creds.pid);
				if (!pid)
					goto error;
				put_pid(p->pid);
				p->pid = pid;
			}
			// The lookup above may have left -ESRCH here, while an unmapped id must report
			// -EINVAL.
			err = -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), creds.uid);
			kgid_t gid = make_kgid(current_user_ns(), creds.gid);
			if (!uid_valid(uid) || !gid_valid(gid))
				goto error;
			p->creds.uid = uid;
			p->creds.gid = gid;
			break;
		}
		default:
			goto error;
		}
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
error:
	put_pid(p->pid);
	p->pid = nullptr;
	__scm_destroy(p);
	return err;
}
EXPORT_SYMBOL(__scm_send);

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	if (!fpl)
		return nullptr;
	// Only the used entries are allocated and copied, so a list of 2 files takes the fixed fields
	// plus two pointers.
	size_t size = offsetof(struct scm_fp_list, fp[fpl->count]);
	struct scm_fp_list *new_fpl = (struct scm_fp_list *)kmalloc(size, GFP_KERNEL);
	if (new_fpl) {
		memcpy((void *)new_fpl, fpl, size);
		// The memcpy duplicated bare pointers. Each copy needs its own reference, since both lists
		// are destroyed independently.
		for (int i = fpl->count - 1; i >= 0; i--)
			get_file(fpl->fp[i]);
		// The copy has no spare slots, so max must shrink to count; scm_fp_copy would then refuse
		// to append to it.
		new_fpl->max = new_fpl->count;
		new_fpl->user = get_uid(fpl->user);
	}
	return new_fpl;
}
EXPORT_SYMBOL(scm_fp_dup);

// Writes one control message at the receiver's cursor and moves the cursor past it. A missing or
// short buffer is no error: MSG_CTRUNC is set and 0 returned. Only a faulting copy gives -EFAULT.
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;
	struct cmsghdr cmhdr;
	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);
	if (!cm || msg->msg_controllen < sizeof(*cm))
		goto efault_trunc;
	{
		size_t cmlen = CMSG_LEN((size_t)len);
		// With a 16-byte header, 4 bytes of data need 20. If 18 remain, the message is cut to 18,
		// 2 data bytes are copied and the flag is raised.
		if (msg->msg_controllen < cmlen) {
			msg->msg_flags |= MSG_CTRUNC;
			cmlen = msg->msg_controllen;
		}
		cmhdr.cmsg_level = level;
		cmhdr.cmsg_type = type;
		cmhdr.cmsg_len = cmlen;
		if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
			return -EFAULT;
		if (copy_to_user(CMSG_DATA(cm), data, cmlen - sizeof(struct cmsghdr)))
			return -EFAULT;
		// The cursor advances by the aligned size, 24 for 4 bytes of data on 64-bit, so the next
		// header is aligned. It is capped because the last message may lack room for its padding,
		// and the unsigned length must not wrap.
		cmlen = CMSG_SPACE((size_t)len);
		if (msg->msg_controllen < cmlen)
			cmlen = msg->msg_controllen;
		msg->msg_control_user = (char __user *)msg->msg_control_user + cmlen;
		msg->msg_controllen -= cmlen;
		return 0;
	}
efault_trunc:
	msg->msg_flags |= MSG_CTRUNC;
	return 0;
}
EXPORT_SYMBOL(put_cmsg);

// The caller's array must hold three entries, as all are read.
void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct timespec64 *tss)
{
	struct scm_timestamping64 tss64 = {};
	for (int i = 0; i < 3; i++) {
		tss64.ts[i].tv_sec = tss[i].tv_sec;
		tss64.ts[i].tv_nsec = tss[i].tv_nsec;
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(tss64), &tss64);
}
EXPORT_SYMBOL(put_cmsg_scm_timestamping64);

void put_cmsg_scm_timestamping(struct msghdr *msg, const struct timespec64 *tss)
{
	struct scm_timestamping tss_out = {};
	for (int i = 0; i < 3; i++) {
		tss_out.ts[i].tv_sec = (long)tss[i].tv_sec;
		tss_out.ts[i].tv_nsec = tss[i].tv_nsec;
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(tss_out), &tss_out);
}
EXPORT_SYMBOL(put_cmsg_scm_timestamping);

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control_user;
	int fdmax = 0;
	int fdnum = scm->fp->count;
	struct file **fp = scm->fp->fp;
	int __user *cmfptr;
	int err = 0, i;
	unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;

	if (msg->msg_flags & MSG_CMSG_COMPAT) {
		scm_detach_fds_compat(msg, scm);
		return;
	}
	// The guard keeps the unsigned subtraction from wrapping; without room beyond a header, fdmax
	// stays 0 and no file is installed.
	if (msg->msg_controllen > sizeof(struct cmsghdr))
		fdmax = (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
	if (fdnum < fdmax)
		fdmax = fdnum;

	for (i = 0, cmfptr = (int __user *)CMSG_DATA(cm); i < fdmax; i++, cmfptr++) {
		err = security_file_receive(fp[i]);
		if (err)
			break;
		// The number is reserved, then written to the receiver, and the file is installed last.
		// Until installation a failed write can be undone with put_unused_fd; afterwards other
		// threads could already be using the descriptor.
		err = get_unused_fd_flags(o_flags);
		if (err < 0)
			break;
		int new_fd = err;
		err = put_user(new_fd, cmfptr);
		if (err) {
			put_unused_fd((unsigned int)new_fd);
			break;
		}
		// The descriptor holds a reference of its own; the list's goes below.
		fd_install((unsigned int)new_fd, get_file(fp[i]));
	}

	if (i > 0) {
		size_t cmlen = CMSG_LEN((size_t)i * sizeof(int));
		struct cmsghdr hdr;
		hdr.cmsg_level = SOL_SOCKET;
		hdr.cmsg_type = SCM_RIGHTS;
		hdr.cmsg_len = cmlen;
		err = copy_to_user(cm, &hdr, sizeof(hdr)) ? -EFAULT : 0;
		if (!err) {
			cmlen = CMSG_SPACE((size_t)i * sizeof(int));
			if (msg->msg_controllen < cmlen)
				cmlen = msg->msg_controllen;
			msg->msg_control_user = (char __user *)msg->msg_control_user + cmlen;
			msg->msg_controllen -= cmlen;
		}
	}
	// Three files and a 24-byte buffer give fdmax = (24 - 16) / 4 = 2, so two are installed and
	// the flag tells the receiver that one was lost.
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	// The list goes whether or not every file was delivered; undelivered files lose the reference
	// that was in flight.
	__scm_destroy(scm);
}
EXPORT_SYMBOL(scm_detach_fds);
