// PLACEHOLDER for the CPU-priority map, until the real-time class lands (that work deletes
// this file and answers from the map). With no real-time class no CPU runs a real-time
// task, so the answer is always "none".
#include <ombri/sched.h>

bool cpupri_check_rt(void) { return false; }
