// PLACEHOLDER for the IPv6 route layer's validity cookie, which deletes this file.
#include <ombri/dst.h>

// No IPv6 route exists before the IPv6 layer makes them, and with it their cookies.
u32 rt6_get_cookie(struct dst_entry *dst) { return 0; }
