/* Device frequency scaling's calls from system sleep: every device's frequency changes stop
 * before devices suspend and start again after they resume. */
#ifndef OMBRI_DEVFREQ_H
#define OMBRI_DEVFREQ_H

#include <ombri/types.h>

__BEGIN_DECLS
void devfreq_suspend_device_all(void);
void devfreq_resume_device_all(void);
__END_DECLS

#endif
