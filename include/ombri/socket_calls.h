/* The socket system calls' common routines, shared by the 64-bit entries and the 32-bit
 * ones, which add MSG_CMSG_COMPAT so that headers and control messages are read and
 * written in the 32-bit layout; and the 32-bit message records. */
#ifndef OMBRI_SOCKET_CALLS_H
#define OMBRI_SOCKET_CALLS_H

#include <ombri/compat.h>
#include <ombri/socket.h>
#include <ombri/time64.h>
#include <ombri/types.h>

struct scm_cookie;
struct sock;

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

struct compat_msghdr {
	compat_uptr_t msg_name;
	s32 msg_namelen;
	compat_uptr_t msg_iov;
	u32 msg_iovlen;
	compat_uptr_t msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28, "32-bit message header");

struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct compat_mmsghdr) == 32, "32-bit multi-message entry");

struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(struct compat_cmsghdr) == 12, "32-bit control-message header");

struct compat_sock_fprog {
	u16 len;
	compat_uptr_t filter;
};
static_assert(sizeof(struct compat_sock_fprog) == 8, "32-bit filter program");

/* The 32-bit multicast requests: the address follows the interface number directly. */
struct compat_group_req {
	u32 gr_interface;
	struct __kernel_sockaddr_storage gr_group;
} __attribute__((packed, aligned(4)));
struct compat_group_source_req {
	u32 gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
} __attribute__((packed, aligned(4)));
struct compat_group_filter {
	u32 gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist[1];
} __attribute__((packed, aligned(4)));
#define COMPAT_GROUP_FILTER_SIZE(n) \
	(offsetof(struct compat_group_filter, gf_slist) + (n) * sizeof(struct __kernel_sockaddr_storage))
static_assert(sizeof(struct compat_group_req) == 132 && sizeof(struct compat_group_source_req) == 260 &&
		      COMPAT_GROUP_FILTER_SIZE(0) == 140,
	      "32-bit multicast requests");

/* The native filter-program record the option code reads. */
struct sock_fprog_kern_user {
	u16 len;
	void __user *filter;
};
static_assert(sizeof(struct sock_fprog_kern_user) == 16, "filter program");

#define COMPAT_CMSG_ALIGN(len) (((len) + sizeof(s32) - 1) & ~(sizeof(s32) - 1))
#define COMPAT_CMSG_DATA(cmsg) ((void __user *)((char __user *)(cmsg) + sizeof(struct compat_cmsghdr)))
#define COMPAT_CMSG_SPACE(len) (sizeof(struct compat_cmsghdr) + COMPAT_CMSG_ALIGN(len))
#define COMPAT_CMSG_LEN(len) (sizeof(struct compat_cmsghdr) + (len))

struct file;
struct net;
__BEGIN_DECLS
/* The socket file's ioctl operations, and the bridge, VLAN and frame-relay commands. */
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int sock_hook_ioctl(struct net *net, unsigned int cmd, void __user *argp);
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
int sock_copy_addr_out(void *kaddr, int klen, void __user *uaddr, int __user *ulen);

int __sys_socket(int family, int type, int protocol);
int __sys_socketpair(int family, int type, int protocol, int __user *usockvec);
int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
int __sys_listen(int fd, int backlog);
int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags);
int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		 int addr_len);
int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		   int __user *addr_len);
int sock_fd_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
int sock_fd_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
int __sys_shutdown(int fd, int how);
long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat);
long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat);
/* The same on a socket the caller already holds (the I/O ring's message requests). */
long __sys_sendmsg_sock(struct socket *sock, struct user_msghdr __user *msg, unsigned int flags);
long __sys_recvmsg_sock(struct socket *sock, struct user_msghdr __user *msg, unsigned int flags);
int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   bool forbid_cmsg_compat);
int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct __kernel_timespec __user *timeout, struct old_timespec32 __user *timeout32);

/* The 32-bit layouts. */
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg, struct sockaddr __user **save_addr,
		      struct iovec **iov);
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data);
void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_cookie *scm);
int compat_setsockopt_call(int fd, int level, int optname, char __user *optval, int optlen);
int compat_getsockopt_call(int fd, int level, int optname, char __user *optval, int __user *optlen);
/* The multiplexed entry of 32-bit callers: call 1 to 20 with its arguments as 32-bit words. */
long compat_socketcall(int call, u32 __user *args);

/* The multicast group options, whose 32-bit records lack the padding after the interface:
 * translated into native records in kernel memory and handed to the protocol's own option
 * handler. */
typedef int (*compat_mc_set_fn)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				unsigned int optlen);
typedef int (*compat_mc_get_fn)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				struct sockopt_buf optlen);
int compat_mc_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen,
			 compat_mc_set_fn setsockopt);
int compat_mc_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			 struct sockopt_buf optlen, compat_mc_get_fn getsockopt);
__END_DECLS

#endif
