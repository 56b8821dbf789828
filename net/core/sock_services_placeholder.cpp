// PLACEHOLDER for a service the socket layer calls in a layer not built yet: busy polling
// (the socket layer's callers). It answers exactly as a system without that layer must: no
// NAPI instance exists.
#include <ombri/export.h>
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg) {}
