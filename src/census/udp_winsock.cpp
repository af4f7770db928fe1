#include "census/winsock.h"
