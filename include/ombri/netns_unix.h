/* The Unix-domain sockets' state in each network namespace. */
#ifndef OMBRI_NETNS_UNIX_H
#define OMBRI_NETNS_UNIX_H

struct ctl_table_header;
struct netns_unix {
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

#endif
