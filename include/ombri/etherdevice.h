/* Helpers for Ethernet hardware addresses. */
#ifndef OMBRI_ETHERDEVICE_H
#define OMBRI_ETHERDEVICE_H

#include <ombri/types.h>

#define ETH_ALEN 6

__BEGIN_DECLS
bool mac_pton(const char *s, u8 *mac);
__END_DECLS

#endif
