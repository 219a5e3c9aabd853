/* The device's common runtime library. */
#ifndef PUB_H
#define PUB_H

#include "pub_debug.h"
#include "pub_msg.h"
#include "pub_proc.h"
#include "pub_sem.h"
#include "pub_sys.h"
#include "pub_thr.h"
#include "pub_time.h"

#endif
