#include "census/status_window.h"
