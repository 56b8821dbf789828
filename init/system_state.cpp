// Where boot has got to: booting until the scheduler starts, running once the first user
// program may start.
#include <ombri/kernel.h>

enum system_states system_state = SYSTEM_BOOTING;
