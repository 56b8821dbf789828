// The kernel's class vocabulary: every class the hooks ask about with its permissions in
// bit order, the names of the initial SIDs and the classes labelled like their creator.
#include "seombri.h"

#include <ombri/string.h>

// Expands to 25 names with no comma at the end, so an entry can add its own after them. They take
// bits 0 to 24; the file class goes on with "execute_no_trans" at bit 25 and "entrypoint" at 26,
// and dir ends with "rmdir" at 29. A name added here would therefore move the extra permissions of
// both classes.
#define FILE_PERMS                                                                                              \
	"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto", "append", "map", \
		"unlink", "link", "rename", "execute", "quotaon", "mounton", "audit_access", "open", "execmod",         \
		"watch", "watch_mount", "watch_sb", "watch_with_perm", "watch_reads"
// 21 names, bits 0 to 20, the first 11 in the same places as in FILE_PERMS. What follows depends
// on the class: bit 21 is "node_bind" for tcp_socket but "connectto" for unix_stream_socket, so a
// permission mask means nothing without its class.
#define SOCK_PERMS                                                                                              \
	"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto", "append", "map", \
		"bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom", "sendto", "name_bind"
// Bits 0 to 8; bit 9 is then "enqueue" for msgq and "lock" for shm.
#define IPC_PERMS "create", "destroy", "getattr", "setattr", "read", "write", "associate", "unix_read", "unix_write"
// The order must follow the capability numbers, because cred_has_capability makes its mask from
// the number alone: "sys_admin" stands at position 21 and so has mask 0x200000. The 32 names fill
// a u32 completely, which is why later capabilities need a second class.
#define CAP_PERMS                                                                                                  \
	"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid", "setpcap",        \
		"ombri_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw", "ipc_lock", "ipc_owner", \
		"sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice", \
		"sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write", "audit_control", "setfcap"
// Capabilities from 32 on, counted from bit 0 again: "mac_admin" is capability 33 and has bit 1
// here.
#define CAP2_PERMS "mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend", "audit_read"

