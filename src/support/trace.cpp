#include "support/trace.h"
