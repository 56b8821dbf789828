/* IPv4's start-up, a row of the network start-up table. */
#ifndef OMBRI_INET_INIT_H
#define OMBRI_INET_INIT_H

#ifdef __cplusplus
extern "C" {
#endif
int inet_init(void);
#ifdef __cplusplus
}
#endif

#endif
