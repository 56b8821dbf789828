/* Kernel-side message records: the message a send or receive works on (msghdr), the user's
 * header layout, the walk over control messages, and the record through which option code
 * reads and writes a value that lies either in user or in kernel memory. */
#ifndef OMBRI_SOCKET_H
#define OMBRI_SOCKET_H

#include <ombri/compiler.h>
#include <ombri/string.h>
#include <ombri/types.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/socket.h>

struct file;
struct sock;
struct socket;
struct kiocb;

/* One message in flight through a send or a receive. Send paths hold the control data in
 * kernel memory (the system call copied it in); receive paths write control messages
 * straight to the user's buffer. */
struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iov_iter msg_iter;
	union {
		void *msg_control;
		void __user *msg_control_user;
	};
	size_t msg_controllen;
	unsigned int msg_flags;
	struct kiocb *msg_iocb;
};

struct user_msghdr {
	void __user *msg_name;
	int msg_namelen;
	struct iovec __user *msg_iov;
	size_t msg_iovlen;
	void __user *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(struct user_msghdr) == 56, "user message header");

struct mmsghdr {
	struct user_msghdr msg_hdr;
	unsigned int msg_len;
};
static_assert(sizeof(struct mmsghdr) == 64, "multi-message entry");

/* The first control message of a buffer, and the one after `cmsg`, or NULL where the next
 * header would not fit. */
static inline struct cmsghdr *__cmsg_firsthdr(void *ctl, size_t len)
{
	return len >= sizeof(struct cmsghdr) ? (struct cmsghdr *)ctl : nullptr;
}
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
	struct cmsghdr *next = (struct cmsghdr *)((char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));
	// Measured from the buffer's start so that a huge cmsg_len cannot wrap the pointer.
	unsigned long used = (unsigned long)((char *)cmsg - (char *)ctl);
	if (CMSG_ALIGN(cmsg->cmsg_len) < cmsg->cmsg_len || CMSG_ALIGN(cmsg->cmsg_len) > size - used ||
	    size - used - CMSG_ALIGN(cmsg->cmsg_len) < sizeof(struct cmsghdr))
		return nullptr;
	return next;
}
static inline struct cmsghdr *cmsg_firsthdr(struct msghdr *msg)
{
	return __cmsg_firsthdr(msg->msg_control, msg->msg_controllen);
}
static inline struct cmsghdr *cmsg_nxthdr(struct msghdr *msg, struct cmsghdr *cmsg)
{
	return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}
/* Well formed: at least a header, and not past the control buffer's end. */
static inline bool cmsg_ok(const struct msghdr *msg, const struct cmsghdr *cmsg)
{
	unsigned long used = (unsigned long)((const char *)cmsg - (const char *)msg->msg_control);
	return cmsg->cmsg_len >= sizeof(struct cmsghdr) && used <= msg->msg_controllen &&
	       cmsg->cmsg_len <= msg->msg_controllen - used;
}
#define for_each_cmsghdr(cmsg, msg) for (cmsg = cmsg_firsthdr(msg); cmsg; cmsg = cmsg_nxthdr(msg, cmsg))

/* An option value: user memory for system calls, kernel memory for kernel_setsockopt and
 * kernel_getsockopt, so kernel callers never widen the user-copy limit. */
struct sockopt_buf {
	union {
		void __user *user;
		void *kernel;
	};
	bool is_kernel;
};
static inline struct sockopt_buf sockopt_user(void __user *p) { return {{.user = p}, false}; }
static inline struct sockopt_buf sockopt_kernel(void *p) { return {{.kernel = p}, true}; }
static inline struct sockopt_buf sockopt_advance(struct sockopt_buf b, size_t n)
{
	if (b.is_kernel)
		b.kernel = (char *)b.kernel + n;
	else
		b.user = (char __user *)b.user + n;
	return b;
}
/* 0 or -EFAULT. */
static inline int sockopt_read(void *dst, struct sockopt_buf src, size_t size)
{
	if (src.is_kernel) {
		memcpy(dst, src.kernel, size);
		return 0;
	}
	return copy_from_user(dst, src.user, size) ? -EFAULT : 0;
}
static inline int sockopt_write(struct sockopt_buf dst, const void *src, size_t size)
{
	if (dst.is_kernel) {
		memcpy(dst.kernel, src, size);
		return 0;
	}
	return copy_to_user(dst.user, src, size) ? -EFAULT : 0;
}

static inline size_t msg_data_left(const struct msghdr *msg) { return iov_iter_count(&msg->msg_iter); }

struct timespec64;
__BEGIN_DECLS
/* Puts the three timestamps (software, unused, raw hardware) as one timestamping message:
 * 64-bit seconds for the _NEW form, the native timespec for the old one. */
void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct timespec64 *tss);
void put_cmsg_scm_timestamping(struct msghdr *msg, const struct timespec64 *tss);
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);
__END_DECLS

#endif
