#include "census/running_app.h"
