#include "census/running_apps.h"
