#include "support/registry.h"
