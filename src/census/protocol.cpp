#include "census/protocol.h"
