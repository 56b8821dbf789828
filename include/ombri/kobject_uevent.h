/* The wire form of a uevent: the "<action>@<devpath>" header with its NUL, then the
 * environment's variables back to back, each with its NUL, ACTION first and SEQNUM last.
 * The builder stands apart from the send so that what leaves is checked byte for byte. */
#ifndef OMBRI_KOBJECT_UEVENT_H
#define OMBRI_KOBJECT_UEVENT_H

#include <ombri/kobject.h>

__BEGIN_DECLS
/* Bytes of the payload: the header with its NUL plus the environment's buflen. */
size_t uevent_payload_size(const char *action_string, const char *devpath, const struct kobj_uevent_env *env);
/* Writes the payload into buf, which holds uevent_payload_size bytes; returns that size. */
size_t uevent_payload_build(char *buf, const char *action_string, const char *devpath,
			    const struct kobj_uevent_env *env);

/* Start-up (postcore): the uevent socket of every network namespace. */
int kobject_uevent_init(void);

#ifdef OMBRI_HOST
/* Host tests listen here: each event that reaches the send is built and handed over as a
 * listening socket would receive it. */
extern void (*uevent_payload_tap)(const char *payload, size_t len);
#else
/* The test image defines this to keep the events of the boot; in the plain image it is
 * absent and nothing is kept. */
extern void uevent_capture(const char *payload, size_t len) __attribute__((weak));
#endif
__END_DECLS

#endif
