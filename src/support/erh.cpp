#include "support/erh.h"
