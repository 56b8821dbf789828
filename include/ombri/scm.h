/* Socket control messages of the send side parsed into a cookie (the files passed and the
 * credentials asserted), and the receive side's delivery of passed files as descriptors. */
#ifndef OMBRI_SCM_H
#define OMBRI_SCM_H

#include <ombri/socket.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

struct file;
struct pid;
struct socket;
struct user_struct;

struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

struct scm_fp_list {
	short count;
	short max;
	struct user_struct *user;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	struct pid *pid;
	struct scm_fp_list *fp;
	struct scm_creds creds;
	u32 secid;
};

__BEGIN_DECLS
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
__END_DECLS

#endif
