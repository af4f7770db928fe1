#include "support/hires_time.h"
