// ICMP's receive-side tables shared with the transports.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/icmp.h>

extern "C" const struct icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0},  /* 0: network unreachable */
	{EHOSTUNREACH, 0}, /* 1: host unreachable */
	{ENOPROTOOPT, 1},  /* 2: protocol unreachable */
	{ECONNREFUSED, 1}, /* 3: port unreachable */
	{EMSGSIZE, 0},	   /* 4: fragmentation needed */
	{EOPNOTSUPP, 0},   /* 5: source route failed */
	{ENETUNREACH, 1},  /* 6: destination network unknown */
	{EHOSTDOWN, 1},	   /* 7: destination host unknown */
	{ENONET, 1},	   /* 8: source host isolated */
	{ENETUNREACH, 1},  /* 9: network administratively prohibited */
	{EHOSTUNREACH, 1}, /* 10: host administratively prohibited */
	{ENETUNREACH, 0},  /* 11: network unreachable for the TOS */
	{EHOSTUNREACH, 0}, /* 12: host unreachable for the TOS */
	{EHOSTUNREACH, 1}, /* 13: communication prohibited by filtering */
	{EHOSTUNREACH, 1}, /* 14: host precedence violation */
	{EHOSTUNREACH, 1}, /* 15: precedence cut-off in effect */
};
EXPORT_SYMBOL(icmp_err_convert);