// Class numbers start at 1, so the entry at index i describes class i + 1: "security" is 1,
// "process" is 2. Inserting an entry renumbers every class after it, and moving a permission
// changes its bit; both must stay in step with the constants the hooks use. A null ends each
// permission list and a null name ends the table, so the capability entry needs room for 33
// pointers.
extern "C" const struct security_class_mapping secclass_map[] = {
	{"security",
	 {"compute_av", "compute_create", "compute_member", "check_context", "load_policy", "compute_relabel",
	  "compute_user", "setenforce", "setbool", "setsecparam", "setcheckreqprot", "read_policy", "validate_trans",
	  nullptr}},
	{"process",
	 {"fork",      "transition", "sigchld",   "sigkill",     "sigstop",    "signull",   "signal",
	  "ptrace",    "getsched",   "setsched",  "getsession",  "getpgid",    "setpgid",   "getcap",
	  "setcap",    "share",      "getattr",   "setexec",     "setfscreate", "noatsecure", "siginh",
	  "setrlimit", "rlimitinh",  "dyntransition", "setcurrent", "execmem",  "execstack", "execheap",
	  "setkeycreate", "setsockcreate", "getrlimit", nullptr}},
	{"process2", {"nnp_transition", "nosuid_transition", nullptr}},
	{"system", {"ipc_info", "syslog_read", "syslog_mod", "syslog_console", "module_request", "module_load", nullptr}},
	{"capability", {CAP_PERMS, nullptr}},
	{"filesystem",
	 {"mount", "remount", "unmount", "getattr", "relabelfrom", "relabelto", "associate", "quotamod", "quotaget",
	  "watch", nullptr}},
	{"file", {FILE_PERMS, "execute_no_trans", "entrypoint", nullptr}},
	{"dir", {FILE_PERMS, "add_name", "remove_name", "reparent", "search", "rmdir", nullptr}},
	{"fd", {"use", nullptr}},
	{"lnk_file", {FILE_PERMS, nullptr}},
	{"chr_file", {FILE_PERMS, nullptr}},
	{"blk_file", {FILE_PERMS, nullptr}},
	{"sock_file", {FILE_PERMS, nullptr}},
	{"fifo_file", {FILE_PERMS, nullptr}},
	{"socket", {SOCK_PERMS, nullptr}},
	{"tcp_socket", {SOCK_PERMS, "node_bind", "name_connect", nullptr}},
	{"udp_socket", {SOCK_PERMS, "node_bind", nullptr}},
	{"rawip_socket", {SOCK_PERMS, "node_bind", nullptr}},
	{"node", {"recvfrom", "sendto", nullptr}},
	{"netif", {"ingress", "egress", nullptr}},
	{"netlink_socket", {SOCK_PERMS, nullptr}},
	{"packet_socket", {SOCK_PERMS, nullptr}},
	{"key_socket", {SOCK_PERMS, nullptr}},
	{"unix_stream_socket", {SOCK_PERMS, "connectto", nullptr}},
	{"unix_dgram_socket", {SOCK_PERMS, nullptr}},
	{"sem", {IPC_PERMS, nullptr}},
	{"msg", {"send", "receive", nullptr}},
	{"msgq", {IPC_PERMS, "enqueue", nullptr}},
	{"shm", {IPC_PERMS, "lock", nullptr}},
	{"ipc", {IPC_PERMS, nullptr}},
	{"netlink_route_socket", {SOCK_PERMS, "nlmsg_read", "nlmsg_write", "nlmsg_readpriv", "nlmsg_getneigh", nullptr}},
	{"netlink_tcpdiag_socket", {SOCK_PERMS, "nlmsg_read", "nlmsg_write", nullptr}},
	{"netlink_nflog_socket", {SOCK_PERMS, nullptr}},
	{"netlink_xfrm_socket", {SOCK_PERMS, "nlmsg_read", "nlmsg_write", nullptr}},
	{"netlink_seombri_socket", {SOCK_PERMS, nullptr}},
	{"netlink_iscsi_socket", {SOCK_PERMS, nullptr}},
	{"netlink_audit_socket",
	 {SOCK_PERMS, "nlmsg_read", "nlmsg_write", "nlmsg_relay", "nlmsg_readpriv", "nlmsg_tty_audit", nullptr}},
	{"netlink_fib_lookup_socket", {SOCK_PERMS, nullptr}},
	{"netlink_connector_socket", {SOCK_PERMS, nullptr}},
	{"netlink_netfilter_socket", {SOCK_PERMS, nullptr}},
	{"netlink_dnrt_socket", {SOCK_PERMS, nullptr}},
	{"association", {"sendto", "recvfrom", "setcontext", "polmatch", nullptr}},
	{"netlink_kobject_uevent_socket", {SOCK_PERMS, nullptr}},
	{"netlink_generic_socket", {SOCK_PERMS, nullptr}},
	{"netlink_scsitransport_socket", {SOCK_PERMS, nullptr}},
	{"netlink_rdma_socket", {SOCK_PERMS, nullptr}},
	{"netlink_crypto_socket", {SOCK_PERMS, nullptr}},
	{"appletalk_socket", {SOCK_PERMS, nullptr}},
	{"packet", {"send", "recv", "relabelto", "forward_in", "forward_out", nullptr}},
	{"key", {"view", "read", "write", "search", "link", "setattr", "create", nullptr}},
	{"dccp_socket", {SOCK_PERMS, "node_bind", "name_connect", nullptr}},
	{"memprotect", {"mmap_zero", nullptr}},
	{"peer", {"recv", nullptr}},
	{"capability2", {CAP2_PERMS, nullptr}},
	{"kernel_service", {"use_as_override", "create_files_as", nullptr}},
	{"tun_socket", {SOCK_PERMS, "attach_queue", nullptr}},
	{"binder", {"impersonate", "call", "set_context_mgr", "transfer", nullptr}},
	{"cap_userns", {CAP_PERMS, nullptr}},
	{"cap2_userns", {CAP2_PERMS, nullptr}},
	{"sctp_socket", {SOCK_PERMS, "node_bind", "name_connect", "association", nullptr}},
	{"icmp_socket", {SOCK_PERMS, "node_bind", nullptr}},
	{"ax25_socket", {SOCK_PERMS, nullptr}},
	{"ipx_socket", {SOCK_PERMS, nullptr}},
	{"netrom_socket", {SOCK_PERMS, nullptr}},
	{"atmpvc_socket", {SOCK_PERMS, nullptr}},
	{"x25_socket", {SOCK_PERMS, nullptr}},
	{"rose_socket", {SOCK_PERMS, nullptr}},
	{"decnet_socket", {SOCK_PERMS, nullptr}},
	{"atmsvc_socket", {SOCK_PERMS, nullptr}},
	{"rds_socket", {SOCK_PERMS, nullptr}},
	{"irda_socket", {SOCK_PERMS, nullptr}},
	{"pppox_socket", {SOCK_PERMS, nullptr}},
	{"llc_socket", {SOCK_PERMS, nullptr}},
	{"can_socket", {SOCK_PERMS, nullptr}},
	{"tipc_socket", {SOCK_PERMS, nullptr}},
	{"bluetooth_socket", {SOCK_PERMS, nullptr}},
	{"iucv_socket", {SOCK_PERMS, nullptr}},
	{"rxrpc_socket", {SOCK_PERMS, nullptr}},
	{"isdn_socket", {SOCK_PERMS, nullptr}},
	{"phonet_socket", {SOCK_PERMS, nullptr}},
	{"ieee802154_socket", {SOCK_PERMS, nullptr}},
	{"caif_socket", {SOCK_PERMS, nullptr}},
	{"alg_socket", {SOCK_PERMS, nullptr}},
	{"nfc_socket", {SOCK_PERMS, nullptr}},
	{"vsock_socket", {SOCK_PERMS, nullptr}},
	{"kcm_socket", {SOCK_PERMS, nullptr}},
	{"qipcrtr_socket", {SOCK_PERMS, nullptr}},
	{"smc_socket", {SOCK_PERMS, nullptr}},
	{"infiniband_pkey", {"access", nullptr}},
	{"infiniband_endport", {"manage_subnet", nullptr}},
	{"bpf", {"map_create", "map_read", "map_write", "prog_load", "prog_run", nullptr}},
	{"xdp_socket", {SOCK_PERMS, nullptr}},
	{"perf_event", {"open", "cpu", "kernel", "tracepoint", "read", "write", nullptr}},
	{nullptr, {nullptr}},
};
// Catches a class added or dropped without SECCLASS_NUM, but not two entries that have changed
// places.
static_assert(sizeof(secclass_map) / sizeof(secclass_map[0]) == SECCLASS_NUM + 1, "93 classes and the end record");

