#include "census/tcp_manager.h"
