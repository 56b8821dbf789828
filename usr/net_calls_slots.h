/* The result slots of the network namespace program and the kernel suite that reads them. */
#ifndef USR_NET_CALLS_SLOTS_H
#define USR_NET_CALLS_SLOTS_H

enum {
	NC_DONE = 0,
	NC_MOUNT = 1,	      /* proc mounted (or already there) */
	NC_INUM_BEFORE = 2,   /* the number of /proc/self/ns/net */
	NC_OLD_FD = 3,	      /* 1 when the namespace file opened */
	NC_CHILD_UNSHARE = 4, /* a child's unshare(CLONE_NEWNET) */
	NC_CHILD_INUM = 5,    /* the child's new number */
	NC_CHILD_LINK = 6,    /* 1 when /proc/net reads "self/net" in the child */
	NC_CHILD_STAT = 7,    /* 1 when /proc/net lists "stat" in the child */
	NC_CHILD_WRITE = 8,   /* writing "128" to somaxconn inside */
	NC_CHILD_READ = 9,    /* 1 when it reads "128\n" back inside */
	NC_CHILD_SETNS = 10,  /* setns back through the descriptor opened before the unshare */
	NC_CHILD_BACK = 11,   /* 1 when the number is the first one again */
	NC_CHILD_STATUS = 12, /* the child's wait status */
	NC_PARENT_READ = 13,  /* 1 when the parent reads "4096\n" meanwhile */
	NC_BAD_FILE = 14,     /* setns with a descriptor of a file that is no namespace */
	NC_BAD_TYPE = 15,     /* setns with nstype 0x1 */
	NC_BAD_FD = 16,	      /* setns with a closed descriptor */
	NC_UNTOUCHED = 17,    /* 1 when the namespace is still the first one afterwards */
	NC_MANY = 18,	      /* children of the 200 that made a namespace */
	NC_FIRST_INUM = 19,   /* the number the first of them got */
	NC_REUSED = 20,	      /* 1 once a new namespace gets that number or a lower one again */
	NC_SETUID = 21,
	NC_UNPRIV_UNSHARE = 22, /* unshare(CLONE_NEWNET) without CAP_SYS_ADMIN */
	NC_SYSCTL_BAD = 23,	/* writes of "-1", "4294967296" and "12abc" to somaxconn refused */
	NC_SYSCTL_KEPT = 24,	/* 1 when it still reads "4096\n" */
	NC_LAST_INUM = 25,	/* the number the latest child got */
	NC_LIMIT = 26,		/* writing max_net_namespaces, then putting it back */
	NC_LIMIT_BACK = 27,
	NC_CLONE = 28, /* the wait status of a child made by clone with CLONE_NEWNET: 0 when its
			* namespace was a new one */
};

#endif