// Indexed by the SID itself, unlike secclass_map: "null" is 0, "kernel" 1 and "devnull" 27. Fewer
// names than the size would still compile and leave null pointers at the end, so SECINITSID_NUM
// and the list have to change together.
extern "C" const char *const initial_sid_to_string[SECINITSID_NUM + 1] = {
	"null",		 "kernel",	    "security",	   "unlabeled",	    "fs",	   "file",
	"file_labels",	 "init",	    "any_socket",  "port",	    "netif",	   "netmsg",
	"node",		 "igmp_packet",	    "icmp_socket", "tcp_socket",    "sysctl_modprobe", "sysctl",
	"sysctl_fs",	 "sysctl_kernel",   "sysctl_net",  "sysctl_net_unix", "sysctl_vm", "sysctl_dev",
	"kmod",		 "policy",	    "scmp_packet", "devnull",
};

// Returns a null pointer for a SID above the initial range; SID 0 gives the string "null" instead.
extern "C" const char *security_initial_sid_name(u32 sid)
{
	return sid <= SECINITSID_NUM ? initial_sid_to_string[sid] : nullptr;
}

// Decides by name, so a new class whose name ends in "_socket" counts as a socket class with no
// change here.
extern "C" bool security_is_socket_class(u16 kern_tclass)
{
	// Class 0 would index before the table, and SECCLASS_NUM + 1 would reach the end record, whose
	// null name must not get to strlen.
	if (!kern_tclass || kern_tclass > SECCLASS_NUM)
		return false;
	const char *name = secclass_map[kern_tclass - 1].name;
	size_t len = strlen(name);
	// "_socket" is 7 characters long. "tcp_socket" has 10, so the comparison starts at offset 3
	// and matches; "sock_file" has 9 and compares "ck_file", which fails. The length test keeps
	// the offset from falling before the start of a short name such as "fd".
	return !strcmp(name, "socket") || (len > 7 && !strcmp(name + len - 7, "_socket"));
}
