/* Attributes of the namespace-id messages (RTM_NEWNSID, RTM_DELNSID, RTM_GETNSID): each a
 * signed 32-bit integer. */
#ifndef UAPI_OMBRI_NET_NAMESPACE_H
#define UAPI_OMBRI_NET_NAMESPACE_H

enum {
	NETNSA_NONE,
#define NETNSA_NSID_NOT_ASSIGNED -1
	NETNSA_NSID,
	NETNSA_PID,
	NETNSA_FD,
	NETNSA_TARGET_NSID,
	NETNSA_CURRENT_NSID,
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)

#endif
