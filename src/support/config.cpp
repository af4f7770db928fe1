#include "support/config.h"
