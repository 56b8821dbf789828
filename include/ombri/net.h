/* The socket: the protocol-independent half of an endpoint, living in an inode of sockfs and
 * wrapped by an open file whose operations forward to its family's table; the family table
 * and the in-kernel socket calls other subsystems use instead of system calls. */
#ifndef OMBRI_NET_H
#define OMBRI_NET_H

#include <ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/rcupdate.h>
#include <ombri/socket.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <uapi/ombri/socket.h>

struct file;
struct inode;
struct module;
struct net;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct sk_buff;
struct sock;
struct vm_area_struct;

/* The bound for family numbers, which run from 0 to NPROTO - 1. */
#define NPROTO AF_MAX

/* SS_FREE is 0, so a zeroed socket reads as not in use. */
typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING,
} socket_state;

/* socket.flags */
#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1
/* These are bit numbers for the atomic bit operations, not masks: SOCK_NOSPACE is bit 2, or 1 << 2
   = 4. Testing flags & SOCK_NOSPACE would look at bit 1 instead. */
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4

/* sock_wake_async's kinds. */
enum {
	SOCK_WAKE_IO,
	SOCK_WAKE_WAITD,
	SOCK_WAKE_SPACE,
	SOCK_WAKE_URG,
};

#define SOCKFS_MAGIC 0x534F434B

/* What a sleeper on the socket waits on, with the list of those to be signalled. It is embedded by
   value in struct socket and so shares the memory of the inode; a waker that gets here under RCU
   depends on that whole allocation outlasting the grace period. */
struct socket_wq {
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	unsigned long flags;
	struct rcu_head rcu;
};

struct proto_ops;

/* Joins three objects: the open file that user space holds, the protocol's own state in sk, and
   the family's operations in ops. A socket can exist without a file, since sock_alloc makes one
   and sock_alloc_file adds the file as a separate step. */
struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct file *file;
	struct sock *sk;
	const struct proto_ops *ops;
	struct socket_wq wq;
};

/* One read descriptor of in-kernel readers (read_sock). */
typedef struct {
	size_t written;
	size_t count;
	/* Either a user buffer or a private pointer of the caller, with nothing here to tell which.
	   The actor passed to read_sock must therefore be one written for the member that was filled
	   in. */
	union {
		char __user *buf;
		void *data;
	} arg;
	int error;
} read_descriptor_t;
/* Called with a packet, an offset into it and the length available there; the result says how much
   was consumed. */
typedef int (*sk_read_actor_t)(read_descriptor_t *, struct sk_buff *, unsigned int, size_t);

/* One family's implementation of the socket calls, shared by its sockets through a const pointer.
   Most members take the struct socket, but those from read_sock on, and set_peek_off, take the
   struct sock directly. */
struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags, bool kern);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
	__poll_t (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*gettstamp)(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			  unsigned int optlen);
	/* The length is a sockopt_buf here but a plain number in setsockopt, because reading an option
	   also writes back how many bytes were returned. */
	int (*getsockopt)(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			  struct sockopt_buf optlen);
	int (*compat_setsockopt)(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				 struct sockopt_buf optlen);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	int (*set_peek_off)(struct sock *sk, int val);
	int (*peek_len)(struct socket *sock);
	int (*read_sock)(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
	/* For callers that already hold the sock's lock; using sendpage or sendmsg there would try to
	   take it again. */
	int (*sendpage_locked)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*sendmsg_locked)(struct sock *sk, struct msghdr *msg, size_t size);
	int (*set_rcvlowat)(struct sock *sk, int val);
	u64 reserved[4];
};

/* What a family registers to have its sockets made. create receives a socket that is already
   allocated and has to fill in its ops and its protocol state. */
struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};

/* A socket and its inode are one allocation. */
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

static inline struct socket *SOCKET_I(struct inode *inode)
{
	/* Steps back from the inode to the record around it, which is valid only for an inode
	   allocated as part of a socket_alloc. Nothing is checked: any other inode gives a pointer to
	   unrelated memory. */
	return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}
static inline struct inode *SOCK_INODE(struct socket *socket)
{
	/* The same step the other way, so a struct socket placed on the stack or inside another record
	   must not be passed here. */
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

__BEGIN_DECLS
extern const struct file_operations sockfs_file_ops;
extern struct kmem_cache *sock_inode_cachep;
extern struct vfsmount *sock_mnt;

int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
bool sock_is_registered(int family);

int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
/* Takes no namespace, unlike __sock_create and sock_create_kern, so it uses that of the calling
   task. Kernel code working on behalf of a particular namespace has to name it through
   sock_create_kern. */
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfd_lookup(int fd, int *err);
void sock_release(struct socket *sock);

int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
/* The data lies in kernel memory, described by num pieces with len bytes in all: a 20-byte header
   and a 100-byte body make num 2 and len 120. */
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
/* optlen is a pointer because it carries the room in optval on the way in and the size of the
   result on the way out; kernel_setsockopt only needs the value. */
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int kernel_sock_shutdown(struct socket *sock, int how);
u32 kernel_sock_ip_overhead(struct sock *sk);

int sock_wake_async(struct socket_wq *wq, int how, int band);

/* These three let code that may be loaded later supply the handler for its ioctls, so the socket
   layer needs no direct reference to it. */
void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *));
void vlan_ioctl_set(int (*hook)(struct net *, void __user *));
void dlci_ioctl_set(int (*hook)(unsigned int, void __user *));

/* The "sockets: used" line of the socket statistics file. */
struct seq_file;
void socket_seq_show(struct seq_file *seq);

/* Start-up steps: the socket inode cache with the sockfs type and its internal mount, the
 * per-namespace in-use counters, the "protocols" file. */
int sock_fs_setup(void);
int sock_inuse_init(void);
int proto_proc_init(void);
__END_DECLS

#endif
