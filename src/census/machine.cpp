#include "census/machine.h"
